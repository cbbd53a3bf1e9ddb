#pragma once
// Attribute and method names of the accumulate element of user plug-ins. The methods are matched ignoring
// case, in the order sum, median, average.
#include <string>

namespace vexlar::core::literals::user_plugins {

inline constexpr char method_key[] = "method";
inline constexpr char method_sum[] = "sum";
inline constexpr char method_median[] = "median";
inline constexpr char method_average[] = "average";

}  // namespace vexlar::core::literals::user_plugins
