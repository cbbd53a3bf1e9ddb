#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/threads/thread.hpp"
#include "vexlar/common/thread_pool.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/thread_role.hpp"
#include "vexlar/threads/immortal.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <optional>
#include <system_error>
#include <thread>

namespace vexlar::common {

struct VexlarThreadPool::pimpl {
    std::string const name;

    mutable threads::mutex mutex;
    threads::condition_variable taskCondition;
    threads::condition_variable joinedCondition;
    std::deque<std::function<void()>> tasks;
    bool running = true;
    bool joined = false;

    std::vector<threads::thread> workers;
    std::vector<std::thread::id> worker_ids;  // fixed once the constructor has returned

    explicit pimpl(std::string name) : name(std::move(name)) {}

    void work() {
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                taskCondition.wait(lock, [&] { return !running || !tasks.empty(); });
                if (!running) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            try {
                task();
            } catch (...) {
                exception_handler(translate("A task of a thread pool failed."), level::error, false, "hspex_libs");
            }
        }
    }

    bool is_worker() const {
        return std::find(worker_ids.begin(), worker_ids.end(), std::this_thread::get_id()) != worker_ids.end();
    }
};

namespace {

struct registry {
    threads::mutex mutex;
    std::list<std::shared_ptr<VexlarThreadPool>> pools;
};

// Never destroyed: threads that still run while the process exits may create or look up pools until the
// library's exit handler has joined them, and no static destructor may run under their feet.
registry& pool_registry() {
    static threads::immortal<registry> the_registry;
    return *the_registry;
}

// The global pool and whether shut-down has closed it; never destroyed, as the registry.
struct global_pool {
    threads::mutex mutex;
    std::shared_ptr<VexlarThreadPool> pool;
    bool closed = false;
};

global_pool& global() {
    static threads::immortal<global_pool> the_global;
    return *the_global;
}

// The threads of runOnSeparateThread, each with a flag it sets as its last step; never destroyed, as the
// registry.
struct separate_threads {
    struct entry {
        threads::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    threads::mutex mutex;
    std::list<entry> running;
};

separate_threads& separate() {
    static threads::immortal<separate_threads> the_threads;
    return *the_threads;
}

// False when there was none to join.
bool join_separate_threads() {
    std::list<separate_threads::entry> ending;
    {
        auto& all = separate();
        std::lock_guard lock(all.mutex);
        ending.swap(all.running);
    }
    // Called from a task of one of them: that thread ends by itself.
    for (auto& entry : ending) entry.thread.join_unless_self();
    return !ending.empty();
}

}  // namespace

VexlarThreadPool::VexlarThreadPool(std::uint64_t count, int priority, std::string scheduler,
                                   std::vector<unsigned int> cores, std::string name)
    : impl(std::make_shared<pimpl>(std::move(name))) {
    count = std::min(count, max_thread_count);
    log_debug("Starting thread pool " + impl->name + " with " + std::to_string(count) + " threads...");
    try {
        for (std::uint64_t i = 0; i < count; ++i) {
            impl->workers.emplace_back([pool = impl,
                                        role = thread_role{static_cast<unsigned char>(priority), scheduler, cores},
                                        thread_name = impl->name + "_" + std::to_string(i)] {
                // An unknown scheduler is reported and the worker keeps the scheduling it inherited.
                role.apply_to_own_thread(thread_name);
                pool->work();
            });
            impl->worker_ids.push_back(impl->workers.back().get_id());
        }
    } catch (...) {
        join();
        throw;
    }
}

VexlarThreadPool::~VexlarThreadPool() { join(); }

std::shared_ptr<VexlarThreadPool> VexlarThreadPool::createThreadPool(int count, int priority, std::string scheduler,
                                                                     std::vector<unsigned int> cores,
                                                                     std::string name) {
    auto const clamped = std::clamp<std::int64_t>(count, 1, max_thread_count);
    if (clamped != count)
        log_warning(format_t(translate("Thread count {1} of thread pool {2} is out of range; using {3}.")) % count %
                        to_wstr(name) % clamped,
                    "hspex_libs");
    auto pool =
        std::make_shared<VexlarThreadPool>(clamped, priority, std::move(scheduler), std::move(cores), std::move(name));
    auto& pools = pool_registry();
    std::lock_guard lock(pools.mutex);
    pools.pools.push_back(pool);
    return pool;
}

std::shared_ptr<VexlarThreadPool> VexlarThreadPool::createConfiguredThreadPool(int count, std::string name) {
    namespace keys = literals_settings_file;
    // Read at every creation: a pool made anew after a shut-down follows the settings of its time.
    auto role = thread_role::read(keys::processing_thread_prio, keys::processing_thread_sched,
                                  keys::processing_thread_core_affinity);
    return createThreadPool(count, role.priority, std::move(role.scheduler), std::move(role.cores), std::move(name));
}

std::shared_ptr<VexlarThreadPool> VexlarThreadPool::globalInstance() {
    auto& global_one = global();
    threads::callback_safe_lock<threads::mutex> lock(global_one.mutex);  // starting the pool logs
    auto& pool = global_one.pool;
    if (global_one.closed) {
        // Once shut down, a task offered to the global pool is refused instead of starting threads no one joins.
        if (!pool || !pool->isJoined()) {
            pool = std::make_shared<VexlarThreadPool>(0, 0, "SCHED_OTHER", std::vector<unsigned int>{},
                                                      "GlobalThreadPool");
            threads::lock_audit::wait_exemption const exempt("a pool without workers has no thread to wait for");
            pool->join();
        }
        return pool;
    }
    // Made anew after joinAllThreadPools joined it.
    if (!pool || pool->isJoined())
        pool = createConfiguredThreadPool(
            settings_file::instance("").get(literals_settings_file::global_worker_thread_count), "GlobalThreadPool");
    return pool;
}

void VexlarThreadPool::closeGlobalInstance() {
    std::shared_ptr<VexlarThreadPool> pool;
    {
        auto& global_one = global();
        std::lock_guard lock(global_one.mutex);
        global_one.closed = true;
        pool = global_one.pool;
    }
    if (pool) pool->join();
}

void VexlarThreadPool::joinAllThreadPools() {
    // Until a round finds nothing: a task of a draining pool may start a separate thread, and a separate thread
    // may create a pool. The separate threads go first, since their tasks may still use the pools.
    while (true) {
        bool const joined_threads = join_separate_threads();
        std::list<std::shared_ptr<VexlarThreadPool>> pools;
        {
            auto& registered = pool_registry();
            std::lock_guard lock(registered.mutex);
            pools.swap(registered.pools);
        }
        for (auto const& pool : pools)
            if (!pool->isJoined()) pool->join();
        if (!joined_threads && pools.empty()) return;
    }
}

void VexlarThreadPool::join() {
    std::unique_lock lock(impl->mutex);
    if (!impl->running) {
        // A worker cannot wait for the workers to end; another caller is joining them.
        if (!impl->is_worker()) impl->joinedCondition.wait(lock, [&] { return impl->joined; });
        return;
    }
    impl->running = false;
    lock.unlock();
    impl->taskCondition.notify_all();
    // Joining from one of the own workers (the last share dropped by a task): that worker ends by itself.
    for (auto& thread : impl->workers) thread.join_unless_self();
    lock.lock();
    // Dropped outside the lock: destroying a task releases whoever waits for it.
    auto const dropped = std::move(impl->tasks);
    impl->tasks.clear();
    impl->joined = true;
    lock.unlock();
    impl->joinedCondition.notify_all();
}

bool VexlarThreadPool::isJoined() const {
    std::lock_guard lock(impl->mutex);
    return impl->joined;
}

std::string VexlarThreadPool::getName() const { return impl->name; }

void VexlarThreadPool::push(std::vector<std::function<void()>>&& tasks) {
    {
        std::lock_guard lock(impl->mutex);
        if (!impl->running)
            throw exception_invalid_state(translate("The thread pool is stopped and takes no more tasks."), 1);
        if (impl->workers.empty())
            throw exception_invalid_state(translate("The thread pool has no workers to run tasks."), 1);
        for (auto& task : tasks) impl->tasks.push_back(std::move(task));
    }
    if (tasks.size() == 1)
        impl->taskCondition.notify_one();
    else
        impl->taskCondition.notify_all();
}

namespace detail {

namespace {

// Completion of a waited batch. Errors are handed over without any other thread keeping a share of them.
class batch_completion {
public:
    explicit batch_completion(std::size_t count) : remaining(count) {}

    // Runs one task of the batch, keeping its error if it is the first.
    template <class Task>
    void run(Task const& task) {
        std::exception_ptr error;
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(mutex);
        if (error && !first_error) first_error = std::move(error);
        if (--remaining == 0) condition.notify_all();
    }

    // Queued tasks were destroyed unrun (the pool was joined): unless the caller runs them, the batch can
    // never complete.
    void abandon() {
        std::lock_guard lock(mutex);
        if (remaining == 0) return;
        abandoned = true;
        condition.notify_all();
    }

    // Returns when every task has run; rethrows the first error, or raises exception_invalid_state when the
    // batch was abandoned.
    void wait() {
        std::unique_lock lock(mutex);
        condition.wait(lock, [&] { return remaining == 0 || abandoned; });
        if (auto error = std::exchange(first_error, nullptr)) std::rethrow_exception(error);
        if (remaining > 0)
            throw exception_invalid_state(translate("The thread pool was stopped before the task could run."), 1);
    }

private:
    threads::mutex mutex;
    threads::condition_variable condition;
    std::size_t remaining;
    bool abandoned = false;
    std::exception_ptr first_error;
};

// The tasks of a waited batch; each runs once, on the worker or the waiting caller that takes it first.
struct waited_batch {
    waited_batch(std::vector<std::function<void()>>&& tasks, bool hand_back)
        : tasks(std::move(tasks)), taken(this->tasks.size()), completion(this->tasks.size()), hand_back(hand_back) {}

    void run(std::size_t index) {
        if (taken[index].exchange(true)) return;
        if (!hand_back) return completion.run(tasks[index]);
        // Collected before the task counts as done, so that the woken caller finds them.
        completion.run([&] {
            collected calls{*this, {}};
            threads::callbacks_handed_on const hand_on(calls.calls);
            tasks[index]();
        });
    }

    // The application calls the tasks made, for the caller.
    std::vector<std::function<void()>> take_handed_back() {
        std::lock_guard lock(handed_back_mutex);
        return std::exchange(handed_back, {});
    }

    std::vector<std::function<void()>> const tasks;
    std::vector<std::atomic<bool>> taken;
    batch_completion completion;
    bool const hand_back;  // the caller holds callbacks

private:
    // The calls of one task, added to the batch's when the task ends, whether or not it threw.
    struct collected {
        waited_batch& batch;
        std::vector<std::function<void()>> calls;
        ~collected() {
            std::lock_guard lock(batch.handed_back_mutex);
            for (auto& call : calls) batch.handed_back.push_back(std::move(call));
        }
    };

    threads::mutex handed_back_mutex;
    std::vector<std::function<void()>> handed_back;
};

// Shared by the queued tasks of one batch: when the last of them goes, the batch is abandoned unless it
// completed.
struct batch_ticket {
    explicit batch_ticket(std::shared_ptr<waited_batch> batch) : batch(std::move(batch)) {}
    batch_ticket(batch_ticket const&) = delete;
    batch_ticket& operator=(batch_ticket const&) = delete;
    ~batch_ticket() { batch->completion.abandon(); }

    std::shared_ptr<waited_batch> const batch;
};

}  // namespace

void run_and_wait(VexlarThreadPool& pool, std::vector<std::function<void()>>&& tasks) {
    if (tasks.empty()) return;
    bool const hand_back = threads::callbacks_are_held();
    auto const batch = std::make_shared<waited_batch>(std::move(tasks), hand_back);
    std::vector<std::function<void()>> queued;
    queued.reserve(batch->tasks.size());
    {
        auto const ticket = std::make_shared<batch_ticket>(batch);
        for (std::size_t i = 0; i < batch->tasks.size(); ++i)
            queued.emplace_back([ticket, i] { ticket->batch->run(i); });
    }
    pool.push(std::move(queued));
    queued.clear();
    // A worker waiting for its own pool could wait for ever when every worker waits, and a caller that holds a
    // lock must not wait for tasks that other work on the pool holds up: either runs what is left.
    std::exception_ptr failure;
    try {
        if (hand_back || pool.impl->is_worker())
            for (std::size_t i = 0; i < batch->tasks.size(); ++i) batch->run(i);
        std::optional<threads::lock_audit::wait_exemption> exempt;
        if (hand_back)
            exempt.emplace(
                "the caller ran every task no worker had begun, so it waits only for tasks that run; they "
                "call the application only through this caller, once its last hold ends, and the "
                "library's tasks take no lock their waiting caller holds");
        batch->completion.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    // They run on this thread once its last hold ends.
    for (auto& call : batch->take_handed_back()) threads::call_when_unlocked(std::move(call));
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

void runSingleOnGlobalThreadPool(std::function<void()> task, bool wait) {
    runSingleOnThreadPool(std::move(task), VexlarThreadPool::globalInstance(), wait);
}

void runSingleOnThreadPool(std::function<void()> task, std::shared_ptr<VexlarThreadPool> pool, bool wait) {
    std::vector<std::function<void()>> queued;
    queued.push_back(std::move(task));
    if (wait)
        detail::run_and_wait(*pool, std::move(queued));
    else
        pool->push(std::move(queued));
}

namespace {

std::atomic<bool> separate_starts_fail{false};

}  // namespace

void detail::fail_separate_thread_starts(bool fail) noexcept { separate_starts_fail = fail; }

void detail::report_teardown_left_undone() noexcept {
    try {
        exception_handler(translate("No thread could be started for a teardown; the object is left undestroyed."),
                          level::error, false, "hspex_libs");
    } catch (...) {
        // Nothing is left to tell.
    }
}

void runOnSeparateThread(std::function<void()> task) {
    if (separate_starts_fail)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread for a separate task");
    auto ended = std::make_shared<std::atomic<bool>>(false);
    threads::thread thread([task = std::move(task), ended]() mutable {
        try {
            task();
        } catch (...) {
            exception_handler(translate("A task of a separate thread failed."), level::error, false, "hspex_libs");
        }
        task = nullptr;
        *ended = true;
    });
    std::list<separate_threads::entry> finished;
    {
        auto& all = separate();
        std::lock_guard lock(all.mutex);
        // The threads that have ended are joined here, so that they do not pile up between shut-downs.
        for (auto it = all.running.begin(); it != all.running.end();) {
            auto const next = std::next(it);
            if (*it->ended) finished.splice(finished.end(), all.running, it);
            it = next;
        }
        all.running.push_back({std::move(thread), std::move(ended)});
    }
    for (auto& entry : finished) entry.thread.join();
}

}  // namespace vexlar::common
