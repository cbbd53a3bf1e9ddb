#include "context_threads.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/range_selection.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/tools.hpp"

#include <exception>
#include <utility>

namespace vexlar::acquisition {

namespace {

thread_role read_role(common::key_default<std::string, int> const& priority,
                      common::key_default<std::string, std::string> const& scheduler,
                      common::key_default<std::string, std::string> const& cores) {
    auto const& settings = common::settings_file::instance("");
    thread_role read{static_cast<unsigned char>(settings.get(priority)), settings.get(scheduler), {}};
    try {
        read.cores = common::range_selection(settings.get(cores), std::thread::hardware_concurrency()).get_selection();
    } catch (std::exception const&) {
        // An unreadable selection binds to no core.
    }
    return read;
}

}  // namespace

thread_role const& thread_role::device_communication() {
    namespace keys = common::literals_settings_file;
    static thread_role const read =
        read_role(keys::device_thread_prio, keys::device_thread_sched, keys::device_thread_core_affinity);
    return read;
}

thread_role const& thread_role::high_priority_processing() {
    namespace keys = common::literals_settings_file;
    static thread_role const read =
        read_role(keys::high_prio_thread_prio, keys::high_prio_thread_sched, keys::high_prio_thread_core_affinity);
    return read;
}

thread_role const& thread_role::other() {
    namespace keys = common::literals_settings_file;
    static thread_role const read = read_role(keys::other_thread_prio, keys::other_thread_sched, keys::other_thread_core_affinity);
    return read;
}

void thread_role::apply_priority(std::thread& thread) const {
    common::setThreadPriority(thread.native_handle(), priority, scheduler);
}

void thread_role::apply_to_own_thread() const {
    try {
        common::detail::setOwnThreadPriorityInternal(priority, scheduler);
    } catch (std::exception const&) {
        // The thread goes on with the scheduling it has.
    }
    common::setOwnThreadCoreAffinity(cores);
}

void detached_threads::start(std::function<void()> body, thread_role const* role) {
    {
        std::scoped_lock const lock(threads->mutex);
        ++threads->running;
    }
    auto run = [census = threads, body = std::move(body)]() mutable {
        {
            // What the body holds goes before the count ends.
            auto const task = std::move(body);
            try {
                task();
            } catch (...) {
                common::exception_handler("Unhandled exception in a thread of an acquisition context",
                                          common::level::error, false);
            }
        }
        std::scoped_lock const lock(census->mutex);
        --census->running;
        census->ended.notify_all();
    };
    std::thread thread;
    try {
        thread = std::thread(std::move(run));
    } catch (...) {
        std::scoped_lock const lock(threads->mutex);
        --threads->running;
        throw;
    }
    if (role) {
        try {
            role->apply_priority(thread);
        } catch (std::exception const&) {
            // The thread goes on with the scheduling it has.
        }
    }
    thread.detach();
}

void detached_threads::wait_all() {
    std::unique_lock lock(threads->mutex);
    threads->ended.wait(lock, [&] { return threads->running == 0; });
}

std::size_t detached_threads::running() const {
    std::scoped_lock const lock(threads->mutex);
    return threads->running;
}

}  // namespace vexlar::acquisition
