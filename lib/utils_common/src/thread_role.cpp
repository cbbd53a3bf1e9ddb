/*
 * Bundles the priority, scheduler and cores that a kind of thread runs with, and applies them to
 * threads. read builds a role from three settings; the named roles each call it once, on first
 * use, and hand out the same object from then on. A new thread calls apply_to_own_thread from
 * inside itself, while apply_priority works on a thread from outside and leaves its name and cores
 * alone.
 */
#include "vexlar/common/thread_role.hpp"

#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/range_selection.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/tools.hpp"
#include "vexlar/threads/thread.hpp"

#include <array>
#include <exception>
#include <stdexcept>

#include <pthread.h>

namespace vexlar::common {

namespace {

std::string own_thread_name() {
    // Linux limits a thread name to 16 bytes including the terminator, so this buffer holds any
    // name.
    std::array<char, 16> name{};
    if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) return {};
    return name.data();
}

}  // namespace

thread_role thread_role::read(key_default<std::string_view, int> const& priority_key,
                              key_default<std::string_view, std::string_view> const& scheduler_key,
                              key_default<std::string_view, std::string_view> const& cores_key) {
    auto const& settings = settings_file::instance("");
    thread_role role{static_cast<unsigned char>(settings.get(priority_key)), settings.get(scheduler_key), {}};
    auto const selection = settings.get(cores_key);
    try {
        // The selection is checked against the cores of this machine. When it throws, the
        // assignment has not happened and cores stays empty, which
        // setOwnThreadCoreAffinityInternal takes as no binding.
        role.cores = range_selection(selection, std::thread::hardware_concurrency()).get_selection();
    } catch (std::exception const&) {
        log_warning(
            format_t(translate("Invalid core selection '{1}' in setting {2}: threads are not bound to cores.")) %
                to_valid_wstr(selection) % to_wstr(std::string(cores_key.name)),
            "hspex_libs");
    }
    return role;
}

thread_role const& thread_role::camera_driver() {
    namespace keys = literals_settings_file;
    // Initialised once, even when several threads arrive together, so a later change of the
    // settings does not reach this role. It is immortal because threads may still use the
    // reference while the process exits; the other named roles work the same way.
    static threads::immortal<thread_role const> const role(
        read(keys::driver_thread_prio, keys::driver_thread_sched, keys::driver_thread_core_affinity));
    return *role;
}

thread_role const& thread_role::frame_time_critical() {
    namespace keys = literals_settings_file;
    static threads::immortal<thread_role const> const role(
        read(keys::critical_thread_prio, keys::critical_thread_sched, keys::critical_thread_core_affinity));
    return *role;
}

thread_role const& thread_role::device_communication() {
    namespace keys = literals_settings_file;
    static threads::immortal<thread_role const> const role(
        read(keys::device_thread_prio, keys::device_thread_sched, keys::device_thread_core_affinity));
    return *role;
}

thread_role const& thread_role::high_priority_processing() {
    namespace keys = literals_settings_file;
    static threads::immortal<thread_role const> const role(
        read(keys::high_prio_thread_prio, keys::high_prio_thread_sched, keys::high_prio_thread_core_affinity));
    return *role;
}

thread_role const& thread_role::other() {
    namespace keys = literals_settings_file;
    static threads::immortal<thread_role const> const role(
        read(keys::other_thread_prio, keys::other_thread_sched, keys::other_thread_core_affinity));
    return *role;
}

// Unlike apply_to_own_thread, this lets the std::out_of_range of an unknown scheduler reach the
// caller.
void thread_role::apply_priority(threads::thread& thread) const {
    detail::setThreadPriorityInternal(thread.native_handle(), priority, scheduler);
}

void thread_role::apply_to_own_thread(std::string const& thread_name) const {
    if (!thread_name.empty()) detail::setOwnThreadNameInternal(thread_name);
    detail::setOwnThreadCoreAffinityInternal(cores);
    try {
        // Comes last because an unknown scheduler throws here; by then the name and the cores are
        // already set, and the worker goes on with those.
        detail::setOwnThreadPriorityInternal(priority, scheduler);
    } catch (std::out_of_range const&) {
        log_warning(format_t(translate("Unknown thread scheduler '{1}': thread {2} keeps its scheduling.")) %
                        to_valid_wstr(scheduler) % to_valid_wstr(thread_name.empty() ? own_thread_name() : thread_name),
                    "hspex_libs");
    }
}

}  // namespace vexlar::common
