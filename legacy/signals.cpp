// Axis and card signal configuration and the status reads: each forwards to
// one motion-library export; set_home_mode only stores the home mode that
// the homing moves pass on.
#include <cmath>

#include "legacy/legacy.h"

using namespace tkx::legacy;

// ---- Signal configuration -----------------------------------------------------------

SENDRA_API int32_t TKX_CALL set_outmode(int32_t axis, int32_t mode) {
    // A negative mode passes through the cast as a large unsigned value (-1 becomes 4294967295),
    // so only the library call judges it; the third argument is always 0.
    return Forward([&] { return AXC_SetOutMode(axis, static_cast<uint32_t>(mode), 0); });
}
SENDRA_API int32_t TKX_CALL set_home_mode(int32_t axis, int32_t mode) {
    Frame f;
    // The axis must lie in 1..g_max_axes and have a table entry, and the mode must be 0 to 3, so 4
    // or -1 is logged and rejected. Nothing reaches the library here: SpeedsOf hands the stored
    // mode back as homeMode.
    f.Check(AxisInTables(axis) && mode >= 0 && mode <= 3, "set_home_mode: Input Parameter error");
    // The tables are 0-based: axis 1 writes g_home_mode[0].
    if (f.ok()) g_home_mode[axis - 1].set(mode);
    return f.Result();
}
SENDRA_API int32_t TKX_CALL set_dir(int32_t axis, int32_t dir) {
    return Forward([&] { return AXC_SetDir(axis, dir); });
}
SENDRA_API int32_t TKX_CALL enable_el(int32_t axis, int32_t enable) {
    return Forward([&] { return AXC_EnableEl(axis, static_cast<uint32_t>(enable)); });
}
SENDRA_API int32_t TKX_CALL enable_org(int32_t axis, int32_t enable) {
    return Forward([&] { return AXC_EnableOrg(axis, static_cast<uint32_t>(enable)); });
}
SENDRA_API int32_t TKX_CALL enable_alm(int32_t axis, int32_t enable) {
    return Forward([&] { return AXC_EnableAlm(axis, static_cast<uint32_t>(enable)); });
}
SENDRA_API int32_t TKX_CALL set_el_logic(int32_t axis, int32_t logic) {
    return Forward([&] { return AXC_SetElLogic(axis, static_cast<uint32_t>(logic)); });
}
SENDRA_API int32_t TKX_CALL set_org_logic(int32_t axis, int32_t logic) {
    return Forward([&] { return AXC_SetOrgLogic(axis, static_cast<uint32_t>(logic)); });
}
SENDRA_API int32_t TKX_CALL set_alm_logic(int32_t axis, int32_t logic) {
    return Forward([&] { return AXC_SetAlmLogic(axis, static_cast<uint32_t>(logic)); });
}
SENDRA_API int32_t TKX_CALL enable_card_alm(int32_t card, int32_t enable) {
    return Forward([&] { return AXC_EnableSysAlm(card, static_cast<uint32_t>(enable)); });
}
SENDRA_API int32_t TKX_CALL set_card_alm_logic(int32_t card, int32_t logic) {
    return Forward([&] { return AXC_SetSysAlmLogic(card, static_cast<uint32_t>(logic)); });
}
SENDRA_API int32_t TKX_CALL check_card_alarm(int32_t card) {
    uint32_t state = 0;
    Frame f;
    f.Call([&] { return AXC_CheckSysAlarm(card, &state); });
    // A failed frame or read returns -3; otherwise the library's state word is returned unchanged.
    return f.ok() ? static_cast<int32_t>(state) : -3;
}
SENDRA_API int32_t TKX_CALL set_encoder_mode(int32_t axis, int32_t mode, int32_t multiple,
                                             int32_t fourth, int32_t direction) {
    Frame f;
    // Only mode is checked here (0 or 1). The axis is not checked against the tables, and
    // multiple, fourth and direction go to the library as unsigned casts.
    f.Check(mode == 0 || mode == 1, "set_encoder_mode: Input Parameter error")
        .Call([&] {
            return AXC_SetEncoderMode(axis, static_cast<uint32_t>(mode),
                                      static_cast<uint32_t>(multiple),
                                      static_cast<uint32_t>(fourth),
                                      static_cast<uint32_t>(direction));
        });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL set_encoder(int32_t axis, int32_t count) {
    return Forward([&] { return AXC_SetEncoder(axis, count); });
}
SENDRA_API int32_t TKX_CALL get_encoder(int32_t axis, int32_t* count) {
    int32_t value = 0;
    Frame f;
    f.Check(count != nullptr, "get_encoder: Input Parameter error")
        .Call([&] { return AXC_GetEncoder(axis, &value); });
    // The caller's value is written only when the null check and the read both succeeded; on any
    // failure it is left as it was.
    if (f.ok()) *count = value;
    return f.Result();
}

// ---- Status reads -------------------------------------------------------------------

SENDRA_API int32_t TKX_CALL set_abs_pos(int32_t axis, double position) {
    return Forward([&] { return AXC_SetPosition(axis, 0, position); });
}
SENDRA_API int32_t TKX_CALL reset_pos(int32_t axis) {
    // The same call as set_abs_pos(axis, 0.0).
    return Forward([&] { return AXC_SetPosition(axis, 0, 0.0); });
}
SENDRA_API int32_t TKX_CALL get_abs_pos(int32_t axis, double* position) {
    double value = 0.0;
    Frame f;
    f.Check(position != nullptr, "get_abs_pos: Input Parameter error")
        .Call([&] { return AXC_ReadActualPosition(axis, &value); });
    // As in get_encoder, the caller's double changes only on success.
    if (f.ok()) *position = value;
    return f.Result();
}
SENDRA_API int32_t TKX_CALL check_status(int32_t axis) {
    uint32_t word = 0;
    Frame f;
    f.Call([&] { return AXC_ReadAxisStatus(axis, &word); });
    // -1 marks failure, and the status word is returned as a signed value, so a word with its top
    // bit set also comes back negative.
    return f.ok() ? static_cast<int32_t>(word) : -1;
}
SENDRA_API int32_t TKX_CALL get_cur_dir(int32_t axis) {
    Frame f;
    // Only the frame's state check goes through Frame here, and it gives -1. A failed
    // AXC_ReadCurDir is not logged and yields -2.
    if (!f.ok()) return -1;
    int32_t dir = 0;
    return AXC_ReadCurDir(axis, &dir) < 0 ? -2 : dir;
}
SENDRA_API int32_t TKX_CALL check_done(int32_t axis) {
    AxisStatusFlags flags{};
    Frame f;
    f.Call([&] { return AXC_ReadStatus(axis, &flags); });
    if (!f.ok()) return -1;
    // The sense is inverted: the result is 0 when the library reports motionDone == 1 and 1 for
    // any other value.
    return flags.motionDone == 1 ? 0 : 1;
}
SENDRA_API double TKX_CALL get_rate(int32_t axis) {
    double speed = 0.0;
    Frame f;
    f.Call([&] { return AXC_ReadActualVelocity(axis, &speed); });
    // The speed is returned as a magnitude, so a reverse move reads the same as a forward one;
    // since fabs is never negative, -1.0 cannot be a real speed.
    return f.ok() ? std::fabs(speed) : -1.0;
}
SENDRA_API int32_t TKX_CALL get_max_axe(void) {
    Frame f;
    // These two counts skip Call: once the frame is ok, the library's value is returned directly,
    // unchecked.
    return f.ok() ? AXC_GetMaxAxe() : -1;
}
SENDRA_API int32_t TKX_CALL get_board_num(void) {
    Frame f;
    return f.ok() ? AXC_GetBoardNum() : -1;
}
SENDRA_API int32_t TKX_CALL get_axe(int32_t card) {
    uint32_t count = 0;
    Frame f;
    f.Call([&] { return AXC_GetAxis(card, &count); });
    // The card's axis count comes back through an unsigned out-parameter and is returned signed,
    // or -1 on failure.
    return f.ok() ? static_cast<int32_t>(count) : -1;
}
