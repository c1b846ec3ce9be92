// Point, velocity and homing moves of one to four axes, from the speed
// tables: con_ moves at the constant speed without ramps, fast_ moves with
// the profile. Each writes the start velocity (parameter 20) where its kind
// does, then makes one motion-library call.
#include "legacy/legacy.h"

using namespace tkx::legacy;

namespace {

constexpr uint32_t kParamStartSpeed = 20;
constexpr double kZeroVel = 100.0;         // passed to the homing exports, not used there
constexpr double kConHomeAcc = 4000000.0;  // acceleration of the con_ homings
constexpr uint32_t kMultiRelative = 1;

enum class Kind { Con, Fast };

// The axes of a call and one value per axis (a distance or a direction).
struct Axes {
    int n;
    int32_t axis[4];
    double value[4];
};

// One MultiParam per per-axis argument, the first n entries filled.
struct Records {
    MultiParam axes{}, a{}, b{}, c{}, d{}, e{}, f{};
};

// Writes parameter 20 of every axis in order, stopping at the first refusal.
void WriteStartSpeeds(Frame& fr, const Axes& x, Kind kind) {
    for (int k = 0; k < x.n; ++k) {
        const AxisSpeeds s = SpeedsOf(x.axis[k]);
        fr.Call([&] { return AXC_WriteParameter(x.axis[k], kParamStartSpeed, kind == Kind::Con ? s.con : s.start); });
    }
}

int32_t PointMove(Kind kind, const Axes& x) {
    Frame fr;
    if (kind == Kind::Fast) WriteStartSpeeds(fr, x, kind);
    Records r;
    for (int k = 0; k < x.n; ++k) {
        const AxisSpeeds s = SpeedsOf(x.axis[k]);
        r.axes.iValue[k] = x.axis[k];
        r.a.dValue[k] = x.value[k];
        r.b.dValue[k] = kind == Kind::Con ? s.con : s.max;
        r.c.dValue[k] = kind == Kind::Con ? 0.0 : s.acc;
        r.d.dValue[k] = kind == Kind::Con ? 0.0 : s.dec;
        r.e.dValue[k] = kind == Kind::Con ? 0.0 : s.jerk;
    }
    fr.Call([&] { return AXC_MultiMove(x.n, r.axes, r.a, r.b, r.c, r.d, r.e, kMultiRelative); });
    return fr.Result();
}

int32_t VelocityMove(Kind kind, const Axes& x) {
    Frame fr;
    if (kind == Kind::Fast) WriteStartSpeeds(fr, x, kind);
    Records r;
    for (int k = 0; k < x.n; ++k) {
        const AxisSpeeds s = SpeedsOf(x.axis[k]);
        r.axes.iValue[k] = x.axis[k];
        r.a.dValue[k] = kind == Kind::Con ? s.con : s.max;
        r.b.dValue[k] = kind == Kind::Con ? 0.0 : s.acc;
        r.c.dValue[k] = kind == Kind::Con ? 0.0 : s.dec;
        r.e.iValue[k] = static_cast<int32_t>(x.value[k]);
    }
    fr.Call([&] { return AXC_MultiVelocity(x.n, r.axes, r.a, r.b, r.c, r.d, r.e); });
    return fr.Result();
}

int32_t HomeMove(Kind kind, const Axes& x, const char* text) {
    Frame fr;
    for (int k = 0; k < x.n; ++k) fr.Check(x.value[k] == 1.0 || x.value[k] == -1.0, text);
    WriteStartSpeeds(fr, x, kind);
    Records r;
    for (int k = 0; k < x.n; ++k) {
        const AxisSpeeds s = SpeedsOf(x.axis[k]);
        r.axes.iValue[k] = x.axis[k];
        r.b.iValue[k] = s.homeMode;
        r.c.dValue[k] = x.value[k] * (kind == Kind::Con ? s.con : s.max);
        r.d.dValue[k] = kZeroVel;
        r.e.dValue[k] = kind == Kind::Con ? kConHomeAcc : s.acc;
    }
    fr.Call([&] { return AXC_MultiHome(x.n, r.axes, r.a, r.b, r.c, r.d, r.e); });
    return fr.Result();
}

}  // namespace

// ---- One axis ---------------------------------------------------------------------

SENDRA_API int32_t TKX_CALL con_pmove(int32_t axis, double distance) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    f.Call([&] { return AXC_WriteParameter(axis, kParamStartSpeed, s.con); })
        .Call([&] { return AXC_MoveRelative(axis, distance, s.con, 0, 0, 0); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL fast_pmove(int32_t axis, double distance) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    f.Call([&] { return AXC_WriteParameter(axis, kParamStartSpeed, s.start); })
        .Call([&] { return AXC_MoveRelative(axis, distance, s.max, s.acc, s.dec, s.jerk); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL con_pmove_to(int32_t axis, double position) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    f.Call([&] { return AXC_MoveAbsolute(axis, position, s.con, 0, 0, 0); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL fast_pmove_to(int32_t axis, double position) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    f.Call([&] { return AXC_WriteParameter(axis, kParamStartSpeed, s.start); })
        .Call([&] { return AXC_MoveAbsolute(axis, position, s.max, s.acc, s.dec, s.jerk); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL con_vmove(int32_t axis, int32_t direction) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    f.Call([&] { return AXC_MoveVelocity(axis, s.con, 0, 0, 0, direction); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL fast_vmove(int32_t axis, int32_t direction) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    f.Call([&] { return AXC_WriteParameter(axis, kParamStartSpeed, s.start); })
        .Call([&] { return AXC_MoveVelocity(axis, s.max, s.acc, s.dec, 0, direction); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL con_hmove(int32_t axis, int32_t direction) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    f.Check(direction == 1 || direction == -1, "con_hmove: Input Parameter error")
        .Call([&] { return AXC_WriteParameter(axis, kParamStartSpeed, s.con); })
        .Call([&] {
            return AXC_HomeWithParameter(axis, 0.0, static_cast<uint32_t>(s.homeMode),
                                         direction * s.con, kZeroVel, kConHomeAcc);
        });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL fast_hmove(int32_t axis, int32_t direction) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    f.Check(direction == 1 || direction == -1, "fast_hmove: Input Parameter error")
        .Call([&] { return AXC_WriteParameter(axis, kParamStartSpeed, s.start); })
        .Call([&] {
            return AXC_HomeWithParameter(axis, 0.0, static_cast<uint32_t>(s.homeMode),
                                         direction * s.max, kZeroVel, s.acc);
        });
    return f.Result();
}

// ---- Two to four axes -----------------------------------------------------------------

SENDRA_API int32_t TKX_CALL con_pmove2(int32_t a1, double d1, int32_t a2, double d2) {
    return PointMove(Kind::Con, {2, {a1, a2}, {d1, d2}});
}
SENDRA_API int32_t TKX_CALL con_pmove3(int32_t a1, double d1, int32_t a2, double d2, int32_t a3,
                                       double d3) {
    return PointMove(Kind::Con, {3, {a1, a2, a3}, {d1, d2, d3}});
}
SENDRA_API int32_t TKX_CALL con_pmove4(int32_t a1, double d1, int32_t a2, double d2, int32_t a3,
                                       double d3, int32_t a4, double d4) {
    return PointMove(Kind::Con, {4, {a1, a2, a3, a4}, {d1, d2, d3, d4}});
}
SENDRA_API int32_t TKX_CALL fast_pmove2(int32_t a1, double d1, int32_t a2, double d2) {
    return PointMove(Kind::Fast, {2, {a1, a2}, {d1, d2}});
}
SENDRA_API int32_t TKX_CALL fast_pmove3(int32_t a1, double d1, int32_t a2, double d2, int32_t a3,
                                        double d3) {
    return PointMove(Kind::Fast, {3, {a1, a2, a3}, {d1, d2, d3}});
}
SENDRA_API int32_t TKX_CALL fast_pmove4(int32_t a1, double d1, int32_t a2, double d2, int32_t a3,
                                        double d3, int32_t a4, double d4) {
    return PointMove(Kind::Fast, {4, {a1, a2, a3, a4}, {d1, d2, d3, d4}});
}

SENDRA_API int32_t TKX_CALL con_vmove2(int32_t a1, int32_t r1, int32_t a2, int32_t r2) {
    return VelocityMove(Kind::Con, {2, {a1, a2}, {1.0 * r1, 1.0 * r2}});
}
SENDRA_API int32_t TKX_CALL con_vmove3(int32_t a1, int32_t r1, int32_t a2, int32_t r2, int32_t a3,
                                       int32_t r3) {
    return VelocityMove(Kind::Con, {3, {a1, a2, a3}, {1.0 * r1, 1.0 * r2, 1.0 * r3}});
}
SENDRA_API int32_t TKX_CALL con_vmove4(int32_t a1, int32_t r1, int32_t a2, int32_t r2, int32_t a3,
                                       int32_t r3, int32_t a4, int32_t r4) {
    return VelocityMove(Kind::Con, {4, {a1, a2, a3, a4}, {1.0 * r1, 1.0 * r2, 1.0 * r3, 1.0 * r4}});
}
SENDRA_API int32_t TKX_CALL fast_vmove2(int32_t a1, int32_t r1, int32_t a2, int32_t r2) {
    return VelocityMove(Kind::Fast, {2, {a1, a2}, {1.0 * r1, 1.0 * r2}});
}
SENDRA_API int32_t TKX_CALL fast_vmove3(int32_t a1, int32_t r1, int32_t a2, int32_t r2, int32_t a3,
                                        int32_t r3) {
    return VelocityMove(Kind::Fast, {3, {a1, a2, a3}, {1.0 * r1, 1.0 * r2, 1.0 * r3}});
}
SENDRA_API int32_t TKX_CALL fast_vmove4(int32_t a1, int32_t r1, int32_t a2, int32_t r2, int32_t a3,
                                        int32_t r3, int32_t a4, int32_t r4) {
    return VelocityMove(Kind::Fast, {4, {a1, a2, a3, a4}, {1.0 * r1, 1.0 * r2, 1.0 * r3, 1.0 * r4}});
}

SENDRA_API int32_t TKX_CALL con_hmove2(int32_t a1, int32_t r1, int32_t a2, int32_t r2) {
    return HomeMove(Kind::Con, {2, {a1, a2}, {1.0 * r1, 1.0 * r2}}, "con_hmove2: Input Parameter error");
}
SENDRA_API int32_t TKX_CALL con_hmove3(int32_t a1, int32_t r1, int32_t a2, int32_t r2, int32_t a3,
                                       int32_t r3) {
    return HomeMove(Kind::Con, {3, {a1, a2, a3}, {1.0 * r1, 1.0 * r2, 1.0 * r3}},
                    "con_hmove3: Input Parameter error");
}
SENDRA_API int32_t TKX_CALL con_hmove4(int32_t a1, int32_t r1, int32_t a2, int32_t r2, int32_t a3,
                                       int32_t r3, int32_t a4, int32_t r4) {
    return HomeMove(Kind::Con, {4, {a1, a2, a3, a4}, {1.0 * r1, 1.0 * r2, 1.0 * r3, 1.0 * r4}},
                    "con_hmove4: Input Parameter error");
}
SENDRA_API int32_t TKX_CALL fast_hmove2(int32_t a1, int32_t r1, int32_t a2, int32_t r2) {
    return HomeMove(Kind::Fast, {2, {a1, a2}, {1.0 * r1, 1.0 * r2}}, "fast_hmove2: Input Parameter error");
}
SENDRA_API int32_t TKX_CALL fast_hmove3(int32_t a1, int32_t r1, int32_t a2, int32_t r2, int32_t a3,
                                        int32_t r3) {
    return HomeMove(Kind::Fast, {3, {a1, a2, a3}, {1.0 * r1, 1.0 * r2, 1.0 * r3}},
                    "fast_hmove3: Input Parameter error");
}
SENDRA_API int32_t TKX_CALL fast_hmove4(int32_t a1, int32_t r1, int32_t a2, int32_t r2, int32_t a3,
                                        int32_t r3, int32_t a4, int32_t r4) {
    return HomeMove(Kind::Fast, {4, {a1, a2, a3, a4}, {1.0 * r1, 1.0 * r2, 1.0 * r3, 1.0 * r4}},
                    "fast_hmove4: Input Parameter error");
}
