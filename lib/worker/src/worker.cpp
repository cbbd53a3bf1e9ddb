// The worker's facade and lifetime: settings checked and stages started at creation, teardown, ingests,
// queries and the statistics line.
#include "worker_pimpl.hpp"

#include "vexlar/acquisition/generic_acquisition_context.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/thread.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/range_selection.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/settings_keys.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"

#include <stdexcept>
#include <utility>

namespace vexlar::processing {

namespace {

// Refuses a setting that would make a wait last for ever.
void refuse_unbounded(WorkerSettings const& settings) {
    auto const refuse = [](char const* name) {
        throw common::exception_invalid_argument(
            to_wmsg(get_msgid(format_t(translate("The worker setting {1} is 0 while nothing may be skipped there.")) %
                              to_wstr(name))),
            1);
    };
    // With 0 slots m_freeSlots starts at 0, so runOnPool finds no slot. Only a skippable stage
    // answers `full` straight away there; any other goes into its wait loop.
    if (settings.mandatory_queue_size == 0 && !settings.can_skip_measurements) refuse("mandatory_queue_size");
    if (settings.supplementary_queue_size == 0 && !settings.can_skip_supplementary) refuse("supplementary_queue_size");
    // With a limit of 0, size() >= limit holds even for an empty output. Where results may be
    // dropped the 0 is accepted, and _putIntoOutput then drops each result and counts it in
    // results_dropped_at_output.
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
    // A size equal to the limit passes. The check has to come before the constructor narrows the
    // sizes to int for m_freeSlots.
    if (settings.mandatory_queue_size > common::VexlarThreadPool::max_thread_count)
        refuse("mandatory_queue_size", settings.mandatory_queue_size);
    if (settings.supplementary_queue_size > common::VexlarThreadPool::max_thread_count)
        refuse("supplementary_queue_size", settings.supplementary_queue_size);
}

std::shared_ptr<common::VexlarThreadPool> make_stage_pool(std::uint64_t size, common::thread_role const& role,
                                                          std::string name) {
    // The null pool is never reached by a job: with no free slot a skippable stage returns `full`
    // before runOnPool touches m_pool. The destructor tests for null before it joins.
    if (size == 0) return nullptr;  // a stage without slots is always skipped
    return std::make_shared<common::VexlarThreadPool>(size, role.priority, role.scheduler, role.cores, std::move(name));
}

}  // namespace

Worker::pimpl::pimpl(std::shared_ptr<WorkerSettings const> settings, statistics_clock clock)
    : m_settings(std::move(settings)),
      m_clock(clock ? std::move(clock) : statistics_clock([] { return std::chrono::system_clock::now(); })) {
    // Must stay ahead of the two checks below, which dereference the settings.
    if (!m_settings) throw common::exception_invalid_argument(translate("The worker settings must not be null."), 1);
    refuse_unbounded(*m_settings);
    refuse_oversized(*m_settings);
    // Set before the coordinator starts, because from then on that thread alone reads and writes
    // it. The first rate is therefore measured from the worker's creation.
    m_lastStatistics = m_clock();
    namespace keys = common::literals_settings_file;
    // At least one second: a configured 0 or a negative number becomes 1, since otherwise a line
    // could be due after every cycle.
    m_statisticsInterval = std::max(1, common::settings_file::instance("").get(keys::worker_statistics_interval));

    auto const high = common::thread_role::read(keys::high_prio_thread_prio, keys::high_prio_thread_sched,
                                                keys::high_prio_thread_core_affinity);
    // Slots and threads are set from the same number, so a size of 4 gives 4 slots and 4 threads,
    // and a job that gets a slot finds a thread for it.
    m_mandatoryPool.m_freeSlots = static_cast<int>(m_settings->mandatory_queue_size);
    m_mandatoryPool.m_pool = make_stage_pool(m_settings->mandatory_queue_size, high, "MandatoryWorkers");
    // Shared by the second stage and the coordinator. It is not const because the coordinator's
    // lambda takes it over by move, which must come after the pool has read it.
    auto normal = common::thread_role::read(keys::processing_thread_prio, keys::processing_thread_sched,
                                            keys::processing_thread_core_affinity);
    m_supplementaryPool.m_freeSlots = static_cast<int>(m_settings->supplementary_queue_size);
    m_supplementaryPool.m_pool = make_stage_pool(m_settings->supplementary_queue_size, normal, "SupplementaryWorkers");
    // Started last, since the thread uses the pools and the statistics fields set above, and a
    // throw in an earlier step then leaves no running thread behind. It idles until
    // startProcessing sets m_processing.
    m_coordinator = threads::thread([this, role = std::move(normal)] { _coordinatorThread(role); });
}

Worker::pimpl::~pimpl() {
    // Cleared before the drop, because giving_up() is false between the end of the drain request
    // and the setting of m_stop; without this a new cycle could begin in that gap.
    m_processing = false;
    {
        // m_stop is still false here, so whatever this drop discards counts as results_discarded.
        // Items that give up after m_stop is set count as items_given_up.
        draining const drop(*this);
        _dropAllQueued();
    }
    m_stop = true;
    wake_all();
    // Joined before the pools, because the coordinator is what dispatches to them; after this no
    // new item can arrive while they are drained and joined.
    m_coordinator.join();
    // Items dispatched by the cycle that was under way give up at once now.
    m_mandatoryPool.drain();
    m_supplementaryPool.drain();
    if (m_mandatoryPool.m_pool) m_mandatoryPool.m_pool->join();
    if (m_supplementaryPool.m_pool) m_supplementaryPool.m_pool->join();
}

// Each mutex is taken and released after the caller has changed its flag and before the notify. A
// waiter that had just tested the old flag has then either begun to wait or will see the new
// value; otherwise it could miss the wake-up and sleep for a whole wait_step.
void Worker::pimpl::wake_all() {
    { std::lock_guard const lock(m_inputMutex); }
    m_inputCondition.notify_all();
    m_mandatoryPool.wake();
    m_supplementaryPool.wake();
    wake_output();
}

void Worker::pimpl::wake_output() {
    { std::lock_guard const lock(m_outputMutex); }
    m_outputCondition.notify_all();
}

// Runs on the coordinator after a cycle, so no line is printed while the worker is paused.
void Worker::pimpl::_printStatistics() {
    auto const now = m_clock();
    // m_nextStatistics starts at the largest time point, so nothing is due until startProcessing
    // sets a real one.
    if (now.time_since_epoch().count() < m_nextStatistics.load()) return;
    auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastStatistics);
    // Moved on even when nothing was received and no line follows, so that an idle interval does
    // not lower the next rate.
    m_lastStatistics = now;
    m_nextStatistics = (now + std::chrono::seconds(m_statisticsInterval)).time_since_epoch().count();
    double const received = m_received.load();
    if (received == 0) return;
    // Milliseconds to seconds: 50 measurements in 10000 ms give 50 / 10.0 = 5 Hz.
    double const rate = received / (static_cast<double>(elapsed.count()) / 1000.0);
    double const first = m_mandatoryDone.load() / received * 100.0;
    double const second = m_supplementaryDone.load() / received * 100.0;
    // Counts hand-outs in this interval, including results received in an earlier one, so it can
    // exceed 100%: 50 received and 60 handed out print 120%.
    double const returned = m_returned.load() / received * 100.0;
    // Only the interval's counters start again; the totals in m_counts run on for getCounts.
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
        log_info(
            format_t(translate("Measurements received {1,w=3} - {2,num=fix,p=2,w=5} Hz | Returned: {3,num=fix,p=2}%")) %
                received % rate % returned,
            channel);
}

Worker::Worker(std::shared_ptr<WorkerSettings const> settings, statistics_clock clock)
    : impl(std::make_unique<pimpl>(std::move(settings), std::move(clock))) {}

// On a thread that is not the worker's own, the early return lets the impl member tear the worker
// down right here, and the caller blocks until its threads are joined.
Worker::~Worker() {
    // Dropped from an application callback on one of the worker's own threads: the teardown joins them, so it
    // runs on a thread of its own once this thread has left the worker, and ends before the process does.
    if (!pimpl::own_thread::runs(*impl)) return;
    // Dropped here, after the hand-over, with the worker's last handle.
    std::shared_ptr<acquisition::GenericAcquisitionContext> given;
    {
        // Exclusive, as in a swap, since the field is changed. The share is only moved out under
        // the lock; it is released when `given` goes out of scope, after the lock.
        std::unique_lock const lock(impl->m_contexts->mutex);
        given = std::move(impl->m_givenAcquisitionContext);
    }
    common::destroy_on_separate_thread(std::move(impl));
}

std::shared_ptr<WorkerSettings const> Worker::getSettings() const { return impl->m_settings; }

std::uint64_t Worker::getOutQueueSize() const { return impl->m_settings->output_queue_size; }

// Counts results that cannot be taken yet because a lower id is still under way. It can exceed the
// limit where results are not dropped: with a limit of 2 and ids 6 and 7 stored, id 5 still enters
// as the next one, which makes 3.
std::uint64_t Worker::getOutQueueUsed() const {
    std::lock_guard const lock(impl->m_outputMutex);
    return impl->m_output.size();
}

// The parts are read one after another under separate locks, so the state is no single snapshot:
// an item that moves on meanwhile may be counted twice or not at all.
std::shared_ptr<Worker::workerState> Worker::getState() const {
    auto state = std::make_shared<workerState>();
    state->isProcessing = impl->m_processing;
    state->hasAcquisitionContext = hasAcquisitionContext();
    // Includes items still waiting for a slot, since an id is registered before its wait begins.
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
            // The whole selection counts until the entry leaves the list, frames already read
            // included.
            state->framesInQueue += entry->frames.size();
        }
    }
    return state;
}

Worker::workerCounts Worker::getCounts() const {
    auto const& counts = impl->m_counts;
    // Matched by position, so the order here must follow the members of workerCounts. Each counter
    // is loaded on its own while the threads go on counting.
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
    // A session file without frames is queued with an empty list; this avoids 0 / 0 until the
    // coordinator removes the entry.
    if (head.frames.empty()) return -1.0;
    // Measures frames taken, not frames finished: 3 of 12 give 0.25. It stays below 1.0, because
    // _takeFromInput removes the entry under the same lock when it takes the last frame.
    return static_cast<double>(head.nextFrame) / static_cast<double>(head.frames.size());
}

void Worker::startProcessing() {
    log_debug("Worker: Start processing");
    // Set before m_processing, so that the coordinator's first cycles see the new due time. A
    // repeated call while running puts the next line off by a full interval.
    impl->m_nextStatistics =
        (impl->m_clock() + std::chrono::seconds(impl->m_statisticsInterval)).time_since_epoch().count();
    impl->m_processing = true;
    impl->wake_all();
}

void Worker::stopProcessing() {
    log_debug("Worker: Pause processing");
    // Neither waits nor discards: items already dispatched run on, the input list keeps its
    // entries and ingests are still admitted. The coordinator needs no wake-up, as it tests the
    // flag before each cycle.
    impl->m_processing = false;
}

namespace {

// Queues an entry unless the input list is full; a refusal is counted.
bool admit(Worker::pimpl& impl, std::shared_ptr<Worker::pimpl::workerInputItem> entry) {
    {
        std::lock_guard const lock(impl.m_inputMutex);
        // Entries are counted, not frames: a session file takes one place however many frames it
        // has. A limit of 0 refuses every ingest.
        if (impl.m_input.size() < impl.m_settings->input_queue_size) {
            impl.m_input.push_back(std::move(entry));
            impl.m_inputCondition.notify_one();
            return true;
        }
    }
    ++impl.m_counts.ingests_refused;
    return false;
}

}  // namespace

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
    return admit(*impl, std::move(entry));
}

bool Worker::ingestSessionFile(std::shared_ptr<data::SessionFile> session_file, std::string selection) {
    if (!session_file) throw common::exception_invalid_argument(translate("The session file must not be null."), 1);
    log_debug("Worker: Adding session file '" + session_file->get_path().string() + "' to input list");
    // Counted with the same read type that _takeFromInput reads with, so that the selected indices
    // mean the same frames there.
    auto const frames = session_file->frames(data::SessionFile::ReadType::FramesWithoutGaps);
    auto entry = std::make_shared<pimpl::workerInputItem>();
    entry->sessionFile = std::move(session_file);
    // Parsed even for a file without frames, so that a bad selection is always refused.
    std::vector<unsigned int> selected;
    try {
        // The highest index allowed is one below the count, so 10 frames allow 0 to 9. An empty
        // file gets 0 in place of 0 - 1.
        selected = common::range_selection(std::move(selection), frames == 0 ? 0 : static_cast<unsigned>(frames - 1))
                       .get_selection();
    } catch (std::logic_error const&) {
        // A number that cannot be read is refused like any other text that is no selection.
        throw common::exception_invalid_argument(std::string("can't parse range selection string"), 1);
    }
    // Without frames the list stays empty whatever the selection gave; the coordinator then
    // removes the entry without reading from the file.
    if (frames > 0) entry->frames = std::move(selected);
    return admit(*impl, std::move(entry));
}

// Looks for the one id due next: with 5 still under way, stored results 6 and 7 do not count.
// Another taker may get the result between this answer and getNextResult.
bool Worker::hasNextResult() const {
    std::lock_guard const lock(impl->m_outputMutex);
    return impl->_hasNextResult();
}

// Throws at the deadline or when the worker halts, and never returns null for lack of a result.
// One that is ready is returned even if the deadline has already passed.
std::shared_ptr<Worker::workerItem> Worker::getNextResult(std::chrono::steady_clock::time_point deadline) {
    return impl->getNextResult(deadline);
}

void Worker::dropAllQueued() {
    // Must be alive before the drop starts: it ends the cycle under way and makes waits for slots
    // or room give up, without which draining the stages could block.
    pimpl::draining const drop(*impl);
    impl->_dropAllQueued();
}

void Worker::setAcquisitionContext(std::shared_ptr<acquisition::GenericAcquisitionContext> context) {
    auto working = context ? context->shared_from_this() : nullptr;
    // Dropped after the swap, without its lock: the last share of the application stops the context.
    std::shared_ptr<acquisition::GenericAcquisitionContext> replaced;
    // _swap runs the lambda before it returns, which is why capturing locals by reference works.
    // It drains and discards first, then stores under the exclusive lock.
    impl->_swap("Worker: Set Acquisition Context...", [&](pimpl::workerContexts& contexts) {
        contexts.acquisitionContext = std::move(working);
        replaced = std::exchange(impl->m_givenAcquisitionContext, std::move(context));
    });
}

void Worker::setProcessingContext(std::shared_ptr<ProcessingContext> context) {
    // As with the other setters, everything queued is lost, finished results not yet taken
    // included, so fetch those first.
    impl->_swap("Worker: Set Processing Context...",
                [&](pimpl::workerContexts& contexts) { contexts.processingContext = std::move(context); });
}

void Worker::setExporter(std::shared_ptr<SingleExporter> exporter) {
    impl->_swap("Worker: Set Exporter...",
                [&](pimpl::workerContexts& contexts) { contexts.exporter = std::move(exporter); });
}

void Worker::setViewer(std::shared_ptr<Viewer> viewer) {
    // The task lists are rebuilt under the same exclusive lock that stores the viewer, so they
    // always match the contexts.
    impl->_swap("Worker: Set Viewer...", [&](pimpl::workerContexts& contexts) { contexts.viewer = std::move(viewer); });
}

}  // namespace vexlar::processing
