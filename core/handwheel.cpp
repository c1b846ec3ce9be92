// Handwheel handlers (core/compare.h): binding the card's handwheel to an
// axis with a ratio, the extended binding that also sets up and starts the
// axis, and the read-back of the binding.
#include "core/compare.h"
#include "core/dio.h"
#include "core/locks.h"
#include "core/portal.h"
#include "core/profile.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"

namespace tkx::core {

namespace {

constexpr uint32_t kRatioScale = 1000;
// Command-word bits of the bound axis's start written equal to the read-back
// (bit 2, the ramp, inverted).
constexpr uint32_t kWheelStartEqual = cmdbit::kImmediateStop | cmdbit::kBit3 | cmdbit::kDecelStop |
                                      cmdbit::kBit20 | cmdbit::kContinuous | cmdbit::kSCurve |
                                      cmdbit::kHoming;
// Command-word bits of the first axis a binding writes equal to the read-back.
constexpr uint32_t kWheelRefresh = (1u << 9) | cmdbit::kEncoderMode;

// The bound axis of a binding block, or 0.
int32_t BoundAxis(const CmdBlock& b) {
    const int32_t axis = b.ParamI32(0);
    return IsValidAxis(axis) ? axis : 0;
}

// Profile, zero pulse count and ramp, flushed and started (the extended form).
int32_t SetUpAxis(int32_t axis, const CmdBlock& b) {
    const double startVel = b.ParamF64(16), vel = b.ParamF64(24), acc = b.ParamF64(32),
                 maxVel = b.ParamF64(40);
    MotionProfile& p = AxisCfg(axis).profile;
    p.startVel = startVel;
    p.maxVel = maxVel;
    AxisShadow& s = AxisShd(axis);
    s.dirtyMask = 0;
    s.reg[kCommandIndex] = 0;
    uint32_t readBack = 0;
    if (DIO_ReadAxisReg(axis, axreg::kCommandReadBack, &readBack) != kDioOk) return -1;
    s.Stage(axreg::kPulseCount, 0);
    MCCP_SetMoveProfile(axis, 0, startVel, vel, acc, acc, 0.0);
    uint32_t& word = s.reg[kCommandIndex];
    word = (word & ~(kWheelStartEqual | cmdbit::kAccelRamp)) | (readBack & kWheelStartEqual) |
           (~readBack & cmdbit::kAccelRamp);
    s.dirtyMask |= DirtyBit(axreg::kCommand);
    if (MCCP_FlushAxisRegs(axis) != 0 || MCCP_StartAxis(axis) != 0) return -1;
    return 0;
}

// Ratio and binding registers, then the first axis's command-word refresh.
int32_t Bind(int32_t firstAxis, int32_t axis, uint32_t ratio, uint32_t enable) {
    const int32_t card = CardOfAxis(axis);
    const uint32_t k = AxisInCard(axis);
    {
        CardLockGuard hold(card);
        if (!hold) return -1;
        CardShadow& s = CardShd(card);
        s.handwheelRatio = ratio * kRatioScale;
        if (DIO_WriteCardReg(card, cardreg::kHandwheelRatio, s.handwheelRatio) != kDioOk) return -1;
        s.handwheel = (s.handwheel & ~(cardbit::kHandwheelOn | cardbit::kHandwheelAxisMask)) |
                      ((k - 1) << cardbit::kHandwheelAxisShift) |
                      (enable & ~cardbit::kHandwheelAxisMask);
        if (DIO_WriteCardReg(card, cardreg::kHandwheel, s.handwheel) != kDioOk) return -1;
    }
    return MCCP_RewriteCommandWord(firstAxis, kWheelRefresh, 0) == 0 ? 0 : -1;
}

int32_t Binding(CmdBlock* block, bool extended) {
    const int32_t firstAxis = block->target;
    const int32_t axis = BoundAxis(*block);
    if (axis == 0) return kPortalBadNumber;
    const uint32_t ratio = block->ParamU32(8), enable = block->ParamU32(12);
    // Both axes at once, in ascending order.
    AxisLockGuard hold({firstAxis, axis});
    if (!hold) return -1;
    if (extended && enable == 1 && SetUpAxis(axis, *block) != 0) return -1;
    return Bind(firstAxis, axis, ratio, enable);
}

}  // namespace

int32_t MCCP_SetHandwheelModeEx(CmdBlock* block) { return Binding(block, true); }

int32_t MCCP_SetHandwheelMode(CmdBlock* block) { return Binding(block, false); }

// Mode: the on bit of the card's binding when it names this axis, else 0.
int32_t MCCP_GetHandwheelMode(CmdBlock* block) {
    const int32_t axis = BoundAxis(*block);
    if (axis == 0) return kPortalBadNumber;
    const int32_t card = CardOfAxis(axis);
    uint32_t wheel = 0, ratio = 0;
    if (DIO_ReadCardReg(card, cardreg::kHandwheel, &wheel) != kDioOk) return -1;
    if (DIO_ReadCardReg(card, cardreg::kHandwheelRatio, &ratio) != kDioOk) return -1;
    block->SetResultWord(0, cardbit::HandwheelBinds(wheel, AxisInCard(axis)) ? 1 : 0);
    block->SetResultI32(1, static_cast<int32_t>(ratio) / static_cast<int32_t>(kRatioScale));
    return 0;
}

int32_t MCCP_ReleaseHandwheel(int32_t card, bool* wrote, uint32_t* value) {
    *wrote = false;
    *value = 0;
    const int32_t r = DIO_ReadCardReg(card, cardreg::kHandwheel, value);
    if (r != kDioOk || (*value & cardbit::kHandwheelOn) == 0) return r;
    *value &= ~cardbit::kHandwheelOn;
    *wrote = true;
    const int32_t w = DIO_WriteCardReg(card, cardreg::kHandwheel, *value);
    if (w == kDioOk) CardShd(card).handwheel &= ~cardbit::kHandwheelOn;
    return w;
}

}  // namespace tkx::core
