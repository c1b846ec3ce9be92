// Position compare, the handwheel and the position latch.
#include <cmath>

#include "legacy/legacy.h"

using namespace tkx::legacy;

namespace {


constexpr int32_t kParameterResult = 7;  // the compare set-ups' parameter error
constexpr int32_t kMaxComparePoints = 4096;
constexpr int32_t kPointsPerChannel = 2048;  // on cards with two compare channels

// The fixed profile of each handwheel ratio: start velocity, velocity,
// acceleration, maximum velocity.
struct HandwheelProfile {
    int32_t ratio;
    double start, vel, acc, max;
};
constexpr HandwheelProfile kHandwheel[] = {
    {1, 100.0, 50000.0, 100000.0, 50000.0},
    {10, 500.0, 100000.0, 100000.0, 100000.0},
    {100, 1000.0, 500000.0, 20000000.0, 500000.0},
};

// The trigger of an axis (the default one for an axis without an entry).
TouchProbeParam LatchTriggerOf(int32_t axis) {
    TouchProbeParam t{};
    for (int i = 0; i < 5; ++i)
        t.w[i] = HasTableEntry(axis) ? g_latch_trigger[axis - 1][i].load() : kLatchDefault[i];
    return t;
}

void SetLatchTrigger(int32_t axis, const TouchProbeParam& trigger) {
    if (!HasTableEntry(axis)) return;
    for (int i = 0; i < 5; ++i) g_latch_trigger[axis - 1][i].store(trigger.w[i]);
}

bool Monotonic(const int32_t* p, int32_t n) {
    bool up = true, down = true;
    for (int32_t i = 1; i < n; ++i) {
        up = up && p[i] >= p[i - 1];
        down = down && p[i] <= p[i - 1];
    }
    return up || down;
}

// Cards with a second compare channel (type 56, as the motion library
// reports 56 and 57) hold 2048 points per channel.
bool HasTwoCompareChannels(int32_t axis) {
    const AxisPlace p = Locate(axis);
    uint32_t type = 0;
    return p.card != 0 && AXC_ReadCardType(p.card, &type) == 0 && type == 56;
}

}  // namespace

SENDRA_API int32_t TKX_CALL set_compare_outport(int32_t axis, int32_t mode) {
    return Forward([&] { return AXC_SetCompareOutput(axis, static_cast<uint32_t>(mode)); });
}
SENDRA_API int32_t TKX_CALL start_comparePulse(int32_t axis, int32_t flag1, int32_t flag2, int32_t width) {
    return Forward([&] {
        return AXC_ComparePulse(axis, static_cast<uint32_t>(flag1), static_cast<uint32_t>(flag2),
                                static_cast<uint32_t>(width));
    });
}

SENDRA_API int32_t TKX_CALL start_compareData(int32_t axis, int32_t flag1, int32_t flag2,
                                              int32_t flag3, int32_t width, const int32_t* points,
                                              int32_t count) {
    Frame f;
    f.Check(count >= 1 && count <= kMaxComparePoints, "start_compareData: count Parameter error")
        .Check(points != nullptr, "start_compareData: pBuf Parameter error");
    if (!f.ok()) return -1;
    // A table longer than one channel holds is refused before any point is
    // loaded, never left partial.
    f.Check(count <= kPointsPerChannel || !HasTwoCompareChannels(axis),
            "start_compareData: count Parameter error");
    if (!f.ok()) return -1;
    f.Check(Monotonic(points, count), "start_compareData: pBuf Parameter error");
    if (!f.ok()) return kParameterResult;
    for (int32_t i = 0; i < count; ++i) {
        // Integer points convert exactly to double.
        f.Call([&] {
            return AXC_CompareData(axis, static_cast<uint32_t>(flag1), static_cast<uint32_t>(flag2),
                                   static_cast<uint32_t>(flag3), static_cast<uint32_t>(width),
                                   static_cast<double>(points[i]), static_cast<uint32_t>(i));
        });
    }
    return f.Result();
}

SENDRA_API int32_t TKX_CALL start_compareLinear(int32_t axis, int32_t flag1, int32_t start,
                                                int32_t count, int32_t interval, int32_t width) {
    Frame f;
    if (!f.ok()) return -1;
    const int32_t r = AXC_CompareLinearPosition(axis, static_cast<uint32_t>(flag1), 0, 1, count,
                                                static_cast<double>(start),
                                                static_cast<double>(interval),
                                                static_cast<uint32_t>(width));
    return r == 0 ? 0 : r == -2 ? kParameterResult : -1;
}

SENDRA_API int32_t TKX_CALL get_compareStatus(int32_t axis, uint32_t* status) {
    Frame f;
    f.Check(status != nullptr, "get_compareStatus: Input Parameter error")
        .Call([&] { return AXC_ReadCompareStatus(axis, status); });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL compare_stop(int32_t axis) {
    return Forward([&] { return AXC_CompareStop(axis); });
}

SENDRA_API int32_t TKX_CALL enable_handwheel(int32_t axis, int32_t ratio, int32_t enable) {
    Frame f;
    f.Check(AxisInTables(axis), "enable_handwheel: Input Parameter error");
    if (!f.ok()) return -1;
    const HandwheelProfile* profile = nullptr;
    for (const HandwheelProfile& h : kHandwheel)
        if (h.ratio == ratio) profile = &h;
    if (!profile) return -1;
    const int32_t first = Locate(axis).firstAxis;
    f.Call([&] {
        return AXC_SetHandwheelMode_ex(first, axis, 1, static_cast<uint32_t>(ratio),
                                       static_cast<uint32_t>(enable), profile->start, profile->vel,
                                       profile->acc, profile->max);
    });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL enable_lock_enc(int32_t axis, int32_t type, int32_t value) {
    Frame f;
    // The value is looked at only when arming (disarming sends the stored
    // trigger whatever it is); it must fit the trigger's 16-bit word.
    f.Check(type >= 0 && type <= 2 && (type == 0 || (value >= 0 && value <= 0xFFFF)),
            "enable_lock_enc: Input Parameter error");
    if (!f.ok()) return -1;
    if (type == 0) {
        f.Call([&] { return AXC_AbortTrigger(axis, LatchTriggerOf(axis)); });
        return f.Result();
    }
    TouchProbeParam trigger{};
    trigger.w[2] = static_cast<uint16_t>(value);
    trigger.w[3] = 1;
    trigger.w[4] = type == 1 ? 2 : 1;
    f.Call([&] { return AXC_TouchProbe(axis, trigger); });
    if (f.ok()) SetLatchTrigger(axis, trigger);
    return f.Result();
}

namespace {

struct Latch {
    uint32_t status = 0;
    double latch1 = 0.0, latch2 = 0.0;
};

// text: the parameter message of a null out-pointer.
int32_t ReadLatch(int32_t axis, Latch* out, bool outOk = true, const char* text = nullptr) {
    Frame f;
    f.Check(outOk, text);
    double spare1 = 0.0, spare2 = 0.0;
    f.Call([&] {
        return AXC_ReadTouchProbeStatus(axis, LatchTriggerOf(axis), &out->status, &out->latch1,
                                        &out->latch2, &spare1, &spare2);
    });
    return f.Result();
}

}  // namespace

SENDRA_API int32_t TKX_CALL get_locked_flag(int32_t axis) {
    Latch l;
    return ReadLatch(axis, &l) == 0 ? static_cast<int32_t>(l.status) : -1;
}

SENDRA_API int32_t TKX_CALL reset_locked_flag(void) {
    // The state check only: nothing is sent (arming the latch again clears
    // its fired flag on the card).
    Frame f;
    return f.Result();
}

SENDRA_API int32_t TKX_CALL get_locked_encoder(int32_t axis, int32_t, int32_t* value) {
    Latch l;
    if (ReadLatch(axis, &l, value != nullptr, "get_locked_encoder: Input Parameter error") != 0)
        return -1;
    // The motion library puts the latched value in the slot that the card's
    // read-back names and 0 in the other: the sum is the latched value
    // whichever slot arming last toggled to.
    const double latched = l.latch1 + l.latch2;
    *value = static_cast<int32_t>(std::trunc(latched));
    return 0;
}
