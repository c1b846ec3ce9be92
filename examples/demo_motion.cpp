// The demo's motion part, run between AXC_Init and AXC_Exit on the example
// card set (docs/VIRTUAL_CARDS.md): homes axis 2 on its origin switch, runs a
// trapezoid move on axis 1 and an S-curve move on axis 5 side by side, stops
// a velocity move of axis 6 with its deceleration, and ends with a table of
// the axes' positions and status. While axes run, their positions and
// velocities are redrawn on one line (on a terminal; otherwise the line is
// printed once when the axes stand).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"
#include "terminal.h"
#include "tkx/ravik.h"

namespace {

constexpr uint32_t kRefreshMs = 50;
constexpr uint64_t kPhaseLimitMs = 20000;  // no phase waits longer

bool g_live = false;

// The last log line of the motion library, for a failed call.
void ReportFailure(const char* what, int32_t rc) {
    std::printf("  %s failed: %d", what, rc);
    uint8_t level = 0;
    uint32_t code = 0, present = 0;
    char text[101] = {};
    if (AXC_ReadLastLog(0, &level, &code, text, &present) == 0 && present != 0)
        std::printf(" (\"%s\")", text);
    std::printf("\n");
}

bool Check(const char* what, int32_t rc) {
    if (rc != 0) ReportFailure(what, rc);
    return rc == 0;
}

struct AxisView {
    double position = 0.0;
    double velocity = 0.0;
    AxisStatusFlags flags{};
};

AxisView Look(int32_t axis) {
    AxisView v;
    AXC_ReadActualPosition(axis, &v.position);
    AXC_ReadActualVelocity(axis, &v.velocity);
    AXC_ReadStatus(axis, &v.flags);
    return v;
}

const char* StateOf(const AxisStatusFlags& f) {
    if (f.errorStop) return "error stop";
    if (f.homing) return "homing";
    if (f.stopping) return "stopping";
    if (f.velocityMoving) return "running";
    if (f.positionMoving) return "moving";
    if (f.motionDone) return "done";
    return "-";
}

// "axis 1   23512 p   40000 p/s moving | axis 5 ..."
std::string LiveLine(const std::vector<int32_t>& axes) {
    std::string line;
    for (size_t i = 0; i < axes.size(); ++i) {
        const AxisView v = Look(axes[i]);
        char part[96];
        std::snprintf(part, sizeof part, "%saxis %d %9.0f p %7.0f p/s %-8s", i ? " | " : "", axes[i],
                      v.position, v.velocity, StateOf(v.flags));
        line += part;
    }
    return line;
}

void Draw(const std::string& line) {
    if (!g_live) return;
    std::printf("\r\033[K    %s", line.c_str());
    std::fflush(stdout);
}

void EndLine(const std::string& line) {
    if (g_live)
        std::printf("\r\033[K    %s\n", line.c_str());
    else
        std::printf("    %s\n", line.c_str());
}

bool AllDone(const std::vector<int32_t>& axes) {
    for (int32_t a : axes) {
        AxisStatusFlags f{};
        if (AXC_ReadStatus(a, &f) != 0 || f.motionDone != 1) return false;
    }
    return true;
}

// Redraws the axes until they all stand (or the phase limit passes); the
// seconds they took go to *seconds.
bool Follow(const std::vector<int32_t>& axes, double* seconds = nullptr) {
    const uint64_t start = tkx::platform::MonotonicMs();
    while (!AllDone(axes)) {
        if (tkx::platform::MonotonicMs() > start + kPhaseLimitMs) {
            EndLine(LiveLine(axes));
            std::printf("  the axes did not stop within %llu s\n",
                        static_cast<unsigned long long>(kPhaseLimitMs / 1000));
            return false;
        }
        Draw(LiveLine(axes));
        tkx::platform::SleepMs(kRefreshMs);
    }
    EndLine(LiveLine(axes));
    if (seconds != nullptr) *seconds = (tkx::platform::MonotonicMs() - start) / 1000.0;
    return true;
}

// Redraws the axes for a while (they keep running).
void Watch(const std::vector<int32_t>& axes, uint32_t ms) {
    const uint64_t end = tkx::platform::MonotonicMs() + ms;
    while (tkx::platform::MonotonicMs() < end) {
        Draw(LiveLine(axes));
        tkx::platform::SleepMs(kRefreshMs);
    }
}

// Homing of axis 2: forward onto its origin switch (at 1000 pulses in the
// example card set); the work thread then sets the counter to the home
// position and marks the axis homed.
void HomeAxis2() {
    const int32_t axis = 2;
    const double homePosition = 0.0;
    std::printf("  Homing axis %d: mode 0 (stop on the origin), forward at 1500 p/s, "
                "home position %.0f\n", axis, homePosition);
    if (!Check("AXC_HomeWithParameter", AXC_HomeWithParameter(axis, homePosition, 0, 1500.0, 0.0, 2e4)))
        return;
    double took = 0.0;
    if (!Follow({axis}, &took)) return;
    uint32_t status = 0;
    AXC_ReadAxisStatus(axis, &status);
    // The work thread completes the homing: counter, then homeDone.
    AxisInfoFlags info{};
    const uint64_t end = tkx::platform::MonotonicMs() + 5000;
    while ((AXC_ReadAxisInfo(axis, &info) != 0 || info.homeDone != 1) &&
           tkx::platform::MonotonicMs() < end)
        tkx::platform::SleepMs(5);
    double position = 0.0;
    AXC_ReadActualPosition(axis, &position);
    if (info.homeDone == 1)
        std::printf("  axis %d homed in %.1f s: stopped on its origin switch (status 0x%x), "
                    "position set to %.0f\n", axis, took, status, position);
    else
        std::printf("  axis %d not homed (status 0x%x)\n", axis, status);
}

// A trapezoid move on axis 1 and an S-curve move on axis 5 at the same time.
void TwoProfiles() {
    std::printf("  Axis 1: trapezoid to 60000 (40000 p/s, 1e5 p/s^2)   "
                "axis 5: S-curve to -45000 (30000 p/s, 1e5 p/s^2, jerk 5e5 p/s^3)\n");
    if (!Check("AXC_MoveAbsolute(1)", AXC_MoveAbsolute(1, 60000.0, 40000.0, 1e5, 1e5, 0.0))) return;
    if (!Check("AXC_MoveAbsolute(5)", AXC_MoveAbsolute(5, -45000.0, 30000.0, 1e5, 1e5, 5e5))) {
        AXC_Stop(1, 0.0, 0.0);
        return;
    }
    double took = 0.0;
    if (Follow({1, 5}, &took)) std::printf("  both axes in position after %.1f s\n", took);
}

// A velocity move of axis 6, stopped with its deceleration after 1.5 s.
void StopAVelocityMove() {
    const int32_t axis = 6;
    std::printf("  Axis %d: velocity move forward at 25000 p/s; AXC_Stop after 1.5 s "
                "(deceleration 5e4 p/s^2)\n", axis);
    if (!Check("AXC_MoveVelocity", AXC_MoveVelocity(axis, 25000.0, 1e5, 5e4, 0.0, 1))) return;
    Watch({axis}, 1500);
    if (!Check("AXC_Stop", AXC_Stop(axis, 0.0, 0.0))) {
        AXC_ImmediateStop(axis, 0);
        return;
    }
    double took = 0.0;
    if (Follow({axis}, &took)) {
        double position = 0.0;
        AXC_ReadActualPosition(axis, &position);
        std::printf("  axis %d stood %.1f s after AXC_Stop, at %.0f\n", axis, took, position);
    }
}

void FinalState(const std::vector<int32_t>& axes) {
    std::printf("  Final state\n");
    std::printf("    axis   position   velocity   status      state        homed\n");
    for (int32_t a : axes) {
        const AxisView v = Look(a);
        uint32_t status = 0;
        AXC_ReadAxisStatus(a, &status);
        AxisInfoFlags info{};
        AXC_ReadAxisInfo(a, &info);
        std::printf("    %4d %10.0f %10.0f   0x%08x  %-12s %s\n", a, v.position, v.velocity, status,
                    StateOf(v.flags), info.homeDone ? "yes" : "no");
    }
}

}  // namespace

void ShowMotion() {
    g_live = tkx::platform::StdoutIsTerminal();
    std::printf("Motion\n");
    HomeAxis2();
    TwoProfiles();
    StopAVelocityMove();
    FinalState({1, 2, 5, 6});
}
