// Bringing a Baumer camera into its configured state: the preparation while it is stopped, the parameter
// updates of every loop pass and the device thread's acquisition loop.
#include "baumer2_link_common.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

namespace vexlar::mods::baumer {

using BGAPI2::Exceptions::IException;
using data::TriggerMode::TriggerMode;

namespace {

// Reads the setting once, on the first call, and keeps it in a function-local static, so every
// link shares one period and a later change of the setting has no effect while the process runs.
// Without a configured value the period is 100 ms.
std::chrono::milliseconds pass_period() {
    static auto const period = [] {
        auto const setting = common::settings_file::instance("").get_property("max_property_update_delay");
        auto const value = common::pugixml::evaluate_attribute_optional<int>(
            common::pugixml::property_node(setting).get_value_attribute());
        return std::chrono::milliseconds(value.value_or(100));
    }();
    return period;
}

// Sets a node through its text form. An SDK failure leaves as an IException, so each caller
// decides whether it is fatal, only logged or worth another preparation.
void write(BGAPI2::Device* device, char const* node, std::string const& value) {
    device->GetRemoteNode(node)->SetValue(value);
}

}  // namespace

// Works in two stages. The first holds the state and the SDK lock, stops the camera and writes
// what can only change while it stands still. The second gives both up and lets updateParams(true)
// write the rest and restart the camera. Both device and data_stream must be set, because neither
// is tested here. False means that the camera could not be stopped or that the link was cancelled
// or went offline; a rejected single setting is reported but does not make the result false.
bool Baumer2DeviceLink::prepareAcquisition() {
    log_debug(name + " prepare acquisition");
    {
        // The state before the SDK, as everywhere in the link.
        auto const locked = state->get_mutable_accessor();
        auto const lock = detail::lock_sdk();
        auto* const held = device.load();
        auto* const nodes = held->GetRemoteNodeList();
        auto const present = [&](char const* node) { return nodes->GetNodePresent(node); };
        // Runs one optional setting so that its failure does not end the preparation. Only SDK
        // exceptions are absorbed; anything else leaves prepareAcquisition.
        auto const step = [&](auto&& action, std::string const& lead, char const* message, bool as_error) {
            try {
                action();
            } catch (IException const& failure) {
                log_debug(name + detail::details(failure, lead));
                if (as_error)
                    detail::error(message, name);
                else
                    detail::warn(message, name);
            }
        };

        // Triggers counted before the stop must not be carried over into the acquisition that is
        // started afterwards.
        locked->pending_trigger_count = 0;

        try {
            log_debug(name + " prepare Acquisition -> enforce stream and device are not running");
            held->GetRemoteNode("AcquisitionStop")->Execute();
            data_stream.load()->StopAcquisition();
            // The camera now stands still whatever the last requested run state was. Marking the
            // value as pending lets a later pass restore it if the closing update does not get
            // that far.
            locked->running.request_again();
        } catch (IException const& failure) {
            log_debug(name + detail::details(failure));
            detail::warn("Problems with device {1}. Stop before preparing acquisition.", name);
            // Nothing has been configured yet and stopped_vars has not been marked done, so a
            // change that was pending there stays pending for another attempt.
            return false;
        }

        step(
            [&] {
                // Leaves only the lambda: a camera without this node is skipped silently and the
                // preparation goes on.
                if (!present("Flash")) return;
                log_debug(name + " prepare Acquisition -> activating flash");
                write(held, "Flash", "On");
            },
            "Failed to set Flash. ExceptionType:    ", "Could not activate trigger-out on device {1}.", false);

        // Line and source are both optional and are useful only together, so the output stays
        // untouched unless both are configured.
        if (locked->trigger_out_source && locked->trigger_out_line)
            step(
                [&] {
                    auto const& line = *locked->trigger_out_line;
                    auto const& source = *locked->trigger_out_source;
                    log_debug(name + " prepare Acquisition -> activating trigger out. Line: " + line +
                              "='Output', Source: " + source);
                    // LineMode and LineSource act on the line that LineSelector points to, so the
                    // selection has to come first. Written in another order, they would change
                    // whichever line was selected before.
                    held->GetRemoteNode("LineSelector")->SetString(line);
                    // A line with a fixed direction has a read-only LineMode. Writing it would
                    // throw and the source below would never be set.
                    if (held->GetRemoteNode("LineMode")->IsWriteable())
                        held->GetRemoteNode("LineMode")->SetString("Output");
                    held->GetRemoteNode("LineSource")->SetString(source);
                },
                "Failed to set Strobe. ExceptionType:    ", "Could not activate trigger-out on device {1}.", false);

        if (locked->roi_height && locked->roi_offset_y)
            step(
                [&] {
                    // The height goes first because the room for the offset depends on it. On a
                    // sensor of 1000 rows, a height of 400 leaves offsets up to 600, while the
                    // full height leaves only 0.
                    held->GetRemoteNode("Height")->SetInt(*locked->roi_height);
                    held->GetRemoteNode("OffsetY")->SetInt(*locked->roi_offset_y);
                },
                detail::details_lead, "Could not activate partial sensor readout on device {1}.", false);

        // A copy, so that the trigger mode, the preview binning and the pixel format used below
        // come from one and the same request.
        auto const stopped = locked->stopped_vars.value;
        auto const mode_name = data::TriggerMode::dict2->at(stopped.trigger_mode);
        // Decides at the end whether stopped_vars counts as done. It becomes true once the trigger
        // mode is written and false again if the pixel format is refused. With a good mode and a
        // refused format the request stays pending, and the next pass of the loop prepares again.
        bool applied = false;
        log_debug(name + " prepare Acquisition -> setting trigger mode");
        // The common handler: for Software failures and for any failure that is not the SDK's.
        auto const mode_failed = [&](IException const* failure) {
            if (failure) log_debug(name + detail::details(*failure, "Failed to set Trigger mode. ExceptionType:    "));
            log_debug(name + "'s  " + "trigger mode" + " could not be updated to " + mode_name);
            detail::warn("Could not swtich acquisition mode on device {1}.", name);
        };
        try {
            // The clock, free-running and external branches report their own SDK failures and
            // clear this flag, so that no success is logged after them. The software branch has no
            // handler of its own and relies on the outer one.
            bool mode_written = true;
            switch (stopped.trigger_mode) {
            case TriggerMode::Software:
                log_debug(name + " trigger mode switching to SOFTWARE");
                write(held, "TriggerMode", "On");
                write(held, "TriggerSource", "Software");
                // The frame rate control is switched off where it exists, so that the software
                // triggers alone set the pace.
                if (present("AcquisitionFrameRateEnable"))
                    held->GetRemoteNode("AcquisitionFrameRateEnable")->SetBool(false);
                break;
            case TriggerMode::InternalClock:
            case TriggerMode::Free: {
                // Both modes run without a trigger and differ only in the frame rate control: the
                // internal clock turns it on, free-running turns it off.
                bool const clocked = stopped.trigger_mode == TriggerMode::InternalClock;
                try {
                    log_debug(name + (clocked ? " trigger mode switching to INTERNALCLOCK"
                                              : " trigger mode switching to FREERUNNING"));
                    write(held, "TriggerSource", "Off");
                    write(held, "TriggerMode", "Off");
                    // updateParams reads this node back before it writes a rate in internal clock
                    // mode, and asks for another preparation if it finds it off.
                    if (present("AcquisitionFrameRateEnable"))
                        held->GetRemoteNode("AcquisitionFrameRateEnable")->SetBool(clocked);
                    // So that the parameter update writes the frame rate.
                    if (clocked) locked->fps.request_again();
                } catch (IException const& failure) {
                    mode_written = false;
                    log_debug(name + detail::details(failure, clocked
                                                                  ? " Failed to set trigger mode. ExceptionType:    "
                                                                  : detail::details_lead));
                    detail::warn(clocked ? "Could not set trigger mode to internal clock on device {1}."
                                         : "Could not set trigger mode to free-running on device {1}.",
                                 name);
                }
                break;
            }
            case TriggerMode::External:
            case TriggerMode::Passive: {
                log_debug(name + " prepare Acquisition ->  trigger mode switching to EXTERNAL");
                // Thrown outside the inner try, so the outer catch-all receives it: the failure is
                // reported through mode_failed, applied stays false and the exception does not
                // leave the method.
                if (!locked->trigger_in_line)
                    throw common::exception_invalid_state(
                        translate("Trying to switch to external trigger mode but no tiggerInLine is defined."), 1);
                auto const& line = *locked->trigger_in_line;
                // Without a configured activation the camera triggers on the rising edge.
                auto const activation = locked->trigger_in_source.value_or("RisingEdge");
                // Null when the camera has no LineMode node, which is why the uses below test the
                // pointer before they ask whether it is writable.
                auto* const line_mode = present("LineMode") ? held->GetRemoteNode("LineMode") : nullptr;
                try {
                    log_debug(name + " prepare Acquisition -> activating trigger in. Line: " + line + "='Input'" +
                              ", TriggerActivation: '" + activation + "'");
                    log_debug(name + " prepare Acquisition -> set trigger source ");
                    write(held, "TriggerSource", line);
                    log_debug(name + " prepare Acquisition -> select line ");
                    // The line must be selected before LineMode is examined, since both its value
                    // and whether it can be written belong to the selected line.
                    write(held, "LineSelector", line);
                    write(held, "TriggerMode", "On");
                    log_debug(name + " prepare Acquisition -> set as input ");
                    if (line_mode && line_mode->IsWriteable()) {
                        log_debug(name + " prepare Acquisition -> set as input (writable)");
                        line_mode->SetValue("Input");
                    }
                    log_debug(name + " prepare Acquisition -> set " + activation);
                    if (present("TriggerActivation")) {
                        log_debug(name + " prepare Acquisition -> set " + activation + " (writable)");
                        write(held, "TriggerActivation", activation);
                    }
                    write(held, "LineSelector", line);
                    if (line_mode && line_mode->IsWriteable()) line_mode->SetValue("Input");
                } catch (IException const& failure) {
                    mode_written = false;
                    log_debug(name + detail::details(failure));
                    detail::error("Could not activate trigger-in on device {1}.", name);
                }
                break;
            }
            }
            if (mode_written) {
                log_debug(name + "'s " + "trigger mode" + " was updated to " + mode_name);
                applied = true;
            }
        } catch (IException const& failure) {
            mode_failed(&failure);
        } catch (...) {
            mode_failed(nullptr);
        }

        try {
            auto const binning = locked->hardware_binning;
            // A configured horizontal factor other than 1 takes precedence over the preview
            // binning, which is then not looked at.
            if (binning.x != 1) {
                log_debug(name + " prepare Acquisition -> binning");
                if (present("BinningHorizontal")) held->GetRemoteNode("BinningHorizontal")->SetInt(binning.x);
                if (present("BinningVertical")) held->GetRemoteNode("BinningVertical")->SetInt(binning.y);
                if (binning.x > 1 && present("BinningHorizontalMode")) {
                    // Sum adds the pixels of a group while Average keeps their level: four pixels
                    // of 100 binned 2x2 give 400 with Sum in both directions and 100 with Average.
                    // Hardware binning is there for the gain in signal, the preview below for an
                    // unchanged brightness.
                    write(held, "BinningHorizontalMode", "Sum");
                    log_debug(name + "' hw binning mode: sum");
                }
                if (binning.y > 1 && present("BinningVerticalMode")) write(held, "BinningVerticalMode", "Sum");
                log_debug(name + "'s binning set.");
            } else {
                log_debug(name + " prepare Acquisition -> preview mode ");
                // The factor 1 is written as well, because the camera may still hold a 2 from an
                // earlier preview.
                std::int64_t const factor = stopped.binning ? 2 : 1;
                if (present("BinningHorizontal") && present("BinningVertical")) {
                    held->GetRemoteNode("BinningHorizontal")->SetInt(factor);
                    held->GetRemoteNode("BinningVertical")->SetInt(factor);
                    if (factor == 2) {
                        // Both directions must offer a mode before Average is used. Otherwise the
                        // brightness correction, where present, takes over the task of keeping the
                        // image level.
                        if (present("BinningHorizontalMode") && present("BinningVerticalMode")) {
                            write(held, "BinningHorizontalMode", "Average");
                            write(held, "BinningVerticalMode", "Average");
                        } else if (present("BrightnessCorrection")) {
                            write(held, "BrightnessCorrection", "On");
                        }
                    }
                }
                log_debug(name + "'s binning (preview) set.");
            }
        } catch (IException const& failure) {
            // A binning failure is only logged. It leaves applied as it is and so does not cause
            // another preparation.
            log_debug(name + detail::details(failure, "Failed to set Binning. ExceptionType:    "));
        }

        // Unlike a failed binning, a refused pixel format clears applied, so stopped_vars stays
        // pending, the closing update does not start the camera and the next pass tries the whole
        // preparation again.
        auto const format_failed = [&](IException const* failure) {
            if (failure) log_debug(name + detail::details(*failure, "Failed to set PixelFormet. ExceptionType:    "));
            log_debug(name + "'s " + "pixel format" + " could not be updated to " + stopped.pixel_format);
            detail::error("Could not update pixel format on device {1}.", name);
            applied = false;
        };
        try {
            log_debug(name + " prepare Acquisition -> set pixel format");
            write(held, "PixelFormat", stopped.pixel_format);
            log_debug(name + "'s " + "pixel format" + " was updated to " + stopped.pixel_format);
        } catch (IException const& failure) {
            format_failed(&failure);
        } catch (...) {
            format_failed(nullptr);
        }

        // The camera's limits narrow the configured ones; the value is clamped into them.
        auto const narrowed = [&](common::clampy<double> limits, char const* node, double scale) {
            auto* const camera = held->GetRemoteNode(node);
            // The scale converts camera units into configured ones. ExposureTime is in
            // microseconds and the setting in milliseconds, hence 1000: a camera range of 20 to
            // 200000 becomes 0.02 to 200, and configured limits of 0.1 to 500 are narrowed to 0.1
            // to 200.
            double const camera_min = camera->GetDoubleMin() / scale;
            double const camera_max = camera->GetDoubleMax() / scale;
            limits.set_limits(std::max(camera_min, limits.minimum), limits.maximum);
            // Starts from the minimum that the line above has just raised, so both ends hold the
            // stricter of the two limits.
            limits.set_limits(limits.minimum, std::min(camera_max, limits.maximum));
            return limits;
        };
        try {
            log_debug(name + " prepare Acquisition -> update integration time limits");
            // The narrowing works on a copy that is stored only when both camera limits could be
            // read. A failure therefore leaves the configured limits whole rather than half
            // narrowed.
            auto exposure = locked->exposure.value;
            exposure.effective_integration_time = narrowed(exposure.effective_integration_time, "ExposureTime", 1000);
            locked->exposure = exposure;
        } catch (...) {
            detail::error("Failed to determine numerical exposure time limits of device {1}. Using pre-defined values.",
                          name);
        }
        try {
            log_debug(name + " prepare Acquisition -> update GAIN limits");
            // Gain needs no conversion, so its scale is 1.
            locked->gain = narrowed(locked->gain.value, "Gain", 1);
        } catch (...) {
            detail::error("Failed to determine numerical gain limits of device {1}. Using pre-defined values.", name);
        }

        log_debug(name + " prepare Acquisition -> set sensor flips");
        bool const has_x = present("ReverseX");
        bool const has_y = present("ReverseY");
        // When the node exists, false is written too, which clears a flip left in the camera. When
        // it is missing, that matters only if a flip was asked for, so a camera without the
        // feature raises no error in the normal case.
        auto const flip = [&](bool has, char const* node, bool value, char const* lead) {
            if (has)
                step([&] { held->GetRemoteNode(node)->SetBool(value); }, lead,
                     "Failed to set sensor flip on device {1}.", true);
            else if (value)
                detail::error("Failed to set sensor flip on device {1}.", name);
        };
        flip(has_x, "ReverseX", locked->flip_x.value, "Failed to set flip x. ExceptionType:    ");
        flip(has_y, "ReverseY", locked->flip_y.value, "Failed to set flip y. ExceptionType:    ");

        // Must come before the closing update: updateParams refuses to start the camera while
        // stopped_vars is pending. After a failed mode or format the camera therefore stays
        // stopped until a later preparation succeeds.
        if (applied) locked->stopped_vars.set_done();
        // Runs on the accessor already held here. If the camera cannot be synchronised, the
        // exception is not caught in this method and travels on to the caller.
        synchronizeDeviceLocked(*locked);
    }
    log_debug(name + " prepareAcquisition done, synchronizing camera parameters.");
    {
        // The closing update must not prepare again, whatever is still pending.
        preparing = true;
        // A guard rather than a plain assignment, so that the flag also falls back when
        // updateParams throws. Left set, it would keep every later pass from noticing pending
        // stopped_vars.
        struct reset_flag {
            bool& flag;
            ~reset_flag() { flag = false; }
        } const reset{preparing};
        // The accessor and the SDK lock of the first stage were released with their block, because
        // updateParams takes both itself. Forced, it goes through the run state, rate, exposure
        // and gain even if none of them is pending.
        updateParams(true);
    }
    // updateParams returns nothing; a failure inside it shows only in the offline flag, so it has
    // to be read here.
    if (cancel_requested || offline) {
        log_debug(name + " prepareAcquisition -> detected cancellation (request or lost connection). Aborting...");
        return false;
    }
    // The accessor is held only to guard frame_intervals_us, which updateParams also clears under
    // it. Intervals measured before the stop would not describe the new acquisition.
    auto const locked = state->get_mutable_accessor();
    frame_intervals_us.clear();
    return true;
}

// Writes the values marked pending, or with force the run state, rate, exposure and gain in any
// case. A value is marked done only after its write succeeded. An SDK failure while writing sets
// offline and leaves the value pending; the remaining blocks of the same call still run, but the
// next call returns at once.
void Baumer2DeviceLink::updateParams(bool force) {
    auto* const held = device.load();
    if (!held) {
        log_debug(name + " updateParams -> NO DEVICE!!!");
        return;
    }
    if (cancel_requested || offline) {
        log_debug(name + " updateParams -> CANCELLATION REQUESTED or CONNECTION LOST");
        return;
    }
    // The preparing flag breaks the recursion, since prepareAcquisition itself calls this method.
    // The temporary accessor is gone once the condition is evaluated, so stopAcquisition and
    // prepareAcquisition do not meet a lock held here.
    if (!preparing && state->get_accessor()->stopped_vars.pending) {
        log_debug(name + " updateParams -> needing to re-initialize");
        stopAcquisition();
        prepareAcquisition();
        log_debug(name + " updateParams -> done re-initialize");
        // The preparation has already made its own forced update, so there is nothing left to
        // write in this pass.
        return;
    }

    auto const locked = state->get_mutable_accessor();
    if (locked->internal_clock_adjust.pending) {
        // Shifts the host side of the clock pairing by whole milliseconds. The product is formed
        // in 64 bits: 5 gives 5000000 ns, and 3000 gives 3000000000 ns, which would no longer fit
        // into a signed 32-bit integer.
        locked->clock_sync_time +=
            std::chrono::nanoseconds(std::int64_t{locked->internal_clock_adjust.value} * 1'000'000);
        locked->internal_clock_adjust.set_done();
    }
    // Common end of a failed SDK write. It only raises the flag and releases nothing; the device
    // pointer stays as it is.
    auto const mark_offline = [&](IException const& failure, char const* message, std::string const& lead) {
        log_debug(name + detail::details(failure, lead));
        detail::error(message, name);
        offline = true;
    };
    constexpr char const* start_failed = "Could not start acquisition on device {1}. Try reboot the camera.";
    constexpr char const* stop_failed = "Could not stop acquisition on device {1}. Try reboot the camera.";
    auto const mode = locked->stopped_vars.value.trigger_mode;

    if (force || locked->running.pending) {
        auto const lock = detail::lock_sdk();
        log_debug(name + " updateParams -> update 'running' ");
        // Reached with a pending value when a preparation failed to apply its mode or format, or
        // when a request arrived between the check above and taking this accessor. Starting now
        // would run the camera with the old configuration. Returning also leaves rate, exposure
        // and gain for later.
        if (locked->stopped_vars.pending) {
            log_debug(name + " updateParams -> trigger mode was updates, need to execute that first...");
            return;
        }
        auto* const stream = data_stream.load();
        bool failed = false;
        try {
            log_debug(name + " updateParams -> stop stream ");
            // Stopped even when the goal is to start, so that every start sets out from the same
            // state and the frame count below really begins anew.
            held->GetRemoteNode("AcquisitionStop")->Execute();
            stream->StopAcquisition();
        } catch (IException const& failure) {
            mark_offline(failure, stop_failed, "stopping stream ExceptionType:    ");
            // The failure does not end the block, but it keeps the camera from being started in
            // the running branch and keeps the request pending.
            failed = true;
        }
        // Whether the restart bookkeeping follows; without it the start/stop ends here.
        bool started = false;
        bool settle = true;
        // Synchronised before the camera starts: a counter that restarted once the frames had begun would stamp
        // the first of them by its old count, so short since the preparation that no later frame could tell.
        if (mode == TriggerMode::Software || locked->running.value) synchronizeDeviceLocked(*locked);
        try {
            // In software mode the camera is started whatever the requested run state is, because
            // it delivers frames only on a trigger.
            if (mode == TriggerMode::Software) {
                log_debug(name + " updateParams -> mode is SW, starting stream  and acquisition.");
                // The stream starts before the camera, so that the host is already receiving when
                // the first frame is sent.
                stream->StartAcquisitionContinuous();
                held->GetRemoteNode("AcquisitionStart")->Execute();
                started = true;
            } else if (locked->running.value) {
                log_debug(name + " updateParams -> start stream ");
                stream->StartAcquisitionContinuous();
                started = true;
                // After a failed stop only the stream is started. The camera is not told to start
                // while its state is unknown.
                if (!failed) {
                    log_debug(name + " updateParams -> start device acquisition ");
                    try {
                        held->GetRemoteNode("AcquisitionStart")->Execute();
                    } catch (IException const& failure) {
                        mark_offline(failure, start_failed, detail::details_lead);
                        failed = true;
                    }
                }
            } else {
                log_debug(name + " updateParams -> stop device acquisition ");
                try {
                    held->GetRemoteNode("AcquisitionStop")->Execute();
                } catch (IException const& failure) {
                    mark_offline(failure, stop_failed, detail::details_lead);
                    // A pause that the camera did not confirm is not settled, so running stays
                    // pending.
                    settle = false;
                }
                if (settle) log_debug(name + " paused device");
            }
        } catch (IException const& failure) {
            mark_offline(failure, start_failed, detail::details_lead);
            // The software branch sets started only after both calls, but the other one sets it in
            // between; cleared here, no frame bookkeeping follows a failed start.
            started = false;
            settle = false;
        }
        if (started) {
            log_debug(name + " copy block offsets: " + std::to_string(locked->block_offset) + " + " +
                      std::to_string(locked->last_frame_id));
            // Frame numbers begin again with each start, so the last one is added to the offset.
            // With an offset of 100 and a last id of 37 the offset becomes 137, and a new frame 1
            // then counts as 138 instead of repeating an old number.
            locked->block_offset += locked->last_frame_id;
            locked->last_frame_id = 0;
            log_debug(name + " resumed device");
            // Timestamps from before the restart are no measure for the first new buffer, so the
            // comparison value starts afresh.
            locked->last_buffer_timestamp = 0;
        }
        // Both flags are needed: settle covers the start or pause itself, failed the stop that
        // came before it.
        if (settle && !failed) locked->running.set_done();
    }

    // A pending stopped_vars may still change the trigger mode, and with it whether a rate applies
    // at all, so the rate waits for the preparation.
    if (!locked->stopped_vars.pending && (force || locked->fps.pending)) {
        auto const lock = detail::lock_sdk();
        if (mode == TriggerMode::InternalClock) {
            try {
                log_debug(name + " updateParams -> update FPS limits");
                auto* const rate = held->GetRemoteNode("AcquisitionFrameRate");
                auto limited = locked->fps.value;
                // The stricter limit wins at either end: configured limits of 1 to 60 against a
                // camera range of 0.5 to 45 give 1 to 45. The camera is asked each time, because
                // its highest rate can depend on other settings such as exposure or image height.
                limited.set_limits(std::max(rate->GetDoubleMin(), locked->fps.value.minimum), limited.maximum);
                double const high = std::min(rate->GetDoubleMax(), locked->fps.value.maximum);
                // Stored only when the upper limit moves or the value is not a number. The
                // intervals measured so far then belong to another rate and are dropped; an
                // unchanged limit keeps them.
                if (high != limited.maximum || std::isnan(limited.value)) {
                    limited.set_limits(limited.minimum, high);
                    locked->fps = limited;
                    frame_intervals_us.clear();
                }
            } catch (...) {
                // Not fatal: the limits stay as they were and the rate is still written below.
                detail::error("Failed to determine numerical limits FPS of device {1}. Using pre-defined values.",
                              name);
            }
            try {
                log_debug(name + " updateParams -> update FPS");
                if (held->GetRemoteNodeList()->GetNodePresent("AcquisitionFrameRateEnable") &&
                    !held->GetRemoteNode("AcquisitionFrameRateEnable")->GetBool()) {
                    log_debug(name +
                              " updateParams -> fps could not be set, because FPS-mode is not enabled. Issue "
                              "'prepareAcquisition' now ");
                    // A rate has no effect while the camera's rate control is off, and turning it
                    // on is the task of prepareAcquisition. The request makes the next pass
                    // prepare again. Exposure and gain are skipped by the return and follow with
                    // the forced update of that preparation.
                    locked->stopped_vars.request_again();
                    return;
                }
                held->GetRemoteNode("AcquisitionFrameRate")->SetDouble(locked->fps.value.value);
                locked->fps.set_done();
                log_debug(name + " set FPS to " + std::to_string(locked->fps.value.value));
            } catch (IException const& failure) {
                mark_offline(failure, "Failed to set FPS on device {1}.", detail::details_lead);
            }
        } else {
            // Outside internal clock mode no rate is written, yet the request is closed so that it
            // does not stay pending for ever. prepareAcquisition raises it again when it switches
            // to the internal clock.
            locked->fps.set_done();
        }
    }

    if (force || locked->exposure.pending) {
        auto const lock = detail::lock_sdk();
        try {
            log_debug(name + " updateParams -> update integration time");
            double const milliseconds = locked->exposure.value.effective_integration_time.value;
            // The setting is in milliseconds and the node in microseconds: 12.5 becomes 12500.
            held->GetRemoteNode("ExposureTime")->SetDouble(1000.0 * milliseconds);
            log_debug(name + " set integration time to " + std::to_string(milliseconds));
            locked->exposure.set_done();
        } catch (IException const& failure) {
            mark_offline(failure, "Failed to set integration time on device {1}.", detail::details_lead);
        }
    }

    if (force || locked->gain.pending) {
        // The SDK lock is taken anew for each setting rather than once for the whole method, which
        // gives other links a chance in between.
        auto const lock = detail::lock_sdk();
        try {
            log_debug(name + " updateParams -> update gain");
            held->GetRemoteNode("Gain")->SetDouble(locked->gain.value.value);
            log_debug(name + " set gain to " + std::to_string(locked->gain.value.value));
            locked->gain.set_done();
        } catch (IException const& failure) {
            mark_offline(failure, "Failed to set gain on device {1}.", detail::details_lead);
        }
    }
}

// Body of the device thread. Each pass looks for a lost connection, reconnects if needed, and then
// brings parameters, temperature and clock up to date. It ends only when cancel_requested is seen
// at the top of a pass; an exception of the two handled kinds tears the link down and the loop
// goes on to reconnect.
void Baumer2DeviceLink::acquisitionLoop() {
    auto last_temperature = std::chrono::steady_clock::now();
    bool completed_pass = false;
    detail::apply_communication_role();
    log_debug(name + " acquisition loop");
    while (true) {
        if (cancel_requested) {
            log_debug(name + " acquisition loop terminated");
            return;
        }
        auto const started = std::chrono::steady_clock::now();
        // Kept apart from last_temperature and taken over only at the end of a complete pass, so a
        // pass that fails after the reading does not count as one.
        auto temperature_taken = last_temperature;
        std::optional<std::string> failure_text;
        try {
            // Order matters: the loss has to be noticed before a reconnection can be attempted,
            // and only then does the device test below tell whether there is a camera to work
            // with.
            detectConnectionLoss();
            attemptReconnect();
            if (!device.load() || cancel_requested) {
                log_debug(name + " acquisition loop canceled (device link lost or cancellation request)");
                continue;
            }
            detectFrameDrop();
            updateParams(false);
            // The first complete pass reads the temperature at once; later ones wait for more than
            // 1000 ms, because each reading takes the SDK lock and asks the camera.
            if (!completed_pass || std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - last_temperature)
                                           .count() > 1000) {
                updateTemperature();
                temperature_taken = std::chrono::steady_clock::now();
            }
            syncClock();
            // Only the rest of the period is slept. With the default of 100 ms, a pass of 30 ms is
            // followed by 70 ms; a pass of 130 ms would give -30 and is raised to 1 ms.
            auto const elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            // The pass pace ("max_property_update_delay"), at least a millisecond so that a slow pass leaves the
            // SDK lock to the other links.
            pause(std::max(pass_period() - elapsed, std::chrono::milliseconds(1)));
        } catch (common::exception_base const& failure) {
            failure_text = failure.pretty();
        } catch (IException const& failure) {
            failure_text = detail::details_compact(failure);
        }
        // The recovery stands outside the handlers, so both exception kinds share it and an
        // exception from the tear-down gets its own handling.
        if (failure_text) {
            log_debug(name + " unhandled exception in device thread: " + *failure_text);
            log_info(format_t(translate("Unhandled exception in acquisition thread of device {1}. Trying to resume.")) %
                         to_valid_wstr(name),
                     detail::channel);
            // Released, not just forgotten: the next connection can then open the camera again.
            try {
                tearDown(false);
            } catch (IException const& failure) {
                log_debug(name + " tear down after unhandled exception failed: " + detail::details_compact(failure));
            } catch (std::exception const& failure) {
                log_debug(name + " tear down after unhandled exception failed: " + failure.what());
            }
            // Cleared even if the tear-down failed. A null device keeps the next pass from working
            // on a dead link: unless attemptReconnect sets a new one, the pass ends before any
            // parameter is written.
            device = nullptr;
            data_stream = nullptr;
            pause(std::chrono::milliseconds(1));
            continue;
        }
        last_temperature = temperature_taken;
        completed_pass = true;
    }
}

}  // namespace vexlar::mods::baumer
