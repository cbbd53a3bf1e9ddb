// The frame coordinator of the live context: it turns each trigger of the primary device into a frame set of
// all devices, groups the sets for averaging, numbers them and hands complete groups to the assembly. Every
// frame it loses is counted, raised as an event and, at averaging 1, left as a gap in the sequence numbers.
#include "live_acquisition_context_impl.hpp"

#include "vexlar/common/callback_safe_lock.hpp"
#include "vexlar/common/event_queue.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/mods/device.hpp"

#include <cstddef>
#include <utility>

namespace vexlar::acquisition {

namespace {

// The last sequence number of a session.
constexpr std::uint32_t last_sequence_no = 2147483614;

bool gapped(AcquisitionContext::drop_cause cause) {
    return cause == AcquisitionContext::drop_cause::trigger_queue_full ||
           cause == AcquisitionContext::drop_cause::frame_set_incomplete;
}

}  // namespace

AcquisitionContext::pimpl::file_credentials AcquisitionContext::pimpl::advance_sequence() {
    auto written = credentials->get_mutable_accessor();
    if (++written->sequence_no > last_sequence_no) {
        ++written->session_no;
        written->sequence_no = 0;
    }
    return *written;
}

void AcquisitionContext::pimpl::fail_pending_capture(std::uint64_t frame_id) {
    std::optional<pending_capture> failed;
    {
        std::scoped_lock const lock(pending_captures_mutex);
        auto const found = pending_captures.find(pending_capture_key);
        if (found == pending_captures.end()) return;
        if (frame_id != 0 && frame_id < found->second.expected_frame_id) return;
        failed.emplace(std::move(found->second));
        pending_captures.erase(found);
    }
    failed->promise.set_exception(std::make_exception_ptr(
        common::exception_invalid_state(translate("The frame of the capture was lost."), 1)));
}

void AcquisitionContext::pimpl::account_dropped_frame(drop_cause cause, std::uint64_t frame_id) {
    ++drops[static_cast<std::size_t>(cause)];
    auto const primary = devices.get_primary().device->get_ID();
    log_debug("dropped frame " + std::to_string(frame_id) + " of " + primary);
    common::dropped_frame_event event(primary, frame_id);
    if (owner) event.acquisition_context = owner->weak_from_this();
    get_event_queue().raise<common::dropped_frame_event>(std::move(event));
    fail_pending_capture(frame_id);
    if (gapped(cause) && state->get_accessor()->averaging.value == 1) advance_sequence();
}

std::uint64_t AcquisitionContext::pimpl::dropped_frames(drop_cause cause) const {
    return drops[static_cast<std::size_t>(cause)].load();
}

std::uint64_t AcquisitionContext::get_dropped_frames(drop_cause cause) const { return impl->dropped_frames(cause); }

}  // namespace vexlar::acquisition
