// The worker's two stages: dispatch onto the first or second, the hand-over between them, and a stage's run.
#include "worker_pimpl.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/threads/callbacks.hpp"

namespace vexlar::processing {

void Worker::pimpl::_dispatch(std::shared_ptr<data::Measurement> measurement) {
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
        common::exception_handler(translate("Worker: could not dispatch a measurement."), common::level::error, false,
                                  channel);
        ended_without_result(item->id, m_counts.results_discarded);
    }
}

Worker::pimpl::handover Worker::pimpl::_offer(item_ptr const& item, workPool& pool, bool can_skip, bool mandatory) {
    auto const taken = pool.runOnPool([this, item, mandatory] { _runTasksOnWorkItem(item, mandatory); }, item->id,
                                      can_skip, [this] { return giving_up(); }, [] { return false; });
    if (taken == workPool::slot::queued) return handover::queued;
    if (taken == workPool::slot::given_up) return handover::given_up;
    log_warning(
        format_t(translate("Worker dropped frame {1}! Processing queue full!")) % item->measurement->getFrameID(),
        channel);
    item->status = 4;
    return handover::skipped;
}

Worker::pimpl::handover Worker::pimpl::_handOver(item_ptr const& item) {
    auto const taken = m_supplementaryPool.runOnPool([this, item] { _runTasksOnWorkItem(item, false); }, item->id,
                                                     m_settings->can_skip_supplementary, [this] { return giving_up(); },
                                                     [this, id = item->id] { return _isNext(id); });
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

void Worker::pimpl::_runTasksOnWorkItem(item_ptr const& item, bool mandatory) {
    own_thread const marker(*this);
    // Application callbacks of this stage run once its registration is released: they may drop or swap,
    // which waits for the registrations.
    threads::callbacks_held const held;
    auto& pool = mandatory ? m_mandatoryPool : m_supplementaryPool;
    if (m_stop) {
        give_up(item->id);
        pool.release(item->id);
        return;
    }
    auto outcome = handover::skipped;
    try {
        {
            // Taken under the list's lock and run without it: the tasks wait for other threads (an exporter's
            // writer, the processing pools) whose application callbacks may swap the worker's contexts.
            std::vector<task> tasks;
            contexts_ptr contexts;
            {
                auto const list = (mandatory ? m_mandatoryTasks : m_supplementaryTasks)->get_accessor();
                tasks = list->tasks;
                contexts = list->contexts;
            }
            for (auto const& run : tasks) run(item, contexts);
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

}  // namespace vexlar::processing
