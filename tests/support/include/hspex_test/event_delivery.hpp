#pragma once
// Waiting in tests for the event queue's delivery thread: it hands events over in raising order, so once a
// marker raised now has arrived, every event raised before it has been handed to every callback. Events
// that earlier cases of the same process raised may still be on their way when a case registers its own
// callback; waiting first keeps them from it.
#include "vexlar/common/event_queue.hpp"

#include <chrono>
#include <future>
#include <memory>

namespace hspex_test {

class marker_event : public vexlar::common::event_base {};

// Raises a marker on `queue` and waits for its arrival, at most `limit`; false when it did not come.
[[nodiscard]] inline bool wait_for_delivery(vexlar::common::event_queue& queue = vexlar::get_event_queue(),
                                            std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    auto arrived = std::make_shared<std::promise<void>>();
    auto const id = queue.register_external_callback<marker_event>(
        [arrived](unsigned long, std::shared_ptr<marker_event>) { arrived->set_value(); });
    queue.raise<marker_event>();
    bool const delivered = arrived->get_future().wait_for(limit) == std::future_status::ready;
    queue.unregister_external_callback(id);
    return delivered;
}

}  // namespace hspex_test
