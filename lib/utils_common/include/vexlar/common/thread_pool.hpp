#pragma once
// Named pools of worker threads that take tasks from one first-in-first-out queue, the process-wide
// registry of pools that shut-down joins, and the global pool.
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexlar::common {

// A fixed number of workers, started with the pool, each set up with the pool's priority, scheduler and
// cores and named pool name + "_" + index. Any thread may submit, join or query. A task that throws is
// logged (or handed to the caller waiting for it); it ends neither the worker nor the process. A task
// running on a pool must not wait for tasks of the same pool.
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
    // "GlobalThreadPool", configured from the settings at its first use and made anew after it was joined.
    static std::shared_ptr<VexlarThreadPool> globalInstance();
    // Joins every registered pool and empties the registry.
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

    void push(std::vector<std::function<void()>>&& tasks);

    struct pimpl;
    std::shared_ptr<pimpl> impl;  // shared with the workers
};

namespace detail {

// Completion of a batch of tasks, waited for by the caller that queued them. Errors are handed over without
// any other thread keeping a share of them.
class batch_completion {
public:
    explicit batch_completion(std::size_t count) : remaining(count) {}
    // Runs one task of the batch, keeping its error if it is the first.
    void run(std::function<void()> const& task);
    // Tasks were destroyed unrun (the pool was joined): the batch can never complete.
    void abandon();
    // Returns when every task has run; rethrows the first error, or raises exception_invalid_state when the
    // batch was abandoned.
    void wait();

private:
    std::mutex mutex;
    std::condition_variable condition;
    std::size_t remaining;
    bool abandoned = false;
    std::exception_ptr first_error;
};

// Shared by the queued tasks of one batch: when the last of them goes, the batch is abandoned unless it
// completed.
struct batch_ticket {
    explicit batch_ticket(std::shared_ptr<batch_completion> completion) : completion(std::move(completion)) {}
    batch_ticket(batch_ticket const&) = delete;
    batch_ticket& operator=(batch_ticket const&) = delete;
    ~batch_ticket() { completion->abandon(); }

    std::shared_ptr<batch_completion> completion;
};

}  // namespace detail

// Queues one task; with wait, returns after it has run and rethrows what it threw.
void runSingleOnThreadPool(std::function<void()> task, std::shared_ptr<VexlarThreadPool> pool, bool wait);
void runSingleOnGlobalThreadPool(std::function<void()> task, bool wait);

// Queues one call of `callable` per item (each with its own copy of the item) as one batch; with wait,
// returns after all of them have returned and rethrows the first error of any.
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
    auto const completion = std::make_shared<detail::batch_completion>(items.size());
    {
        auto const ticket = std::make_shared<detail::batch_ticket>(completion);
        for (auto const& item : items)
            tasks.emplace_back(
                [item, &callable, ticket]() mutable { ticket->completion->run([&] { callable(item); }); });
    }
    pool->batch_execute(tasks);
    tasks.clear();
    completion->wait();
}

}  // namespace vexlar::common
