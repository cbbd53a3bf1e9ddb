#pragma once
// Named pools of worker threads that take tasks from one first-in-first-out queue, the process-wide
// registry of pools that shut-down joins, and the global pool.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexlar::common {

// A fixed number of workers, started with the pool, each set up with the pool's priority, scheduler and
// cores and named pool name + "_" + index. Any thread may submit, join or query. A task that throws is
// logged (or handed to the caller waiting for it); it ends neither the worker nor the process. A task
// running on a pool may wait for tasks of the same pool (see the waited runs below).
class VexlarThreadPool;

namespace detail {
// Queues the tasks as one batch and returns when all of them have run, rethrowing the first error. Called
// from a worker of the same pool, the caller runs the tasks that no worker has started yet while it waits,
// so that waits nested on one pool always progress, even when every worker waits. A caller that holds
// callbacks (it holds a lock that they could take) runs them too, so that it never waits for a task that
// other work on the pool holds up, and gets the application calls the tasks made: they run on the caller's
// thread once its last hold ends, never on a worker while the caller waits.
void run_and_wait(VexlarThreadPool& pool, std::vector<std::function<void()>>&& tasks);
}  // namespace detail

class VexlarThreadPool {
public:
    // No pool starts more workers than this.
    static constexpr std::uint64_t max_thread_count = 256;

    VexlarThreadPool(std::uint64_t count, int priority, std::string scheduler, std::vector<unsigned int> cores,
                     std::string name);
    // Joins the pool.
    ~VexlarThreadPool();
    VexlarThreadPool(VexlarThreadPool const&) = delete;
    VexlarThreadPool& operator=(VexlarThreadPool const&) = delete;

    // A registered pool (joined by joinAllThreadPools); the count is clamped to 1 .. max_thread_count.
    static std::shared_ptr<VexlarThreadPool> createThreadPool(int count, int priority, std::string scheduler,
                                                              std::vector<unsigned int> cores, std::string name);
    // A registered pool of `count` workers with the priority, scheduler and cores of the processing settings
    // ("processing_thread_priority", "processing_thread_scheduler", "processing_thread_core_affinity"; an
    // unreadable core selection is logged and binds to no core).
    static std::shared_ptr<VexlarThreadPool> createConfiguredThreadPool(int count, std::string name);
    // "GlobalThreadPool", configured from the settings at its first use and made anew after joinAllThreadPools
    // joined it. Once closeGlobalInstance has run, a joined pool without workers, which refuses every task.
    static std::shared_ptr<VexlarThreadPool> globalInstance();
    // Joins the global pool for good: no later use starts it again (shut-down, and the end of the process).
    static void closeGlobalInstance();
    // Joins the threads of runOnSeparateThread, then every registered pool, and empties the registry; again
    // until neither threads nor pools were started meanwhile.
    static void joinAllThreadPools();

    // Stops the pool: running tasks finish, queued ones are dropped (a caller waiting for one is released
    // with exception_invalid_state). Returns when every worker has ended; safe to call repeatedly.
    void join();
    bool isJoined() const;
    std::string getName() const;

    // Queues the jobs in order under one lock. Raises exception_invalid_state when the pool is joined or has
    // no workers.
    template <class F>
    void batch_execute(std::vector<F>& jobs) {
        std::vector<std::function<void()>> tasks;
        tasks.reserve(jobs.size());
        for (auto& job : jobs) tasks.emplace_back(std::move(job));
        push(std::move(tasks));
    }

private:
    friend void runSingleOnThreadPool(std::function<void()> task, std::shared_ptr<VexlarThreadPool> pool, bool wait);
    friend void detail::run_and_wait(VexlarThreadPool& pool, std::vector<std::function<void()>>&& tasks);

    void push(std::vector<std::function<void()>>&& tasks);

    struct pimpl;
    std::shared_ptr<pimpl> impl;  // shared with the workers
};

// Queues one task; with wait, returns after it has run and rethrows what it threw (from a worker of the
// same pool, the caller runs it itself unless a worker has taken it), and hands its application calls back
// as detail::run_and_wait does.
void runSingleOnThreadPool(std::function<void()> task, std::shared_ptr<VexlarThreadPool> pool, bool wait);
void runSingleOnGlobalThreadPool(std::function<void()> task, bool wait);

// Runs the task on a new thread that joinAllThreadPools joins, for work that has to leave the calling thread
// (the teardown of an object one of whose threads is the caller) and still end before the process does.
// A task that throws is logged.
void runOnSeparateThread(std::function<void()> task);

namespace detail {
// Logs that a teardown could not leave the calling thread and the object was left undestroyed.
void report_teardown_left_undone() noexcept;
// For tests: while set, runOnSeparateThread fails as when the system cannot make a thread (std::system_error).
void fail_separate_thread_starts(bool fail) noexcept;
}  // namespace detail

// Destroys `doomed` on a thread of runOnSeparateThread: for an object dropped on one of the threads that its
// teardown joins or waits for, which then goes once that thread has left it. When no thread can be made, the
// object is left undestroyed with a logged error: destroyed here, its teardown would join or wait for the
// calling thread, and a pool's worker could be one of the threads it waits for as well; a leak is the one
// fallback that cannot hang or end the program.
template <class T>
void destroy_on_separate_thread(std::unique_ptr<T> doomed) noexcept {
    // Owned by the task alone: a task that never starts leaves the object as it is.
    T* const object = doomed.release();
    try {
        runOnSeparateThread([object] { delete object; });
    } catch (...) {
        detail::report_teardown_left_undone();
    }
}

// Queues one call of `callable` per item (each with its own copy of the item) as one batch; with wait,
// returns after all of them have returned and rethrows the first error of any (from a worker of the same
// pool, the caller takes part in running them), handing their application calls back as
// detail::run_and_wait does.
template <class T, class F>
void runOnThreadPool(std::vector<T>& items, F callable, std::shared_ptr<VexlarThreadPool> pool, bool wait) {
    if (items.empty()) return;
    std::vector<std::function<void()>> tasks;
    tasks.reserve(items.size());
    if (!wait) {
        for (auto const& item : items) tasks.emplace_back([item, callable]() mutable { callable(item); });
        pool->batch_execute(tasks);
        return;
    }
    // The caller waits, so the callable is used in place.
    for (auto const& item : items) tasks.emplace_back([item, &callable]() mutable { callable(item); });
    detail::run_and_wait(*pool, std::move(tasks));
}

}  // namespace vexlar::common
