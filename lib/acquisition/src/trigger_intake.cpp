#include "trigger_intake.hpp"

#include "vexlar/common/log.hpp"

namespace vexlar::acquisition {

void trigger_intake::primary_trigger_callback(std::uint64_t frame_id, double integration_time) {
    if (busy.load() > 0) {
        log_debug("discarded trigger");
        statistics.reset();
        return;
    }
    trigger_queue.push({frame_id, integration_time});
    log_debug("m_signalTriggerAvail  = true -> primaryTriggerCallback has a image available");
}

}  // namespace vexlar::acquisition
