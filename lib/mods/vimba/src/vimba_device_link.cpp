/*
 * Finds one camera through the Vimba SDK, opens and configures it, and takes it down again.
 * discoverDevice fills cameraId, connectDevice opens that camera and brings it to a known state,
 * and tearDown ends capture and closes it. Camera settings pass through feature_ptr, which looks a
 * feature up by name and turns SDK error codes into log lines, return values or, on request,
 * exceptions. The SDK is shared by the links of the process: VimbaInstance counts its users, and a
 * static mutex serialises discovery and requested teardowns. Events about plugged cameras arrive
 * through CameraListObserver on the SDK's side.
 */
#include "vimba_device_link.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/string.hpp"

#include <cstdio>
#include <vector>

namespace vexlar::mods::vimba {

namespace {

std::string value_text(bool value) { return value ? "1" : "0"; }
std::string value_text(int value) { return std::to_string(value); }
std::string value_text(unsigned int value) { return std::to_string(value); }
// The largest double prints as 309 digits, a point and 6 decimals, which fits the buffer even with
// a sign.
std::string value_text(double value) {
    char text[512];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

VmbCPP::VmbErrorType write(VmbCPP::Feature& feature, bool value) { return feature.SetValue(value); }
VmbCPP::VmbErrorType write(VmbCPP::Feature& feature, int value) {
    return feature.SetValue(static_cast<long long>(value));
}
// The signed 64-bit type holds the whole unsigned range, so 4000000000 does not turn negative.
VmbCPP::VmbErrorType write(VmbCPP::Feature& feature, unsigned int value) {
    return feature.SetValue(static_cast<long long>(value));
}
VmbCPP::VmbErrorType write(VmbCPP::Feature& feature, double value) { return feature.SetValue(value); }
VmbCPP::VmbErrorType write(VmbCPP::Feature& feature, std::string const& value) {
    return feature.SetValue(value.c_str());
}

// Steps 2 to 4 of every write: announce it, ask whether the feature may be written, write it.
template <class T>
bool write_announced(VmbCPP::Feature& feature, std::string const& deviceName, std::string const& featureName,
                     T const& value, std::string const& text, bool quiet) {
    if (!quiet) log_debug(deviceName + " set " + featureName + " to " + text);
    bool writable = false;
    // If the question itself fails, the write is not attempted and counts as failed. A feature
    // that is merely not writable at the moment gets its own log line but the same false.
    auto const asked = feature.IsWritable(writable);
    if (asked == VmbCPP::VmbErrorSuccess && !writable) {
        if (!quiet) log_debug(deviceName + " could not set non-writeable " + featureName);
        return false;
    }
    if (asked != VmbCPP::VmbErrorSuccess || write(feature, value) != VmbCPP::VmbErrorSuccess) {
        if (!quiet) log_debug(deviceName + " could not set " + featureName);
        return false;
    }
    return true;
}

VmbCPP::VmbErrorType read(VmbCPP::Feature& feature, bool& value) { return feature.GetValue(value); }
VmbCPP::VmbErrorType read(VmbCPP::Feature& feature, double& value) { return feature.GetValue(value); }
// Texts: the length first (0: the empty text), then the text.
VmbCPP::VmbErrorType read(VmbCPP::Feature& feature, std::string& value) {
    unsigned int length = 0;
    if (auto const code = feature.GetValue(nullptr, length); code != VmbCPP::VmbErrorSuccess) return code;
    value.assign(length, '\0');
    if (length == 0) return VmbCPP::VmbErrorSuccess;
    // length goes in as the size of the buffer and comes back as the size used, to which the text
    // is then cut.
    auto const code = feature.GetValue(value.data(), length);
    value.resize(length);
    return code;
}

}  // namespace

// The camera must not be null, as it is used at once. A failed lookup does not throw: feature
// stays empty, and the later calls on this object report that by false or nullopt.
feature_ptr::feature_ptr(VmbCPP::CameraPtr const& camera, std::string const& deviceName, char const* const& featureName,
                         bool quiet)
    : deviceName(deviceName), featureName(featureName), quiet(quiet) {
    VmbCPP::FeaturePtr found;
    auto const code = camera->GetFeatureByName(featureName, found);
    if (code == VmbCPP::VmbErrorSuccess) {
        feature = std::move(found);
    } else if (!quiet) {
        if (code == VmbCPP::VmbErrorDeviceNotOpen)
            log_debug(deviceName + " could open feature: " + this->featureName + " reason: device not opened");
        else
            log_debug(deviceName + " could not find feature: " + this->featureName);
    }
}

// Writes the value and tells whether that worked. raise concerns only a feature that exists but
// could not be written; a missing one gives false even with raise, so optional features need no
// handler. Both text types go through the string specialisation, the others straight to
// write_announced.
template <class T>
bool feature_ptr::set_value(T value, bool raise) {
    if (!feature) {
        if (!quiet) log_debug(deviceName + " could not set non existent feature " + featureName);
        return false;
    }
    bool written = false;
    if constexpr (std::is_same_v<T, char const*>) {
        std::string const text(value);
        written = detail::set_value<std::string>(*feature, deviceName, featureName, text, quiet);
    } else if constexpr (std::is_same_v<T, std::string>) {
        written = detail::set_value<std::string>(*feature, deviceName, featureName, value, quiet);
    } else {
        written = write_announced(**feature, deviceName, featureName, value, value_text(value), quiet);
    }
    if (written || !raise) return written;
    // A quiet write leaves no log line, so here the exception itself has to name the feature.
    if (quiet) throw common::exception_hardware_malfunction(to_wmsg("Could not set feature " + featureName), 1);
    throw common::exception_hardware_malfunction(to_wmsg(deviceName + " has encountered an error."), 1);
}

// Follows the same rule as set_value: a missing feature gives nullopt even with raise. For bool,
// an optional holding false is a successful read and must not be confused with nullopt.
template <class T>
std::optional<T> feature_ptr::get_value(bool raise) {
    if (!feature) {
        if (!quiet) log_debug(deviceName + " could not get non existent feature " + featureName);
        return std::nullopt;
    }
    T value{};
    if (read(**feature, value) == VmbCPP::VmbErrorSuccess) return value;
    if (!quiet) log_debug(deviceName + " could not get " + featureName);
    if (!raise) return std::nullopt;
    if (quiet) throw common::exception_hardware_malfunction(to_wmsg("Could not get feature " + featureName), 1);
    throw common::exception_hardware_malfunction(to_wmsg(deviceName + " has encountered an error."), 1);
}

// Runs a command feature. With raise, a failed command throws whether quiet or not; a missing
// feature just returns false.
bool feature_ptr::execute(bool raise) {
    if (!feature) {
        if (!quiet) log_error(deviceName + " could not execute non existent feature " + featureName);
        return false;
    }
    if ((*feature)->RunCommand() == VmbCPP::VmbErrorSuccess) return true;
    if (!quiet) {
        log_error(deviceName + " could not execute feature: " + featureName);
        if (raise)
            throw common::exception_hardware_malfunction(to_wmsg(deviceName + " could not run: " + featureName), 1);
        return false;
    }
    if (raise) throw common::exception_hardware_malfunction(to_wmsg(deviceName + " has encountered an error."), 1);
    return false;
}

// The templates are defined in this source file, so other sources can link only the types listed
// here. A new type needs a line here and a matching read overload, or write and value_text
// overloads.
template bool feature_ptr::set_value<bool>(bool, bool);
template bool feature_ptr::set_value<int>(int, bool);
template bool feature_ptr::set_value<unsigned int>(unsigned int, bool);
template bool feature_ptr::set_value<double>(double, bool);
template bool feature_ptr::set_value<char const*>(char const*, bool);
template bool feature_ptr::set_value<std::string>(std::string, bool);
template std::optional<bool> feature_ptr::get_value<bool>(bool);
template std::optional<std::string> feature_ptr::get_value<std::string>(bool);
template std::optional<double> feature_ptr::get_value<double>(bool);

namespace detail {

template <>
bool set_value<std::string>(VmbCPP::FeaturePtr const& feature, std::string const& deviceName,
                            std::string const& featureName, std::string const& value, bool quiet) {
    return write_announced(*feature, deviceName, featureName, value, value, quiet);
}

// Called by the SDK for each change of any camera, not only the one this link watches. The ID is
// asked for in two calls, first its length, then the text; if either fails, id stays empty.
void CameraListObserver::CameraListChanged(VmbCPP::CameraPtr camera, VmbCPP::UpdateTriggerType reason) {
    // The SDK's shut-down waits for this call to return, as may its unregistration of the observer.
    threads::callbacks_passed_on const passed;
    std::string id;
    unsigned int length = 0;
    if (camera->GetID(nullptr, length, false) == VmbCPP::VmbErrorSuccess) {
        std::string text(length, '\0');
        if (length == 0 || camera->GetID(text.data(), length, false) == VmbCPP::VmbErrorSuccess) {
            text.resize(length);
            id = text;
        }
    }
    // Copied under the mutex, called after it: the link may hold the mutex while it unregisters us.
    std::function<void()> callback;
    {
        std::lock_guard const lock(*sdkMutex);
        // Only plugging the watched camera in or out leads to a callback. Another camera's events,
        // and the opening or closing of the watched one, are just logged.
        bool const watched = id == watchedCameraId;
        if (watched && reason == VmbCPP::UpdateTriggerPluggedIn) callback = onPluggedIn;
        if (watched && reason == VmbCPP::UpdateTriggerPluggedOut) callback = onPluggedOut;
    }
    switch (static_cast<int>(reason)) {
    case VmbCPP::UpdateTriggerPluggedIn: log_debug("Vimba camera plugged in: " + id); break;
    case VmbCPP::UpdateTriggerPluggedOut: log_debug("Vimba camera plugged out: " + id); break;
    case VmbCPP::UpdateTriggerOpenStateChanged: log_debug("Vimba camera was opened/closed: " + id); break;
    default: log_debug("Vimba camera had unknown state change: " + id); break;
    }
    if (callback) callback();
}

// Announces to the lock audit a wait that the SDK call after it may perform. It therefore belongs
// directly before calls that stop, end or close a capture.
void waits_for_frames() {
    threads::lock_audit::wait("wait for the SDK's frame thread", &VimbaDeviceLink::vimba_sdk_static_mutex);
}

}  // namespace detail

VimbaLinkTiming& link_timing() { return VimbaDeviceLink::timing; }

// Registers one more user and starts the SDK for the first. The accessor is held during the start,
// so a second link arriving meanwhile waits and then finds either a running system or a count
// still at 0, in which case it makes its own attempt.
void VimbaDeviceLink::VimbaInstance::add() {
    auto users = counter->get_mutable_accessor();
    if (users->users != 0) {
        ++users->users;
        return;
    }
    log_debug("Loading VmbAPI instance");
    auto& system = VmbCPP::VmbSystem::GetInstance();
    VmbCPP::VmbVersionInfo version;
    if (system.QueryVersion(version) != VmbCPP::VmbErrorSuccess)
        throw common::exception_shared_lib(translate("Failed to load device driver."), 1);
    log_debug("Vimba version: " + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
              std::to_string(version.patch) + " - starting");
    // A system that did not start is not counted: the next link tries again.
    if (system.Startup() != VmbCPP::VmbErrorSuccess)
        throw common::exception_shared_lib(translate("Failed to load device driver."), 1);
    users->users = 1;
}

namespace {

using sdk_lock = threads::callback_safe_lock<threads::mutex>;

// Features the link addresses by their literal names.
char const* const DeviceUserID = "DeviceUserID";
char const* const TimestampReset = "TimestampReset";
char const* const GVSPAdjustPacketSize = "GVSPAdjustPacketSize";

// A getter that fails gives an empty text instead of an error, so one unreadable camera does not
// end the discovery.
std::string camera_text(VmbCPP::CameraPtr const& camera,
                        VmbCPP::VmbErrorType (VmbCPP::Camera::*get)(std::string&) const) {
    std::string text;
    if (((*camera).*get)(text) != VmbCPP::VmbErrorSuccess) text.clear();
    return text;
}

// The setting is read at every connection; absent or not an integer: no limit.
std::optional<int> configured_throughput_limit() {
    namespace xml = common::pugixml;
    auto const setting = common::settings_file::instance("").get_property(
        std::string(common::literals_settings_file::vimba_throughputlimit.name));
    return xml::evaluate_attribute_optional<int>(xml::property_node(setting).get_value_attribute());
}

}  // namespace

// cameraSet mirrors camera, so the question can be answered without touching the pointer itself.
bool VimbaDeviceLink::is_online() const { return !deviceLost && cameraSet && paramsSynchronized; }

feature_ptr VimbaDeviceLink::get_feature(char const* const& name, bool quiet) const {
    return feature_ptr(camera, displayName, name, quiet);
}

void VimbaDeviceLink::setCamera(VmbCPP::CameraPtr newCamera) {
    // The flag is taken from the member, since the parameter has been moved from.
    camera = std::move(newCamera);
    cameraSet = static_cast<bool>(camera);
}

// Searches until a camera is accepted, leaving its ID in cameraId and returning true, or until
// cancelled, returning false. The serial number hint counts for the first pass only: with hint
// "123" and just a "456" of the right model present, the first pass skips it and the second,
// without a required sensor ID, takes it.
bool VimbaDeviceLink::discoverDevice() {
    log_debug(displayName + " discoverDevice");
    std::string model;
    std::optional<std::string> requireSensorId;
    std::optional<std::string> serialNumberHint;
    {
        // Copied once, so that the guard is not held during a search of unknown length.
        auto const device = state->get_accessor();
        model = device->model;
        requireSensorId = device->requireSensorId;
        serialNumberHint = device->serialNumberHint;
    }
    try {
        if (requireSensorId)
            log_debug(displayName + " discoverDevice -> searching for identifier: '" + *requireSensorId + "'");
        while (!cancelRequested) {
            // One pass at a time under the SDK mutex: the other links get their turn during the pause.
            {
                sdk_lock const lock(vimba_sdk_static_mutex);
                VmbCPP::CameraPtrVector cameras;
                if (VmbCPP::VmbSystem::GetInstance().GetCameras(cameras) != VmbCPP::VmbErrorSuccess) {
                    serialNumberHint.reset();
                    continue;
                }
                for (auto const& candidate : cameras) {
                    auto const candidateModel = camera_text(candidate, &VmbCPP::Camera::GetModel);
                    auto const serial = camera_text(candidate, &VmbCPP::Camera::GetSerialNumber);
                    auto const id = camera_text(candidate, &VmbCPP::Camera::GetID);
                    if (candidateModel != model) continue;
                    log_debug(displayName + " discoverDevice -> found correct model: '" + candidateModel + "' - SN " +
                              serial + " ID: " + id);
                    if (serialNumberHint) {
                        // While the hint holds, a different serial number is passed over without
                        // being opened. A match ends the search before the user ID is looked at.
                        if (serial != *serialNumberHint) continue;
                        log_debug(displayName + " discoverDevice stopping early -> found correct SN: '" +
                                  candidateModel + "' - SN " + serial + " ID: " + id);
                        cameraId = id;
                        return true;
                    }
                    if (requireSensorId) {
                        // The user ID is a camera feature and can be read only from an opened
                        // camera. Read access is enough here; connectDevice asks for full access
                        // later.
                        if (candidate->Open(VmbCPP::VmbAccessModeRead) != VmbCPP::VmbErrorSuccess) {
                            log_error(
                                format_t(translate("Failed opening device node '{1}'")) % to_valid_wstr(displayName),
                                "hspex_libs");
                            continue;
                        }
                        auto const userId =
                            feature_ptr(candidate, displayName, DeviceUserID, true).get_value<std::string>(false);
                        if (!userId) {
                            candidate->Close();
                            continue;
                        }
                        bool const accepted = *userId == *requireSensorId;
                        if (accepted)
                            cameraId = id;
                        else
                            log_error(
                                format_t(translate(
                                    "Rejected opening device node '{1}' because the factory calibration belongs to "
                                    "a different device. Please install factory files for Camera S/N '{2}' (and "
                                    "restart the software) or connect camera with S/N '{3}'.")) %
                                    to_valid_wstr(displayName) % to_valid_wstr(*userId) %
                                    to_valid_wstr(*requireSensorId),
                                "hspex_libs");
                        // Closed before returning, also when accepted, because connectDevice opens
                        // the camera anew with full access.
                        if (candidate->Close() != VmbCPP::VmbErrorSuccess)
                            log_debug(
                                format_t(translate("Failed closing device node '{1}'")) % to_valid_wstr(displayName),
                                "hspex_libs");
                        if (accepted) return true;
                        continue;
                    }
                    cameraId = id;
                    return true;
                }
            }
            // The pause lies outside the SDK lock. A true result ends the search as cancelled.
            if (pause(timing.discoveryPause)) break;
            serialNumberHint.reset();
        }
        return false;
    } catch (...) {
        log_error("Failed to discover device (driver error)");
        // Whatever was thrown, the caller has to handle just this one exception type.
        throw common::exception_hardware_malfunction(translate("Failed to discover device (driver error)"), 1);
    }
}

// Needs the cameraId that discoverDevice found. Most settings are written without raise and their
// results ignored, so a camera lacking one of these features still connects. Only a failed opening
// or a failed timestamp reset gives false, and both leave camera empty.
bool VimbaDeviceLink::connectDevice() {
    VmbCPP::CameraPtr opened;
    if (VmbCPP::VmbSystem::GetInstance().GetCameraByID(cameraId.c_str(), opened) != VmbCPP::VmbErrorSuccess ||
        opened->Open(VmbCPP::VmbAccessModeFull) != VmbCPP::VmbErrorSuccess) {
        log_debug(displayName + " device could not be opened ");
        setCamera(nullptr);
        return false;
    }
    setCamera(std::move(opened));

    VimbaDeviceState::binning_t binning;
    std::optional<unsigned int> limit;
    {
        auto const device = state->get_accessor();
        get_feature(ReverseX, false).set_value<bool>(device->flipX, false);
        get_feature(ReverseY, false).set_value<bool>(device->flipY, false);
        limit = device->throughputLimit;
        binning = device->hwBinning;
    }
    // The device's own limit wins; the settings file is consulted only without one. With neither,
    // the limit is switched off, so that a value from an earlier session does not stay in force.
    std::optional<int> const configured = limit ? std::nullopt : configured_throughput_limit();
    if (limit || configured) {
        get_feature(DeviceLinkThroughputLimitMode, false).set_value<char const*>("On", false);
        if (limit)
            get_feature(DeviceLinkThroughputLimit, false).set_value<unsigned int>(*limit, false);
        else
            get_feature(DeviceLinkThroughputLimit, false).set_value<int>(*configured, false);
    } else {
        get_feature(DeviceLinkThroughputLimitMode, false).set_value<char const*>("Off", false);
    }
    // Factors of 1 are written too, which undoes binning left in the camera.
    get_feature(BinningHorizontal, false).set_value<unsigned int>(binning.x, false);
    get_feature(BinningVertical, false).set_value<unsigned int>(binning.y, false);
    char const* const binningMode = binning.average ? "Average" : "Sum";
    get_feature(BinningHorizontalMode, false).set_value<char const*>(binningMode, false);
    get_feature(BinningVerticalMode, false).set_value<char const*>(binningMode, false);

    stopAllTriggerSources();

    // The one setting the connection insists on: the times kept below count from this reset.
    if (!get_feature(TimestampReset, false).execute(false)) {
        log_warning(displayName + " could not reset timestamp ");
        detail::waits_for_frames();
        camera->Close();
        setCamera(nullptr);
        return false;
    }
    // Taken right after the reset, so that this system time belongs to tick 0 of the camera.
    timestampResetTime = std::chrono::system_clock::now();

    VmbCPP::StreamPtrVector streams;
    // If the streams cannot be listed, the packet size is left alone and the connection goes on.
    // Failures in the loop are only logged as well, because the feature depends on the camera's
    // interface.
    if (camera->GetStreams(streams) != VmbCPP::VmbErrorSuccess) streams.clear();
    for (auto const& stream : streams) {
        VmbCPP::FeaturePtr adjust;
        if (stream->GetFeatureByName(GVSPAdjustPacketSize, adjust) == VmbCPP::VmbErrorSuccess) {
            if (adjust->RunCommand() != VmbCPP::VmbErrorSuccess)
                log_warning(displayName +
                            " could not execute GVSPAdjustPacketSize (only possible on GigE Vision cameras)");
        } else {
            log_debug(displayName +
                      " could not find feature GVSPAdjustPacketSize (only possible on GigE Vision cameras)");
        }
    }
    timestampResetTicks = 0;
    // A correction learned during an earlier connection does not fit the clock that was just
    // reset.
    clockOffset->store(0);
    return true;
}

// Without a camera there is nothing to do, so a repeated call has no effect. Callers that know the
// camera is gone pass false and skip the stop command.
void VimbaDeviceLink::tearDown(bool stopAcquisitionFirst) {
    log_debug(displayName + " tear down");
    if (!camera) return;
    log_debug(displayName + " tear down -> device still valid. Stopping now. ");
    if (stopAcquisitionFirst) {
        log_debug(displayName + " tear down -> requested to stop acquisition. Stopping now. ");
        stopAcquisition();
    }
    log_debug(displayName + " tear down -> disconnect device");
    disconnectDevice();
}

// Needs a camera. A failed stop is logged, the queue is flushed all the same, and the result is
// true either way.
bool VimbaDeviceLink::stopAcquisition() {
    log_debug(displayName + " run StopContinuousImageAcquisition");
    detail::waits_for_frames();
    if (camera->StopContinuousImageAcquisition() != VmbCPP::VmbErrorSuccess)
        log_debug(displayName + " Failed to Stop Continous Image Acquisiton");
    camera->FlushQueue();
    return true;
}

void VimbaDeviceLink::disconnectDevice() {
    if (!camera) return;
    try {
        // The order matters: capture ends first so that no more frames are filled, then the queue
        // is emptied, and only then are the frames revoked and the camera closed. Return codes are
        // not looked at, so a camera that no longer answers still passes through each step.
        detail::waits_for_frames();
        camera->EndCapture();
        camera->FlushQueue();
        camera->RevokeAllFrames();
        camera->Close();
    } catch (...) {
        log_fatal("Exception when disconnecting Vimba Device.");
    }
    // Placed after the handler, so that the camera is given up even when a step threw.
    setCamera(nullptr);
}

void VimbaDeviceLink::stopAllTriggerSources() {
    log_debug(displayName + " stopAllTriggerSources ");
    get_feature(AcquisitionFrameRateEnable, false).set_value<bool>(false, false);
    auto selector = get_feature(TriggerSelector, false);
    // TriggerMode refers to whichever entry TriggerSelector currently holds, so one feature object
    // serves them all: with entries "FrameStart" and "LineStart" the loop selects the first,
    // writes "Off", then does the same for the second. The selector stays on the last entry.
    auto mode = get_feature(TriggerMode, false);
    if (!selector.feature || !mode.feature) return;
    std::vector<std::string> entries;
    if ((*selector.feature)->GetValues(entries) != VmbCPP::VmbErrorSuccess) {
        log_error(displayName + " could not get values for feature " + "TriggerSelector");
        entries.clear();
    }
    for (auto const& entry : entries) {
        selector.set_value<std::string>(entry, false);
        mode.set_value<char const*>("Off", false);
    }
}

// The camera is read before the state's guard is taken, which then covers just the assignment.
// After a failed read the last known temperature remains.
void VimbaDeviceLink::updateTemperature() {
    auto const temperature = get_feature(DeviceTemperature, false).get_value<double>(false);
    if (!temperature) {
        log_error("Could not read device temperature");
        return;
    }
    state->get_mutable_accessor()->temperature = *temperature;
}

void VimbaDeviceLink::printState() const {
    // Shared by all links, so that the dumps of two cameras do not mix in the log.
    static threads::mutex mutex;
    threads::callback_safe_lock<threads::mutex> const lock(mutex);
    auto const print = [this](char const* const& name) {
        feature_ptr feature(camera, displayName, name, true);
        if (!feature.feature) return;
        // If the type cannot be determined it stays unknown, and the value is read as text like
        // any type other than float and bool. A failed read prints as zero or as an empty text.
        auto type = VmbCPP::VmbFeatureDataUnknown;
        (*feature.feature)->GetDataType(type);
        std::string value;
        if (type == VmbCPP::VmbFeatureDataFloat) {
            char text[512];
            std::snprintf(text, sizeof text, "%f", feature.get_value<double>(false).value_or(0.0));
            value = text;
        } else if (type == VmbCPP::VmbFeatureDataBool) {
            value = feature.get_value<bool>(false).value_or(false) ? "1" : "0";
        } else {
            value = feature.get_value<std::string>(false).value_or("");
        }
        log_debug(displayName + " " + name + " = \t\t'" + value + "'");
    };
    // Every entry of the selector with the features it chooses, then the selector as it was.
    auto const group = [&](char const* const& selectorName, std::vector<char const*> const& names) {
        // Although the method is const, this moves a selector in the camera. With two lines and
        // three names it prints six values. The selector is put back only if its first value could
        // be read.
        feature_ptr selector(camera, displayName, selectorName, true);
        if (!selector.feature) return;
        auto const current = selector.get_value<std::string>(false);
        std::vector<std::string> entries;
        (*selector.feature)->GetValues(entries);
        for (auto const& entry : entries) {
            (*selector.feature)->SetValue(entry.c_str());
            for (char const* const& name : names) print(name);
        }
        if (current) (*selector.feature)->SetValue(current->c_str());
    };
    print(AcquisitionFrameRateEnable);
    print(AcquisitionFrameRate);
    group(LineSelector, {LineSelector, LineMode, LineSource});
    group(TriggerSelector, {TriggerSelector, TriggerSource, TriggerActivation, TriggerMode});
    char const* const AcquisitionStatus = "AcquisitionStatus";
    print(AcquisitionMode);
    print(AcquisitionStatus);
}

// Sets flags and leaves the camera alone: is_online turns false at once, while the actual work
// waits for tearDownIfRequested.
void VimbaDeviceLink::declareCameraDisconnected() {
    deviceLost = true;
    tearDownRequested = true;
}

void VimbaDeviceLink::declareCameraReconnected() {}

void VimbaDeviceLink::tearDownIfRequested() {
    // exchange reads and clears the flag in one step, so a request is served once, and one that
    // arrives during the teardown is kept for the next call. The SDK mutex is taken only when
    // there is work. The camera counts as lost, hence no stop command.
    if (!tearDownRequested.exchange(false)) return;
    sdk_lock const lock(vimba_sdk_static_mutex);
    tearDown(false);
}

}  // namespace vexlar::mods::vimba
