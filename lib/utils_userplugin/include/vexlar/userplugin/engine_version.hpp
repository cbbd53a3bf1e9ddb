#pragma once
// The version of the plug-in engine, which plug-in documents name as their required engine version.
#include <string>

namespace vexlar::userplugin::engine_version {

inline constexpr unsigned int major = 3;
inline constexpr unsigned int minor = 2;
inline constexpr unsigned int patch = 0;

// "<major>.<minor>.<patch>".
std::string text();

}  // namespace vexlar::userplugin::engine_version
