// auto_set, init_board and exit_set: the legacy library's start-up and
// shutdown over the motion library's AXC_Init and AXC_Exit.
#include "legacy/legacy.h"

using namespace tkx::legacy;

namespace {

constexpr uint32_t kTypeIo = 22;
constexpr uint32_t kVersionSystem = 5;  // version kind of AXC_ReadVersion

bool AcceptedType(uint32_t type) {
    return type == 20 || type == 22 || type == 24 || type == 52 || type == 56;
}

}  // namespace

SENDRA_API int32_t TKX_CALL auto_set(void) {
    if (AXC_Init() != 0) return -1;
    const int32_t axes = AXC_GetMaxAxe();
    g_max_axes.set(axes);
    g_init_flag.set(kAutoSet);
    return axes;
}

SENDRA_API int32_t TKX_CALL init_board(void) {
    if (g_init_flag.get() != kAutoSet) {
        LogMessage(kMsgNotAutoSet, "Not auto_set!");
        return -1;
    }
    ResetTables();
    const int32_t cards = AXC_GetBoardNum();
    g_board_num.set(cards);
    if (cards <= 0) {
        g_init_flag.set(kBoardInit);
        return cards;
    }
    // At most five cards exist, whatever the motion library reports.
    for (int32_t c = 1; c <= cards && c <= kMaxCards; ++c) {
        uint32_t type = 0;  // stays 0 when the read fails
        AXC_ReadCardType(c, &type);
        if (type != kTypeIo) {
            uint32_t axes = 0;
            if (AXC_GetAxis(c, &axes) == 0) g_card_axes[c - 1].set(static_cast<int32_t>(axes));
        }
        if (!AcceptedType(type)) {
            LogMessage(kMsgCardType, "Card type error!");
            return -1;
        }
        // Zeroed before each card, so a card whose read fails never passes on
        // the previous card's version.
        uint32_t words[4] = {0, 0, 0, 0};
        uint32_t count = 0;
        AXC_ReadVersion((static_cast<uint32_t>(c & 0xFF) << 8) | kVersionSystem, words, &count);
        if (!(words[0] == 1 && words[1] == 0)) {
            LogMessage(kMsgSysVersion, "Card sys driver version error!");
            return -1;
        }
    }
    g_init_flag.set(kBoardInit);
    return cards;
}

SENDRA_API int32_t TKX_CALL exit_set(void) {
    if (AXC_Exit() != 0) return -1;
    g_init_flag.set(kNotInit);
    return 0;
}
