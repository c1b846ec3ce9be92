// Point, velocity and homing moves of two to four axes: one multi-axis call
// of the motion library with one record entry per axis in argument order,
// after the start velocities where the move's kind writes them.
#include "legacy/moves.h"

using namespace tkx::legacy;

namespace {

// Chooses the table values: Con uses the constant speed without ramps, and Fast uses start, max,
// acc, dec and jerk.
enum class Kind { Con, Fast };

// The axes of a call and one value per axis (a distance or a direction).
struct Axes {
    // n is 2 to 4. value holds distances for point moves, or directions converted from int32_t for
    // velocity and home moves.
    int n;
    int32_t axis[4];
    double value[4];
};

// One MultiParam per per-axis argument, the first n entries filled.
struct Records {
    // Each function fills a different subset. PointMove fills axes and a to e. VelocityMove leaves
    // d zero. HomeMove leaves a zero. No function here fills f.
    MultiParam axes{}, a{}, b{}, c{}, d{}, e{}, f{};
};

// Writes parameter 20 of every axis in order, stopping at the first refusal.
void WriteStartSpeeds(Frame& fr, const Axes& x, Kind kind) {
    // Once a Call has failed, later Calls do nothing, so axes after a refused one get no write. If
    // the frame has already failed, no axis is written at all.
    for (int k = 0; k < x.n; ++k) {
        // Entries are read here and again in the record loops, so a concurrent table write between
        // the two reads can give a start speed and a profile from different values.
        const AxisSpeeds s = SpeedsOf(x.axis[k]);
        fr.Call([&] { return AXC_WriteParameter(x.axis[k], kParamStartSpeed, kind == Kind::Con ? s.con : s.start); });
    }
}

int32_t PointMove(Kind kind, const Axes& x) {
    Frame fr;
    // Only the Fast kind writes start speeds. A Con point move of several axes writes none, unlike
    // the single-axis con_pmove.
    if (kind == Kind::Fast) WriteStartSpeeds(fr, x, kind);
    Records r;
    // The records are filled even when the frame has failed; the Call below is then skipped.
    for (int k = 0; k < x.n; ++k) {
        const AxisSpeeds s = SpeedsOf(x.axis[k]);
        r.axes.iValue[k] = x.axis[k];
        // A distance, because the call passes kMultiRelative.
        r.a.dValue[k] = x.value[k];
        r.b.dValue[k] = kind == Kind::Con ? s.con : s.max;
        r.c.dValue[k] = kind == Kind::Con ? 0.0 : s.acc;
        r.d.dValue[k] = kind == Kind::Con ? 0.0 : s.dec;
        r.e.dValue[k] = kind == Kind::Con ? 0.0 : s.jerk;
    }
    // Record e carries the jerk, which is 0 for Con.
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
        // Converting back to int32_t is exact, since the value came from an int32_t: r = -1
        // becomes -1.0 and then -1. The direction goes in e, and d stays zero.
        r.e.iValue[k] = static_cast<int32_t>(x.value[k]);
    }
    fr.Call([&] { return AXC_MultiVelocity(x.n, r.axes, r.a, r.b, r.c, r.d, r.e); });
    return fr.Result();
}

int32_t HomeMove(Kind kind, const Axes& x, const char* text) {
    Frame fr;
    // Every direction is checked, but only the first failure logs. Example: r1 = 1 and r2 = 2 log
    // message 25 once with text, skip the writes and the home call, and return -1. A direction of
    // 0 also fails.
    for (int k = 0; k < x.n; ++k) fr.Check(x.value[k] == 1.0 || x.value[k] == -1.0, text);
    // Unlike point and velocity moves, homings write start speeds for both kinds: s.con for Con
    // and s.start for Fast.
    WriteStartSpeeds(fr, x, kind);
    Records r;
    for (int k = 0; k < x.n; ++k) {
        const AxisSpeeds s = SpeedsOf(x.axis[k]);
        r.axes.iValue[k] = x.axis[k];
        // The home mode goes in b as an integer. a stays zero, matching the 0.0 that the
        // single-axis homings pass in that position.
        r.b.iValue[k] = s.homeMode;
        // Example: direction -1 for a Fast homing with the default maximum of 8000 gives -8000.
        r.c.dValue[k] = x.value[k] * (kind == Kind::Con ? s.con : s.max);
        r.d.dValue[k] = kZeroVel;
        // Con homings use the fixed kConHomeAcc rather than the axis's acceleration table.
        r.e.dValue[k] = kind == Kind::Con ? kConHomeAcc : s.acc;
    }
    fr.Call([&] { return AXC_MultiHome(x.n, r.axes, r.a, r.b, r.c, r.d, r.e); });
    return fr.Result();
}

}  // namespace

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
