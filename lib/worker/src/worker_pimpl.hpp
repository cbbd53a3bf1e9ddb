#pragma once
// The worker's private state, shared by its files: the facade and lifetime (worker.cpp), the coordinator and
// the ordered output (worker_coordinator.cpp), the two stages (worker_stages.cpp) and the tasks
// (worker_tasks.cpp).
#include "vexlar/worker/worker.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/common/thread_role.hpp"
#include "vexlar/threads/thread.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexlar::processing {

// The worker's own names, for its files alone.
using item_ptr = std::shared_ptr<Worker::workerItem>;
using system_time = std::chrono::system_clock::time_point;
using steady_time = std::chrono::steady_clock::time_point;
// Locks under which the worker may log: application log callbacks wait until they are released.
using safe_lock = threads::callback_safe_lock<threads::mutex, std::unique_lock>;

inline constexpr std::chrono::milliseconds wait_step{100};
inline constexpr std::chrono::milliseconds drain_step{10};
inline constexpr std::chrono::milliseconds acquisition_timeout{50};
inline constexpr char channel[] = "hspex_libs";

struct Worker::pimpl {
    struct workerContexts {
        threads::shared_mutex mutex;
        std::shared_ptr<acquisition::GenericAcquisitionContext> acquisitionContext;
        std::shared_ptr<ProcessingContext> processingContext;
        std::shared_ptr<SingleExporter> exporter;
        std::shared_ptr<Viewer> viewer;
    };
    using contexts_ptr = std::shared_ptr<workerContexts>;
    using task = std::function<void(item_ptr, contexts_ptr)>;
    // The tasks of one stage with the contexts they were built from; a stage copies both under the list's lock,
    // so that it never sees a context that a swap is replacing.
    struct taskList {
        std::vector<task> tasks;
        contexts_ptr contexts = std::make_shared<workerContexts>();
    };
    using shared_task_list = std::shared_ptr<common::locked_type<taskList>>;

    struct workerInputItem {
        std::shared_ptr<data::SessionFile> sessionFile;
        std::vector<unsigned int> frames;
        std::uint64_t nextFrame = 0;
        std::shared_ptr<data::Measurement> measurement;
    };

    // One stage: as many slots as threads; an id is registered from the moment it asks for a slot until its
    // stage is done with it.
    struct workPool {
        threads::condition_variable m_condition;
        threads::mutex m_mutex;
        int m_freeSlots = 0;
        std::shared_ptr<common::VexlarThreadPool> m_pool;
        std::vector<std::uint64_t> m_registered;

        enum class slot { queued, full, given_up, run_here };

        // Registers the id and queues the job on a free slot. Without one, a stage that may be skipped answers
        // `full` at once; otherwise the wait ends with `given_up` (the registration withdrawn) once `give_up`
        // is true, or with `run_here` (a slot taken beyond the stage's size, the caller runs the stage itself)
        // once `run_here` is true. Both are asked without the pool lock.
        template <class GiveUp, class RunHere>
        [[nodiscard]] slot runOnPool(std::function<void()> job, std::uint64_t id, bool skippable, GiveUp give_up,
                                     RunHere run_here) {
            std::unique_lock lock(m_mutex);
            m_registered.push_back(id);
            while (m_freeSlots <= 0) {
                if (skippable) {
                    withdraw_locked(id);
                    return slot::full;
                }
                lock.unlock();
                bool const quit = give_up();
                bool const here = !quit && run_here();
                lock.lock();
                if (m_freeSlots > 0) break;
                if (quit) {
                    withdraw_locked(id);
                    return slot::given_up;
                }
                if (here) {
                    --m_freeSlots;
                    return slot::run_here;
                }
                m_condition.wait_for(lock, wait_step);
            }
            --m_freeSlots;
            try {
                common::runSingleOnThreadPool(std::move(job), m_pool, false);
            } catch (...) {
                ++m_freeSlots;
                withdraw_locked(id);
                throw;
            }
            return slot::queued;
        }

        // The stage is done with the item: its slot is free again.
        void release(std::uint64_t id) {
            {
                std::lock_guard const lock(m_mutex);
                ++m_freeSlots;
                withdraw_locked(id);
            }
            m_condition.notify_all();
        }

        void withdraw_locked(std::uint64_t id) {
            if (auto const found = std::find(m_registered.begin(), m_registered.end(), id); found != m_registered.end())
                m_registered.erase(found);
        }

        std::size_t registered_count() {
            std::lock_guard const lock(m_mutex);
            return m_registered.size();
        }

        // Returns when no id is registered any more.
        void drain() {
            std::unique_lock lock(m_mutex);
            while (!m_registered.empty()) m_condition.wait_for(lock, drain_step);
        }

        // Wakes the waiters so that they look at the stop and drain flags at once.
        void wake() {
            { std::lock_guard const lock(m_mutex); }
            m_condition.notify_all();
        }
    };

    enum class handover { queued, skipped, given_up };

    // Marks the threads of this worker (the coordinator, and a pool thread while it runs a stage), so that the
    // worker is never torn down by a thread that its teardown would have to join.
    class own_thread {
    public:
        explicit own_thread(pimpl const& owner) : previous(std::exchange(current, &owner)) {}
        ~own_thread() { current = previous; }
        own_thread(own_thread const&) = delete;
        own_thread& operator=(own_thread const&) = delete;
        static bool runs(pimpl const& owner) { return current == &owner; }

    private:
        static inline thread_local pimpl const* current = nullptr;
        pimpl const* const previous;
    };

    std::shared_ptr<WorkerSettings const> const m_settings;
    statistics_clock const m_clock;

    // Whether the coordinator's cycle (it takes and dispatches) is under way: a drop waits until it has ended, so
    // that the measurement of the cycle under way is dispatched or discarded before the drop goes on, and no cycle
    // begins while a drop is under way (guarded by m_cycleMutex, which is held only to look at it).
    threads::mutex m_cycleMutex;
    threads::condition_variable m_cycleEnded;
    bool m_cycleUnderWay = false;
    threads::mutex m_inputMutex;
    threads::condition_variable m_inputCondition;
    std::uint64_t m_nextItemId = 0;
    std::vector<std::shared_ptr<workerInputItem>> m_input;
    contexts_ptr const m_contexts = std::make_shared<workerContexts>();
    // The acquisition context's share as the worker was given it (through the C interface, the application's),
    // under m_contexts->mutex. The threads work on the context's own share in m_contexts: the given one goes with
    // the facade even when the teardown is left to another thread, so that a context the application has let go
    // of lets go of its devices at once.
    std::shared_ptr<acquisition::GenericAcquisitionContext> m_givenAcquisitionContext;
    threads::thread m_coordinator;
    shared_task_list const m_mandatoryTasks = common::locked_type<taskList>::make_shared();
    std::atomic<bool> m_hasMandatoryTasks{false};
    shared_task_list const m_supplementaryTasks = common::locked_type<taskList>::make_shared();
    std::atomic<bool> m_hasSupplementaryTasks{false};
    std::atomic<bool> m_processingMandatory{false};
    workPool m_mandatoryPool;
    workPool m_supplementaryPool;
    std::atomic<bool> m_processing{false};
    std::atomic<bool> m_stop{false};
    // Drops, swaps and the destruction under way: waits for a slot or for room give up while it is above 0.
    std::atomic<int> m_drainRequests{0};
    mutable threads::mutex m_outputMutex;
    threads::condition_variable m_outputCondition;
    std::uint64_t m_nextResultId = 0;
    std::map<std::uint64_t, item_ptr> m_output;
    // Ids at or above m_nextResultId that ended without entering the output, or left it without being handed out:
    // the hand-out steps over exactly these.
    std::set<std::uint64_t> m_endedWithoutResult;

    // Written by startProcessing on any thread, read by the coordinator.
    std::atomic<system_time::rep> m_nextStatistics{system_time::max().time_since_epoch().count()};
    system_time m_lastStatistics;  // coordinator only
    std::int64_t m_statisticsInterval = 10;
    std::atomic<std::uint32_t> m_received{0};
    std::atomic<std::uint32_t> m_mandatoryDone{0};
    std::atomic<std::uint32_t> m_supplementaryDone{0};
    std::atomic<std::uint32_t> m_returned{0};

    struct {
        std::atomic<std::uint64_t> ingests_refused{0};
        std::atomic<std::uint64_t> first_stage_skipped{0};
        std::atomic<std::uint64_t> second_stage_skipped_at_dispatch{0};
        std::atomic<std::uint64_t> second_stage_skipped_at_handover{0};
        std::atomic<std::uint64_t> results_dropped_at_output{0};
        std::atomic<std::uint64_t> input_entries_discarded{0};
        std::atomic<std::uint64_t> results_discarded{0};
        std::atomic<std::uint64_t> items_given_up{0};
        std::atomic<std::uint64_t> numbered{0};
        std::atomic<std::uint64_t> handed_out{0};
    } m_counts;

    pimpl(std::shared_ptr<WorkerSettings const> settings, statistics_clock clock);

    ~pimpl();

    // Marks a drop, swap or destruction under way for as long as it lives, and wakes every wait at its start.
    class drain_request {
    public:
        explicit drain_request(pimpl& owner) : owner(owner) {
            ++owner.m_drainRequests;
            owner.wake_all();
        }
        ~drain_request() { --owner.m_drainRequests; }
        drain_request(drain_request const&) = delete;
        drain_request& operator=(drain_request const&) = delete;

    private:
        pimpl& owner;
    };

    // A drop, swap or destruction under way: while it lives, every wait for a slot or for room gives up, and the
    // coordinator's cycle that was under way has ended and no other begins. It holds no lock: the stages a drop
    // waits for may wait for threads whose application callbacks call the worker.
    class draining {
    public:
        explicit draining(pimpl& owner) : request(owner) { owner.wait_for_cycle_end(); }

    private:
        drain_request const request;
    };

    // Returns once the coordinator's cycle under way, if any, has ended.
    void wait_for_cycle_end();

    bool giving_up() const { return m_stop || m_drainRequests > 0; }

    void wake_all();

    void wake_output();

    // An id that will never be handed out; the caller holds the output lock.
    void _endWithoutResultLocked(std::uint64_t id, std::atomic<std::uint64_t>& counter);

    // An item that ends without entering the output: later items may now be next.
    void ended_without_result(std::uint64_t id, std::atomic<std::uint64_t>& counter);

    // Wakes whoever waits on the output: takers, results waiting for room, and a second stage's waiters.
    void output_changed();

    // What an item that gives up counts as: given up at destruction, else discarded by a drop or swap.
    std::atomic<std::uint64_t>& given_up_count();

    void give_up(std::uint64_t id) { ended_without_result(id, given_up_count()); }

    // ---- coordinator ----

    // `role`: the processing threads' settings as they were when the worker was made.
    void _coordinatorThread(common::thread_role const& role);

    // Takes at most one measurement from the acquisition context and one from the input list, and dispatches
    // them. False when there was nothing to take and no acquisition context was asked. The input lock is not
    // held while a measurement is read or dispatched, so that ingests answer while the dispatch waits.
    bool _cycle();

    // True when an acquisition context was asked.
    bool _takeFromAcquisition();

    // True when an entry of the input list was looked at.
    bool _takeFromInput();

    void _dispatch(std::shared_ptr<data::Measurement> measurement);

    // Queues the item on a stage at dispatch, waiting for a slot unless the stage may be skipped (then a full
    // stage is skipped: warning, status 4). Only a drop, swap or destruction ends the wait.
    handover _offer(item_ptr const& item, workPool& pool, bool can_skip, bool mandatory);

    // From the first stage to the second, without the first list's lock: while this waits, a lower id may still
    // have to pass the first stage, and the second stage's threads may all wait for room in the output that only
    // that lower id's hand-out can make. The result due next therefore runs the second stage on this thread
    // when no slot is free.
    handover _handOver(item_ptr const& item);

    void _runTasksOnWorkItem(item_ptr const& item, bool mandatory);

    // ---- output ----

    // Steps over the ids that ended without a result; the caller holds the output lock.
    void _stepOverEndedLocked();

    // Every lower id has been handed out or ended without a result: the application must take this one next.
    bool _isNextLocked(std::uint64_t id);

    bool _isNext(std::uint64_t id);

    void _putIntoOutput(item_ptr const& item);

    bool _hasNextResult();

    item_ptr getNextResult(steady_time deadline);

    // The caller holds a `draining`.
    void _dropAllQueued();

    // ---- contexts and tasks ----

    void _swap(std::string const& line, std::function<void(workerContexts&)> const& store);

    void _buildTaskList();

    static void taskProcess(item_ptr item, contexts_ptr contexts);

    static void taskExport(item_ptr item, contexts_ptr contexts);

    static void taskSetReferences(item_ptr item, contexts_ptr contexts);

    static void taskInformThumbnail(item_ptr item, contexts_ptr contexts);

    static void taskGenerateView(item_ptr item, contexts_ptr contexts);

    // ---- statistics ----

    void _printStatistics();
};

}  // namespace vexlar::processing
