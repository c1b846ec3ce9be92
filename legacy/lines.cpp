// Lines of two to four axes, stops of one to four axes, pause and resume,
// and speed and target changes of a running move: each one motion-library
// call.
#include "legacy/legacy.h"

using namespace tkx::legacy;

namespace {

// The mode argument of AXC_MoveLinear: the _to functions pass kAbsolute with positions as targets,
// and the others pass kRelative with distances.
constexpr uint32_t kAbsolute = 0;
constexpr uint32_t kRelative = 1;

// The axes of a call and their targets, in argument order.
struct Line {
    // The number of used entries, 2 to 4. Entries past n are left unset by the callers and are
    // never read, since MoveLine copies only the first n.
    int n;
    int32_t axis[4];
    double target[4];
};

// With fast false, the start and target velocities are both the vector constant speed and acc and
// dec are 0, so the move runs without ramps. With fast true, it uses the vector start, max, acc
// and dec values. The vector values are one set shared by every line, not the per-axis tables. The
// Frame's constructor makes the state check; if that fails, Call does nothing and Result gives -1.
int32_t MoveLine(bool fast, const Line& l, uint32_t mode) {
    Frame f;
    // Value-initialised, so record entries past n hold zero.
    MultiParam axes{}, targets{};
    for (int k = 0; k < l.n; ++k) {
        axes.iValue[k] = l.axis[k];
        targets.dValue[k] = l.target[k];
    }
    // Each Cell is read whole, but these are separate reads: a concurrent writer can change one
    // value between them, so one call may combine old and new vector values.
    const double con = g_vector_conspeed.get();
    const double start = fast ? g_vector_start_speed.get() : con;
    const double vel = fast ? g_vector_max_speed.get() : con;
    const double acc = fast ? g_vector_acc.get() : 0.0;
    const double dec = fast ? g_vector_dec.get() : 0.0;
    // The 0.0 before the mode is passed for every line, fast or not.
    f.Call([&] { return AXC_MoveLinear(l.n, axes, targets, start, vel, acc, dec, 0.0, mode); });
    return f.Result();
}

// Builds the axis record of a multi-axis stop; entries past n stay 0.
MultiParam AxesOf(int n, const int32_t* axis) {
    MultiParam m{};
    for (int k = 0; k < n; ++k) m.iValue[k] = axis[k];
    return m;
}

// The last argument is 0, the same as sudden_stop passes for one axis.
int32_t SuddenStop(int n, const int32_t* axis) {
    Frame f;
    f.Call([&] { return AXC_MultiImmediateStop(n, AxesOf(n, axis), 0); });
    return f.Result();
}

int32_t DecelStop(int n, const int32_t* axis) {
    Frame f;
    // The two empty records give every axis 0 values, matching the 0.0, 0.0 that decel_stop passes
    // for one axis.
    f.Call([&] { return AXC_MultiStop(n, AxesOf(n, axis), MultiParam{}, MultiParam{}); });
    return f.Result();
}

}  // namespace

SENDRA_API int32_t TKX_CALL con_line2(int32_t a1, double d1, int32_t a2, double d2) {
    return MoveLine(false, {2, {a1, a2}, {d1, d2}}, kRelative);
}
SENDRA_API int32_t TKX_CALL con_line3(int32_t a1, double d1, int32_t a2, double d2, int32_t a3,
                                      double d3) {
    return MoveLine(false, {3, {a1, a2, a3}, {d1, d2, d3}}, kRelative);
}
SENDRA_API int32_t TKX_CALL con_line4(int32_t a1, double d1, int32_t a2, double d2, int32_t a3,
                                      double d3, int32_t a4, double d4) {
    return MoveLine(false, {4, {a1, a2, a3, a4}, {d1, d2, d3, d4}}, kRelative);
}
SENDRA_API int32_t TKX_CALL fast_line2(int32_t a1, double d1, int32_t a2, double d2) {
    return MoveLine(true, {2, {a1, a2}, {d1, d2}}, kRelative);
}
SENDRA_API int32_t TKX_CALL fast_line3(int32_t a1, double d1, int32_t a2, double d2, int32_t a3,
                                       double d3) {
    return MoveLine(true, {3, {a1, a2, a3}, {d1, d2, d3}}, kRelative);
}
SENDRA_API int32_t TKX_CALL fast_line4(int32_t a1, double d1, int32_t a2, double d2, int32_t a3,
                                       double d3, int32_t a4, double d4) {
    return MoveLine(true, {4, {a1, a2, a3, a4}, {d1, d2, d3, d4}}, kRelative);
}
SENDRA_API int32_t TKX_CALL con_line2_to(int32_t a1, int32_t a2, double p1, double p2) {
    return MoveLine(false, {2, {a1, a2}, {p1, p2}}, kAbsolute);
}
SENDRA_API int32_t TKX_CALL con_line3_to(int32_t a1, int32_t a2, int32_t a3, double p1, double p2,
                                         double p3) {
    return MoveLine(false, {3, {a1, a2, a3}, {p1, p2, p3}}, kAbsolute);
}
SENDRA_API int32_t TKX_CALL con_line4_to(int32_t a1, int32_t a2, int32_t a3, int32_t a4, double p1,
                                         double p2, double p3, double p4) {
    return MoveLine(false, {4, {a1, a2, a3, a4}, {p1, p2, p3, p4}}, kAbsolute);
}
SENDRA_API int32_t TKX_CALL fast_line2_to(int32_t a1, int32_t a2, double p1, double p2) {
    return MoveLine(true, {2, {a1, a2}, {p1, p2}}, kAbsolute);
}
SENDRA_API int32_t TKX_CALL fast_line3_to(int32_t a1, int32_t a2, int32_t a3, double p1, double p2,
                                          double p3) {
    return MoveLine(true, {3, {a1, a2, a3}, {p1, p2, p3}}, kAbsolute);
}
SENDRA_API int32_t TKX_CALL fast_line4_to(int32_t a1, int32_t a2, int32_t a3, int32_t a4, double p1,
                                          double p2, double p3, double p4) {
    return MoveLine(true, {4, {a1, a2, a3, a4}, {p1, p2, p3, p4}}, kAbsolute);
}

// The axis goes to the export unchecked. A refusal returns -1 and logs nothing here, because the
// motion library logs its own message.
SENDRA_API int32_t TKX_CALL sudden_stop(int32_t axis) {
    Frame f;
    f.Call([&] { return AXC_ImmediateStop(axis, 0); });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL sudden_stop2(int32_t a1, int32_t a2) {
    const int32_t axes[] = {a1, a2};
    return SuddenStop(2, axes);
}
SENDRA_API int32_t TKX_CALL sudden_stop3(int32_t a1, int32_t a2, int32_t a3) {
    const int32_t axes[] = {a1, a2, a3};
    return SuddenStop(3, axes);
}
SENDRA_API int32_t TKX_CALL sudden_stop4(int32_t a1, int32_t a2, int32_t a3, int32_t a4) {
    const int32_t axes[] = {a1, a2, a3, a4};
    return SuddenStop(4, axes);
}
SENDRA_API int32_t TKX_CALL decel_stop(int32_t axis) {
    Frame f;
    f.Call([&] { return AXC_Stop(axis, 0.0, 0.0); });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL decel_stop2(int32_t a1, int32_t a2) {
    const int32_t axes[] = {a1, a2};
    return DecelStop(2, axes);
}
SENDRA_API int32_t TKX_CALL decel_stop3(int32_t a1, int32_t a2, int32_t a3) {
    const int32_t axes[] = {a1, a2, a3};
    return DecelStop(3, axes);
}
SENDRA_API int32_t TKX_CALL decel_stop4(int32_t a1, int32_t a2, int32_t a3, int32_t a4) {
    const int32_t axes[] = {a1, a2, a3, a4};
    return DecelStop(4, axes);
}

SENDRA_API int32_t TKX_CALL move_pause(int32_t axis) {
    Frame f;
    // The override is in percent, as change_speed's computation shows: 0.0 holds the move and
    // move_resume sets it back to 100.0.
    f.Call([&] { return AXC_SetOverride_ex(axis, 0.0, 0.0, 0.0); });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL move_resume(int32_t axis) {
    Frame f;
    f.Call([&] { return AXC_SetOverride_ex(axis, 100.0, 0.0, 0.0); });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL change_speed(int32_t axis, double speed) {
    Frame f;
    // The axis must be checked before g_max_speed is indexed. An axis outside 1..g_max_axes logs
    // message 25 and returns -1 without any call.
    f.Check(AxisInTables(axis), "change_speed: Input Parameter error");
    // This early return is needed because the index below is evaluated outside any Call. Without
    // it, a bad axis would be read past the table even though the Call would be skipped.
    if (!f.ok()) return f.Result();
    // The stored maximum speed is never below 0.2, so the division is defined.
    const double percent = speed / g_max_speed[axis - 1].get() * 100.0;
    f.Call([&] { return AXC_SetOverride(axis, percent, 0.0, 0.0); });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL change_pos(int32_t axis, double distance) {
    Frame f;
    // As with kRelative and kAbsolute above, 1 goes with a distance here and change_pos_to passes
    // 0 with a position.
    f.Call([&] { return AXC_UpdatePosition(axis, 1, distance); });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL change_pos_to(int32_t axis, double position) {
    Frame f;
    f.Call([&] { return AXC_UpdatePosition(axis, 0, position); });
    return f.Result();
}
