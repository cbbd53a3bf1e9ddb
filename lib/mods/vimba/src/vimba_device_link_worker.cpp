// The device link's life: construction, the worker thread, its acquisition loop and reconnection, and the
// destruction that ends them.
#include "vimba_device_link.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/thread.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/string.hpp"
#include "vexlar/common/thread_role.hpp"

namespace vexlar::mods::vimba {

namespace {

using sdk_lock = threads::callback_safe_lock<threads::mutex>;

// Gives back one use of the SDK; the last one shuts it down. Each successful vimb->add() needs
// exactly one matching call, made after the caller's last SDK call.
void release_sdk_user() {
    auto users = VimbaDeviceLink::vimb->counter->get_mutable_accessor();
    if (--users->users == 0) {
        log_debug("Releasing VmbAPI instance");
        // A wait for the SDK's threads under the count's lock.
        threads::lock_audit::wait_exemption const exempt(
            "the SDK's threads run only the driver's observers, which never take the count and pass their "
            "application calls on");
        VmbCPP::VmbSystem::GetInstance().Shutdown();
    }
}

}  // namespace

// Takes an SDK use, registers the camera observer and starts the worker, in that order, because
// the worker needs the SDK running. The thread may be at work before this constructor returns, so
// whatever worker() reads has to be set before it starts.
VimbaDeviceLink::VimbaDeviceLink(std::shared_ptr<common::locked_type<VimbaDeviceState>> const& state,
                                 std::function<void()> restartCallback, data_callback dataCallback)
    : state(state),
      restartCallback(std::move(restartCallback)),
      dataCallback(std::move(dataCallback)),
      cameraListObserver(std::make_shared<detail::CameraListObserver>(&vimba_sdk_static_mutex)),
      clockOffset(std::make_shared<std::atomic<int>>(0)),
      callbackGate(std::make_shared<gate>()) {
    try {
        vimb->add();
    } catch (...) {
        throw common::exception_hardware_malfunction(translate("Unable to initialize hardware drivers"), 1);
    }
    try {
        displayName = state->get_accessor()->displayName;
        callbackGate->link = this;
        {
            sdk_lock const lock(vimba_sdk_static_mutex);
            VmbCPP::VmbSystem::GetInstance().RegisterCameraListObserver(cameraListObserver);
        }
        log_debug(displayName + " DeviceLink starting new worker thread.");
        workerThread = threads::thread([this] { worker(); });
    } catch (...) {
        // C++ runs no destructor for an object whose constructor threw, so this handler undoes the
        // steps itself. Unwinding has already released the SDK mutex, and the unregistration runs
        // without it, as in the destructor.
        VmbCPP::VmbSystem::GetInstance().UnregisterCameraListObserver(cameraListObserver);
        release_sdk_user();
        throw;
    }
}

// Stops the worker first, then the notifications, then the camera, and gives the SDK use back
// last, since the steps before it still need the SDK. It must not run on the worker thread,
// because a thread cannot join itself.
VimbaDeviceLink::~VimbaDeviceLink() {
    {
        std::lock_guard const lock(waitMutex);
        // Set under waitMutex although it is atomic: otherwise the change could fall between
        // pause()'s test of the flag and its sleep, the notification would be lost and the join
        // would last until the pause times out.
        cancelRequested = true;
    }
    cancelled.notify_all();
    if (workerThread.joinable()) workerThread.join();
    {
        // A notification that copied its callback before the unregistration finds the link gone.
        std::lock_guard const lock(callbackGate->mutex);
        callbackGate->link = nullptr;
    }
    // Without the SDK mutex: the SDK may wait here for a notification that waits for that mutex.
    threads::lock_audit::wait("wait for the SDK's notification thread");
    VmbCPP::VmbSystem::GetInstance().UnregisterCameraListObserver(cameraListObserver);
    tearDown(true);
    release_sdk_user();
}

// Waits up to the given time and returns true if cancellation was requested, false if the time ran
// out. With the request already made it returns at once, and the predicate sends spurious wake-ups
// back to sleep.
bool VimbaDeviceLink::pause(std::chrono::milliseconds wait) {
    std::unique_lock lock(waitMutex);
    return cancelled.wait_for(lock, wait, [this] { return cancelRequested.load(); });
}

// Finds the device, then runs the acquisition loop until cancellation. The loop recovers by itself
// from a common::exception_base thrown during a pass; an error from the search, or another
// std::exception from a pass, arrives here, marks the device lost and ends the thread without a
// retry.
void VimbaDeviceLink::worker() {
    // The setters of a callback's call wait for this thread, which the link's destruction joins.
    threads::callbacks_passed_on const passed;
    common::thread_role::frame_time_critical().apply_to_own_thread("VimbaDeviceHandler");
    log_debug(displayName + " worker started.");
    try {
        log_debug(displayName + " worker -> searching for deviceID.");
        discoverDevice();
        log_debug(displayName + " worker -> deviceID identified. Starting acquisition loop.");
        acquisitionLoop();
        log_debug(displayName + " worker -> shut down. Readon: cancellation requested (clean)");
    } catch (common::exception_base const& error) {
        deviceLost = true;
        log_debug(displayName + " unhandled exception in device thread. Thread terminated (dirty)." +
                  " Reason: " + error.pretty());
        log_fatal(translate("Device thread terminated."), "hspex_libs");
    } catch (std::exception const& error) {
        deviceLost = true;
        log_debug(displayName + " unhandled exception in device thread. Thread terminated (dirty)." +
                  " Reason: " + " unhandled exception ('" + error.what() + "'). Implementation error 252524");
        log_fatal(translate("Device thread terminated."), "hspex_libs");
    }
}

// Tries to open the camera until cameraSet holds, cancellation is requested or the attempts are
// used up. With timing.attempts at 3, passes one to three each try and pause, and the fourth gives
// up. The caller has to test cameraSet afterwards, since returning does not mean the camera is
// open.
void VimbaDeviceLink::attemptReconnect() {
    if (cameraSet) return;
    int attempt = 0;
    while (!cancelRequested) {
        common::thread_role::frame_time_critical().apply_to_own_thread();
        if (attempt >= timing.attempts) {
            log_debug(displayName + " Giving up hardware link. Check cables. Trying to reset entire module.");
            // Ends this loop and, through the same flag, acquisitionLoop, so the worker thread
            // runs out by itself.
            cancelRequested = true;
            // The owner only takes the request here; it rebuilds on a thread of its own.
            if (restartCallback) restartCallback();
        } else {
            ++attempt;
            {
                sdk_lock const lock(vimba_sdk_static_mutex);
                if (attempt == 1)
                    log_debug("Attempting to connect device " + displayName + " ...");
                else
                    log_warning(displayName + " - failed to connect. Attempt again... " + std::to_string(attempt) +
                                " / " + std::to_string(timing.attempts));
                if (connectDevice()) {
                    log_debug(displayName + " device found. Opening stream");
                    if (prepareAcquisition()) {
                        log_debug(displayName + " acquisition prepared. Synchronizing device settings.");
                        deviceLost = false;
                        updateParams(true);
                        log_debug("***    " + displayName + " => online    ***");
                    } else {
                        log_debug(displayName + " Failed to prepare acquisition. Closing device again.");
                        tearDown(false);
                    }
                } else {
                    log_debug(displayName + " device not found ");
                }
            }
            // Without the SDK mutex: the other links take their turn while this one waits.
            pause(timing.attemptWait);
        }
        common::thread_role::device_communication().apply_to_own_thread();
        if (cameraSet) return;
    }
}

void VimbaDeviceLink::acquisitionLoop() {
    auto lastTemperature = std::chrono::steady_clock::now();
    bool temperatureRead = false;
    {
        sdk_lock const lock(vimba_sdk_static_mutex);
        // Wraps a method of the link as a handler for the observer. The handler owns a share of
        // the gate rather than the link, so the gate's mutex stays valid for a late call even
        // after the link is destroyed.
        auto const reach = [gate = callbackGate](void (VimbaDeviceLink::*declare)()) {
            return [gate, declare] {
                std::lock_guard const lock(gate->mutex);
                if (gate->link) (gate->link->*declare)();
            };
        };
        cameraListObserver->onPluggedIn = reach(&VimbaDeviceLink::declareCameraReconnected);
        cameraListObserver->onPluggedOut = reach(&VimbaDeviceLink::declareCameraDisconnected);
        cameraListObserver->watchedCameraId = cameraId;
    }
    common::thread_role::device_communication().apply_to_own_thread();
    log_debug(displayName + " acquisition loop");
    while (true) {
        if (cancelRequested) {
            log_debug(displayName + " acquisition loop terminated");
            return;
        }
        try {
            tearDownIfRequested();
            attemptReconnect();
            if (!cameraSet || cancelRequested) {
                log_debug(displayName + " acquisition loop canceled (device link lost or cancellation request)");
                continue;
            }
            if (!deviceLost) {
                sdk_lock const lock(vimba_sdk_static_mutex);
                updateParams(false);
            }
            auto const now = std::chrono::steady_clock::now();
            auto const sinceReading = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTemperature);
            // The first reading does not wait for the period. After it the comparison is strict:
            // with a period of 5000 ms a pass at exactly 5000 ms skips and one at 5001 ms reads.
            if (!temperatureRead ||
                static_cast<double>(sinceReading.count()) > static_cast<double>(timing.temperaturePeriod.count())) {
                if (!deviceLost) {
                    sdk_lock const lock(vimba_sdk_static_mutex);
                    updateTemperature();
                    // Reached only when the reading did not throw, so a failed one is due again at
                    // the next pass.
                    lastTemperature = now;
                    temperatureRead = true;
                }
            }
        } catch (common::exception_base const& error) {
            log_debug(displayName + " unhandled exception in device thread: " + error.pretty());
            log_info(format_t(translate("Unhandled exception in acquisition thread of device {1}. Trying to resume.")) %
                         to_valid_wstr(displayName),
                     "hspex_libs");
            sdk_lock const lock(vimba_sdk_static_mutex);
            disconnectDevice();
        }
        // Runs after a failed pass too, so repeated errors do not spin; a cancellation cuts it
        // short.
        pause(timing.loopPause);
    }
}

}  // namespace vexlar::mods::vimba
