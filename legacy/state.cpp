// The legacy library's state, its defaults and the common steps of its
// functions.
#include <cstring>

#include "legacy/legacy.h"
#include "tkx/quillog.h"

namespace tkx::legacy {

// Holds kNotInit, kAutoSet or kBoardInit, as set by auto_set, init_board and exit_set; Frame
// accepts only kBoardInit.
ICell g_init_flag;
// Axis count taken from auto_set; AxisInTables bounds every table index by it.
ICell g_max_axes;
ICell g_board_num;
ICell g_card_axes[kMaxCards];
// Per-axis tables are indexed by axis - 1 and are refilled with defaults by ResetTables.
Cell g_conspeed[kMaxAxes];
Cell g_start_speed[kMaxAxes];
Cell g_max_speed[kMaxAxes];
Cell g_acc[kMaxAxes];
Cell g_dec[kMaxAxes];
Cell g_s_section[kMaxAxes];
ICell g_s_curve_mode[kMaxAxes];
ICell g_home_mode[kMaxAxes];
Cell g_vector_conspeed;
Cell g_vector_start_speed;
Cell g_vector_max_speed;
Cell g_vector_acc;
Cell g_vector_dec;
std::atomic<uint16_t> g_latch_trigger[kMaxAxes][5];

// init_board calls this before reading the cards. g_init_flag, g_max_axes and g_board_num are left
// as they are.
void ResetTables() {
    for (int i = 0; i < kMaxAxes; ++i) {
        g_conspeed[i].set(kDefaultConSpeed);
        g_start_speed[i].set(kDefaultStartSpeed);
        g_max_speed[i].set(kDefaultMaxSpeed);
        g_acc[i].set(kDefaultAcc);
        g_dec[i].set(kDefaultDec);
        g_s_section[i].set(0.0);
        g_s_curve_mode[i].set(0);
        g_home_mode[i].set(0);
    }
    for (auto& n : g_card_axes) n.set(0);
    g_vector_conspeed.set(kDefaultConSpeed);
    g_vector_start_speed.set(kDefaultStartSpeed);
    g_vector_max_speed.set(kDefaultMaxSpeed);
    g_vector_acc.set(kDefaultAcc);
    g_vector_dec.set(kDefaultDec);
    for (auto& trigger : g_latch_trigger)
        for (int i = 0; i < 5; ++i) trigger[i].store(kLatchDefault[i]);
}

AxisSpeeds SpeedsOf(int32_t axis) {
    AxisSpeeds s;
    // An axis without a table entry gets a default-constructed AxisSpeeds.
    if (!HasTableEntry(axis)) return s;
    const int i = axis - 1;
    s.con = g_conspeed[i].get();
    s.start = g_start_speed[i].get();
    s.max = g_max_speed[i].get();
    s.acc = g_acc[i].get();
    s.dec = g_dec[i].get();
    // The section counts as jerk only in s-curve mode 1.
    s.jerk = g_s_curve_mode[i].get() == 1 ? g_s_section[i].get() : 0.0;
    s.homeMode = g_home_mode[i].get();
    return s;
}

// Axis 0, or one above g_max_axes, fails even where HasTableEntry would accept it.
bool AxisInTables(int32_t axis) { return axis >= 1 && axis <= g_max_axes.get() && HasTableEntry(axis); }

void LogMessage(uint32_t number, const char* text) {
    char buffer[256];
    // Text is cut at 255 bytes so the terminator fits in the 256-byte buffer; a null text logs an
    // empty message of length 0.
    const size_t length = text ? strnlen(text, sizeof buffer - 1) : 0;
    if (length) std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    LOG_SetLog(LOG_LEVEL_ERROR, 0, number, buffer, static_cast<uint32_t>(length));
}

Frame::Frame(bool checkState) {
    // Until init_board has finished after auto_set, and again after exit_set, every checking frame
    // logs this and fails.
    if (checkState && g_init_flag.get() != kBoardInit) {
        LogMessage(kMsgNotInit, "sys not init!");
        ok_ = false;
    }
}

Frame& Frame::Check(bool ok, const char* text) {
    // Only the first failing check logs; later checks on a failed frame pass silently, so a chain
    // reports one message.
    if (ok_ && !ok) {
        LogMessage(kMsgParameter, text);
        ok_ = false;
    }
    return *this;
}

}  // namespace tkx::legacy
