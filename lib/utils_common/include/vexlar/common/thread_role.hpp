#pragma once
// The scheduling of one kind of thread: priority, scheduler and cores, read from its three settings keys.
// Immutable once read: safe to share between threads.
#include "vexlar/common/settings_keys.hpp"
#include "vexlar/threads/thread.hpp"

#include <string>
#include <thread>
#include <vector>

namespace vexlar::common {

struct thread_role {
    unsigned char priority = 0;
    std::string scheduler;
    std::vector<unsigned int> cores;  // empty: no binding

    // Reads the settings now. A core selection that cannot be read binds to no core, with a warning naming
    // the key.
    static thread_role read(key_default<std::string_view, int> const& priority_key,
                            key_default<std::string_view, std::string_view> const& scheduler_key,
                            key_default<std::string_view, std::string_view> const& cores_key);

    // The roles, each read once per process at its first use.
    static thread_role const& camera_driver();
    static thread_role const& frame_time_critical();
    static thread_role const& device_communication();
    static thread_role const& high_priority_processing();
    static thread_role const& other();

    // Priority and scheduler of `thread`, set from the calling thread; std::out_of_range for a scheduler name
    // the platform does not know.
    void apply_priority(threads::thread& thread) const;
    // Priority, scheduler and cores of the calling thread, and its name when one is given. An unknown
    // scheduler name leaves the thread's scheduling as it is, with a warning.
    void apply_to_own_thread(std::string const& thread_name = {}) const;
};

}  // namespace vexlar::common
