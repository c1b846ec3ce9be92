// Checked conversion of doubles into register and counter integers.
//
// A double that becomes a register value, a count or a counter goes through
// these helpers and never through a bare cast: casting NaN, an infinity or a
// value outside the target's range to an integer is undefined behaviour.
// All helpers truncate toward zero, as the card arithmetic does.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tkx::core {

// Truncates v toward zero into *out when the truncated value fits T. Returns
// false for NaN, infinities and values out of range; *out is then untouched.
template <typename T>
bool ToIntChecked(double v, T* out) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integer target");
    // Bounds are powers of two and therefore exact doubles.
    constexpr int digits = std::numeric_limits<T>::digits;
    const double upper = std::ldexp(1.0, digits);                       // max + 1
    const double lower = std::is_signed_v<T> ? -std::ldexp(1.0, digits) : 0.0;  // min
    const double t = std::trunc(v);  // NaN stays NaN and fails both tests
    if (!(t >= lower && t < upper)) return false;
    *out = static_cast<T>(t);
    return true;
}

// Truncates v toward zero and clamps it to T's range; NaN gives 0.
template <typename T>
T ToIntSaturated(double v) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integer target");
    if (std::isnan(v)) return 0;
    T out{};
    if (ToIntChecked(v, &out)) return out;
    return v < 0.0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

inline bool ToI32Checked(double v, int32_t* out) { return ToIntChecked(v, out); }
inline bool ToU32Checked(double v, uint32_t* out) { return ToIntChecked(v, out); }
inline bool ToI64Checked(double v, int64_t* out) { return ToIntChecked(v, out); }
inline int32_t ToI32Saturated(double v) { return ToIntSaturated<int32_t>(v); }
inline uint32_t ToU32Saturated(double v) { return ToIntSaturated<uint32_t>(v); }
inline int64_t ToI64Saturated(double v) { return ToIntSaturated<int64_t>(v); }

}  // namespace tkx::core
