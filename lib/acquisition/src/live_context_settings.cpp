// The settings of the live context: each setter stores the value in the acquisition state and one thread per
// change ("DeviceStateUpdate") brings it to every device concerned; the change's future ends when they all
// have answered, unless a newer change of the same property came first.
#include "change_waits.hpp"
#include "live_acquisition_context_impl.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/tools.hpp"
#include "vexlar/mods/device.hpp"
#include "vexlar/threads/future.hpp"
#include "vexlar/threads/mutex.hpp"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace vexlar::acquisition {

namespace {

using update_status = common::relayed_types::update_status;
using update_future = AcquisitionContext::update_future;
using mods::ICam;
using mods::IDevice;

// Together with the overload for clampy below, it lets async_on_all treat every property alike: a
// plain bool passes through unchanged, while a clampy yields the number inside it, which is what
// the device methods take.
template <class T>
T plain(T const& value) {
    return value;
}
template <class T>
T plain(common::clampy<T> const& value) {
    return value.value;
}

// The returned future is already ready and holds the error, so a refused change reaches the caller
// when it reads the future, the same way as a device's error, and not as an exception out of the
// setter itself.
update_future failed(std::exception_ptr error) {
    std::promise<update_status> promise;
    promise.set_exception(std::move(error));
    return promise.get_future().share();
}

}  // namespace

// D picks the devices concerned, method is the call made on each, and change is the future that
// the setter got for this very change. The setters here call this while they still hold their
// mutable accessor, and the work happens on a thread of its own, so a setter returns without
// waiting for a device.
template <class F, class P, class D>
void AcquisitionContext::pimpl::async_on_all(F method, P AcquisitionState::*property, update_future change,
                                             state_undo undo) {
    auto const& role = thread_role::device_communication();
    // The thread takes its own copies of devices, state, change and undo, but stop by reference:
    // it has to see a stop that comes later, so the context must outlive its operation threads.
    operation_threads.start(
        [devices = devices, state = state, method, property, change = std::move(change), undo = std::move(undo), &role,
         &stop = stop] {
            common::setOwnThreadCoreAffinity(role.cores);
            common::setOwnThreadName("DeviceStateUpdate");
            try {
                // The value is read from the state when the thread runs, not handed over by the
                // setter. If fps went to 50 and then to 80 before this line, the thread of the
                // first change sends 80 as well, so a late thread does not send an older value
                // than the state holds.
                auto const value = plain(((*state->get_accessor()).*property).value);
                std::vector<update_future> answers;
                for (std::size_t index = 0; index < devices.size(); ++index) {
                    // A stop leaves without ending the change, so its future may stay pending.
                    // Code that waits for it during a stop has to watch the stop flag too, as the
                    // scripts do with wait_unless_stopped.
                    if (stop) return;
                    // With D as ICam, devices that are not cameras are passed over; with IDevice
                    // the cast lets each device through.
                    auto* const device = dynamic_cast<D*>(devices.at(index));
                    if (!device) continue;
                    answers.push_back((device->*method)(value));
                }
                // The calls are all made before the first answer is awaited, so one device's
                // pending answer does not hold back the call to the next.
                auto const outcome = await_devices(answers, stop);
                if (!outcome) return;
                auto written = state->get_mutable_accessor();
                auto& relayed = (*written).*property;
                // A future that is ready before this thread has ended it means that the change was
                // settled elsewhere. The check has to come before undo, which would otherwise put
                // the old value over the newer one, and it is made with the mutable accessor held
                // so that no setter comes in between.
                if (threads::result_status(change) == std::future_status::ready) {
                    log_debug("async call failed, overwritten somewhere else");
                    return;
                }
                // A refused value is not the context's: it reads back as it was.
                if (!outcome->errors.empty() && undo) undo(*written);
                // The change ends only after undo, under the same accessor, so whoever waits for
                // the future and then reads the property finds the restored value. One refusing
                // device is enough for that.
                end_change(relayed, outcome->errors, outcome->overwritten);
            } catch (...) {
                auto const error = std::current_exception();
                common::exception_handler(translate("Unhandled exception in 'async_on_all'."), common::level::error,
                                          false, "hspex_libs");
                // A caller that waits without a limit is released: the change fails unless a newer one took over.
                auto written = state->get_mutable_accessor();
                // An error may come after the change was settled, and a promise cannot be
                // fulfilled twice, hence the same check as on the normal path.
                if (threads::result_status(change) != std::future_status::ready)
                    ((*written).*property).set_exception(error);
            }
        },
        &role);
}

// The template's body is in this source file, so code in other source files can link only to the
// combinations instantiated here. A property with another value type or device method needs a
// further instantiation.
template void AcquisitionContext::pimpl::async_on_all<update_future (IDevice::*)(double),
                                                      common::relayed<common::clampy<double>>, IDevice>(
    update_future (IDevice::*)(double), common::relayed<common::clampy<double>> AcquisitionState::*, update_future,
    state_undo);
template void
AcquisitionContext::pimpl::async_on_all<update_future (ICam::*)(double), common::relayed<common::clampy<double>>, ICam>(
    update_future (ICam::*)(double), common::relayed<common::clampy<double>> AcquisitionState::*, update_future,
    state_undo);
template void AcquisitionContext::pimpl::async_on_all<update_future (IDevice::*)(bool), common::relayed<bool>, IDevice>(
    update_future (IDevice::*)(bool), common::relayed<bool> AcquisitionState::*, update_future, state_undo);
template void AcquisitionContext::pimpl::async_on_all<update_future (ICam::*)(bool), common::relayed<bool>, ICam>(
    update_future (ICam::*)(bool), common::relayed<bool> AcquisitionState::*, update_future, state_undo);

// The auto-exposure limit moves with the frame rate and is computed from the clamped value, not
// from the request: with a share of 0.9, 50 frames per second give 1000 * 0.9 / 50 = 18 ms. As
// both change together, undo restores both.
update_future AcquisitionContext::pimpl::set_fps(double fps) {
    static double const share = common::settings_file::instance("").get<double>("autoexp_max_fps_factor", 0.9);
    auto written = state->get_mutable_accessor();
    auto const before = written->fps.value;
    auto const max_time_before = written->auto_exp_max_time;
    auto value = before;
    value.set(fps);
    common::warn_when_clamped("frame rate", "the acquisition context", fps, value.value);
    auto change = written->fps.set(value);
    written->auto_exp_max_time.set(1000 * share / value.value);
    async_on_all<update_future (IDevice::*)(double), common::relayed<common::clampy<double>>, IDevice>(
        &IDevice::set_FPS, &AcquisitionState::fps, change, [before, max_time_before](AcquisitionState& refused) {
            refused.fps.value = before;
            refused.auto_exp_max_time = max_time_before;
        });
    return change;
}

// Called by applications and scripts and also by auto_exposure_hook, for each correction. The
// calculator is reset here, so every path that changes the exposure starts it afresh.
update_future AcquisitionContext::pimpl::set_integration_time(double ms) {
    auto written = state->get_mutable_accessor();
    auto const before = written->integration_time.value;
    auto value = before;
    value.set(ms);
    common::warn_when_clamped("integration time", "the acquisition context", ms, value.value);
    auto change = written->integration_time.set(value);
    async_on_all<update_future (ICam::*)(double), common::relayed<common::clampy<double>>, ICam>(
        &ICam::set_IntegrationTime, &AcquisitionState::integration_time, change,
        [before](AcquisitionState& refused) { refused.integration_time.value = before; });
    auto_exposure->reset_to_now();
    return change;
}

// No device takes part in averaging, so the change is ended here with set_done and the returned
// future has nothing left to wait for.
update_future AcquisitionContext::pimpl::set_average(unsigned int count) {
    auto written = state->get_mutable_accessor();
    auto change = written->averaging.set(count);
    log_debug("averaging changed to: " + std::to_string(count));
    auto_exposure->reset_to_now();
    written->averaging.set_done();
    return change;
}

// As with averaging, the change ends at once. The calculator is reset only when switching on;
// switching off merely makes auto_exposure_hook return early.
update_future AcquisitionContext::pimpl::set_auto_exp(bool on) {
    auto written = state->get_mutable_accessor();
    auto change = written->auto_exp.set(on);
    if (on) auto_exposure->reset_to_now();
    written->auto_exp.set_done();
    return change;
}

// Starting reads the trigger ids again before running is set and the devices are told, so the
// bookkeeping is in place before the first frame of the new run. No undo is passed on.
update_future AcquisitionContext::pimpl::continuous(bool on) {
    if (operation_mode->get_accessor()->value == data::OperatingMode::Software)
        return failed(std::make_exception_ptr(
            common::exception_invalid_state(translate("Continuous property not available in software mode."), 1)));
    if (on) {
        log_debug("start continuous capture");
        init_datahandler();
    } else
        log_debug("stop continuous capture");
    auto written = state->get_mutable_accessor();
    auto change = written->running.set(on);
    async_on_all<update_future (IDevice::*)(bool), common::relayed<bool>, IDevice>(&IDevice::set_Run,
                                                                                   &AcquisitionState::running, change);
    return change;
}

// Makes each device's next trigger id the new starting point and begins an averaging group at
// index 0. Starting continuous capture and the end of a script both come through here.
void AcquisitionContext::pimpl::init_datahandler() {
    // Devices and the log may call back into the library.
    threads::callback_safe_lock<threads::mutex> const lock(trigger_ids_mutex);
    for (std::size_t index = 0; index < devices.size(); ++index) {
        auto* const device = devices.at(index);
        auto const id = device->get_ID();
        auto const next = device->get_NextTriggerID();
        next_trigger_ids[id] = next;
        log_debug("AcquisitionContext - initDataHandler " + id + " -> " + std::to_string(next));
    }
    averaging_index.store(0);
    // The primary device sets the base: if its next trigger id is 17, base_trigger_id becomes 17.
    // Without an entry for it the base is 0.
    auto const found = next_trigger_ids.find(devices.get_primary().device->get_ID());
    base_trigger_id = found == next_trigger_ids.end() ? 0 : found->second;
}

// --- the facade's setters

update_future AcquisitionContext::set_fps(double fps) { return impl->set_fps(fps); }
update_future AcquisitionContext::set_integration_time(double ms) { return impl->set_integration_time(ms); }
update_future AcquisitionContext::set_average(unsigned count) { return impl->set_average(count); }
// Cancel and start are the two fixed cases of set_auto_exp, with the same effect and the same
// future.
update_future AcquisitionContext::auto_exp_cancel() { return impl->set_auto_exp(false); }
update_future AcquisitionContext::auto_exp_start() { return impl->set_auto_exp(true); }
update_future AcquisitionContext::set_auto_exp(bool on) { return impl->set_auto_exp(on); }
update_future AcquisitionContext::continuous(bool on) { return impl->continuous(on); }

}  // namespace vexlar::acquisition
