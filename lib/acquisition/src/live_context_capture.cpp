// Software capture of the live context: it triggers every device in passes, one pass per averaged frame, and
// leaves a pending capture that the measurement assembly fulfils; a capture into the queue has a waiter
// thread ("SoftwareTriggerHandler") that moves the measurement into the measurement queue.
#include "live_acquisition_context_impl.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/future.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/tools.hpp"
#include "vexlar/mods/device.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <utility>

namespace vexlar::acquisition {

namespace {

using namespace std::chrono_literals;
using measurement_future = std::shared_future<AcquisitionContext::measurement_ptr>;

// Holds the error of a future without shared state, so that every waiter learns that nothing comes.
measurement_future without_measurement() {
    std::promise<AcquisitionContext::measurement_ptr> promise;
    promise.set_exception(std::make_exception_ptr(std::future_error(std::future_errc::no_state)));
    return promise.get_future().share();
}

// Frames the cameras hold before a capture answer none of its triggers, yet the coordinator takes the oldest
// frame the reference holds: the simulated camera's start-up frame, made before the start script's settings
// reached it, or a frame whose trigger was discarded while a script ran, would answer the capture with the
// settings it was exposed with.
void discard_earlier_frames(device_map const& devices) {
    for (std::size_t index = 0; index < devices.size(); ++index)
        if (auto* const cam = dynamic_cast<mods::ICam*>(devices.at(index)))
            cam->dropOldBuffers(mods::ICam::time_point::max());
}

}  // namespace

measurement_future AcquisitionContext::pimpl::capture(bool to_queue) {
    if (!initialised) throw common::exception_invalid_state(translate("Cannot capture, camera is not initialized."), 1);
    if (operation_mode->get_accessor()->value != data::OperatingMode::Software)
        throw common::exception_invalid_state(translate("Cannot capture, operating mode 'Software' is required."), 1);
    if (state->get_accessor()->continuous.value)
        throw common::exception_invalid_state(translate("Cannot capture, device is busy."), 1);
    auto const integration_time = state->get_accessor()->integration_time.value.value;
    auto const averaging = state->get_accessor()->averaging.value;
    auto const spacing = std::chrono::milliseconds(wait_times.trigger_spacing_ms(integration_time));
    init_datahandler();
    discard_earlier_frames(devices);
    {
        auto written = credentials->get_mutable_accessor();
        written->sequence_no = 0;
        ++written->session_no;
    }
    auto const passes = static_cast<std::int32_t>(averaging);
    auto const result = passes > 0 ? trigger_passes(passes, averaging, spacing) : without_measurement();
    if (to_queue) start_capture_waiter(result);
    return result;
}

measurement_future AcquisitionContext::pimpl::trigger_passes(std::int32_t passes, unsigned averaging,
                                                             std::chrono::milliseconds spacing) {
    auto const* const primary = devices.get_primary().device.get();
    std::uint64_t expected = 0;
    {
        std::scoped_lock const lock(trigger_ids_mutex);
        expected = base_trigger_id;
    }
    measurement_future result;
    std::uint64_t registered = 0;
    try {
        for (std::int32_t pass = 0; pass < passes; ++pass) {
            for (std::size_t index = 0; index < devices.size(); ++index) {
                auto* const device = devices.at(index);
                bool const answered = pass == 0 && device == primary;
                auto const sent = std::chrono::system_clock::now();
                // A driver may deliver the frame before trigger() returns: the capture must wait for it already.
                if (answered) std::tie(result, registered) = register_capture(sent, expected);
                auto const trigger_id = device->trigger();
                if (answered)
                    log_debug("capture: expecting trigger id no " + std::to_string(trigger_id) + " with averaging " +
                              std::to_string(averaging));
            }
            // Pacing, not a wait for an event: the passes of an averaged capture keep the trigger spacing apart.
            if (pass + 1 < passes && spacing > 0ms) std::this_thread::sleep_for(spacing);  // sleep: pacing of passes
        }
    } catch (...) {
        // The next spontaneous measurement must not answer a capture that has failed.
        if (registered != 0) withdraw_capture(registered);
        throw;
    }
    return result;
}

std::pair<measurement_future, std::uint64_t> AcquisitionContext::pimpl::register_capture(
    std::chrono::system_clock::time_point sent, std::uint64_t expected_frame_id) {
    std::promise<measurement_ptr> promise;
    auto result = promise.get_future().share();
    // The log line may run application code: it waits until the lock is released.
    threads::callback_safe_lock<threads::mutex> const lock(pending_captures_mutex);
    auto const number = ++captures_registered;
    // The older capture's promise goes unfulfilled: its waiter gets a broken promise.
    if (pending_captures.erase(pending_capture_key) != 0)
        log_debug(translate("Device already triggered. Overwriting with new trigger."), "hspex_libs");
    pending_captures.emplace(pending_capture_key, pending_capture{std::move(promise), sent, expected_frame_id, number});
    return {std::move(result), number};
}

void AcquisitionContext::pimpl::withdraw_capture(std::uint64_t number) {
    pending_capture withdrawn;
    std::scoped_lock const lock(pending_captures_mutex);
    auto const found = pending_captures.find(pending_capture_key);
    if (found == pending_captures.end() || found->second.capture_no != number) return;
    withdrawn = std::move(found->second);
    pending_captures.erase(found);
}

void AcquisitionContext::pimpl::abandon_pending_capture() {
    std::map<std::string, pending_capture> abandoned;
    std::scoped_lock const lock(pending_captures_mutex);
    abandoned.swap(pending_captures);
}

void AcquisitionContext::pimpl::start_capture_waiter(measurement_future result) {
    auto const& role = thread_role::high_priority_processing();
    operation_threads.start(
        [this, result = std::move(result), &role] {
            common::setOwnThreadCoreAffinity(role.cores);
            common::setOwnThreadName("SoftwareTriggerHandler");
            try {
                if (!result.valid()) throw std::future_error(std::future_errc::no_state);
                // Every pending capture ends: fulfilled, failed, replaced, withdrawn or, at the shut-down, abandoned.
                threads::wait_result(result);
                if (stop) return;
                auto const measurement = threads::get_result(result);
                if (!measurement_queue.push(measurement))
                    account_dropped_frame(drop_cause::capture_queue_full, measurement ? measurement->getFrameID() : 0);
            } catch (...) {
                common::exception_handler(translate("failed to capture record measurement"), common::level::error,
                                          false, "hspex_libs");
            }
        },
        &role);
}

// --- the facade

measurement_future AcquisitionContext::capture(bool to_queue) { return impl->capture(to_queue); }

}  // namespace vexlar::acquisition
