// The motion engine of a virtual axis (motion.h).
#include "motion.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tkx::sim {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kStepBase = 1007.080078125;  // pulses/s of one step at multiplier 1
constexpr uint32_t kMaxSpeedSteps = 8191;
constexpr uint32_t kMaxRateSteps = 0x3FFFFFF;
constexpr double kSpeedTolerance = 1e-9;  // pulses/s
constexpr double kCountEps = 1e-7;        // pulses: a counter step within this counts as reached
constexpr double kTimeResolution = 1e-12; // seconds: events are found this closely
// Events handled per Advance at most; only a fault of the engine could reach it.
constexpr int kMaxEvents = 100000;

double SpeedOf(uint32_t steps, double unit) {
    return static_cast<double>(std::clamp<uint32_t>(steps, 1, kMaxSpeedSteps)) * unit;
}
double RateOf(uint32_t steps, double unit) {
    return static_cast<double>(std::clamp<uint32_t>(steps, 1, kMaxRateSteps)) * unit;
}

// The earliest t in [0, h] with f(t) >= 0, for f non-decreasing on [0, h];
// infinity when there is none.
template <typename F>
double FirstCrossing(F f, double h) {
    if (f(0.0) >= 0.0) return 0.0;
    if (!(h > 0.0) || !(f(h) >= 0.0)) return kInf;
    double lo = 0.0, hi = h;
    while (hi - lo > kTimeResolution) {
        const double mid = lo + (hi - lo) / 2.0;
        if (mid <= lo || mid >= hi) break;
        if (f(mid) >= 0.0) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return hi;
}

int64_t Wrap32(int64_t c) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(c))); }

constexpr double kCounterSpan = 4294967296.0;  // 2^32: the counter's period

// Whole pulses of a travelled distance modulo 2^32, for the wrapping
// counter; exact for any finite distance.
int64_t WholeMod32(double travelled) {
    if (!(travelled > 0.0) || !std::isfinite(travelled)) return 0;
    return static_cast<int64_t>(std::fmod(std::floor(travelled + kCountEps), kCounterSpan));
}

// Whole pulses of a travelled distance, capped so that sums with a leg
// start stay inside int64.
int64_t WholeCapped(double travelled) {
    constexpr double kCap = 4611686018427387904.0;  // 2^62
    if (!(travelled > 0.0)) return 0;
    const double whole = std::floor(travelled + kCountEps);
    return whole >= kCap ? int64_t{1} << 62 : static_cast<int64_t>(whole);
}

// The next counter value, going in dir from c, at which membership of
// [lo, hi] changes; none when it never does.
bool NextChange(int64_t c, int dir, int64_t lo, int64_t hi, int64_t* at) {
    const bool in = lo <= c && c <= hi;
    if (dir > 0) {
        if (in) {
            if (hi == std::numeric_limits<int64_t>::max()) return false;
            *at = hi + 1;
            return true;
        }
        if (c < lo) {
            *at = lo;
            return true;
        }
        return false;
    }
    if (in) {
        if (lo == std::numeric_limits<int64_t>::min()) return false;
        *at = lo - 1;
        return true;
    }
    if (c > hi) {
        *at = hi;
        return true;
    }
    return false;
}

}  // namespace

MotionProfile ProfileFromRegisters(const ProfileRegisters& r, uint32_t s) {
    MotionProfile p;
    p.unit = kStepBase / static_cast<double>(std::max<uint32_t>(r.multiplier, 1));
    p.startSpeed = SpeedOf(r.startSpeed, p.unit);
    p.driveSpeed = SpeedOf(r.driveSpeed, p.unit);
    p.endSpeed = SpeedOf(r.endSpeed, p.unit);
    p.acc = RateOf(r.acc, p.unit);
    p.dec = RateOf(r.dec, p.unit);
    p.jerk = RateOf(r.jerk, p.unit);
    for (int i = 0; i < 4; ++i) p.breakpoint[i] = SpeedOf(r.breakpoint[i], p.unit);
    p.sDecelDistance = static_cast<double>(r.sDecelDistance);
    p.ramp = (s & (1u << 2)) != 0;
    p.sCurve = p.ramp && (s & (1u << 6)) != 0;
    return p;
}

const char* MoveKindName(MoveKind kind) {
    switch (kind) {
        case MoveKind::None: return "none";
        case MoveKind::Point: return "point";
        case MoveKind::Velocity: return "velocity";
        case MoveKind::Home: return "home";
    }
    return "?";
}

// ---- Queries ---------------------------------------------------------------------

int32_t Motion::counter() const {
    return static_cast<int32_t>(Wrap32(legStart_ + dir_ * WholeMod32(travelled_)));
}

uint32_t Motion::speedSteps() const {
    if (!moving_ || !(v_ > 0.0)) return 0;
    const double steps = std::floor(v_ / p_.unit + 0.5);
    return steps >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(steps);
}

bool Motion::On(Input which, const SignalSetup& sig) const {
    const int i = static_cast<int>(which);
    if (sig.levels[i]) return true;
    const int64_t c = counter();
    const AxisSpec& t = sig.trips;
    switch (which) {
        case Input::Origin: {
            if (!t.origin) return false;
            const int64_t w = std::max<int32_t>(t.originWidth, 0);
            return c >= t.OnCounter(t.origin) - w && c <= t.OnCounter(t.origin) + w;
        }
        case Input::PositiveLimit: return t.positiveLimit && c >= t.OnCounter(t.positiveLimit);
        case Input::NegativeLimit: return t.negativeLimit && c <= t.OnCounter(t.negativeLimit);
        default: return false;
    }
}

bool Motion::Active(Input which, const SignalSetup& sig) const {
    return On(which, sig) != (((sig.logic >> static_cast<int>(which)) & 1u) != 0);
}

bool Motion::TakeStatus(uint32_t* bits) {
    if (!statusChanged_) return false;
    statusChanged_ = false;
    *bits = status_;
    return true;
}

double Motion::BrakeDistance(double v) const {
    const double ve = p_.endSpeed;
    return v > ve ? (v * v - ve * ve) / (2.0 * DecelRate()) : 0.0;
}

// The distance of the S-curve deceleration from speed v at acceleration 0 to
// the end speed, phase by phase as the engine runs it: the deceleration rises
// at the jerk until it reaches 0x10 or the speed reaches the breakpoint where
// it eases (4 with a plateau, 3 without), holds until breakpoint 4, then eases
// until it is 0 or the speed is down to the end speed.
double Motion::SBrakeDistance(double v) const {
    const double j = p_.jerk, acc = p_.acc, ve = p_.endSpeed;
    const double* w = p_.breakpoint;
    const double ease = w[2] > w[3] ? w[3] : w[2];
    double distance = 0.0, a = 0.0;
    if (!(v > ve)) return 0.0;
    if (v > ease) {
        const double tA = acc / j;
        double t = std::min(std::sqrt(2.0 * (v - ease) / j), tA);
        const double tEnd = std::sqrt(2.0 * (v - ve) / j);
        const bool ends = tEnd <= t;
        if (ends) t = tEnd;
        distance += v * t - j * t * t * t / 6.0;
        v -= j * t * t / 2.0;
        a = -j * t;
        if (ends) return distance;
        if (t >= tA && v > w[3]) {
            const double to = std::max(w[3], ve);
            distance += (v * v - to * to) / (2.0 * acc);
            v = to;
            a = -acc;
            if (!(v > ve)) return distance;
        }
    }
    if (a < 0.0) {
        double t = -a / j;
        const double disc = a * a - 2.0 * j * (v - ve);
        if (disc >= 0.0) t = std::min(t, (-a - std::sqrt(disc)) / j);
        distance += t * (v + t * (a / 2.0 + t * j / 6.0));
    }
    return distance;
}

// ---- Commands ----------------------------------------------------------------------

void Motion::Start(const MoveRequest& move, const SignalSetup& signals) {
    sig_ = signals;
    if (moving_) return;  // a start edge while moving is ignored
    p_ = move.profile;
    kind_ = move.kind;
    homeMode_ = move.homeMode & 3;
    stage_ = Stage::Search;
    seenOrigin_ = false;
    ramp_ = p_.ramp;
    sMode_ = p_.sCurve;
    stopping_ = false;
    afterStop_ = AfterStop::Stop;
    stopCause_ = 0;
    target_ = p_.driveSpeed;
    moving_ = true;
    v_ = a_ = j_ = 0.0;
    status_ = 0;
    statusChanged_ = true;
    StartLeg(move.direction < 0 ? -1 : 1,
             kind_ == MoveKind::Point ? static_cast<double>(move.count) : kInf);
    if (kind_ == MoveKind::Point && move.count == 0) {
        Stop(0);
        return;
    }
    if (sMode_) {
        EnterSCurve();
    } else {
        Decide();
    }
    CheckSignals();
}

void Motion::ImmediateStop() {
    if (moving_) Stop(0);
}

void Motion::DecelStop() {
    if (!moving_ || (stopping_ && afterStop_ == AfterStop::Stop)) return;
    BeginStopping(AfterStop::Stop, 0);
}

void Motion::Override(uint32_t steps) {
    if (!moving_) return;
    target_ = steps == 0 ? 0.0 : static_cast<double>(std::min(steps, kMaxSpeedSteps)) * p_.unit;
    sMode_ = false;  // the rest of an S-curve move runs as a trapezoid
    if (!stopping_) Decide();
}

void Motion::NewTarget(int32_t target) {
    // Only trapezoid and constant-speed point moves take a new target.
    if (!moving_ || kind_ != MoveKind::Point || sMode_) return;
    if (stopping_) {
        if (afterStop_ == AfterStop::Reverse) reverseTarget_ = target;
        return;
    }
    const double ahead = dir_ * (static_cast<double>(target) - static_cast<double>(legStart_));
    const double reached = std::floor(travelled_ + kCountEps);
    if (ahead >= reached) {
        const double room = ahead - travelled_;
        if (!ramp_ || room + kCountEps >= BrakeDistance(v_)) {
            goal_ = std::max(ahead, travelled_);
            Decide();
            return;
        }
    }
    // Behind, or too close to stop in time: stop, then run to it.
    reverseTarget_ = target;
    BeginStopping(AfterStop::Reverse, 0);
}

void Motion::SetCounter(int32_t value) {
    if (!moving_) {
        legStart_ = value;
        travelled_ = 0.0;
        return;
    }
    legStart_ += static_cast<int64_t>(value) - static_cast<int64_t>(counter());
}

void Motion::Reset() {
    *this = Motion();
    statusChanged_ = true;
}

void Motion::SignalsChanged(const SignalSetup& signals) {
    sig_ = signals;
    CheckSignals();
}

// ---- Legs, stops, decisions ----------------------------------------------------------

void Motion::SetDirectionBit() {
    const uint32_t before = status_;
    if (dir_ < 0) {
        status_ |= motionstatus::kNegative;
    } else {
        status_ &= ~motionstatus::kNegative;
    }
    if (status_ != before) statusChanged_ = true;
}

void Motion::StartLeg(int dir, double goal) {
    legStart_ = Wrap32(legStart_ + dir_ * WholeMod32(travelled_));
    travelled_ = 0.0;
    dir_ = dir;
    goal_ = goal;
    SetDirectionBit();
}

void Motion::Stop(uint32_t cause) {
    legStart_ = counter();
    travelled_ = 0.0;
    moving_ = false;
    v_ = a_ = j_ = 0.0;
    stopping_ = false;
    sMode_ = false;
    phase_ = Phase::Cruise;
    status_ |= cause;
    statusChanged_ = true;
}

void Motion::BeginStopping(AfterStop after, uint32_t cause) {
    stopping_ = true;
    afterStop_ = after;
    stopCause_ = cause;
    sMode_ = false;
    Decide();
}

void Motion::EndLeg() {
    travelled_ = goal_;
    if (!stopping_) {
        Stop(0);
        return;
    }
    // The goal came first while stopping: go on as if the stop had ended.
    v_ = 0.0;
    Decide();
}

void Motion::SetPhase(Phase phase) {
    phase_ = phase;
    switch (phase) {
        case Phase::Cruise:
        case Phase::SCruise:
            a_ = j_ = 0.0;
            break;
        case Phase::Creep:
            a_ = j_ = 0.0;
            v_ = p_.endSpeed;
            break;
        case Phase::Accel:
            a_ = p_.acc;
            j_ = 0.0;
            break;
        case Phase::Decel:
        case Phase::Brake:
            a_ = -DecelRate();
            j_ = 0.0;
            break;
        case Phase::SJerkUp:
            j_ = p_.jerk;
            break;
        case Phase::SAccel:
            a_ = std::min(a_, p_.acc);
            j_ = 0.0;
            break;
        case Phase::SJerkDown:
        case Phase::SDecelJerk:
            j_ = -p_.jerk;
            break;
        case Phase::SDecel:
            a_ = std::max(a_, -p_.acc);
            j_ = 0.0;
            break;
        case Phase::SDecelEase:
            j_ = p_.jerk;
            break;
    }
}

void Motion::EnterSCurve() {
    v_ = std::min(p_.startSpeed, target_);
    a_ = 0.0;
    SetPhase(Phase::SJerkUp);
}

// Trapezoid and constant-speed motion: chooses the phase from the state.
void Motion::Decide() {
    if (!moving_) return;
    const double ve = p_.endSpeed;
    if (stopping_) {
        if (ramp_ && v_ > ve + kSpeedTolerance) {
            floor_ = ve;
            SetPhase(Phase::Decel);
            return;
        }
        stopping_ = false;
        switch (afterStop_) {
            case AfterStop::Stop:
                Stop(stopCause_);
                return;
            case AfterStop::BackOff:
                // Back off the origin at the start speed, without ramps.
                stage_ = Stage::BackOff;
                seenOrigin_ = false;
                ramp_ = false;
                target_ = p_.startSpeed;
                v_ = 0.0;
                StartLeg(-dir_, kInf);
                Decide();
                CheckSignals();
                return;
            case AfterStop::Reverse: {
                const int64_t c = counter();
                if (reverseTarget_ == c) {
                    Stop(0);
                    return;
                }
                v_ = 0.0;
                StartLeg(reverseTarget_ > c ? 1 : -1, std::fabs(static_cast<double>(reverseTarget_ - c)));
                Decide();
                CheckSignals();
                return;
            }
        }
        return;
    }
    if (target_ <= 0.0) {  // paused
        if (ramp_ && v_ > p_.startSpeed + kSpeedTolerance) {
            floor_ = p_.startSpeed;
            SetPhase(Phase::Decel);
            return;
        }
        v_ = 0.0;
        SetPhase(Phase::Cruise);
        return;
    }
    if (!ramp_) {
        v_ = target_;
        SetPhase(Phase::Cruise);
        return;
    }
    if (v_ < p_.startSpeed && v_ < target_) v_ = std::min(p_.startSpeed, target_);
    if (std::isfinite(goal_) && v_ > ve + kSpeedTolerance && Remaining() <= BrakeDistance(v_) + kCountEps) {
        SetPhase(Phase::Brake);
        return;
    }
    if (v_ < target_ - kSpeedTolerance) {
        SetPhase(Phase::Accel);
        return;
    }
    if (v_ > target_ + kSpeedTolerance) {
        floor_ = target_;
        SetPhase(Phase::Decel);
        return;
    }
    v_ = target_;
    SetPhase(Phase::Cruise);
}

void Motion::CheckSignals() {
    if (!moving_) return;
    auto on = [this](Input in) { return Active(in, sig_); };
    auto enabled = [this](Input in) { return ((sig_.enable >> static_cast<int>(in)) & 1u) != 0; };
    if (enabled(Input::Alarm) && on(Input::Alarm)) {
        Stop(motionstatus::kAlarmStop);
        return;
    }
    const Input ahead = dir_ > 0 ? Input::PositiveLimit : Input::NegativeLimit;
    const bool homeAtLimit = kind_ == MoveKind::Home && homeMode_ == 3 && stage_ == Stage::Search;
    if (on(ahead)) {
        if (homeAtLimit) {
            Stop(motionstatus::kHomeStop[3]);
            return;
        }
        if (enabled(ahead)) {
            Stop(motionstatus::kLimitStop);
            return;
        }
    }
    if (kind_ != MoveKind::Home) return;
    if (stage_ == Stage::BackOff) {
        if (on(Input::Origin)) {
            seenOrigin_ = true;
        } else if (seenOrigin_) {
            Stop(motionstatus::kHomeStop[1]);
        }
        return;
    }
    if (homeMode_ == 3 || stopping_ || !on(Input::Origin)) return;
    switch (homeMode_) {
        case 0:
            Stop(motionstatus::kHomeStop[0]);
            break;
        case 1:
            BeginStopping(AfterStop::BackOff, 0);
            break;
        default:
            BeginStopping(AfterStop::Stop, motionstatus::kHomeStop[2]);
            break;
    }
}

// ---- Time --------------------------------------------------------------------------

double Motion::NextBoundary() const {
    const AxisSpec& t = sig_.trips;
    constexpr int64_t kLo = std::numeric_limits<int64_t>::min();
    constexpr int64_t kHi = std::numeric_limits<int64_t>::max();
    const int64_t c = legStart_ + dir_ * WholeCapped(travelled_);
    double best = kInf;
    auto consider = [&](int64_t lo, int64_t hi) {
        int64_t at = 0;
        if (!NextChange(c, dir_, lo, hi, &at)) return;
        best = std::min(best, static_cast<double>(dir_ * (at - legStart_)));
    };
    if (t.origin) {
        const int64_t w = std::max<int32_t>(t.originWidth, 0);
        consider(t.OnCounter(t.origin) - w, t.OnCounter(t.origin) + w);
    }
    if (t.positiveLimit) consider(t.OnCounter(t.positiveLimit), kHi);
    if (t.negativeLimit) consider(kLo, t.OnCounter(t.negativeLimit));
    // A leg without end rebases where the counter wraps (Fold), so trip
    // points are judged by the wrapped counter from there on.
    if (!std::isfinite(goal_) && (t.origin || t.positiveLimit || t.negativeLimit)) {
        const int64_t edge = dir_ > 0 ? int64_t{INT32_MAX} + 1 : int64_t{INT32_MIN} - 1;
        if (dir_ * (edge - c) > 0) best = std::min(best, static_cast<double>(dir_ * (edge - legStart_)));
    }
    return best;
}

Motion::Event Motion::NextEvent(double h) const {
    Event best{kInf, EventKind::None, 0.0};
    // Ties go to the later kind of the enumeration.
    auto consider = [&best](double t, EventKind k, double x = 0.0) {
        if (t < best.t || (t == best.t && t != kInf && k > best.kind)) best = Event{t, k, x};
    };
    const double s0 = travelled_, v0 = v_, a0 = a_, j = j_;
    auto S = [=](double t) { return s0 + t * (v0 + t * (a0 / 2.0 + t * j / 6.0)); };
    auto V = [=](double t) { return v0 + t * (a0 + t * j / 2.0); };
    auto rises = [&](double x, double horizon) { return FirstCrossing([&](double t) { return V(t) - x; }, horizon); };
    auto falls = [&](double x, double horizon) { return FirstCrossing([&](double t) { return x - V(t); }, horizon); };

    // 1. Acceleration reaching a bound (linear in time).
    switch (phase_) {
        case Phase::SJerkUp:
            if (j > 0.0) consider(std::max((p_.acc - a0) / j, 0.0), EventKind::AccelLimit);
            break;
        case Phase::SJerkDown:
            if (j < 0.0) consider(std::max(a0 / -j, 0.0), EventKind::AccelZero);
            break;
        case Phase::SDecelJerk:
            if (j < 0.0) {
                if (a0 > 0.0) {
                    consider(a0 / -j, EventKind::AccelZero);
                } else {
                    consider(std::max((a0 + p_.acc) / -j, 0.0), EventKind::AccelLimit);
                }
            }
            break;
        case Phase::SDecelEase:
            if (j > 0.0) consider(std::max(-a0 / j, 0.0), EventKind::AccelZero);
            break;
        default:
            break;
    }
    if (best.t > h) best = Event{kInf, EventKind::None, 0.0};
    const double hv = std::min(h, best.t);

    // 2. Speed reaching a value; the speed is monotone within hv.
    const double* w = p_.breakpoint;
    const bool accPlateau = w[1] > w[0], decPlateau = w[2] > w[3];
    switch (phase_) {
        case Phase::Accel:
            consider(rises(target_, hv), EventKind::Speed);
            break;
        case Phase::Decel:
            consider(falls(floor_, hv), EventKind::Speed);
            break;
        case Phase::Brake:
            consider(falls(p_.endSpeed, hv), EventKind::Speed);
            break;
        case Phase::SJerkUp:
            // With a plateau the acceleration rises to 0x10 (AccelLimit) and
            // holds until breakpoint 2; without one it turns at breakpoint 1.
            consider(rises(accPlateau ? w[1] : w[0], hv), EventKind::Speed2);
            consider(rises(target_, hv), EventKind::SpeedEnd);
            break;
        case Phase::SAccel:
            consider(rises(w[1], hv), EventKind::Speed2);
            consider(rises(target_, hv), EventKind::SpeedEnd);
            if (sMode_ && std::isfinite(goal_) && p_.jerk > 0.0) {
                // The plateau also ends where the peak it leads to would
                // leave too little room for the deceleration (breakpoint 2
                // rounded up to a speed step may lie beyond it).
                const double tA = p_.acc / p_.jerk, rise = p_.acc * tA / 2.0;
                const double turn = p_.acc * tA * tA / 3.0;  // the turn's distance beyond v * tA
                consider(FirstCrossing(
                             [&](double t) {
                                 const double v = V(t);
                                 return S(t) + v * tA + turn + SBrakeDistance(std::min(v + rise, target_)) - goal_;
                             },
                             hv),
                         EventKind::Speed2);
            }
            break;
        case Phase::SJerkDown:
            consider(rises(target_, hv), EventKind::SpeedEnd);
            break;
        case Phase::SDecelJerk:
            // The mirror: with a plateau down to -0x10 and on to breakpoint
            // 4; without one it eases from breakpoint 3.
            if (a0 <= 0.0) {
                consider(falls(decPlateau ? w[3] : w[2], hv), EventKind::Speed2);
                consider(falls(p_.endSpeed, hv), EventKind::SpeedEnd);
            }
            break;
        case Phase::SDecel:
            consider(falls(w[3], hv), EventKind::Speed2);
            consider(falls(p_.endSpeed, hv), EventKind::SpeedEnd);
            break;
        case Phase::SDecelEase:
            consider(falls(p_.endSpeed, hv), EventKind::SpeedEnd);
            break;
        default:
            break;
    }
    const double hs = std::min(hv, best.t);

    // 3. Distances: the position never falls within hs.
    if (std::isfinite(goal_) && s0 >= goal_) consider(0.0, EventKind::Goal);
    if (v0 > 0.0 || a0 > 0.0 || j > 0.0) {
        auto reach = [&](double x) { return FirstCrossing([&](double t) { return S(t) - x; }, hs); };
        if (std::isfinite(goal_)) {
            consider(reach(goal_), EventKind::Goal);
            const bool trapezoidBrake = ramp_ && !sMode_ && !stopping_ && target_ > 0.0 &&
                                        (phase_ == Phase::Accel ||
                                         (phase_ == Phase::Cruise && v0 > p_.endSpeed));
            if (trapezoidBrake) {
                const double ve = p_.endSpeed, d2 = 2.0 * DecelRate();
                consider(FirstCrossing(
                             [&](double t) {
                                 const double v = V(t);
                                 return S(t) + (v * v - ve * ve) / d2 - goal_;
                             },
                             hs),
                         EventKind::BrakePoint);
            }
            const bool sBrake = sMode_ && (phase_ == Phase::SJerkUp || phase_ == Phase::SAccel ||
                                           phase_ == Phase::SJerkDown || phase_ == Phase::SCruise);
            if (sBrake) {
                // At 0x18 before the goal while accelerating; when cruising,
                // where the deceleration from this speed ends at the goal
                // (0x18 is that distance rounded to a pulse when the axis
                // runs at the peak the kit planned).
                double distance = p_.sDecelDistance;
                if (phase_ == Phase::SCruise) distance = SBrakeDistance(v0);
                if (phase_ == Phase::SJerkDown && j < 0.0 && a0 > 0.0) {
                    // Where the acceleration reaches 0 and the speed there
                    // are fixed in this phase: it ends in a cruise unless the
                    // deceleration from that peak must begin before.
                    const double t = a0 / -j;
                    if (S(t) + SBrakeDistance(V(t)) < goal_ - kCountEps) distance = -kInf;
                }
                if (distance > -kInf) consider(reach(goal_ - distance), EventKind::BrakePoint);
            }
        }
        const double x = NextBoundary();
        if (std::isfinite(x)) consider(reach(x), EventKind::Boundary, x);
    }
    return best;
}

void Motion::Fold() {
    // Legs without end only: whole pulses move into the leg start modulo
    // 2^32 (the counter reads the same), so every later conversion of the
    // distance to an integer stays in range however long the leg runs.
    if (std::isfinite(goal_)) return;
    if (!std::isfinite(travelled_)) travelled_ = 0.0;
    const int64_t c = legStart_ + dir_ * WholeCapped(travelled_);
    if (travelled_ < 1.0 && c >= INT32_MIN && c <= INT32_MAX) return;
    const double whole = std::floor(travelled_);
    legStart_ = Wrap32(legStart_ + dir_ * static_cast<int64_t>(std::fmod(whole, kCounterSpan)));
    travelled_ -= whole;
}

void Motion::Integrate(double t) {
    if (!(t > 0.0)) return;
    const double ds = t * (v_ + t * (a_ / 2.0 + t * j_ / 6.0));
    travelled_ += std::max(ds, 0.0);
    v_ = std::max(v_ + t * (a_ + t * j_ / 2.0), 0.0);
    a_ += j_ * t;
}

void Motion::Handle(const Event& ev) {
    switch (ev.kind) {
        case EventKind::None:
            return;
        case EventKind::Goal:
            EndLeg();
            return;
        case EventKind::Boundary:
            travelled_ = std::max(travelled_, ev.x);
            CheckSignals();
            return;
        case EventKind::BrakePoint:
            SetPhase(sMode_ ? Phase::SDecelJerk : Phase::Brake);
            return;
        case EventKind::AccelLimit:
            if (phase_ == Phase::SJerkUp) {
                a_ = p_.acc;
                SetPhase(Phase::SAccel);
            } else {
                a_ = -p_.acc;
                SetPhase(Phase::SDecel);
            }
            return;
        case EventKind::AccelZero:
            a_ = 0.0;
            if (phase_ == Phase::SJerkDown) {
                SetPhase(Phase::SCruise);
            } else if (phase_ == Phase::SDecelEase) {
                SetPhase(Phase::Creep);
            } else {
                SetPhase(Phase::SDecelJerk);  // now decelerating
            }
            return;
        case EventKind::Speed:
            switch (phase_) {
                case Phase::Accel:
                    v_ = target_;
                    Decide();
                    return;
                case Phase::Decel:
                    v_ = floor_;
                    if (!stopping_ && target_ <= 0.0) v_ = 0.0;  // paused
                    Decide();
                    return;
                case Phase::Brake:
                    SetPhase(Phase::Creep);
                    return;
                default:
                    return;
            }
        case EventKind::Speed2:
            if (phase_ == Phase::SJerkUp || phase_ == Phase::SAccel) {
                SetPhase(Phase::SJerkDown);
            } else {
                SetPhase(Phase::SDecelEase);
            }
            return;
        case EventKind::SpeedEnd:
            if (phase_ == Phase::SJerkUp || phase_ == Phase::SAccel || phase_ == Phase::SJerkDown) {
                v_ = target_;
                SetPhase(Phase::SCruise);
            } else {
                SetPhase(Phase::Creep);
            }
            return;
    }
}

void Motion::Advance(double seconds, const SignalSetup& signals, const TravelObserver* travel) {
    sig_ = signals;
    if (!moving_) return;
    CheckSignals();  // levels may have been set directly
    double left = seconds > 0.0 ? seconds : 0.0;
    for (int n = 0; moving_ && n < kMaxEvents; ++n) {
        const Event ev = NextEvent(left);
        const int32_t from = counter();
        const int dir = dir_;
        const double before = travelled_;
        if (!(ev.t <= left)) {
            Integrate(left);
            const double after = travelled_;
            Fold();
            ReportTravel(travel, from, dir, before, after);
            return;
        }
        Integrate(ev.t);
        const double after = travelled_;
        left -= ev.t;
        Handle(ev);
        Fold();
        ReportTravel(travel, from, dir, before, after);
    }
}

void Motion::ReportTravel(const TravelObserver* travel, int32_t from, int dir, double before, double after) {
    if (travel == nullptr || !*travel) return;
    // The counter's own change is exact modulo 2^32; the distance integrated
    // tells how many whole turns of the counter lie in it.
    const int32_t to = counter();
    const uint32_t step = dir > 0 ? static_cast<uint32_t>(to) - static_cast<uint32_t>(from)
                                  : static_cast<uint32_t>(from) - static_cast<uint32_t>(to);
    const auto estimate = static_cast<uint64_t>(std::max<int64_t>(WholeCapped(after) - WholeCapped(before), 0));
    uint64_t pulses = (estimate & ~uint64_t{0xFFFFFFFFu}) | step;
    if (pulses > estimate + (uint64_t{1} << 31) && pulses >= (uint64_t{1} << 32)) pulses -= uint64_t{1} << 32;
    if (pulses > 0) (*travel)(from, dir, pulses);
}

}  // namespace tkx::sim
