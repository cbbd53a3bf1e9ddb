// How a Baumer device link finds its camera among the SDK's systems, interfaces and devices, checks that it
// is the calibrated one and connects it.
#include "baumer2_link_common.hpp"

#include <optional>
#include <thread>

namespace vexlar::mods::baumer {

using BGAPI2::Exceptions::IException;
using BGAPI2::Exceptions::ResourceInUseException;

namespace {

bool is_baumer(BGAPI2::System* system) {
    if (system->GetVendor() == "Baumer") return true;
    log_debug("Skipping non Baumer system \"" + system->GetID() + "\" (" + system->GetID() + ")");
    return false;
}

// Advice only: the scan goes on with all devices found on the interface.
void warn_multiple_candidates(BGAPI2::Interface* interface) {
    log_warning(format_t(translate("Found multiple candidates on interface '{1}'. For performance reasons, it is "
                                   "recommended to use one NIC per respective Ethernet port or one USB host port "
                                   "for one USB connection (not HUB).")) %
                    to_valid_wstr(interface->GetDisplayName()),
                detail::channel);
}

void warn_interface(std::string const& message, std::string const& interface_id) {
    log_warning(format_t(translate(message)) % to_valid_wstr(interface_id), detail::channel);
}

// Closes an interface that the scan opened itself.
void close_own_interface(BGAPI2::Interface* interface, bool opened_here, std::string const& interface_id) {
    try {
        // An interface that was already open before the scan may be in use elsewhere, so it is
        // left alone.
        if (opened_here && interface->IsOpen()) interface->Close();
    } catch (IException const&) {
        warn_interface("Interface '{1}' failed to close.", interface_id);
    }
}

// Opens the interface when needed, lists its devices and hands them to `scan`; closes the interface again
// when this opened it, unless `scan` keeps it (returns true). A failure is logged, the interface closed.
template <class Scan>
bool scan_interface(BGAPI2::Interface* interface, std::string const& interface_id, bool report_single,
                    char const* failure_message, Scan scan) {
    bool opened_here = false;
    // Stays false if the scan throws, so an interface opened here is closed again after a failure
    // as well.
    bool keep = false;
    try {
        if (!interface->IsOpen()) {
            interface->Open();
            // Set only after Open has returned, so an interface that refused to open is not closed
            // afterwards.
            opened_here = true;
        }
        auto* const devices = interface->GetDevices();
        // The size checks and the scan below work on the list as this call leaves it.
        devices->Refresh(100);
        if (devices->size() > 1)
            warn_multiple_candidates(interface);
        else if (report_single && devices->size() == 1)
            log_debug("Found candidate on interface \"" + interface->GetDisplayName() + "\"");
        keep = scan(*devices);
    } catch (ResourceInUseException const& failure) {
        // This handler has to stand before the one for IException, its base class, which would
        // otherwise catch the case and hide that the interface is merely in use.
        log_debug(detail::details(failure));
        warn_interface("Interface '{1}' already in use.", interface_id);
    } catch (IException const&) {
        warn_interface(failure_message, interface_id);
    }
    if (!keep) close_own_interface(interface, opened_here, interface_id);
    return keep;
}

// An IPv4 address as one 32-bit number with the first octet in the highest byte, the form that the
// masks and shifts here expect.
std::uint32_t address(BGAPI2::Node* node) { return static_cast<std::uint32_t>(node->GetInt()); }

// Splits the number into its four octets for placeholders {3} to {6}: 0x01020304 is shown as 1, 2,
// 3 and 4.
void log_address_error(std::string const& message, std::string const& name, std::string const& interface_name,
                       std::uint32_t shown) {
    // A format keeps references to its arguments: all of them live until it is logged.
    log_error(format_t(translate(message)) % to_valid_wstr(name) % to_valid_wstr(interface_name) % (shown >> 24) %
                  ((shown >> 16) & 0xFFu) % ((shown >> 8) & 0xFFu) % (shown & 0xFFu),
              detail::channel);
}

// True when the GigE Vision device suits its interface's subnet; logs why not. The same-address check is
// made only while connecting.
bool subnet_fits(BGAPI2::Device* device, BGAPI2::Interface* interface, std::string const& name, bool connecting) {
    // Read with GetNode from the host side rather than with GetRemoteNode from the camera, because
    // the check runs while the device is not open: before connecting, or after an opening has
    // failed.
    auto const interface_address = address(interface->GetNode("GevInterfaceSubnetIPAddress"));
    auto const interface_mask = address(interface->GetNode("GevInterfaceSubnetMask"));
    auto const device_address = address(device->GetNode("GevDeviceIPAddress"));
    auto const device_mask = address(device->GetNode("GevDeviceSubnetMask"));
    // Each address is cut with its own mask. With masks of 0xFFFFFF00, a device at 0x0A000207 and
    // an interface at 0x0A000105 give 0x0A000200 and 0x0A000100, so the camera is rejected; at
    // 0x0A000107 it would fit.
    if ((device_address & device_mask) != (interface_address & interface_mask)) {
        log_address_error(
            "Device {1}: connection to wrong interface or interface has wrong subnet. Interface {2}'s "
            "subnet should be: {3}.{4}.{5}.{6} - Maybe you have inadvertently interchanged the cables "
            "to the cameras?",
            name, interface->GetDisplayName(), device_address & device_mask);
        return false;
    }
    // Equal addresses pass the subnet check above and need their own test. The message proposes
    // the next higher address for the interface.
    if (connecting && interface_address == device_address) {
        log_address_error(
            "Device {1} has the same IP as the computes's interface '{2}' You must change the "
            "interface's IP. Recommended IP: {3}.{4}.{5}.{6}",
            name, interface->GetDisplayName(), interface_address + 1);
        return false;
    }
    return true;
}

// Whether the opened device carries the calibrated identity; closes it again.
bool identity_matches(BGAPI2::Device* device, std::string const& required, std::string const& name) {
    // The answer is no until the identity is proven: a missing node and an empty identity both
    // count as a mismatch.
    bool matches = false;
    if (device->GetRemoteNodeList()->GetNodePresent("DeviceUserID")) {
        auto const identity = device->GetRemoteNode("DeviceUserID")->GetValue();
        log_debug("got S/N " + identity);
        matches = !identity.empty() && identity == required;
        if (!matches)
            log_error(format_t(translate("Rejected opening device node '{1}' because the factory calibration belongs "
                                         "to a different device. Please install factory files for Camera S/N '{2}' "
                                         "(and restart the software) or connect camera with S/N '{3}'.")) %
                          to_valid_wstr(name) % to_valid_wstr(identity) % to_valid_wstr(required),
                      detail::channel);
    } else {
        detail::error(
            "Error while reading from device node '{1}'. Cannot verify that this device matches with the "
            "installed factory file!",
            name);
    }
    try {
        // The caller opened the device just for this check, and connectDevice opens it again
        // later. A failed closing is reported but does not change the verdict.
        device->Close();
    } catch (IException const&) {
        detail::warn("Could not close device {1} after checking the S/N.", name);
    }
    return matches;
}

}  // namespace

// Blocks until a camera of the configured model, and of the required identity if one is set, is
// found or the link is cancelled. Only its serial number is kept, in device_serial; connectDevice
// later uses that to find the camera again and open it.
bool Baumer2DeviceLink::discoverDevice() {
    log_debug(name + " discoverDevice");
    std::string model;
    std::optional<std::string> required;
    {
        // The two values are copied so that the state is not held during a search that may last
        // indefinitely.
        auto const locked = state->get_accessor();
        model = locked->model;
        required = locked->require_sensor_id;
    }
    if (required) log_debug(name + " discoverDevice -> searching for identifier: '" + *required + "'");
    while (true) {
        if (cancel_requested) {
            log_debug(name + " discoverDevice -> cancellation has been requested. Giving up.");
            return false;
        }
        {
            // Held for one round and released before the pause, so that other links can use the
            // SDK while this one waits.
            auto const lock = detail::lock_sdk();
            log_debug("Listing available systems:");
            try {
                auto* const systems = BGAPI2::SystemList::GetInstance();
                for (auto const& [system_id, system] : *systems) {
                    if (!is_baumer(system)) continue;
                    if (system->IsOpen()) system->Close();
                    system->Open();
                    auto* const interfaces = system->GetInterfaces();
                    interfaces->Refresh(100);
                    for (auto const& [interface_id, interface] : *interfaces) {
                        // The transport decides how the device is opened for the identity check
                        // and whether a subnet can be the reason for a failure.
                        bool const usb = interface->GetTLType() == "U3V";
                        std::string candidate;
                        // A named capture: clang 14 cannot capture structured bindings.
                        scan_interface(interface, interface_id, true, "Error reading interface '{1}'.",
                                       [&, &interface = interface](auto& devices) {
                                           for (auto const& [device_id, found] : devices) {
                                               if (found->GetModel() != model) continue;
                                               if (required) {
                                                   try {
                                                       if (usb)
                                                           found->OpenExclusive();
                                                       else
                                                           found->OpenReadOnly();
                                                   } catch (IException const&) {
                                                       // A read-only opening fails on a wrong subnet: the check says
                                                       // so.
                                                       if (!usb) subnet_fits(found, interface, name, false);
                                                       detail::warn("Could not open device for checking the S/N '{1}'.",
                                                                    name);
                                                       // A camera that cannot be checked is passed over;
                                                       // another device on the interface may still be the
                                                       // right one.
                                                       continue;
                                                   }
                                                   if (!identity_matches(found, *required, name)) continue;
                                               }
                                               // The loop goes on after a match, so with several
                                               // matching cameras on one interface the last one
                                               // listed is taken.
                                               candidate = found->GetSerialNumber();
                                               log_debug("Found matching device with SN: \"" + candidate + "\"");
                                           }
                                           // Nothing needs to stay open, since only the serial
                                           // number is used further, so scan_interface closes what
                                           // it opened.
                                           return false;
                                       });
                        // Assigned for every interface, even without a match, so a serial number
                        // from an earlier connection does not survive an unsuccessful search.
                        device_serial = candidate;
                        if (!device_serial.empty()) {
                            log_debug(name + " discoverDevice -> found device " + device_serial);
                            return true;
                        }
                    }
                }
            } catch (IException const& failure) {
                // An SDK failure costs only this round; the search starts over after the pause.
                log_debug("Error listing devices. Details: " + detail::details_compact(failure));
            }
        }
        // The discovery pace: the SDK announces no camera that appears, so the lists are read twice a second.
        pause(std::chrono::milliseconds(500));
    }
}

// Looks up the camera whose serial number discoverDevice has stored, opens it exclusively and
// registers its events. The SDK lock is held throughout. A false result means that the camera was
// not found, did not fit the subnet or could not be opened.
bool Baumer2DeviceLink::connectDevice() {
    log_debug(name + " connectDevice");
    auto const lock = detail::lock_sdk();
    BGAPI2::Device* selected = nullptr;
    try {
        for (auto const& [system_id, system] : *BGAPI2::SystemList::GetInstance()) {
            if (selected) break;
            if (!is_baumer(system)) continue;
            // A system that is already open is used as it is, unlike in discoverDevice, which
            // closes and reopens it.
            if (!system->IsOpen()) system->Open();
            auto* const interfaces = system->GetInterfaces();
            interfaces->Refresh(100);
            for (auto const& [interface_id, interface] : *interfaces) {
                bool const gev = interface->GetTLType() == "GEV";
                // A named capture: clang 14 cannot capture structured bindings.
                auto const select = [&, &interface = interface](auto& devices) {
                    for (auto const& [device_id, found] : devices) {
                        if (found->GetSerialNumber() != device_serial) continue;
                        // GigE Vision numbers its blocks from 1 and USB3 Vision from 0. Adding 0
                        // or 1 makes the first frame number 1 in both cases.
                        frame_id_offset = gev ? 0 : 1;
                        // If the subnet does not fit, nothing is selected and the search
                        // continues, as the same camera may also be reachable through another
                        // interface.
                        if (!gev || subnet_fits(found, interface, name, true)) selected = found;
                        break;
                    }
                    // The selected camera's interface stays open.
                    return selected != nullptr;
                };
                if (scan_interface(interface, interface_id, false, "Interface '{1}' unkown error.", select)) break;
            }
        }
    } catch (IException const& failure) {
        log_debug("Error listing Baumer devices. Details: " + detail::details_compact(failure));
        log_warning(translate("Could not list devices."), detail::channel);
    }
    if (!selected) return false;

    log_debug(name + " found device");
    device = selected;
    // Has to be cleared before parameters can be written again, because updateParams and
    // updateTemperature return at once while it is set.
    offline = false;
    try {
        log_debug(name + " open device.");
        selected->OpenExclusive();
        // The camera may still be acquiring from an earlier session, and its configuration needs
        // it stopped.
        selected->GetRemoteNode("AcquisitionStop")->Execute();
        log_debug(name + " access status after opening: " + selected->GetAccessStatus());
    } catch (IException const& failure) {
        log_debug("Failed to open device. Details: " + detail::details_compact(failure));
        // The pointer was set before the opening, so it is taken back here; other methods treat a
        // device that is not null as connected.
        device = nullptr;
        return false;
    }

    // Both event registrations below are optional. If one fails, the camera still works and the
    // user is only warned that a lost connection may go unnoticed.
    auto const warn_detection = [&] {
        detail::warn(
            "Due to initialization problems, the component '{1}' will probably not detect if the "
            "connection was lost.",
            name);
    };
    try {
        log_debug(name + " registering interface's PNP event.");
        // The parent of the device is its interface, which reports devices that appear or vanish.
        // With polling, events wait until they are fetched instead of arriving through a callback.
        selected->GetParent()->RegisterPnPEvent(BGAPI2::EventMode::Polling);
    } catch (IException const& failure) {
        log_debug("Failed to register pnp event on interface. Details: " + detail::details_compact(failure));
        warn_detection();
    }
    try {
        log_debug(name + " registering device event.");
        auto* const selector = selected->GetRemoteNode("EventSelector");
        // The selector must point to the event before EventNotification is written, because the
        // notification applies to the selected event only.
        if (selector->GetEnumNodeList()->GetNodePresent("TriggerSkipped")) {
            selector->SetValue("TriggerSkipped");
            auto* const notification = selected->GetRemoteNode("EventNotification");
            if (notification->GetEnumNodeList()->GetNodePresent("On")) {
                notification->SetValue("On");
                log_debug("activated event notification 'TriggerSkipped' (variant A)");
            } else {
                // Cameras without the value On use this name for switching the notification on.
                notification->SetValue("GigEVisionEvent");
                log_debug("activated event notification 'TriggerSkipped' (variant B)");
            }
        }
        // Registered even if the camera does not offer TriggerSkipped, as other device events may
        // still arrive.
        selected->RegisterDeviceEvent(BGAPI2::EventMode::Polling);
    } catch (IException const& failure) {
        log_debug("Failed to register events on device. Details: " + detail::details_compact(failure));
        warn_detection();
    }
    // The heartbeat exists only on GigE Vision: the camera gives up its control connection when
    // the host stays silent for that long. The first node counts in microseconds and the second in
    // milliseconds, so 10000000 and 10000 both mean ten seconds.
    if (selected->GetTLType() == "GEV") {
        if (selected->GetRemoteNodeList()->GetNodePresent("DeviceLinkHeartbeatTimeout"))
            selected->GetRemoteNode("DeviceLinkHeartbeatTimeout")->SetDouble(10000000.0);
        else
            selected->GetRemoteNode("GevHeartbeatTimeout")->SetInt(10000);
    }
    log_debug(name + " connectDevice complete ");
    return true;
}

}  // namespace vexlar::mods::baumer
