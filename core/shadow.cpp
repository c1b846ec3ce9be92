// Register shadows, the flush of dirty motion registers, the axis start and
// the command-word rewrite.
#include "core/shadow.h"

#include "core/dio.h"
#include "core/locks.h"

namespace tkx::core {

AxisShadow g_axisShadow[kMaxAxes];
CardShadow g_cardShadow[kMaxCards];
std::atomic<uint32_t> g_bPendingUpdate{0};
std::atomic<uint32_t> g_bHomeActive{0};

namespace {
// Dirty bit 24, the command word's; each command-word writer below sets it after changing reg[24].
constexpr uint32_t kCommandDirty = DirtyBit(axreg::kCommand);
}  // namespace

void AxisShadow::Clear() {
    dirtyMask = 0;
    for (auto& r : reg) r = 0;
    moveDir = 0;
    speedUnit = 0.0;
    positionOffset = 0.0;
    pitchCompApplied = 0.0;
    sCurveActive = 0;
    lastPosition = 0.0;
    updatePending.store(0);
    homingActive.store(0);
    pendingTarget = 0.0;
    sCurveDecelDistance = 0.0;
    for (auto& v : sCurveVelocity) v = 0.0;
    servoInputLogic = 0;
    compareCount = 0;
    homePosition = 0.0;
    backlashState = 0;
    backlashDir = 0;
    backlashCorrect = 0;
    lineVelocity = 0.0;
}

// One lock at a time, axes first and then cards, so no two locks are held together here;
// g_bHomeActive is left as it is.
void MCCP_ClearShadows() {
    for (int32_t a = 1; a <= kMaxAxes; ++a) {
        AxisLockGuard hold(a);
        AxisShd(a).Clear();
    }
    for (int32_t c = 1; c <= kMaxCards; ++c) {
        CardLockGuard hold(c);
        CardShd(c) = CardShadow{};
    }
    g_bPendingUpdate.store(0);
}

int32_t MCCP_FlushAxisRegs(int32_t axis) {
    if (!IsValidAxis(axis)) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisShadow& s = AxisShd(axis);
    // The mask is read, not cleared: a bit stays set until Clear or MCCP_RewriteCommandWord clears
    // it, so a later flush sends that register again.
    const uint32_t mask = s.dirtyMask & ~kFlushExcluded;
    for (uint32_t b = 0; b <= kFlushLastIndex; ++b) {
        if ((mask & (1u << b)) == 0) continue;
        // Shadow index b is register byte 4 x b; a failure stops the loop and the writes already
        // made stay on the card.
        if (DIO_WriteAxisReg(axis, 4 * b, s.reg[b]) != kDioOk) return -1;
    }
    return 0;
}

int32_t MCCP_StartAxis(int32_t axis) {
    if (!IsValidAxis(axis)) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisShadow& s = AxisShd(axis);
    uint32_t& word = s.reg[kCommandIndex];

    // Send the prepared command bits with the start bit inert.
    uint32_t readBack = 0;
    if (DIO_ReadAxisReg(axis, axreg::kCommandReadBack, &readBack) != kDioOk) return -1;
    // Bit 0 is copied from the read-back, so the other prepared bits go out without a start edge.
    word = (word & ~cmdbit::kStart) | (readBack & cmdbit::kStart);
    s.dirtyMask |= kCommandDirty;
    if (DIO_WriteAxisReg(axis, axreg::kCommand, word) != kDioOk) return -1;

    // Then the start edge alone: bit 0 inverted against the new read-back.
    word = 0;
    if (DIO_ReadAxisReg(axis, axreg::kCommandReadBack, &readBack) != kDioOk) return -1;
    // Only bit 0 can be set: read-back bit 0 of 1 gives word 0, and of 0 gives 1. The shadow keeps
    // this word, not the prepared bits.
    word = ~readBack & cmdbit::kStart;
    s.dirtyMask |= kCommandDirty;
    if (DIO_WriteAxisReg(axis, axreg::kCommand, word) != kDioOk) return -1;
    return 0;
}

int32_t MCCP_RewriteCommandWord(int32_t axis, uint32_t copyMask, uint32_t invertMask,
                                uint32_t* written) {
    if (!IsValidAxis(axis)) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisShadow& s = AxisShd(axis);
    s.dirtyMask = 0;
    s.reg[kCommandIndex] = 0;
    uint32_t readBack = 0;
    if (DIO_ReadAxisReg(axis, axreg::kCommandReadBack, &readBack) != kDioOk) return -1;
    // Copy bits follow r, invert bits take its inverse, a bit in both is 1 and a bit in neither is
    // 0: r = 0b1010, copy 0b0011, invert 0b0100 give 0b0110.
    const uint32_t word = (readBack & copyMask) | (~readBack & invertMask);
    s.reg[kCommandIndex] = word;
    s.dirtyMask |= kCommandDirty;
    // The word is reported before the write, so the caller gets it even when the write fails.
    if (written != nullptr) *written = word;
    if (DIO_WriteAxisReg(axis, axreg::kCommand, word) != kDioOk) return -1;
    return 0;
}

}  // namespace tkx::core
