#pragma once
#include <string>

namespace vexlar::common::version {

inline constexpr unsigned int major = 3;
inline constexpr unsigned int minor = 3;
inline constexpr unsigned int patch = 1;
// The build identifier: 40 lower-case hexadecimal digits supplied by the build.
extern char const build[];
// The year of the build, four digits.
extern char const compileyear[];

// "<major>.<minor>.<patch>".
inline std::string number_text() {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace vexlar::common::version
