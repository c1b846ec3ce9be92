// The legacy library's state and the common steps every legacy function
// follows. The library is a client of the motion library's public exports
// only (tkx/ravik.h); it holds no card logic of its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "tkx/ravik.h"
#include "tkx/sendra.h"

namespace tkx::legacy {

constexpr int32_t kMaxAxes = 32;
constexpr int32_t kMaxCards = 5;

// g_init_flag values.
constexpr int32_t kNotInit = 0;
constexpr int32_t kAutoSet = 1;
constexpr int32_t kBoardInit = 2;

// Legacy message numbers (module 0, level 2).
constexpr uint32_t kMsgNotAutoSet = 4;
constexpr uint32_t kMsgNotInit = 9;
constexpr uint32_t kMsgSysVersion = 18;
constexpr uint32_t kMsgCardType = 19;
constexpr uint32_t kMsgParameter = 25;
constexpr uint32_t kMsgUnsupportedCard = 30;

// Table defaults written by init_board.
constexpr double kDefaultConSpeed = 2000.0;
constexpr double kDefaultStartSpeed = 2000.0;
constexpr double kDefaultMaxSpeed = 8000.0;
constexpr double kDefaultAcc = 80000.0;
constexpr double kDefaultDec = 80000.0;

// One table entry. Entries are read and written by callers' threads without a
// lock; each value is read or written whole (a move sees the old or the new
// value of an entry).
class Cell {
public:
    double get() const { return v_.load(std::memory_order_relaxed); }
    void set(double v) { v_.store(v, std::memory_order_relaxed); }

private:
    std::atomic<double> v_{0.0};
};
class ICell {
public:
    int32_t get() const { return v_.load(std::memory_order_relaxed); }
    void set(int32_t v) { v_.store(v, std::memory_order_relaxed); }

private:
    std::atomic<int32_t> v_{0};
};

extern ICell g_init_flag;
extern ICell g_max_axes;
extern ICell g_board_num;
extern ICell g_card_axes[kMaxCards];
extern Cell g_conspeed[kMaxAxes];
extern Cell g_start_speed[kMaxAxes];
extern Cell g_max_speed[kMaxAxes];
extern Cell g_acc[kMaxAxes];
extern Cell g_dec[kMaxAxes];
extern Cell g_s_section[kMaxAxes];
extern ICell g_s_curve_mode[kMaxAxes];
extern ICell g_home_mode[kMaxAxes];
extern Cell g_vector_conspeed;
extern Cell g_vector_start_speed;
extern Cell g_vector_max_speed;
extern Cell g_vector_acc;
extern Cell g_vector_dec;
// The position-latch trigger last armed (w[0] to w[4]), one per axis.
extern std::atomic<uint16_t> g_latch_trigger[kMaxAxes][5];
constexpr uint16_t kLatchDefault[5] = {0, 0, 0, 1, 2};

// Writes every table default (init_board's step 2).
void ResetTables();

// True for an axis whose table entries exist (1 to 32).
inline bool HasTableEntry(int32_t axis) { return axis >= 1 && axis <= kMaxAxes; }

// The stored values of one axis, read once when a function runs. An axis
// outside 1..32 has no entries: it gets the defaults, which the motion library
// never uses since it refuses the axis itself.
struct AxisSpeeds {
    double con = kDefaultConSpeed;
    double start = kDefaultStartSpeed;
    double max = kDefaultMaxSpeed;
    double acc = kDefaultAcc;
    double dec = kDefaultDec;
    double jerk = 0.0;  // the S-curve section when the axis's S-curve mode is 1
    int32_t homeMode = 0;
};
AxisSpeeds SpeedsOf(int32_t axis);

// Logs legacy message number with text: level 2, module 0. The text is copied
// as text (bounded to 255 bytes), never used as a format.
void LogMessage(uint32_t number, const char* text);

// The common steps of a legacy function:
//   Frame f;                                  // 1. state check (message 9)
//   f.Check(ok, "fn: Input Parameter error"); // 2. parameter checks (message 25)
//   f.Call([&] { return AXC_...(...); });     // 3. motion-library calls
//   return f.Result();                        // 4. 0, or the failure value
// The first failing step logs its message (calls log none: the motion library
// has logged its own) and every later step does nothing.
class Frame {
public:
    // checkState false: the function has no state check of its own.
    explicit Frame(bool checkState = true);

    Frame& Check(bool ok, const char* text);
    template <class F>
    Frame& Call(F&& call) {
        if (ok_ && call() != 0) ok_ = false;
        return *this;
    }
    bool ok() const { return ok_; }
    int32_t Result(int32_t failure = -1) const { return ok_ ? 0 : failure; }

private:
    bool ok_ = true;
};

// Where an axis is: its card, its position on the card (1..8) and the first
// axis of that card, found from the axis counts init_board stored; all 0
// when no card holds the axis.
struct AxisPlace {
    int32_t card;
    int32_t position;
    int32_t firstAxis;
};
AxisPlace Locate(int32_t axis);

// A function that forwards its arguments to one export: 0, or -1 after the
// state check failed or the export refused.
template <class F>
int32_t Forward(F&& call) {
    Frame f;
    f.Call(call);
    return f.Result();
}

// A value that is not positive: below 0, or with a magnitude below 1e-9 (so
// 0.0 and -0.0 fail); NaN is not positive either.
inline bool NotPositive(double v) { return !(v >= 1e-9); }
// A value below 0; NaN counts as below.
inline bool Negative(double v) { return !(v >= 0.0); }
// The axis lies in 1..g_max_axes (and never past the tables' 32 entries).
bool AxisInTables(int32_t axis);
// lo .. hi, lower bound first.
inline double Clamp(double v, double lo, double hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

}  // namespace tkx::legacy
