// The worker's coordinator, which numbers and dispatches what arrives, and its output, which hands results
// out strictly in arrival order; drops and swaps of contexts.
#include "worker_pimpl.hpp"

#include "vexlar/acquisition/generic_acquisition_context.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/threads/callbacks.hpp"

#include <optional>

namespace vexlar::processing {

void Worker::pimpl::_endWithoutResultLocked(std::uint64_t id, std::atomic<std::uint64_t>& counter) {
    ++counter;
    m_endedWithoutResult.insert(id);
}

void Worker::pimpl::ended_without_result(std::uint64_t id, std::atomic<std::uint64_t>& counter) {
    {
        std::lock_guard const lock(m_outputMutex);
        _endWithoutResultLocked(id, counter);
    }
    output_changed();
}

void Worker::pimpl::output_changed() {
    m_outputCondition.notify_all();
    // The result due next may now be a later id waiting for a second-stage slot: it runs the stage itself.
    m_supplementaryPool.wake();
}

std::atomic<std::uint64_t>& Worker::pimpl::given_up_count() {
    return m_stop ? m_counts.items_given_up : m_counts.results_discarded;
}

void Worker::pimpl::_coordinatorThread(common::thread_role const& role) {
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

void Worker::pimpl::wait_for_cycle_end() {
    std::unique_lock lock(m_cycleMutex);
    m_cycleEnded.wait(lock, [&] { return !m_cycleUnderWay; });
}

bool Worker::pimpl::_cycle() {
    // The cycle's application callbacks run once it has ended: they may drop or swap, which waits for its end.
    threads::callbacks_held const held;
    {
        std::lock_guard const lock(m_cycleMutex);
        if (!m_processing || giving_up()) return true;  // paused or drained meanwhile: the cycle starts over
        m_cycleUnderWay = true;
    }
    struct cycle_end {
        pimpl& owner;
        ~cycle_end() {
            {
                std::lock_guard const lock(owner.m_cycleMutex);
                owner.m_cycleUnderWay = false;
            }
            owner.m_cycleEnded.notify_all();
        }
    } const ending{*this};
    bool const asked = _takeFromAcquisition();
    bool const took = _takeFromInput();
    return asked || took;
}

bool Worker::pimpl::_takeFromAcquisition() {
    // Waited for without the contexts' lock: the acquisition's threads log meanwhile. A swap waits for the cycle
    // to end before it replaces the context.
    std::shared_ptr<acquisition::GenericAcquisitionContext> context;
    {
        std::shared_lock const lock(m_contexts->mutex);
        context = m_contexts->acquisitionContext;
    }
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

bool Worker::pimpl::_takeFromInput() {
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

void Worker::pimpl::_stepOverEndedLocked() {
    while (m_endedWithoutResult.erase(m_nextResultId) > 0) ++m_nextResultId;
}

bool Worker::pimpl::_isNextLocked(std::uint64_t id) {
    _stepOverEndedLocked();
    return id == m_nextResultId;
}

bool Worker::pimpl::_isNext(std::uint64_t id) {
    std::lock_guard const lock(m_outputMutex);
    return _isNextLocked(id);
}

void Worker::pimpl::_putIntoOutput(item_ptr const& item) {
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
        output_changed();
        return;
    }
    // The result to be taken next never waits: only its hand-out could make room.
    while (m_output.size() >= limit && !_isNextLocked(item->id)) {
        if (giving_up()) {
            _endWithoutResultLocked(item->id, given_up_count());
            lock.unlock();
            output_changed();
            return;
        }
        m_outputCondition.wait_for(lock, wait_step);
    }
    m_output.emplace(item->id, item);
    lock.unlock();
    m_outputCondition.notify_all();
}

bool Worker::pimpl::_hasNextResult() {
    _stepOverEndedLocked();
    return m_output.contains(m_nextResultId);
}

item_ptr Worker::pimpl::getNextResult(steady_time deadline) {
    safe_lock lock(m_outputMutex);
    while (!_hasNextResult()) {
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline)
            throw common::exception_invalid_argument(translate("No measurement ready - timeout hit"), 1);
        if (m_stop) throw common::exception_invalid_argument(translate("No measurement ready - worker halting."), 1);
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
    output_changed();
    return item;
}

void Worker::pimpl::_dropAllQueued() {
    log_debug("Worker dropping all measurements!");
    // What was queued when the drop began; an ingest meanwhile waits for the cycles after it.
    {
        std::lock_guard const lock(m_inputMutex);
        m_counts.input_entries_discarded += m_input.size();
        m_input.clear();
    }
    m_inputCondition.notify_all();
    m_mandatoryPool.drain();
    m_supplementaryPool.drain();
    std::map<std::uint64_t, item_ptr> results;
    {
        std::lock_guard const lock(m_outputMutex);
        results.swap(m_output);
        for (auto const& [id, result] : results) _endWithoutResultLocked(id, m_counts.results_discarded);
    }
    output_changed();
}

void Worker::pimpl::_swap(std::string const& line, std::function<void(workerContexts&)> const& store) {
    log_debug(line);
    log_debug("Worker: Update m_contexts...");
    draining const drop(*this);
    _dropAllQueued();
    {
        // Building the lists logs.
        threads::callback_safe_lock<threads::shared_mutex, std::unique_lock> const exclusive(m_contexts->mutex);
        store(*m_contexts);
        _buildTaskList();
    }
    m_inputCondition.notify_all();
}

}  // namespace vexlar::processing
