// The life of a Baumer device link: the SDK instance, the device thread, reconnection, loss detection and
// tear-down.
#include "baumer2_link_common.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/thread.hpp"
#include "vexlar/common/thread_role.hpp"

namespace vexlar::mods::baumer {

namespace detail {

// Runs a camera link from construction to destruction on one device thread. The constructor
// registers with the shared SDK instance, fills in the members and starts the worker, which
// searches for the camera and then stays in the acquisition loop until cancelled. The device
// pointer and the offline flag carry the connection state: detecting a loss sets the flag and
// tears down, tearing down nulls the pointer, and a null pointer is what lets the reconnect loop
// run. Cancellation wakes the timed waits. The destructor must cancel and join before it tears
// down, and it gives up its share of the SDK instance last.
std::string details(BGAPI2::Exceptions::IException const& error, std::string const& lead) {
    return lead + error.GetType() + "ErrorDescription: " + error.GetErrorDescription() +
           " in function:      " + error.GetFunctionName();
}

// Takes no lead text, so the result can be appended to a log line already begun, as worker() does.
std::string details_compact(BGAPI2::Exceptions::IException const& error) {
    return "ExceptionType: " + error.GetType() + "ErrorDescription: " + error.GetErrorDescription() +
           " in function: " + error.GetFunctionName();
}

// The text is translated before the name is filled in, so the lookup uses the constant message
// with its {1} placeholder and not a text that differs for each camera.
void warn(std::string const& message, std::string const& name) {
    log_warning(format_t(translate(message)) % to_valid_wstr(name), channel);
}

void error(std::string const& message, std::string const& name) {
    log_error(format_t(translate(message)) % to_valid_wstr(name), channel);
}

void apply_driver_role() { common::thread_role::camera_driver().apply_to_own_thread("BaumerDriver"); }

void apply_communication_role() { common::thread_role::device_communication().apply_to_own_thread("BaumerDeviceLink"); }

}  // namespace detail

using BGAPI2::Exceptions::IException;

Baumer2DeviceLink::Baumer2DeviceLink(std::shared_ptr<common::locked_type<Baumer2DeviceState>> state_in,
                                     reset_callback_t reset_callback_in, data_callback_t data_callback_in)
    : image_processor(std::make_shared<BGAPI2::ImageProcessor>()) {
    {
        // The accessor is held across test, load and increment, so a second link cannot see the
        // system list half loaded. If Refresh throws, the count has not been raised and stays 0,
        // and the next link tries the load again.
        auto counter = instance_counter->get_mutable_accessor();
        if (counter->users == 0) {
            log_debug("Loading BGAPI2 instance");
            BGAPI2::SystemList::GetInstance()->Refresh();
        }
        ++counter->users;
    }
    {
        std::lock_guard const lock(processing_queue_mutex);
        processing_queue_limit = 10;
    }
    // Must be read before state_in is moved from further down. The name is a copy, so logging
    // needs no lock on the state.
    name = state_in->get_accessor()->display_name;
    log_debug(name + " starting a new instance of DeviceLink");
    device_serial.clear();
    cancel_requested = false;
    offline = true;
    reset_callback = std::move(reset_callback_in);
    data_callback = std::move(data_callback_in);
    state = std::move(state_in);
    log_debug(name + " DeviceLink starting new worker thread.");
    // Started last, because the worker uses the name, the callbacks and the state as soon as it
    // runs.
    worker_thread = threads::thread([this] { worker(); });
}

Baumer2DeviceLink::~Baumer2DeviceLink() {
    log_debug(name + " closing hardware link.");
    log_debug(name + " closing -> issue cancellation.");
    request_cancel();
    log_debug(name + " closing -> waiting for worker to terminate.");
    // After the join no device thread is left to use the device or the stream, so the tear-down
    // below can run on the destroying thread.
    if (worker_thread.joinable()) worker_thread.join();
    log_debug(name + " closing -> cleaning up device link.");
    // An exception that left the destructor would end the process. A failure is therefore only
    // logged, and the waits and the count below still take place.
    try {
        tearDown(true);
    } catch (std::exception const& failure) {
        log_debug(name + " closing -> tear down failed: " + failure.what());
    } catch (IException const& failure) {
        log_debug(name + " closing -> tear down failed: " + detail::details(failure));
    }
    {
        // Jobs posted for this link hold it by reference: none may outlive it.
        std::unique_lock lock(jobs_mutex);
        jobs_done.wait(lock, [&] { return jobs_outstanding == 0; });
    }
    log_debug(name + " closing -> hardware link terminated (clean)");
    // Held to the end of the destructor, so a link constructed meanwhile waits until the release
    // is complete and then loads afresh. With two links, the first destruction takes the count
    // from 2 to 1 and keeps the SDK; the second reaches 0 and releases it.
    auto counter = instance_counter->get_mutable_accessor();
    if (--counter->users == 0) {
        log_debug("Releasing BGAPI2 instance");
        // A wait for the SDK's delivery threads under the count's lock.
        threads::lock_audit::wait_exemption const exempt(
            "the SDK's delivery threads run only newBufferEventHandler, which never takes the count and passes "
            "its application calls on");
        BGAPI2::SystemList::ReleaseInstance();
    }
}

void Baumer2DeviceLink::request_cancel() {
    {
        // The flag is atomic, yet it is set under the mutex: otherwise it could change between a
        // waiter's test and its sleep, and the notification would be missed for the whole time
        // limit.
        std::lock_guard const lock(cancel_mutex);
        cancel_requested = true;
    }
    cancel_changed.notify_all();
}

bool Baumer2DeviceLink::pause(std::chrono::milliseconds limit) {
    std::unique_lock lock(cancel_mutex);
    // The predicate is tested before sleeping, so a cancellation requested earlier returns true at
    // once, and a spurious wake-up does not shorten the wait.
    return cancel_changed.wait_for(lock, limit, [this] { return cancel_requested.load(); });
}

// Three separate atomic reads, so the answer may be outdated as soon as it is returned. The flag
// matters on its own: between the detection of a loss and the end of the tear-down the pointers
// can still be set.
bool Baumer2DeviceLink::is_online() const { return !offline && device.load() && data_stream.load(); }

void Baumer2DeviceLink::worker() {
    // The setters of a callback's call wait for this thread, which the link's destruction joins.
    threads::callbacks_passed_on const passed;
    try {
        log_debug(name + " worker started.");
        detail::apply_driver_role();
        log_debug(name + " worker -> searching for deviceID.");
        discoverDevice();
        log_debug(name + " worker -> deviceID identified. Starting acquisition loop.");
        acquisitionLoop();
        log_debug(name + " worker -> shut down. Readon: cancellation requested (clean)");
        // Leaves before the fatal message below, which is reached only by falling out of one of
        // the handlers. After a handled exception the thread ends without reconnecting.
        return;
    } catch (common::exception_base const& failure) {
        log_debug(name +
                  " unhandled exception in device thread. Thread terminated (dirty). Reason: " + failure.pretty());
    } catch (IException const& failure) {
        log_debug(name + " unhandled exception in device thread. Thread terminated (dirty). Reason: " +
                  detail::details_compact(failure));
    } catch (std::exception const& failure) {
        log_debug(name +
                  " unhandled exception in device thread. Thread terminated (dirty). Reason:  unhandled "
                  "exception ('" +
                  failure.what() + "'). Implementation error 252524");
    }
    log_fatal(translate("Device thread terminated."), detail::channel);
}

void Baumer2DeviceLink::attemptReconnect() {
    detail::apply_driver_role();
    for (int attempt = 0; !device.load() && !cancel_requested; ++attempt) {
        // Attempts 0 to 9 try to connect, the last of them logged as "10 / 10"; the pass with
        // attempt 10 only asks for the reset.
        if (attempt == 10) {
            log_debug(name + " Giving up hardware link. Check cables. Trying to reset entire module.");
            // Only a request: the owner builds the new link on its own worker, which then ends this one.
            reset_callback();
            request_cancel();
            break;
        }
        if (attempt == 0)
            log_debug("Attempting to connect device " + name + " ...");
        else
            log_debug(name + " - failed to connect. Attempt again... " + std::to_string(attempt + 1) + " / 10");
        if (!connectDevice()) {
            log_debug(name + " device not found ");
        } else {
            log_debug(name + " device found. Opening stream");
            if (!openStream()) {
                log_debug(name + " Failed to open stream. Closing device again.");
                // Needed for the retry: connecting has left a device held, and a pointer still set
                // would end the loop as if the camera were online.
                tearDown(false);
            } else {
                log_debug(name + " stream running. Preparing acquisition.");
                if (!prepareAcquisition()) {
                    log_debug(name + " Failed to prepare acquisition. Closing device again.");
                    tearDown(false);
                } else {
                    log_debug(name + " acquisition prepared. Synchronizing device settings.");
                    updateParams(true);
                    log_debug("***    " + name + " => online    ***");
                }
            }
        }
        // The pace between connection attempts: ten attempts give the camera ten seconds to come back.
        if (pause(std::chrono::seconds(1))) break;
    }
    // Both breaks and the normal end of the loop come through here, so the thread gives up the
    // driver role however the attempts went.
    detail::apply_communication_role();
}

void Baumer2DeviceLink::detectConnectionLoss() {
    if (!offline) {
        try {
            auto* const held = device.load();
            // The order matters: the null test protects the calls after it. A closed parent
            // interface counts as a loss even if the device still reports itself open.
            if (!held || !held->IsOpen() || !held->GetParent()->IsOpen()) {
                log_debug(name + " device connection lost, detected by device link");
                offline = true;
            } else {
                // Covers the poll and the reading of the event, and is released at the end of this
                // block, before the tear-down below. The serial number is compared so that an
                // event about another camera on the same interface does not take this link
                // offline.
                auto const lock = detail::lock_sdk();
                BGAPI2::PnPEvent event;
                // As the device events are: a poll of at most 5 ms that waits for no thread running the driver.
                if (held->GetParent()->GetPnPEvent(&event, 5) && event.GetPnPType() == 0 &&
                    event.GetSerialNumber() == device_serial) {
                    log_debug(name +
                              " detectConnectionLoss -> device connection lost, detected by interface's PNP "
                              "signal.");
                    log_debug(name + " device connection lost. Issuing re-connect.");
                    log_debug("!!!    " + name + " => offline    !!!");
                    offline = true;
                }
            }
        } catch (IException const& failure) {
            // A failed poll is not taken for a loss: the flag and the device stay as they are, and
            // the next call polls again.
            log_debug("Failed to poll PNP event. " + detail::details(failure));
            detail::error("Internal error on device {1}, could not poll interface's PNP event.", name);
            return;
        }
    }
    // Tested apart from the detection above, so a link already marked offline that still holds a
    // device is torn down too.
    if (offline && device.load()) {
        log_debug(name + " detectConnectionLoss-> device connection lost. tearing down.");
        tearDown(false);
    }
}

void Baumer2DeviceLink::tearDown(bool stop_acquisition) {
    log_debug(name + " tear down");
    // Without a device there is nothing to stop or disconnect, but a stream may still be held and
    // is closed.
    if (!device.load()) {
        log_debug(name + " tear down -> device already invalid, closing stream");
        closeStream();
        return;
    }
    log_debug(name + " tear down -> device still valid. Stopping now. ");
    if (stop_acquisition) {
        log_debug(name + " tear down -> requested to stop acquisition. Stopping now. ");
        stopAcquisition();
    }
    log_debug(name + " tear down -> closing stream ");
    // The stream belongs to the device, so it is closed before the device is.
    closeStream();
    log_debug(name + " tear down -> disconnect device");
    disconnectDevice();
}

void Baumer2DeviceLink::disconnectDevice() {
    log_debug(name + " disconnect device ");
    auto* const held = device.load();
    if (!held) return;
    // Each step on its own: a lost camera refuses some of them, and the rest must still run.
    auto const step = [&](auto&& action, std::string const& failure) {
        try {
            action();
        } catch (IException const&) {
            log_debug(name + failure);
        }
    };
    bool open = false;
    // If the query itself throws, open stays false and the device is treated as closed: the
    // pointer is dropped and the steps below are skipped.
    step([&] { open = held->IsOpen(); }, " disconnect device  problems closing device ");
    if (!open) {
        device = nullptr;
        return;
    }
    log_debug(name + " disconnect device -> unregister PNP event");
    step([&] { held->GetParent()->RegisterPnPEvent(BGAPI2::EventMode::Unregistered); },
         " disconnect device  -> failed to unregister PNP event");
    log_debug(name + " disconnect device -> unregister device event");
    step([&] { held->RegisterDeviceEvent(BGAPI2::EventMode::Unregistered); },
         " disconnect device  -> failed to unregister device event");
    // Fetched while the device is still open, because the interface is closed after it.
    auto* const interface = held->GetParent();
    log_debug(name + " disconnect device  -> closing device");
    step([&] { held->Close(); }, " disconnect device  problems closing device ");
    log_debug(name + " disconnect device  -> closing interface ");
    step([&] { interface->Close(); }, " disconnect device  problems closing interface");
    // Systems are shared by all links and released with the SDK instance.
    log_debug(name + " disconnect device  -> closing camera system ");
    // Reached even if steps above failed, so the reconnect loop can start again. The device object
    // is not deleted here; the link only forgets it.
    device = nullptr;
}

}  // namespace vexlar::mods::baumer
