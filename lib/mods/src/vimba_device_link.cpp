/*
 * Wraps the features of a Vimba camera, watches the camera list and starts the SDK. A feature_ptr
 * looks its feature up once, in its constructor; set_value, get_value and execute then work on it,
 * and report a feature that was not found by false or an empty optional. Writes pass through
 * write_announced, while the overloads of value_text, write and read choose the conversion and SDK
 * call for each type. CameraListObserver turns list events for one camera id into callbacks, and
 * VimbaInstance counts users so that only the first starts the system.
 */
#include "vexlar/mods/vimba/vimba_device_link.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

#include <cstdio>
#include <vector>

namespace vexlar::mods::vimba {

namespace {

std::string value_text(bool value) { return value ? "1" : "0"; }
std::string value_text(int value) { return std::to_string(value); }
std::string value_text(unsigned int value) { return std::to_string(value); }
std::string value_text(double value) {
    // Large enough for every double: %f prints up to 309 digits before the point, then the point
    // and six decimals, plus a sign.
    char text[512];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

VmbCPP::VmbErrorType write(VmbCPP::Feature& feature, bool value) { return feature.SetValue(value); }
VmbCPP::VmbErrorType write(VmbCPP::Feature& feature, int value) {
    // The cast picks the integer overload; a plain int would convert equally well to long long,
    // double and bool, and the call would be ambiguous.
    return feature.SetValue(static_cast<long long>(value));
}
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
    // The text serves the log only; what gets written is value.
    if (!quiet) log_debug(deviceName + " set " + featureName + " to " + text);
    bool writable = false;
    auto const asked = feature.IsWritable(writable);
    if (asked == VmbCPP::VmbErrorSuccess && !writable) {
        if (!quiet) log_debug(deviceName + " could not set non-writeable " + featureName);
        return false;
    }
    // If the question itself failed, the || stops there: the write is not attempted and the result
    // is the same as for a failed write.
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
    // Without a buffer the call only fills in the length.
    if (auto const code = feature.GetValue(nullptr, length); code != VmbCPP::VmbErrorSuccess) return code;
    // Sized before the second call, which writes straight into the string's storage.
    value.assign(length, '\0');
    if (length == 0) return VmbCPP::VmbErrorSuccess;
    auto const code = feature.GetValue(value.data(), length);
    // length was passed by reference again, so the text is fitted to what the second call left in
    // it.
    value.resize(length);
    return code;
}

}  // namespace

// A failed lookup does not throw. It leaves feature empty, which the other methods test before
// they use it.
feature_ptr::feature_ptr(VmbCPP::CameraPtr const& camera, std::string const& deviceName,
                         char const* const& featureName, bool quiet)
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

// raise applies to a write that was tried and failed or was refused as not writable. A feature
// that was not found gives false even with raise set.
template <class T>
bool feature_ptr::set_value(T value, bool raise) {
    if (!feature) {
        if (!quiet) log_debug(deviceName + " could not set non existent feature " + featureName);
        return false;
    }
    bool written = false;
    if constexpr (std::is_same_v<T, char const*>) {
        // Made a string so that both text types take the same path. The pointer must not be null,
        // as std::string cannot be built from that.
        std::string const text(value);
        written = detail::set_value<std::string>(*feature, deviceName, featureName, text, quiet);
    } else if constexpr (std::is_same_v<T, std::string>) {
        written = detail::set_value<std::string>(*feature, deviceName, featureName, value, quiet);
    } else {
        written = write_announced(**feature, deviceName, featureName, value, value_text(value), quiet);
    }
    if (written || !raise) return written;
    // With quiet set nothing was logged, so the exception has to name the feature; otherwise the
    // log already does, and the message names only the device.
    if (quiet) throw common::exception_hardware_malfunction(translate("Could not set feature " + featureName), 1);
    throw common::exception_hardware_malfunction(translate(deviceName + " has encountered an error."), 1);
}

// Follows the rules of set_value: a missing feature gives an empty optional even with raise set,
// and only a failed read can throw.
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
    if (quiet) throw common::exception_hardware_malfunction(translate("Could not get feature " + featureName), 1);
    throw common::exception_hardware_malfunction(translate(deviceName + " has encountered an error."), 1);
}

// Logs its failures as errors, where the value methods use debug lines. raise has no effect on a
// feature that was not found.
bool feature_ptr::execute(bool raise) {
    if (!feature) {
        if (!quiet) log_error(deviceName + " could not execute non existent feature " + featureName);
        return false;
    }
    if ((*feature)->RunCommand() == VmbCPP::VmbErrorSuccess) return true;
    if (!quiet) {
        log_error(deviceName + " could not execute feature: " + featureName);
        if (raise) throw common::exception_hardware_malfunction(translate(deviceName + " could not run: " + featureName), 1);
        return false;
    }
    if (raise) throw common::exception_hardware_malfunction(translate(deviceName + " has encountered an error."), 1);
    return false;
}

// The template bodies are visible only here, so a further type needs its own line, together with
// value_text and write overloads for setting or a read overload for getting.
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
    // Text is its own log text, so the value is passed twice.
    return write_announced(*feature, deviceName, featureName, value, value, quiet);
}

// Reads the id in two steps, length and then text. If either fails, the id stays empty and the
// event is still logged.
void CameraListObserver::CameraListChanged(VmbCPP::CameraPtr camera, VmbCPP::UpdateTriggerType reason) {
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
    // Empty for other cameras and for events other than plugging in or out. Since this is a copy,
    // it can still run after the link has changed or cleared its own callbacks, so whatever it
    // captures has to outlive that.
    if (callback) callback();
}

}  // namespace detail

// Only the step from 0 to 1 users starts the system; from 1 to 2 it is just counted. Every failure
// throws before the count is set.
void VimbaDeviceLink::VimbaInstance::add() {
    auto users = counter->get_mutable_accessor();
    if (users->users != 0) {
        ++users->users;
        return;
    }
    log_debug("Loading VmbAPI instance");
    auto& system = VmbCPP::VmbSystem::GetInstance();
    VmbCPP::VmbVersionInfo version;
    // The version is asked for before Startup, so a driver that cannot even tell its version is
    // not started.
    if (system.QueryVersion(version) != VmbCPP::VmbErrorSuccess)
        throw common::exception_shared_lib(translate("Failed to load device driver."), 1);
    log_debug("Vimba version: " + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
              std::to_string(version.patch) + " - starting");
    // A system that did not start is not counted: the next link tries again.
    if (system.Startup() != VmbCPP::VmbErrorSuccess)
        throw common::exception_shared_lib(translate("Failed to load device driver."), 1);
    users->users = 1;
}

}  // namespace vexlar::mods::vimba
