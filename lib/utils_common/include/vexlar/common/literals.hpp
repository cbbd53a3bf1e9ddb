#pragma once
// Constants shared across the library: the profiling key, scheduler names, property-node names.
#include "vexlar/common/environment_variable.hpp"
#include "vexlar/threads/immortal.hpp"

#include <map>
#include <string>

namespace vexlar::common::literals {

// Key of a measurement's profiling record (time stamps of named steps) in its data map.
inline constexpr char profiling_data_key[] = "profiling";

// Scheduling policies accepted in the "<role>_thread_scheduler" settings, by exact name.
inline threads::immortal<std::map<std::string, int>> const pthread_scheduler_types(
    {{"SCHED_OTHER", 0}, {"SCHED_FIFO", 1}, {"SCHED_RR", 2}, {"SCHED_BATCH", 3}, {"SCHED_DEADLINE", 6}});

inline constexpr char video_session_prefix[] = "v";

namespace pugixml {
inline constexpr char id_string[] = "id";
inline constexpr char property_string[] = "property";
inline constexpr char value_string[] = "value";
}  // namespace pugixml

}  // namespace vexlar::common::literals

namespace vexlar::common::environment_variables {
inline threads::immortal<environment_variable> const userprofile("USERPROFILE", "");
inline threads::immortal<environment_variable> const homedrive("HOMEDRIVE", "");
inline threads::immortal<environment_variable> const homepath("HOMEPATH", "");
inline threads::immortal<environment_variable> const home("HOME", "");
}  // namespace vexlar::common::environment_variables
