#include "context_threads.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/thread.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace vexlar::acquisition {

joined_threads::~joined_threads() { wait_all(); }

void joined_threads::start(std::function<void()> body, thread_role const* role) {
    join_ended();
    // Under the lock until the thread sits in its slot: the thread takes the lock before it leaves the slot.
    std::scoped_lock const lock(mutex);
    auto const slot = running_threads.emplace(running_threads.end());
    try {
        *slot = threads::thread([this, slot, body = std::move(body)]() mutable {
            {
                // What the body holds goes before the thread counts as ended.
                auto const task = std::move(body);
                try {
                    task();
                } catch (...) {
                    common::exception_handler("Unhandled exception in a thread of an acquisition context",
                                              common::level::error, false);
                }
            }
            std::scoped_lock const ending(mutex);
            ended_threads.push_back(std::move(*slot));
            running_threads.erase(slot);
            ended.notify_all();
        });
    } catch (...) {
        running_threads.erase(slot);
        throw;
    }
    if (role) {
        try {
            role->apply_priority(*slot);
        } catch (std::exception const&) {
            // The thread goes on with the scheduling it has.
        }
    }
}

void joined_threads::join_ended() {
    std::vector<threads::thread> done;
    {
        std::scoped_lock const lock(mutex);
        done.swap(ended_threads);
    }
    // Callers may hold a lock (a setter holds the context's state).
    threads::lock_audit::wait_exemption const exempt(
        "each of these threads moved itself here as its last step: the join waits only for it to exit");
    for (auto& thread : done) thread.join();
}

void joined_threads::wait_all() {
    std::vector<threads::thread> done;
    {
        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return running_threads.empty(); });
        done.swap(ended_threads);
    }
    for (auto& thread : done) thread.join();
}

std::size_t joined_threads::running() const {
    std::scoped_lock const lock(mutex);
    return running_threads.size();
}

bool joined_threads::runs_this_thread() const {
    auto const here = std::this_thread::get_id();
    std::scoped_lock const lock(mutex);
    return std::any_of(running_threads.begin(), running_threads.end(),
                       [&](threads::thread const& thread) { return thread.get_id() == here; });
}

}  // namespace vexlar::acquisition
