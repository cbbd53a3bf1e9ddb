#pragma once
// The threads an acquisition context starts per operation (a script, a setting change, a capture), joined
// by the context before it ends.
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/common/thread_role.hpp"
#include "vexlar/threads/thread.hpp"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace vexlar::acquisition {

using common::thread_role;

// Threads that run on their own, yet never outlive their owner: wait_all() returns once every one of them
// has ended and is joined, and the destructor waits likewise. Safe to use from any thread, also from the
// threads it started (which must not call wait_all()).
class joined_threads {
public:
    joined_threads() = default;
    joined_threads(joined_threads const&) = delete;
    joined_threads& operator=(joined_threads const&) = delete;
    ~joined_threads();

    // Runs `body` on a new thread, with the role's priority and scheduler when one is given (an unknown
    // scheduler name leaves the thread's scheduling). An exception that leaves `body` is logged.
    void start(std::function<void()> body, thread_role const* role = nullptr);
    void wait_all();
    std::size_t running() const;
    // Whether the calling thread is one of them, before its body has ended.
    bool runs_this_thread() const;

private:
    // Joins the threads that have ended so far.
    void join_ended();

    mutable threads::mutex mutex;
    threads::condition_variable ended;           // notified when a thread moves to `ended_threads`
    std::list<threads::thread> running_threads;  // each thread moves itself out when its body is done
    std::vector<threads::thread> ended_threads;  // not yet joined
};

}  // namespace vexlar::acquisition
