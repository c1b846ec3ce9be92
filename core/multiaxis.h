// Multi-axis moves and linear interpolation.
//
// The multi-axis handlers run one single-axis handler per listed axis, each
// with its own profile, and give each axis its start edge as its handler
// runs. The linear handlers move up to eight axes along a straight line:
// they share one vector profile among the axes in proportion to each axis's
// part of the vector length, prepare and flush every axis, and only then give
// the start edges axis by axis, so that the axes start together and arrive
// together.
//
// All take the command block and return 0, -1 (a register access failed) or
// the single-axis handlers' -3 (a pulse count the card cannot run). The
// multi-axis handlers return at the first failing axis, leaving the axes
// before it started. A line never runs on part of its axes: when the start
// edge of one of its axes fails, the axes started before it and that axis
// get the immediate stop before the line answers -1.
#pragma once

#include <cstdint>

#include "core/cmdblock.h"
#include "core/state.h"

namespace tkx::core {

// The smallest speed share of a linear move's axis, pulses/s.
constexpr double kMinLineSpeed = 0.02;

// CMD_MultiMove: target the count 1..8; 0 axes[8]; 32 positions[8];
// 96 velocities[8]; 160 accelerations[8]; 224 decelerations[8]; 288 jerks[8];
// 352 mode (0 absolute, other relative).
int32_t MCCP_MultiMove(CmdBlock* block);
// CMD_MultiVelocity: 0 axes[8]; 32 velocities[8]; 96 accelerations[8];
// 160 decelerations[8]; 224 jerks[8]; 288 directions[8] (i32).
int32_t MCCP_MultiVelocity(CmdBlock* block);
// CMD_MultiHome: 0 axes[8]; 32 home positions[8]; 96 modes[8] (i32);
// 128 switch velocities[8]; 192 zero velocities[8] (not read);
// 256 accelerations[8].
int32_t MCCP_MultiHome(CmdBlock* block);

// The axes and vector profile of one linear move, as the front reads them
// from its block.
struct LineMove {
    int32_t n = 0;                        // axes, 0..8
    int32_t axes[kMaxAxesPerCard] = {};   // valid and distinct
    double position[kMaxAxesPerCard] = {};  // positions or distances
    double startVel = 0, vel = 0, acc = 0, dec = 0, jerk = 0;
    bool relative = false;
};

// The linear front of CMD_MoveLinear (target the count; 0 axes[8];
// 32 positions[8]; 96 start velocity; 104 velocity; 112 acceleration;
// 120 deceleration; 128 jerk; 136 mode, 0 absolute) and of
// CMD_MoveLinearAbsolute / CMD_MoveLinearRelative (target the interpolation
// group, whose first eight members are the axes; 0 positions[8]; 64 velocity;
// 72 acceleration; 80 deceleration; 88 jerk; the start velocity is the
// group profile's). It rewrites a CMD_MoveLinear block's code to
// CMD_MoveLinearRelative (mode other than 0) or CMD_MoveLinearAbsolute and
// picks the variant: compensated when any axis has pitchEnabled 1, constant
// speed when the acceleration is 0 (|acc| <= 1e-9). A block whose axes are
// not valid and distinct, or whose profile numbers are not finite, is
// answered kPortalBadNumber with nothing touched. A group without members
// moves nothing and answers 0.
int32_t MCCP_MoveLinear(CmdBlock* block);

// The four variants. Each plans every axis (reads only; a failed read or a
// count the card cannot run leaves every axis as it was), records the plans,
// prepares every axis with its share, flushes every axis in list order and
// then gives the start edges in list order.
int32_t MCCP_LinearConstant(const LineMove& move);
int32_t MCCP_LinearRamp(const LineMove& move);
int32_t MCCP_LinearConstantCompensated(const LineMove& move);
int32_t MCCP_LinearRampCompensated(const LineMove& move);

// ---- The arithmetic of the shares (no state, no card) -------------------------------
namespace line {

// Constant-speed shares: vel_i = a_i / L * v, every share computed before any
// axis is set up. When the share of the shortest axis that travels (travel
// count, the pulses of its travel without backlash take-up, above 0) is at
// or below kMinLineSpeed, that axis runs at kMinLineSpeed and every axis at
// a_j / a_min * kMinLineSpeed, so that the axes still arrive together
// whatever their order. Axes that do not travel take no part in the raise,
// also when they take up backlash. vel[] receives n speeds.
void ConstantShares(int32_t n, const double* a, const uint32_t* travelCount, double length,
                    double velocity, double* vel);

// Ramped shares of a vector profile, scaled by a_i / L, with the minimum
// speeds: a share below kMinLineSpeed runs at kMinLineSpeed (start and drive
// speed); a start share below it starts at a_i / T + 0.01, T the move time of
// the longest axis (the first of equal ones).
struct RampShare {
    double startVel, vel, acc, dec, jerk;
};
void RampShares(int32_t n, const double* a, double length, double startVel, double velocity,
                double acc, double dec, double jerk, RampShare* out);

}  // namespace line

}  // namespace tkx::core
