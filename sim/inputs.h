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

// Where an axis's position-dependent inputs trip (counter values, pulses);
// unset: never. The origin is at its point, or within originWidth pulses of
// it; the limits at and beyond theirs.
struct AxisSpec {
    std::optional<int32_t> origin;
    int32_t originWidth = 0;               // origin trips within origin +/- width
    std::optional<int32_t> positiveLimit;  // trips at or above
    std::optional<int32_t> negativeLimit;  // trips at or below
    std::optional<int32_t> probe;          // the touch-probe input fires when the counter reaches it
};

}  // namespace tkx::sim
