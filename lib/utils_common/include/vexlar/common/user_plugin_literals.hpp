#pragma once
// Attribute and method names of the accumulate element of user plug-ins. The methods are matched ignoring
// case, in the order sum, median, average.
#include <string>

namespace vexlar::core::literals::user_plugins {

inline std::string const method_key = "method";
inline std::string const method_sum = "sum";
inline std::string const method_median = "median";
inline std::string const method_average = "average";

}  // namespace vexlar::core::literals::user_plugins
