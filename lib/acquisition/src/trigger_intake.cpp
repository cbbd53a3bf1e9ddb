/*
 * Queues the primary's triggers and notes those a full queue refuses, each with the number
 * accepted before it, so that take_lost can report it at its place in the sequence.
 */
#include "trigger_intake.hpp"

#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"

namespace vexlar::acquisition {

void trigger_intake::primary_trigger_callback(std::uint64_t frame_id, double integration_time) {
    if (busy.load() > 0) {
        log_debug("discarded trigger");
        statistics.reset();
        return;
    }
    {
        std::scoped_lock const lock(lost_mutex);
        if (trigger_queue.push({frame_id, integration_time}))
            ++accepted;
        else
            lost.push_back({frame_id, accepted});
    }
    log_debug("m_signalTriggerAvail  = true -> primaryTriggerCallback has a image available");
}

std::vector<std::uint64_t> trigger_intake::take_lost(std::uint64_t taken) {
    std::vector<std::uint64_t> due;
    std::scoped_lock const lock(lost_mutex);
    bool const drained = trigger_queue.size() == 0;
    // queued_before never falls from front to back, so the first entry not yet due ends the
    // search. One lost after 5 accepted triggers stays while `taken` is 4 and goes at 5.
    while (!lost.empty() && (drained || lost.front().queued_before <= taken)) {
        due.push_back(lost.front().frame_id);
        lost.pop_front();
    }
    return due;
}

}  // namespace vexlar::acquisition
