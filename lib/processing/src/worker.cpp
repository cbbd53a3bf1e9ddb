#include "vexlar/processing/worker.hpp"

#include "vexlar/acquisition/generic_acquisition_context.hpp"
#include "vexlar/common/callback_safe_lock.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/range_selection.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/settings_keys.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/common/thread_role.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/processing/cube_exporter.hpp"
#include "vexlar/processing/processing_context.hpp"
#include "vexlar/processing/single_exporter.hpp"
#include "vexlar/processing/viewer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

namespace vexlar::processing {

namespace {

using namespace std::chrono_literals;
using item_ptr = std::shared_ptr<Worker::workerItem>;
using system_time = std::chrono::system_clock::time_point;
using steady_time = std::chrono::steady_clock::time_point;
// Locks under which the worker may log: application log callbacks wait until they are released.
using safe_lock = common::callback_safe_lock<std::mutex, std::unique_lock>;

constexpr auto wait_step = 100ms;
constexpr auto drain_step = 10ms;
constexpr auto acquisition_timeout = 50ms;
std::string const channel = "hspex_libs";

// Logs an error line of a task, {1} the kind and the message of the error being handled (which name the file
// and the system's reason), and returns the message. Call only inside a catch block.
// A format keeps references to its arguments: each is a local that outlives the log call.
message_t log_task_error(char const* text) {
    message_t reason;
    std::wstring kind;
    try {
        throw;
    } catch (common::exception_base const& error) {
        reason = error.message;
        kind = error.what_localized().str();
    } catch (std::exception const& error) {
        reason = to_wmsg(error.what());
        kind = L"std::exception";
    } catch (...) {
        reason = translate("unknown error");
        kind = L"unknown error";
    }
    auto const shown = kind + L": " + reason.str();
    log_error(format_t(translate(text)) % shown, channel);
    return reason;
}

// Refuses a setting that would make a wait last for ever.
void refuse_unbounded(WorkerSettings const& settings) {
    auto const refuse = [](char const* name) {
        throw common::exception_invalid_argument(
            to_wmsg(get_msgid(format_t(translate("The worker setting {1} is 0 while nothing may be skipped there.")) %
                              to_wstr(name))),
            1);
    };
    if (settings.mandatory_queue_size == 0 && !settings.can_skip_measurements) refuse("mandatory_queue_size");
    if (settings.supplementary_queue_size == 0 && !settings.can_skip_supplementary) refuse("supplementary_queue_size");
    if (settings.output_queue_size == 0 && !settings.can_drop_results) refuse("output_queue_size");
}

// Refuses a stage that would need more threads than a pool starts: every slot of a stage has its thread.
void refuse_oversized(WorkerSettings const& settings) {
    auto const refuse = [](char const* name, std::uint64_t size) {
        auto const given = to_wstr(std::to_string(size));
        auto const limit = to_wstr(std::to_string(common::VexlarThreadPool::max_thread_count));
        throw common::exception_invalid_argument(
            to_wmsg(get_msgid(format_t(translate("The worker setting {1} is {2}, above the limit of {3} threads.")) %
                              to_wstr(name) % given % limit)),
            1);
    };
    if (settings.mandatory_queue_size > common::VexlarThreadPool::max_thread_count)
        refuse("mandatory_queue_size", settings.mandatory_queue_size);
    if (settings.supplementary_queue_size > common::VexlarThreadPool::max_thread_count)
        refuse("supplementary_queue_size", settings.supplementary_queue_size);
}

std::shared_ptr<common::VexlarThreadPool> make_stage_pool(std::uint64_t size, common::thread_role const& role,
                                                          std::string name) {
    if (size == 0) return nullptr;  // a stage without slots is always skipped
    return std::make_shared<common::VexlarThreadPool>(size, role.priority, role.scheduler, role.cores,
                                                      std::move(name));
}

}  // namespace

struct Worker::pimpl {
    struct workerContexts {
        std::shared_mutex mutex;
        std::shared_ptr<acquisition::GenericAcquisitionContext> acquisitionContext;
        std::shared_ptr<ProcessingContext> processingContext;
        std::shared_ptr<SingleExporter> exporter;
        std::shared_ptr<Viewer> viewer;
    };
    using contexts_ptr = std::shared_ptr<workerContexts>;
    using task = std::function<void(item_ptr, contexts_ptr)>;
    // The tasks of one stage with the contexts they were built from; both are read under the list's lock, so a
    // stage never sees a context that a swap is replacing.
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
        std::condition_variable m_condition;
        std::mutex m_mutex;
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

    // Held by the coordinator while it takes and dispatches; a drop takes it before the input lock, so that the
    // measurement of the cycle under way is dispatched or discarded before the drop goes on.
    std::mutex m_cycleMutex;
    std::mutex m_inputMutex;
    std::condition_variable m_inputCondition;
    std::uint64_t m_nextItemId = 0;
    std::vector<std::shared_ptr<workerInputItem>> m_input;
    contexts_ptr const m_contexts = std::make_shared<workerContexts>();
    std::thread m_coordinator;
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
    mutable std::mutex m_outputMutex;
    std::condition_variable m_outputCondition;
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

    pimpl(std::shared_ptr<WorkerSettings const> settings, statistics_clock clock)
        : m_settings(std::move(settings)),
          m_clock(clock ? std::move(clock) : statistics_clock([] { return std::chrono::system_clock::now(); })) {
        if (!m_settings)
            throw common::exception_invalid_argument(translate("The worker settings must not be null."), 1);
        refuse_unbounded(*m_settings);
        refuse_oversized(*m_settings);
        m_lastStatistics = m_clock();
        namespace keys = common::literals_settings_file;
        m_statisticsInterval = std::max(1, common::settings_file::instance("").get(keys::worker_statistics_interval));

        auto const high = common::thread_role::read(keys::high_prio_thread_prio, keys::high_prio_thread_sched,
                                                    keys::high_prio_thread_core_affinity);
        m_mandatoryPool.m_freeSlots = static_cast<int>(m_settings->mandatory_queue_size);
        m_mandatoryPool.m_pool = make_stage_pool(m_settings->mandatory_queue_size, high, "MandatoryWorkers");
        auto normal = common::thread_role::read(keys::processing_thread_prio, keys::processing_thread_sched,
                                                keys::processing_thread_core_affinity);
        m_supplementaryPool.m_freeSlots = static_cast<int>(m_settings->supplementary_queue_size);
        m_supplementaryPool.m_pool =
            make_stage_pool(m_settings->supplementary_queue_size, normal, "SupplementaryWorkers");
        m_coordinator = std::thread([this, role = std::move(normal)] { _coordinatorThread(role); });
    }

    ~pimpl() {
        m_processing = false;
        {
            draining const drop(*this);
            _dropAllQueued();
        }
        m_stop = true;
        wake_all();
        m_coordinator.join();
        // Items dispatched by the cycle that was under way give up at once now.
        m_mandatoryPool.drain();
        m_supplementaryPool.drain();
        if (m_mandatoryPool.m_pool) m_mandatoryPool.m_pool->join();
        if (m_supplementaryPool.m_pool) m_supplementaryPool.m_pool->join();
    }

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

    // A drop, swap or destruction under way: while it lives, every wait for a slot or for room gives up, the
    // coordinator's cycle that was under way has ended and no other begins, and the input lock is held.
    class draining {
    public:
        explicit draining(pimpl& owner) : request(owner), cycle(owner.m_cycleMutex), input(owner.m_inputMutex) {}

    private:
        drain_request const request;
        safe_lock const cycle;
        safe_lock const input;
    };

    bool giving_up() const { return m_stop || m_drainRequests > 0; }

    void wake_all() {
        { std::lock_guard const lock(m_inputMutex); }
        m_inputCondition.notify_all();
        m_mandatoryPool.wake();
        m_supplementaryPool.wake();
        wake_output();
    }

    void wake_output() {
        { std::lock_guard const lock(m_outputMutex); }
        m_outputCondition.notify_all();
    }

    // An id that will never be handed out; the caller holds the output lock.
    void _endWithoutResultLocked(std::uint64_t id, std::atomic<std::uint64_t>& counter) {
        ++counter;
        m_endedWithoutResult.insert(id);
    }

    // An item that ends without entering the output: later items may now be next.
    void ended_without_result(std::uint64_t id, std::atomic<std::uint64_t>& counter) {
        {
            std::lock_guard const lock(m_outputMutex);
            _endWithoutResultLocked(id, counter);
        }
        m_outputCondition.notify_all();
        m_supplementaryPool.wake();  // the result due next may now be a later id waiting to run its second stage
    }

    // What an item that gives up counts as: given up at destruction, else discarded by a drop or swap.
    std::atomic<std::uint64_t>& given_up_count() {
        return m_stop ? m_counts.items_given_up : m_counts.results_discarded;
    }

    void give_up(std::uint64_t id) { ended_without_result(id, given_up_count()); }

    // ---- coordinator ----

    // `role`: the processing threads' settings as they were when the worker was made.
    void _coordinatorThread(common::thread_role const& role) {
        role.apply_to_own_thread("WorkCoordinator");
        own_thread const marker(*this);
        while (!m_stop) {
            if (!m_processing || giving_up()) {
                std::unique_lock lock(m_inputMutex);
                m_inputCondition.wait_for(lock, wait_step, [&] { return m_stop || (m_processing && !giving_up()); });
                continue;
            }
            if (!_cycle()) {
                std::unique_lock lock(m_inputMutex);
                m_inputCondition.wait_for(lock, wait_step, [&] { return m_stop || !m_input.empty(); });
            }
            _printStatistics();
        }
    }

    // Takes at most one measurement from the acquisition context and one from the input list, and dispatches
    // them. False when there was nothing to take and no acquisition context was asked. The input lock is not
    // held while a measurement is read or dispatched, so that ingests answer while the dispatch waits.
    bool _cycle() {
        safe_lock const cycle(m_cycleMutex);
        if (!m_processing || giving_up()) return true;  // paused or drained meanwhile: the cycle starts over
        bool const asked = _takeFromAcquisition();
        bool const took = _takeFromInput();
        return asked || took;
    }

    // True when an acquisition context was asked.
    bool _takeFromAcquisition() {
        common::callback_safe_lock<std::shared_mutex, std::shared_lock> const lock(m_contexts->mutex);
        auto const& context = m_contexts->acquisitionContext;
        if (!context || !m_processing) return false;
        std::optional<std::shared_ptr<data::Measurement>> measurement;
        try {
            measurement = context->get_next_measurement(acquisition_timeout);
        } catch (...) {
            common::exception_handler(translate("Worker: could not take a measurement from the acquisition context."),
                                      common::level::error, false, channel);
            return false;  // the input step waits as after an empty cycle
        }
        if (measurement && *measurement) {
            log_debug("Worker received mesu from AcqCont: " + (*measurement)->getName());
            _dispatch(std::move(*measurement));
        }
        return true;
    }

    // True when an entry of the input list was looked at.
    bool _takeFromInput() {
        std::shared_ptr<data::Measurement> measurement;
        std::shared_ptr<data::SessionFile> session_file;
        unsigned int frame = 0;
        {
            std::lock_guard const lock(m_inputMutex);
            if (m_input.empty() || !m_processing) return false;
            auto const entry = m_input.front();
            if (entry->measurement) {
                measurement = entry->measurement;
            } else if (entry->nextFrame < entry->frames.size()) {
                session_file = entry->sessionFile;
                frame = entry->frames[entry->nextFrame++];
            }
            if (entry->measurement || entry->nextFrame >= entry->frames.size()) m_input.erase(m_input.begin());
        }
        if (session_file) {
            try {
                measurement = session_file->read(frame, data::SessionFile::ReadType::FramesWithoutGaps,
                                                 data::SessionFile::RefType::DontCare);
            } catch (...) {
                // The frame counts as taken, so that a damaged file cannot stall the input list.
                common::exception_handler(
                    to_wmsg("Worker: could not read frame " + std::to_string(frame) + " of a session file."),
                    common::level::error, false, channel);
            }
        }
        if (measurement) _dispatch(std::move(measurement));
        return true;
    }

    void _dispatch(std::shared_ptr<data::Measurement> measurement) {
        if (m_stop) return;
        ++m_received;
        auto const item = std::make_shared<workerItem>();
        item->id = m_nextItemId++;
        item->measurement = std::move(measurement);
        ++m_counts.numbered;
        try {
            if (m_hasMandatoryTasks) {
                auto const outcome = _offer(item, m_mandatoryPool, m_settings->can_skip_measurements, true);
                if (outcome == handover::queued) return;
                if (outcome == handover::given_up) return give_up(item->id);
                ++m_counts.first_stage_skipped;
            }
            if (m_hasSupplementaryTasks) {
                auto const outcome = _offer(item, m_supplementaryPool, m_settings->can_skip_supplementary, false);
                if (outcome == handover::queued) return;
                if (outcome == handover::given_up) return give_up(item->id);
                ++m_counts.second_stage_skipped_at_dispatch;
            }
            log_debug("Worker: Nothing to do - no tasks!");
            _putIntoOutput(item);
        } catch (...) {
            common::exception_handler(translate("Worker: could not dispatch a measurement."), common::level::error,
                                      false, channel);
            ended_without_result(item->id, m_counts.results_discarded);
        }
    }

    // Queues the item on a stage at dispatch, waiting for a slot unless the stage may be skipped (then a full
    // stage is skipped: warning, status 4). Only a drop, swap or destruction ends the wait.
    handover _offer(item_ptr const& item, workPool& pool, bool can_skip, bool mandatory) {
        auto const taken = pool.runOnPool(
            [this, item, mandatory] { _runTasksOnWorkItem(item, mandatory); }, item->id, can_skip,
            [this] { return giving_up(); }, [] { return false; });
        if (taken == workPool::slot::queued) return handover::queued;
        if (taken == workPool::slot::given_up) return handover::given_up;
        log_warning(format_t(translate("Worker dropped frame {1}! Processing queue full!")) %
                        item->measurement->getFrameID(),
                    channel);
        item->status = 4;
        return handover::skipped;
    }

    // From the first stage to the second, without the first list's lock: while this waits, a lower id may still
    // have to pass the first stage, and the second stage's threads may all wait for room in the output that only
    // that lower id's hand-out can make. The result due next therefore runs the second stage on this thread
    // when no slot is free.
    handover _handOver(item_ptr const& item) {
        auto const taken = m_supplementaryPool.runOnPool(
            [this, item] { _runTasksOnWorkItem(item, false); }, item->id, m_settings->can_skip_supplementary,
            [this] { return giving_up(); }, [this, id = item->id] { return _isNext(id); });
        switch (taken) {
        case workPool::slot::queued: return handover::queued;
        case workPool::slot::run_here: _runTasksOnWorkItem(item, false); return handover::queued;
        case workPool::slot::given_up: return handover::given_up;
        case workPool::slot::full: break;
        }
        log_debug("Worker skipping supplementary tasks for work item " + std::to_string(item->id));
        ++m_counts.second_stage_skipped_at_handover;
        // Skipped second-stage tasks read as at dispatch, unless the first stage already failed.
        if (item->status == 0) item->status = 4;
        return handover::skipped;
    }

    void _runTasksOnWorkItem(item_ptr const& item, bool mandatory) {
        own_thread const marker(*this);
        // Application callbacks of this stage run once its registration is released: they may drop or swap,
        // which waits for the registrations.
        common::callbacks_held const held;
        auto& pool = mandatory ? m_mandatoryPool : m_supplementaryPool;
        if (m_stop) {
            give_up(item->id);
            pool.release(item->id);
            return;
        }
        auto outcome = handover::skipped;
        try {
            {
                auto const list = (mandatory ? m_mandatoryTasks : m_supplementaryTasks)->get_accessor();
                for (auto const& run : list->tasks) run(item, list->contexts);
                ++(mandatory ? m_mandatoryDone : m_supplementaryDone);
            }
            if (mandatory && m_hasSupplementaryTasks) outcome = _handOver(item);
            if (outcome == handover::skipped) _putIntoOutput(item);
        } catch (...) {
            // The tasks catch their own errors; this keeps the registration from being lost whatever happens.
            common::exception_handler(translate("Worker: a stage failed."), common::level::error, false, channel);
            outcome = handover::given_up;
        }
        if (outcome == handover::given_up) give_up(item->id);
        pool.release(item->id);
    }

    // ---- output ----

    // Steps over the ids that ended without a result; the caller holds the output lock.
    void _stepOverEndedLocked() {
        while (m_endedWithoutResult.erase(m_nextResultId) > 0) ++m_nextResultId;
    }

    // Every lower id has been handed out or ended without a result: the application must take this one next.
    bool _isNextLocked(std::uint64_t id) {
        _stepOverEndedLocked();
        return id == m_nextResultId;
    }

    bool _isNext(std::uint64_t id) {
        std::lock_guard const lock(m_outputMutex);
        return _isNextLocked(id);
    }

    void _putIntoOutput(item_ptr const& item) {
        auto const limit = m_settings->output_queue_size;
        {
            // The application may be reading the measurement through its own handle.
            auto const changing = item->measurement->lock_for_changing();
            data::clearCUDAMemory(item->measurement);
        }
        safe_lock lock(m_outputMutex);
        if (m_output.size() >= limit && m_settings->can_drop_results) {
            log_warning(format_t(translate("Worker dropped measurement {1} - output queue is full!")) %
                            item->measurement->getFrameID(),
                        channel);
            _endWithoutResultLocked(item->id, m_counts.results_dropped_at_output);
            lock.unlock();
            m_outputCondition.notify_all();
            return;
        }
        // The result to be taken next never waits: only its hand-out could make room.
        while (m_output.size() >= limit && !_isNextLocked(item->id)) {
            if (giving_up()) {
                _endWithoutResultLocked(item->id, given_up_count());
                lock.unlock();
                m_outputCondition.notify_all();
                return;
            }
            m_outputCondition.wait_for(lock, wait_step);
        }
        m_output.emplace(item->id, item);
        lock.unlock();
        m_outputCondition.notify_all();
    }

    bool _hasNextResult() {
        _stepOverEndedLocked();
        return m_output.contains(m_nextResultId);
    }

    item_ptr getNextResult(steady_time deadline) {
        safe_lock lock(m_outputMutex);
        while (!_hasNextResult()) {
            auto const now = std::chrono::steady_clock::now();
            if (now >= deadline)
                throw common::exception_invalid_argument(translate("No measurement ready - timeout hit"), 1);
            if (m_stop)
                throw common::exception_invalid_argument(translate("No measurement ready - worker halting."), 1);
            m_outputCondition.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, wait_step));
        }
        auto const found = m_output.find(m_nextResultId);
        auto item = found->second;
        m_output.erase(found);
        log_debug("Worker: Returning result with item id: " + std::to_string(item->id));
        ++m_nextResultId;
        ++m_returned;
        ++m_counts.handed_out;
        lock.unlock();
        m_outputCondition.notify_all();
        m_supplementaryPool.wake();  // the result due next may now run its second stage itself
        return item;
    }

    // The caller holds a `draining`.
    void _dropAllQueued() {
        log_debug("Worker dropping all measurements!");
        bool const processing = m_processing.exchange(false);
        m_mandatoryPool.drain();
        m_supplementaryPool.drain();
        std::map<std::uint64_t, item_ptr> results;
        {
            std::lock_guard const lock(m_outputMutex);
            results.swap(m_output);
            for (auto const& [id, result] : results) _endWithoutResultLocked(id, m_counts.results_discarded);
        }
        m_outputCondition.notify_all();
        m_counts.input_entries_discarded += m_input.size();
        m_input.clear();
        m_inputCondition.notify_all();
        m_processing = processing;
    }

    // ---- contexts and tasks ----

    template <class Store>
    void _swap(std::string const& line, Store store) {
        log_debug(line);
        log_debug("Worker: Update m_contexts...");
        draining const drop(*this);
        bool const processing = m_processing.exchange(false);
        _dropAllQueued();
        {
            std::unique_lock const exclusive(m_contexts->mutex);
            store(*m_contexts);
            _buildTaskList();
        }
        m_processing = processing;
        m_inputCondition.notify_all();
    }

    void _buildTaskList() {
        auto first = m_mandatoryTasks->get_mutable_accessor();
        auto second = m_supplementaryTasks->get_mutable_accessor();
        first->tasks.clear();
        second->tasks.clear();
        // The contexts as they are now, kept with the lists.
        auto const contexts = std::make_shared<workerContexts>();
        contexts->acquisitionContext = m_contexts->acquisitionContext;
        contexts->processingContext = m_contexts->processingContext;
        contexts->exporter = m_contexts->exporter;
        contexts->viewer = m_contexts->viewer;
        first->contexts = contexts;
        second->contexts = contexts;

        auto const add = [](taskList& list, task run, std::string const& line) {
            list.tasks.push_back(std::move(run));
            log_debug(line);
        };
        bool const processing = contexts->processingContext != nullptr;
        bool processing_mandatory = false;
        auto const* cube = dynamic_cast<CubeExporter const*>(contexts->exporter.get());
        if (cube && !cube->get_format_settings()->get_full_export()) {
            if (processing) first->tasks.push_back(taskSetReferences);
            add(*first, taskExport, "Worker: Adding Export as first mandatory task");
            if (processing) add(*second, taskProcess, "Worker: Adding processing as supplementary task");
            add(*second, taskInformThumbnail, "Worker: Adding informThumbnal as supplementary task");
        } else if (contexts->exporter) {
            if (processing) add(*first, taskProcess, "Worker: Adding processing as mandatory task");
            add(*first, taskExport, "Worker: Adding export as mandatory task");
            processing_mandatory = true;
        } else if (processing) {
            add(*second, taskProcess, "Worker: Adding processing as supplementary task");
        }
        if (contexts->viewer)
            add(*second, taskGenerateView, "Worker: Adding view generation as supplementary task");
        m_processingMandatory = processing_mandatory;
        m_hasMandatoryTasks = !first->tasks.empty();
        m_hasSupplementaryTasks = !second->tasks.empty();
    }

    static void taskProcess(item_ptr item, contexts_ptr contexts) {
        auto const& context = contexts->processingContext;
        if (!context) return;
        log_debug("Worker: apply proc to " + std::to_string(item->id));
        try {
            bool processed = false;
            {
                auto const changing = item->measurement->lock_for_changing();
                processed = context->apply(item->measurement);
            }
            if (!processed) {
                log_warning(translate("Worker could not process measurement!"), channel);
                item->status = 1;
            }
        } catch (...) {
            item->reason = log_task_error("Worker: Error occured while processing measurement: {1}");
            item->status = 1;
        }
    }

    static void taskExport(item_ptr item, contexts_ptr contexts) {
        auto const& exporter = contexts->exporter;
        if (!exporter) return;
        log_debug("Worker: apply exporter to " + std::to_string(item->id));
        if (item->status == 1) return;
        try {
            if (!exporter->apply(item->measurement)) {
                log_warning(translate("Worker could not export measurement!"), channel);
                item->status = 2;
            }
        } catch (...) {
            item->reason = log_task_error("Worker: Error occured while exporting measurement: {1}");
            item->status = 2;
        }
    }

    static void taskSetReferences(item_ptr item, contexts_ptr contexts) {
        auto const& context = contexts->processingContext;
        if (!context) return;
        log_debug("Worker: apply refs to " + std::to_string(item->id));
        try {
            auto const changing = item->measurement->lock_for_changing();
            context->apply_references(item->measurement);
        } catch (...) {
            item->reason = log_task_error("Worker: Error occured while processing measurement: {1}");
            item->status = 1;
        }
    }

    static void taskInformThumbnail(item_ptr item, contexts_ptr contexts) {
        auto const* cube = dynamic_cast<CubeExporter const*>(contexts->exporter.get());
        if (!cube || item->status == 1) return;
        log_debug("Worker: send Thumbnail of " + std::to_string(item->id) + " to exporter");
        try {
            cube->notify_thumbnail(item->measurement);
        } catch (...) {
            // The export itself went well: the status stays.
            (void)log_task_error("Worker: Error occured while generating view of measurement: {1}");
        }
    }

    static void taskGenerateView(item_ptr item, contexts_ptr contexts) {
        auto const& viewer = contexts->viewer;
        if (!viewer) return;
        log_debug("Worker: apply viewer to " + std::to_string(item->id));
        if (item->status == 1) return;
        try {
            // The viewer reads the measurement under its own lock.
            item->views = viewer->apply(item->measurement);
            if (item->views.empty()) {
                log_warning(translate("Worker could not generate view from measurement!"), channel);
                item->status = 3;
            }
        } catch (...) {
            item->reason = log_task_error("Worker: Error occured while generating view of measurement: {1}");
            item->status = 3;
        }
    }

    // ---- statistics ----

    void _printStatistics() {
        auto const now = m_clock();
        if (now.time_since_epoch().count() < m_nextStatistics.load()) return;
        auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastStatistics);
        m_lastStatistics = now;
        m_nextStatistics = (now + std::chrono::seconds(m_statisticsInterval)).time_since_epoch().count();
        double const received = m_received.load();
        if (received == 0) return;
        double const rate = received / (static_cast<double>(elapsed.count()) / 1000.0);
        double const first = m_mandatoryDone.load() / received * 100.0;
        double const second = m_supplementaryDone.load() / received * 100.0;
        double const returned = m_returned.load() / received * 100.0;
        m_mandatoryDone = 0;
        m_returned = 0;
        m_received = 0;
        m_supplementaryDone = 0;
        bool const has_first = m_hasMandatoryTasks, has_second = m_hasSupplementaryTasks;
        if (has_first && has_second)
            log_info(format_t(translate("Measurements received {1,w=3} - {2,num=fix,p=2,w=5} Hz | Processed: "
                                        "{3,num=fix,p=2,w=6}% / {4,num=fix,p=2,w=6}% | Returned: {5,num=fix,p=2}%")) %
                         received % rate % first % second % returned,
                     channel);
        else if (has_first || has_second)
            log_info(format_t(translate("Measurements received {1,w=3} - {2,num=fix,p=2,w=5} Hz | Processed: "
                                        "{3,num=fix,p=2,w=6}% | Returned: {4,num=fix,p=2}%")) %
                         received % rate % (has_first ? first : second) % returned,
                     channel);
        else
            log_info(format_t(translate(
                         "Measurements received {1,w=3} - {2,num=fix,p=2,w=5} Hz | Returned: {3,num=fix,p=2}%")) %
                         received % rate % returned,
                     channel);
    }
};

Worker::Worker(std::shared_ptr<WorkerSettings const> settings, statistics_clock clock)
    : impl(std::make_unique<pimpl>(std::move(settings), std::move(clock))) {}

Worker::~Worker() {
    // Dropped from an application callback on one of the worker's own threads: the teardown joins them, so it
    // runs on a helper once this thread has left the worker.
    if (pimpl::own_thread::runs(*impl)) std::thread([doomed = std::move(impl)]() mutable { doomed.reset(); }).detach();
}

std::shared_ptr<WorkerSettings const> Worker::getSettings() const { return impl->m_settings; }

std::uint64_t Worker::getOutQueueSize() const { return impl->m_settings->output_queue_size; }

std::uint64_t Worker::getOutQueueUsed() const {
    std::lock_guard const lock(impl->m_outputMutex);
    return impl->m_output.size();
}

std::shared_ptr<Worker::workerState> Worker::getState() const {
    auto state = std::make_shared<workerState>();
    state->isProcessing = impl->m_processing;
    state->hasAcquisitionContext = hasAcquisitionContext();
    state->measurementsBeingProcessed =
        impl->m_mandatoryPool.registered_count() + impl->m_supplementaryPool.registered_count();
    state->resultsInQueue = getOutQueueUsed();
    std::lock_guard const lock(impl->m_inputMutex);
    for (auto const& entry : impl->m_input) {
        if (entry->measurement) {
            ++state->measurementsInQueue;
            ++state->framesInQueue;
        } else {
            ++state->sessionFilesInQueue;
            state->framesInQueue += entry->frames.size();
        }
    }
    return state;
}

Worker::workerCounts Worker::getCounts() const {
    auto const& counts = impl->m_counts;
    return {counts.ingests_refused,
            counts.first_stage_skipped,
            counts.second_stage_skipped_at_dispatch,
            counts.second_stage_skipped_at_handover,
            counts.results_dropped_at_output,
            counts.input_entries_discarded,
            counts.results_discarded,
            counts.items_given_up,
            counts.numbered,
            counts.handed_out};
}

bool Worker::isProcessing() const { return impl->m_processing; }

bool Worker::isProcessingMandatory() const { return impl->m_processingMandatory; }

bool Worker::hasAcquisitionContext() const {
    std::shared_lock const lock(impl->m_contexts->mutex);
    return impl->m_contexts->acquisitionContext != nullptr;
}

double Worker::getSessionProgress() const {
    std::lock_guard const lock(impl->m_inputMutex);
    if (impl->m_input.empty() || impl->m_input.front()->measurement) return -1.0;
    auto const& head = *impl->m_input.front();
    if (head.frames.empty()) return -1.0;
    return static_cast<double>(head.nextFrame) / static_cast<double>(head.frames.size());
}

void Worker::startProcessing() {
    log_debug("Worker: Start processing");
    impl->m_nextStatistics =
        (impl->m_clock() + std::chrono::seconds(impl->m_statisticsInterval)).time_since_epoch().count();
    impl->m_processing = true;
    impl->wake_all();
}

void Worker::stopProcessing() {
    log_debug("Worker: Pause processing");
    impl->m_processing = false;
}

bool Worker::ingestMeasurement(std::shared_ptr<data::Measurement> measurement) {
    if (!measurement) throw common::exception_invalid_argument(translate("The measurement must not be null."), 1);
    std::string name;
    {
        // The application may rename the measurement through another of its handles meanwhile.
        auto const reading = measurement->lock_for_reading();
        name = measurement->getName();
    }
    log_debug("Worker: Adding measurement '" + name + "' to input list");
    auto entry = std::make_shared<pimpl::workerInputItem>();
    entry->measurement = std::move(measurement);
    {
        std::lock_guard const lock(impl->m_inputMutex);
        if (impl->m_input.size() < impl->m_settings->input_queue_size) {
            impl->m_input.push_back(std::move(entry));
            impl->m_inputCondition.notify_one();
            return true;
        }
    }
    ++impl->m_counts.ingests_refused;
    return false;
}

bool Worker::ingestSessionFile(std::shared_ptr<data::SessionFile> session_file, std::string selection) {
    if (!session_file) throw common::exception_invalid_argument(translate("The session file must not be null."), 1);
    log_debug("Worker: Adding session file '" + session_file->get_path().string() + "' to input list");
    auto const frames = session_file->frames(data::SessionFile::ReadType::FramesWithoutGaps);
    auto entry = std::make_shared<pimpl::workerInputItem>();
    entry->sessionFile = std::move(session_file);
    // Parsed even for a file without frames, so that a bad selection is always refused.
    std::vector<unsigned int> selected;
    try {
        selected = common::range_selection(std::move(selection), frames == 0 ? 0 : static_cast<unsigned>(frames - 1))
                       .get_selection();
    } catch (std::logic_error const&) {
        // A number that cannot be read is refused like any other text that is no selection.
        throw common::exception_invalid_argument(std::string("can't parse range selection string"), 1);
    }
    if (frames > 0) entry->frames = std::move(selected);
    {
        std::lock_guard const lock(impl->m_inputMutex);
        if (impl->m_input.size() < impl->m_settings->input_queue_size) {
            impl->m_input.push_back(std::move(entry));
            impl->m_inputCondition.notify_one();
            return true;
        }
    }
    ++impl->m_counts.ingests_refused;
    return false;
}

bool Worker::hasNextResult() const {
    std::lock_guard const lock(impl->m_outputMutex);
    return impl->_hasNextResult();
}

std::shared_ptr<Worker::workerItem> Worker::getNextResult(std::chrono::steady_clock::time_point deadline) {
    return impl->getNextResult(deadline);
}

void Worker::dropAllQueued() {
    pimpl::draining const drop(*impl);
    impl->_dropAllQueued();
}

void Worker::setAcquisitionContext(std::shared_ptr<acquisition::GenericAcquisitionContext> context) {
    impl->_swap("Worker: Set Acquisition Context...",
                [&](pimpl::workerContexts& contexts) { contexts.acquisitionContext = std::move(context); });
}

void Worker::setProcessingContext(std::shared_ptr<ProcessingContext> context) {
    impl->_swap("Worker: Set Processing Context...",
                [&](pimpl::workerContexts& contexts) { contexts.processingContext = std::move(context); });
}

void Worker::setExporter(std::shared_ptr<SingleExporter> exporter) {
    impl->_swap("Worker: Set Exporter...",
                [&](pimpl::workerContexts& contexts) { contexts.exporter = std::move(exporter); });
}

void Worker::setViewer(std::shared_ptr<Viewer> viewer) {
    impl->_swap("Worker: Set Viewer...", [&](pimpl::workerContexts& contexts) { contexts.viewer = std::move(viewer); });
}

}  // namespace vexlar::processing
