#pragma once
// Count arithmetic the reference modes share. Private to the module's sources.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace vexlar::mods::baltora {

// A saturated sample (bit 0) of a reference's info word becomes that reference's own problem bit.
inline std::uint16_t moved_saturation(std::uint16_t word, std::uint16_t bit) {
    return (word & 1) != 0 ? static_cast<std::uint16_t>((word & ~1) | bit) : word;
}

// 8-bit references count sixteen-fold.
template <class T>
std::int32_t counts(T value) {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return std::int32_t{value} * 16;
    else
        return value;
}

// A reference value scaled by an integration-time ratio, truncated toward zero. Held within ±2^30 (NaN taken
// as 0), so that the conversion is defined and a 32-bit difference with a count cannot overflow.
inline std::int32_t scaled(std::int32_t value, double ratio) {
    constexpr double limit = 1073741824.0;  // 2^30
    double const product = value * ratio;
    if (std::isnan(product)) return 0;
    return static_cast<std::int32_t>(std::clamp(product, -limit, limit));
}

// An integration time that can stand in a ratio's denominator.
inline bool usable_time(double time) { return std::isfinite(time) && time > 0.0; }

}  // namespace vexlar::mods::baltora
