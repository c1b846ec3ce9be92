// Backlash and lead-screw compensation: forwarded to the motion library.
#include "legacy/legacy.h"

using namespace tkx::legacy;

// Only the axis goes to the motion library; nothing is checked before the call.
SENDRA_API int32_t TKX_CALL start_backlash(int32_t axis) {
    return Forward([&] { return AXC_StartBacklash(axis); });
}
SENDRA_API int32_t TKX_CALL end_backlash(int32_t axis) {
    return Forward([&] { return AXC_EndBacklash(axis); });
}
SENDRA_API int32_t TKX_CALL set_backlash(int32_t axis, double amount) {
    // The motion library takes a third value, which this export always sends as 0.0; only the
    // amount comes from the caller.
    return Forward([&] { return AXC_SetBacklash(axis, amount, 0.0); });
}
SENDRA_API int32_t TKX_CALL set_leadscrew_comp(int32_t axis, int32_t points, double start,
                                               double length, const double* positive,
                                               const double* negative) {
    Frame f;
    // Only the axis and the two table pointers are checked here; the point count, start and length
    // go to the motion library as given.
    f.Check(AxisInTables(axis) && positive && negative, "set_leadscrew_comp: Input Parameter error")
        .Call([&] { return AXC_SetLeadscrewComp(axis, points, start, length, positive, negative); });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL enable_leadscrew_comp(int32_t axis, int32_t enable) {
    return Forward([&] { return AXC_EnableLeadscrewComp(axis, enable); });
}

