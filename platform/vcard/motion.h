// The motion engine of a virtual axis: turns the profile registers and the
// command word into a moving position counter, speed and status.
//
// The engine is exact between events: within a phase the motion is a
// polynomial of time (constant jerk), and the engine jumps from event to event
// (a speed or acceleration reached, the goal, the braking point, a trip point
// of an input). Advancing by an hour costs no more than advancing by a
// millisecond when nothing happens in between.
//
// Units: positions and distances in pulses, speeds in pulses/s, rates in
// pulses/s^2 and pulses/s^3, time in seconds. The engine knows nothing of
// registers; the Axis (card.h) reads them and feeds it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "inputs.h"

namespace tkx::sim {

// A move's profile as the registers give it at the start edge.
// Fixed-width fields only, 8-byte fields first: the engine's state lives in
// the card's shared state, one layout for 32-bit and 64-bit processes.
struct alignas(8) MotionProfile {
    double unit = 1.0;        // pulses/s of one speed step
    double startSpeed = 1.0;  // register 0x04
    double driveSpeed = 1.0;  // register 0x08
    double endSpeed = 1.0;    // register 0x0c
    double acc = 1.0;         // register 0x10
    double dec = 1.0;         // register 0x20 (trapezoid)
    double jerk = 1.0;        // register 0x14 (S-curve)
    double breakpoint[4] = {1.0, 1.0, 1.0, 1.0};  // registers 0x40..0x4c
    double sDecelDistance = 0.0;                  // register 0x18, pulses
    uint8_t ramp = 0;         // command bit 2
    uint8_t sCurve = 0;       // command bits 2 and 6
    uint8_t reserved[6] = {};
};
static_assert(sizeof(MotionProfile) == 104, "motion profile layout");

// Register words of one axis as the start edge reads them.
struct ProfileRegisters {
    uint32_t startSpeed = 0, driveSpeed = 0, endSpeed = 0;
    uint32_t acc = 0, dec = 0, jerk = 0;
    uint32_t sDecelDistance = 0, multiplier = 0;
    uint32_t breakpoint[4] = {0, 0, 0, 0};
};

// Speeds and rates in physical units; each register is taken as at least one
// step (a zero register never stalls the engine), speeds as at most 8191
// steps, rates as at most 0x3FFFFFF; a multiplier of 0 counts as 1.
MotionProfile ProfileFromRegisters(const ProfileRegisters& regs, uint32_t commandState);

enum class MoveKind : uint8_t { None, Point, Velocity, Home };
const char* MoveKindName(MoveKind kind);  // "none", "point", "velocity", "home"

struct MoveRequest {
    MoveKind kind = MoveKind::Point;
    int direction = 1;     // +1, -1 (command bit 7 set: -1)
    uint32_t count = 0;    // point moves: pulses to run (register 0x00)
    int homeMode = 0;      // 0..3 (command bits 22, 23)
    MotionProfile profile;
};

// The axis's signals apart from where the axis stands: the inputs a test
// switched on, the logic and enable bits of its seven-bit group, and its trip
// points.
struct SignalSetup {
    std::array<uint8_t, kInputCount> levels{};  // 1: switched on
    uint8_t reserved = 0;
    uint32_t logic = 0;   // bit i: Input i is inverted
    uint32_t enable = 0;  // bit i: Input i is watched (limits, alarm)
    AxisSpec trips;
};
static_assert(sizeof(SignalSetup) == 56, "signal setup layout");

// Status bits the engine owns (kept in the stored status word, so a test may
// still poke them between moves).
namespace motionstatus {
constexpr uint32_t kNegative = 1u << 6;
constexpr uint32_t kHomeStop[4] = {1u << 11, 1u << 12, 1u << 13, 1u << 14};
constexpr uint32_t kLimitStop = 1u << 15;
constexpr uint32_t kAlarmStop = 1u << 16;
constexpr uint32_t kOwned = kNegative | 0x7800u | 0x18000u;
}  // namespace motionstatus

// Told of each stretch the counter runs, in the order they happen: from the
// count it left, in direction dir (+1, -1), over `pulses` whole pulses (it
// passes from + dir, ..., from + dir x pulses, wrapping as the counter does).
using TravelObserver = std::function<void(int32_t from, int dir, uint64_t pulses)>;

// The engine holds fixed-width words only (no pointers): it lives in the
// card's shared state and runs in whichever process makes a request.
class alignas(8) Motion {
public:

    // A start edge. Ignored while the axis moves.
    void Start(const MoveRequest& move, const SignalSetup& signals);
    void ImmediateStop();
    void DecelStop();
    // Register 0x54: 0 pauses, n > 0 runs at n speed steps (at most 8191).
    void Override(uint32_t steps);
    // Register 0x50: a new absolute target of a running point move.
    void NewTarget(int32_t target);
    // Register 0x28 written: the counter takes the value; a running move keeps
    // its remaining distance.
    void SetCounter(int32_t value);
    // Moves time on. Signals hold for the whole step, apart from the trip
    // points; travel (when given) is told of every stretch the counter runs.
    void Advance(double seconds, const SignalSetup& signals, const TravelObserver* travel = nullptr);
    // Levels, logic or enables changed: acts on them at once.
    void SignalsChanged(const SignalSetup& signals);
    // Power-on: standing at 0, no status bits.
    void Reset();

    bool moving() const { return moving_; }
    bool paused() const { return moving_ && target_ <= 0.0; }
    MoveKind kind() const { return kind_; }
    int direction() const { return dir_; }
    int32_t counter() const;
    double speed() const { return moving_ ? v_ : 0.0; }
    // Actual speed in steps of the running move (register 0x2c): never negative.
    uint32_t speedSteps() const;

    // Whether an input is on (a test switched it on, or a trip point is
    // reached), and whether the card counts it as active: on, inverted by a
    // set logic bit. The registers show an input that is on as a 0 bit
    // (card.h); the engine speaks of on and off only.
    bool On(Input which, const SignalSetup& signals) const;
    bool Active(Input which, const SignalSetup& signals) const;

    // The owned status bits, when they changed since the last call.
    bool TakeStatus(uint32_t* bits);

private:
    enum class Phase : uint8_t {
        Cruise,     // constant speed (0 while paused)
        Accel,      // +acc toward target_
        Decel,      // -dec toward floor_
        Brake,      // -dec toward the end speed at the goal
        Creep,      // end speed until the goal
        SJerkUp,    // S-curve: acceleration rising
        SAccel,     // S-curve: constant acceleration
        SJerkDown,  // S-curve: acceleration falling to 0
        SCruise,    // S-curve: drive speed until the deceleration distance
        SDecelJerk, // S-curve: deceleration rising
        SDecel,     // S-curve: constant deceleration
        SDecelEase, // S-curve: deceleration falling to 0
    };
    enum class Stage : uint8_t { Search, BackOff };
    enum class AfterStop : uint8_t { Stop, BackOff, Reverse };
    // In rising priority: of two events at the same time the later kind acts.
    enum class EventKind : uint8_t {
        None, Speed, Speed2, SpeedEnd, AccelZero, AccelLimit, BrakePoint, Boundary, Goal
    };
    struct Event {
        double t;
        EventKind kind;
        double x;  // Boundary: the distance it lies at
    };

    double Remaining() const { return goal_ - travelled_; }
    double DecelRate() const { return p_.sCurve ? p_.acc : p_.dec; }
    double BrakeDistance(double v) const;
    double SBrakeDistance(double v) const;
    void SetPhase(Phase phase);
    void Decide();
    void EnterSCurve();
    Event NextEvent(double horizon) const;
    void Integrate(double t);
    void Fold();
    void Handle(const Event& ev);
    void CheckSignals();
    void Stop(uint32_t cause);
    void EndLeg();
    void StartLeg(int dir, double goal);
    void BeginStopping(AfterStop after, uint32_t cause);
    void SetDirectionBit();
    double NextBoundary() const;

    // 8-byte fields first, then 4-byte and 1-byte ones (see MotionProfile).
    // Where the current leg began and how far it has gone.
    int64_t legStart_ = 0;
    double travelled_ = 0.0;
    double goal_ = 0.0;  // leg distance; infinite for velocity moves and homing

    // Kinematics within the phase: speed, acceleration, jerk.
    double v_ = 0.0, a_ = 0.0, j_ = 0.0;
    double floor_ = 0.0;   // Decel: the speed it ends at
    double target_ = 0.0;  // cruise speed: drive speed, an override, 0 paused
    int64_t reverseTarget_ = 0;
    MotionProfile p_;

    SignalSetup sig_;  // as of the last call that brought signals
    int32_t dir_ = 1;
    int32_t homeMode_ = 0;
    uint32_t stopCause_ = 0;
    uint32_t status_ = 0;
    Phase phase_ = Phase::Cruise;
    MoveKind kind_ = MoveKind::None;
    Stage stage_ = Stage::Search;
    AfterStop afterStop_ = AfterStop::Stop;
    uint8_t moving_ = 0;
    uint8_t seenOrigin_ = 0;
    uint8_t ramp_ = 0;    // ramps in this leg (a home back-off has none)
    uint8_t sMode_ = 0;   // S-curve phases still follow the breakpoints
    uint8_t stopping_ = 0;  // decelerating to stop; then afterStop_
    uint8_t statusChanged_ = 0;
    [[maybe_unused]] uint8_t reserved_[6] = {};

    // Reports the whole pulses run since from (dir, travelled before) to the observer.
    void ReportTravel(const TravelObserver* travel, int32_t from, int dir, double before, double after);
};
static_assert(sizeof(Motion) == 264, "motion engine layout");

}  // namespace tkx::sim
