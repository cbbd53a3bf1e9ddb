// How the device link starts acquisition and brings the camera in line with the settings the application asks
// for, settling the future of every change.
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/string.hpp"
#include "vimba_device_link.hpp"
#include "vimba_frame_observer.hpp"

#include <exception>
#include <optional>

namespace vexlar::mods::vimba {

namespace {

using state_accessor = common::locked_type<VimbaDeviceState>::mutable_accessor<VimbaDeviceState>;

// Wraps the error in an exception_ptr instead of throwing it, so that updateParams can store it in
// the future of one refused setting and still go on with the next one.
std::exception_ptr invalid_value() {
    return std::make_exception_ptr(common::exception_invalid_value(translate("invalid value exception"), 1));
}

// Used when the input side of a trigger mode cannot be set up, either because its line or
// activation is not configured or because the camera refuses one of the writes.
std::exception_ptr invalid_state() {
    return std::make_exception_ptr(common::exception_invalid_state(translate("invalid state exception"), 1));
}

}  // namespace

// Needs a non-null camera and a caller that holds no accessor on the state, because it opens its
// own. Feature writes are made with `raise` off and do not influence the result; false means only
// that the SDK refused to start the acquisition.
bool VimbaDeviceLink::prepareAcquisition() {
    if (deviceLost) camera->FlushQueue();
    std::optional<std::uint32_t> roiHeight;
    std::optional<std::uint32_t> roiOffsetY;
    double red = 1.0;
    double blue = 1.0;
    bool color = false;
    {
        // The settings are copied out in a scope of their own, so the state is free again before
        // the SDK calls and the application's callback below, which may take long or need the
        // state themselves.
        auto const device = state->get_accessor();
        roiHeight = device->ROIHeight;
        roiOffsetY = device->ROIOffsetY;
        red = device->BalanceRedFactor;
        blue = device->BalanceBlueFactor;
        color = device->color;
    }
    if (color) {
        // BalanceRatio applies to the channel chosen last through the selector, so each selection
        // must come directly before its ratio. With factors 1.2 and 1.5, Red is selected and gets
        // 1.2, then Blue is selected and gets 1.5.
        auto selector = get_feature(BalanceRatioSelector, false);
        auto ratio = get_feature(BalanceRatio, false);
        selector.set_value<char const*>("Red", false);
        ratio.set_value<double>(red, false);
        selector.set_value<char const*>("Blue", false);
        ratio.set_value<double>(blue, false);
    }
    // Sent before the new observer exists, so that no frame of the coming acquisition is thrown
    // away with the old ones.
    if (dataCallback) dataCallback({}, forget_all_frames, -1.0);

    VimbaFrameObserver::VimbaFrameObserverArgs_t const args{displayName, dataCallback, state, timestampResetTime,
                                                            timestampResetTicks};
    get_feature(AcquisitionMode, false).set_value<char const*>("Continuous", false);
    // A run request without a restart arrives here with the old acquisition possibly still
    // running, so it is stopped before the image size changes and a second start is tried. The
    // stop's result is ignored, since a camera that is already stopped is no obstacle.
    detail::waits_for_frames();
    camera->StopContinuousImageAcquisition();
    // The height alone when no offset is configured.
    if (roiHeight) {
        // Height goes first because it limits the offset: on a 1080-line sensor at full height
        // only offset 0 fits, while after a height of 480 offsets up to 600 do. An offset
        // configured without a height is not written.
        get_feature(ROIHeight, false).set_value<unsigned int>(*roiHeight, false);
        if (roiOffsetY) get_feature(ROIOffsetY, false).set_value<unsigned int>(*roiOffsetY, false);
    }
    // Every start gets a fresh observer with the current timestamp reference, while clockOffset is
    // the link's shared counter, which updateParams adjusts.
    VmbCPP::IFrameObserverPtr const observer = std::make_shared<VimbaFrameObserver>(camera, args, clockOffset);
    if (camera->StartContinuousImageAcquisition(20, observer, VmbCPP::FrameAllocation_AnnounceFrame) !=
        VmbCPP::VmbErrorSuccess)
        return false;
    printState();
    return true;
}

// One pass over the pending requests, run on the worker thread. Each setting is settled on its
// own, so a refused gain does not keep the pixel format from being applied. The accessor sits in
// an optional so that it can be given back around the steps that stop or start the acquisition.
void VimbaDeviceLink::updateParams(bool resync) {
    if (!camera) {
        log_debug(displayName + " updateParams -> NO DEVICE!!!");
        return;
    }
    // Returning before the state is opened leaves every request pending for a later pass.
    if (cancelRequested || deviceLost) {
        log_debug(displayName + " updateParams -> CANCELLATION REQUESTED or CONNECTION LOST");
        return;
    }
    try {
        std::optional<state_accessor> device(state->get_mutable_accessor());
        auto& d = **device;
        // Adjustments add up instead of replacing each other: 5 followed by -2 moves the offset by
        // 3 in total. No restart is needed for this.
        if (d.clockAdjustment.pending) {
            clockOffset->fetch_add(d.clockAdjustment.value);
            d.clockAdjustment.set_done();
        }
        // A resync treats the settings as newly requested, so the camera receives the stored
        // values even where the application changed nothing.
        if (resync) {
            d.integration.request_again();
            d.gain.request_again();
            d.triggerMode.request_again();
            d.fps.request_again();
            d.pixelFormat.request_again();
            d.run.request_again();
        }
        // A new frame rate forces a restart only with the internal clock, because in the other
        // modes the rate is never written to the camera.
        bool const restart = d.triggerMode.pending ||
                             (d.fps.pending && d.triggerMode.value == data::TriggerMode::InternalClock) ||
                             d.pixelFormat.pending || resync;
        device.reset();
        if (restart) {
            stopAcquisition();
            // The stop above would otherwise be final: the renewed run request makes the run step
            // at the end of this pass decide whether to start again.
            state->get_mutable_accessor()->run.request_again();
            auto const counters = state->get_mutable_accessor();
            // Moves the finished acquisition's count into the offset, so the sum of both stays the
            // same across the restart. An offset of 100 and a blockID of 40 become 140 and 0.
            counters->blockOffsets += counters->blockID;
            log_debug(displayName + " new offset = " + std::to_string(counters->blockOffsets));
            counters->blockID = 0;
        }
        device.emplace(state->get_mutable_accessor());
        auto& s = **device;

        if (s.integration.pending) {
            // The stored exposure is in milliseconds and the camera feature in microseconds: 10 is
            // written as 10000.
            if (get_feature(ExposureTime, false)
                    .set_value<double>(s.integration.value.exposureTime.value * 1000.0, false)) {
                s.integration.set_done();
            } else {
                log_debug(displayName + " could not set ExposureTime");
                s.integration.set_exception(invalid_value());
            }
        }

        if (s.gain.pending) {
            auto gain = get_feature(Gain, false);
            // A camera without a gain feature counts the request as fulfilled; only a refused
            // value on an existing feature is an error.
            if (!gain.feature) {
                log_debug(displayName + " could not set Gain - not supported by hardware");
                s.gain.set_done();
            } else if (gain.set_value<double>(s.gain.value.value, false)) {
                s.gain.set_done();
            } else {
                log_debug(displayName + " could not set Gain");
                s.gain.set_exception(invalid_value());
            }
        }

        if (s.triggerMode.pending) {
            stopAllTriggerSources();
            // Settled once both sides are configured: the output's failure first, then the input's.
            std::exception_ptr outputFailure;
            std::exception_ptr inputFailure;
            // An unconfigured output is merely logged and the mode can still succeed, whereas the
            // external mode below fails without its input line.
            if (s.TriggerOutLine && s.TriggerOutSource) {
                // The selector comes first because LineSource and LineMode act on the selected
                // line. Using &= rather than && keeps the later writes going after a failed one.
                bool configured = get_feature(LineSelector, false).set_value<std::string>(*s.TriggerOutLine, false);
                configured &= get_feature(LineSource, false).set_value<std::string>(*s.TriggerOutSource, false);
                auto lineMode = get_feature(LineMode, false);
                auto const direction = lineMode.get_value<std::string>(false);
                if (direction && *direction != "Output")
                    configured &= lineMode.set_value<char const*>("Output", false);
                else
                    log_debug(displayName + " Trigger Out already has right direction");
                if (!configured) {
                    log_debug(displayName + " could not set Trigger Out");
                    outputFailure = invalid_value();
                }
            } else {
                log_debug(displayName + " could not set Trigger Out, mode not configured");
            }

            // A failure here is only logged and does not make the trigger mode fail.
            auto const disableFrameRate = [this] {
                if (!get_feature(AcquisitionFrameRateEnable, false).set_value<bool>(false, false))
                    log_debug("disable fps mode faield");
            };
            // Set only if the camera accepts the internal clock. The rate is then requested again
            // after the switch, which works within this pass because the frame rate step comes
            // later.
            bool clockEnabled = false;
            switch (s.triggerMode.value) {
            case data::TriggerMode::External:
                if (!s.TriggerInLine || !s.triggerInActivation) {
                    log_debug(displayName + " could not set Trigger In, mode not configured");
                    inputFailure = invalid_state();
                    break;
                }
                {
                    disableFrameRate();
                    // The output setup may have left another line selected, so the input line is
                    // selected anew before its direction is changed. TriggerSelector likewise
                    // precedes the trigger features it governs, and TriggerMode is switched on
                    // last, once source and activation are in place.
                    bool configured = get_feature(LineSelector, false).set_value<std::string>(*s.TriggerInLine, false);
                    configured &= get_feature(LineMode, false).set_value<char const*>("Input", false);
                    configured &= get_feature(TriggerSelector, false).set_value<char const*>("FrameStart", false);
                    configured &= get_feature(TriggerSource, false).set_value<std::string>(*s.TriggerInLine, false);
                    configured &=
                        get_feature(TriggerActivation, false).set_value<std::string>(*s.triggerInActivation, false);
                    configured &= get_feature(TriggerMode, false).set_value<char const*>("On", false);
                    if (!configured) {
                        log_debug(displayName + " could not set Trigger In");
                        inputFailure = invalid_state();
                    }
                }
                break;
            case data::TriggerMode::InternalClock:
                clockEnabled = get_feature(AcquisitionFrameRateEnable, false).set_value<bool>(true, false);
                if (!clockEnabled) {
                    log_debug(displayName + " could not enable internal clock");
                    inputFailure = invalid_state();
                }
                break;
            case data::TriggerMode::Software: {
                disableFrameRate();
                bool configured = get_feature(TriggerSelector, false).set_value<char const*>("FrameStart", false);
                configured &= get_feature(TriggerSource, false).set_value<char const*>("Software", false);
                configured &= get_feature(TriggerMode, false).set_value<char const*>("On", false);
                if (!configured) {
                    log_debug(displayName + " could not set Trigger Source Software");
                    inputFailure = invalid_state();
                }
                break;
            }
            default:
                log_debug(displayName + " mode not supported.");
                inputFailure = invalid_value();
                break;
            }
            if (auto const failure = outputFailure ? outputFailure : inputFailure)
                s.triggerMode.set_exception(failure);
            else
                s.triggerMode.set_done();
            // The running clock needs its rate.
            if (clockEnabled && !s.fps.pending) s.fps.request_again();
        }

        if (s.fps.pending) {
            if (s.triggerMode.value != data::TriggerMode::InternalClock) {
                s.fps.set_done();
            } else {
                // Keeps the rate one percent below what the exposure permits: 20 ms would allow 50
                // frames per second, the bound is 49.5, and a requested 60 is lowered to that.
                double const bound = 990.0 / s.integration.value.exposureTime.value;
                if (s.fps.value.value > bound) s.fps = common::clampy<double>(bound);
                if (get_feature(AcquisitionFrameRate, false).set_value<double>(s.fps.value.value, false)) {
                    s.fps.set_done();
                } else {
                    log_debug(displayName + " could not set AcquisitionFrameRate");
                    s.fps.set_exception(invalid_value());
                }
            }
        }

        if (s.pixelFormat.pending) {
            if (get_feature(PixelFormat, false).set_value<std::string>(s.pixelFormat.value, false)) {
                s.pixelFormat.set_done();
            } else {
                log_debug(displayName + " could not set Pixelformat");
                s.pixelFormat.set_exception(invalid_value());
            }
        }

        if (s.run.pending) {
            // Mode and start decision are copied while the accessor is held, since `s` must not be
            // used after the reset below. Both trigger modes start the acquisition even if run is
            // false, because the camera has to be acquiring to answer a trigger.
            auto const mode = s.triggerMode.value;
            bool const start =
                s.run.value || mode == data::TriggerMode::Software || mode == data::TriggerMode::External;
            s.run.set_done();
            // prepareAcquisition opens the state itself, so the accessor has to be released first.
            device.reset();
            if (start) {
                log_debug("Running Post Start Preparation for device " + displayName);
                prepareAcquisition();
            } else {
                stopAcquisition();
            }
        } else {
            device.reset();
        }

        device.emplace(state->get_mutable_accessor());
        // Comes after the run step, so that a restart in the same pass is done before the trigger
        // is fired.
        if ((*device)->softwareTrigger.pending) {
            try {
                log_debug(displayName + " Trigger Software now");
                get_feature(TriggerSoftware, false).execute(false);
                (*device)->softwareTrigger.set_done();
            } catch (common::exception_base const&) {
                log_error(format_t(translate("Trigger on device {1} failed. Retrying.")) % to_valid_wstr(displayName),
                          "hspex_libs");
            }
        }
        device.reset();
        // Reached also when single settings were refused, since those failures went into their
        // futures; an exception that ends the pass early leaves the flag as it was.
        paramsSynchronized = true;
    } catch (...) {
        common::exception_handler(translate("Unhandled exception in device link"), common::level::fatal, true,
                                  "hspex_libs");
    }
}

}  // namespace vexlar::mods::vimba
