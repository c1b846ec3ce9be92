// The inputs of a virtual axis and where they trip.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tkx::sim {

// Axis inputs, in the order of the 7-bit signal layout of the card's input
// logic, enable and state registers.
enum class Input : uint8_t {
    Origin = 0, PositiveLimit, NegativeLimit, Alarm, Special, InPosition, ServoReady
};
constexpr int kInputCount = 7;
const char* InputName(Input input);  // "origin", "plimit", "nlimit", "alarm", "special", "inp", "srdy"
bool InputFromName(std::string_view name, Input* input);

// A trip point: a counter value, or none. Two 32-bit words (the value and
// whether it is set), so that it keeps one layout in the card's shared state
// for 32-bit and 64-bit processes; used like std::optional<int32_t>.
class TripPoint {
public:
    TripPoint() = default;
    TripPoint(int32_t value) : value_(value), set_(1) {}  // NOLINT: a position converts
    TripPoint(std::nullopt_t) {}                          // NOLINT
    TripPoint& operator=(int32_t value) {
        value_ = value;
        set_ = 1;
        return *this;
    }
    TripPoint& operator=(std::nullopt_t) {
        reset();
        return *this;
    }
    void reset() {
        value_ = 0;
        set_ = 0;
    }
    bool has_value() const { return set_ != 0; }
    explicit operator bool() const { return set_ != 0; }
    int32_t operator*() const { return value_; }
    int32_t value_or(int32_t other) const { return set_ != 0 ? value_ : other; }
    friend bool operator==(const TripPoint& a, int32_t b) { return a.set_ != 0 && a.value_ == b; }
    friend bool operator==(const TripPoint& a, const TripPoint& b) {
        return a.set_ == b.set_ && (a.set_ == 0 || a.value_ == b.value_);
    }

private:
    int32_t value_ = 0;
    uint32_t set_ = 0;
};

// Where an axis's position-dependent inputs trip (pulses); unset: never. The
// origin is at its point, or within originWidth pulses of it; the limits at
// and beyond theirs. The points are where the switches sit on the machine:
// counter values as the counter reads at power-on. A write of the counter
// (register 0x28) renames the place the axis stands and moves no switch, so
// it changes counterOffset instead: a point p trips where the counter reads
// p + counterOffset.
struct AxisSpec {
    TripPoint origin;
    int32_t originWidth = 0;   // origin trips within origin +/- width
    TripPoint positiveLimit;   // trips at or above
    TripPoint negativeLimit;   // trips at or below
    TripPoint probe;           // the touch-probe input fires when the axis reaches it
    int32_t counterOffset = 0;  // the counter's reading minus the machine position

    // Where a point trips, as a counter reading (outside the 32-bit range
    // when the offset moves it beyond the counter's reach).
    int64_t OnCounter(const TripPoint& point) const {
        return static_cast<int64_t>(*point) + counterOffset;
    }
};
static_assert(sizeof(TripPoint) == 8 && sizeof(AxisSpec) == 40, "trip layout");

}  // namespace tkx::sim
