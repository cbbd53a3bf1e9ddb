#pragma once
// The special float values the tables of pixel values are written with.
#include <limits>

namespace vexlar::userplugin::test {

inline constexpr float float_nan = std::numeric_limits<float>::quiet_NaN();
inline constexpr float float_inf = std::numeric_limits<float>::infinity();

}  // namespace vexlar::userplugin::test
