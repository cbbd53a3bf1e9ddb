#include "vexlar/common/callback_safe_lock.hpp"

#include "vexlar/common/immortal.hpp"
#include "vexlar/common/lock.hpp"
#include "vexlar/common/thread_pool.hpp"

#include <cstddef>
#include <exception>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vexlar::common {
namespace {

thread_local int holds = 0;
thread_local int passing = 0;

// Empties a list of calls when its thread ends, leaving it usable.
struct emptied_at_thread_end {
    std::vector<std::function<void()>>& calls;
    ~emptied_at_thread_end() { calls = std::vector<std::function<void()>>(); }  // `= {}` would keep the storage
};

// The calls this thread queued while it holds callbacks. Immortal, since the exit handler runs on the main thread
// after its thread-local objects were destroyed and may still queue calls there.
std::vector<std::function<void()>>& waiting() {
    thread_local immortal<std::vector<std::function<void()>>> calls;
    thread_local emptied_at_thread_end const emptied{*calls};
    return *calls;
}

void run(std::function<void()> const& call) noexcept {
    lock_audit::application_call("run an application callback");
    try {
        call();
    } catch (std::exception const& error) {
        std::cerr << "An application callback failed: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "An application callback failed." << std::endl;
    }
}

// The thread of the passed-on calls: one worker, so that they run in the order they were passed on; registered,
// so that shut-down joins it, and made anew after that. Never destroyed: an SDK thread may pass calls on at exit.
std::shared_ptr<VexlarThreadPool> passing_pool() {
    struct holder {
        std::mutex mutex;
        std::shared_ptr<VexlarThreadPool> pool;
    };
    static immortal<holder> the_one;
    lock_guard const lock(the_one->mutex);
    if (!the_one->pool || the_one->pool->isJoined())
        the_one->pool = VexlarThreadPool::createThreadPool(1, 0, "SCHED_OTHER", {}, "AppCalls");
    return the_one->pool;
}

// Hands the calls to the passing pool; the messages of its start go with them.
void pass_on(std::vector<std::function<void()>> calls) noexcept {
    try {
        std::shared_ptr<VexlarThreadPool> pool;
        {
            callbacks_handed_on const starting(calls);
            pool = passing_pool();
        }
        runSingleOnThreadPool(
            [passed = std::move(calls)] {
                for (auto const& call : passed) call_when_unlocked(call);
            },
            std::move(pool), false);
    } catch (std::exception const& error) {
        std::cerr << "Application calls could not be passed on: " << error.what() << std::endl;
    }
}

}  // namespace

void detail::hold_callbacks() noexcept { ++holds; }

bool callbacks_are_held() noexcept { return holds > 0; }

void detail::release_callbacks() noexcept {
    if (--holds > 0) return;
    if (passing > 0) {
        if (!waiting().empty()) pass_on(std::exchange(waiting(), {}));
        return;
    }
    // A call may take and release a lock itself and so queue more calls; they run in this loop too.
    while (!waiting().empty()) {
        auto calls = std::exchange(waiting(), {});
        for (auto const& call : calls) run(call);
    }
}

callbacks_handed_on::callbacks_handed_on(std::vector<std::function<void()>>& destination) noexcept
    : destination(destination), first(waiting().size()) {}

callbacks_handed_on::~callbacks_handed_on() {
    try {
        auto& calls = waiting();
        auto const begin = calls.begin() + static_cast<std::ptrdiff_t>(first);
        destination.insert(destination.end(), std::make_move_iterator(begin), std::make_move_iterator(calls.end()));
        calls.erase(begin, calls.end());
    } catch (...) {  // no memory to hand them on: they stay here and run when this thread's last hold ends
    }
}

void call_when_unlocked(std::function<void()> call) {
    if (holds > 0)
        waiting().push_back(std::move(call));
    else if (passing > 0)
        pass_on({std::move(call)});
    else
        run(call);
}

callbacks_passed_on::callbacks_passed_on() noexcept { ++passing; }

callbacks_passed_on::~callbacks_passed_on() { --passing; }

}  // namespace vexlar::common
