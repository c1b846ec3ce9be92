// The speed tables: per-axis constant speeds and profiles, the vector speed
// and profile of lines, and set_maxspeed, which goes to the motion library.
#include "legacy/legacy.h"

using namespace tkx::legacy;

namespace {

// Upper bound of every clamped speed in this file; each setter picks its own lower bound.
constexpr double kTop = 8000000.0;

}  // namespace

SENDRA_API int32_t TKX_CALL set_maxspeed(int32_t axis, double speed) {
    Frame f;
    f.Check(!NotPositive(speed), "set_maxspeed: Input Parameter error");
    // The speed must pass NotPositive before the clamp: 0 or -5 is rejected, 3 is sent as 10 and
    // 9000000 as 8000000. Unlike the other setters here, the value goes to the library rather than
    // into a table.
    f.Call([&] { return AXC_SetMaxSpeed(axis, Clamp(speed, 10.0, kTop)); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL set_conspeed(int32_t axis, double speed) {
    Frame f;
    f.Check(AxisInTables(axis), "set_conspeed: Input Parameter error")
        .Check(!NotPositive(speed), "set_conspeed: Input Parameter error");
    // The lower bound here is 0.2, so 0.1 is stored as 0.2.
    if (f.ok()) g_conspeed[axis - 1].set(Clamp(speed, 0.2, kTop));
    return f.Result();
}

SENDRA_API int32_t TKX_CALL set_s_curve(int32_t axis, int32_t mode) {
    Frame f;
    f.Check(AxisInTables(axis), "set_s_curve: Input Parameter error")
        .Check(mode == 0 || mode == 1, "set_s_curve: mode Parameter error");
    // With mode 1 stored, SpeedsOf passes the axis's s-section as the jerk; with mode 0 it passes
    // 0.0 whatever the section holds.
    if (f.ok()) g_s_curve_mode[axis - 1].set(mode);
    return f.Result();
}

SENDRA_API int32_t TKX_CALL set_profile(int32_t axis, double start, double max, double acc,
                                        double dec) {
    Frame f;
    f.Check(AxisInTables(axis), "set_profile: Input Parameter error")
        .Check(!NotPositive(max) && !Negative(start) && !Negative(acc) && !Negative(dec),
               "set_profile, Input Parameter error");
    if (f.ok()) {
        const int i = axis - 1;
        g_acc[i].set(acc);
        g_dec[i].set(dec);
        // Only the two speeds are clamped: start 0 is stored as 0.2 and max 10000000 as 8000000,
        // while acc and dec are stored as given.
        g_start_speed[i].set(Clamp(start, 0.2, kTop));
        g_max_speed[i].set(Clamp(max, 0.2, kTop));
    }
    return f.Result();
}

SENDRA_API int32_t TKX_CALL set_s_section(int32_t axis, double section, double second) {
    Frame f;
    f.Check(AxisInTables(axis), "set_s_section: Input Parameter error")
        .Check(!Negative(section) && !Negative(second), "set_s_section, Input Parameter error");
    // The section reaches a move only after set_s_curve has stored mode 1 for the axis.
    if (f.ok()) g_s_section[axis - 1].set(section);
    return f.Result();
}

SENDRA_API int32_t TKX_CALL set_vector_conspeed(double speed) {
    Frame f;
    f.Check(!NotPositive(speed), "set_vector_conspeed: Input Parameter error");
    // The vector constant speed has a floor of 1.0: 0.5 is stored as 1.0.
    if (f.ok()) g_vector_conspeed.set(Clamp(speed, 1.0, kTop));
    return f.Result();
}

SENDRA_API int32_t TKX_CALL set_vector_profile(double start, double max, double acc, double dec) {
    Frame f;
    f.Check(!NotPositive(max) && !Negative(start) && !Negative(acc) && !Negative(dec),
            "set_vecotr_profile, Input Parameter error");
    if (f.ok()) {
        // Unlike set_profile, these four values are stored as given, without clamping.
        g_vector_start_speed.set(start);
        g_vector_max_speed.set(max);
        g_vector_acc.set(acc);
        g_vector_dec.set(dec);
    }
    return f.Result();
}

SENDRA_API double TKX_CALL get_conspeed(int32_t axis) {
    Frame f;
    f.Check(AxisInTables(axis), "get_conspeed: Input Parameter error");
    // -1.0 comes back for an axis outside the tables or a failed frame.
    return f.ok() ? g_conspeed[axis - 1].get() : -1.0;
}

SENDRA_API int32_t TKX_CALL get_profile(int32_t axis, double* start, double* max, double* acc,
                                        double* dec) {
    Frame f;
    // All four pointers must be non-null; on failure none of them is written.
    f.Check(AxisInTables(axis) && start && max && acc && dec, "get_profile: Input Parameter error");
    if (f.ok()) {
        const int i = axis - 1;
        *start = g_start_speed[i].get();
        *max = g_max_speed[i].get();
        *acc = g_acc[i].get();
        *dec = g_dec[i].get();
    }
    return f.Result();
}

SENDRA_API double TKX_CALL get_vector_conspeed(void) {
    Frame f;
    // With no axis to check, only the frame's state check can give -1.0.
    return f.ok() ? g_vector_conspeed.get() : -1.0;
}

SENDRA_API int32_t TKX_CALL get_vector_profile(double* start, double* max, double* acc,
                                               double* dec) {
    Frame f;
    f.Check(start && max && acc && dec, "get_vector_profile: Input Parameter error");
    if (f.ok()) {
        *start = g_vector_start_speed.get();
        *max = g_vector_max_speed.get();
        *acc = g_vector_acc.get();
        *dec = g_vector_dec.get();
    }
    return f.Result();
}
