// The camera's temperature and the pairing of host time with camera timestamps.
#include "baumer2_link_common.hpp"

#include "vexlar/common/exceptions.hpp"

namespace vexlar::mods::baumer {

using BGAPI2::Exceptions::IException;

namespace impl::sync_helper {

namespace {

void log_method(std::string const& name, std::string const& method) {
    log_debug("Used method for clock sync of device '" + name + "' is " + "'" + method + "'");
}

}  // namespace

// The order is one of preference. Both latch variants read the counter while it keeps running,
// whereas the reset sets it back to zero and makes earlier timestamps incomparable, so it is used
// only when neither latch exists. A camera with none of the three cannot be paired with host time,
// which ends in an exception.
sync_method determine_method_for_sync(BGAPI2::Device* device, std::string const& name) {
    auto* const nodes = device->GetRemoteNodeList();
    if (nodes->GetNodePresent("TimestampLatch")) {
        log_method(name, "TimestampLatch");
        return latch;
    }
    if (nodes->GetNodePresent("GevTimestampControlLatch")) {
        log_method(name, "GevTimestampControlLatch");
        return gev_latch;
    }
    if (nodes->GetNodePresent("GevTimestampControlReset")) {
        log_method(name, "GevTimestampControlReset");
        return timestamp_reset;
    }
    log_debug("Camera does not support any of the implemented sync mechanism");
    throw common::exception_hardware_malfunction(translate("hardware malfunction exception"), 1);
}

// Produces a pair of host time and camera ticks that describe the same instant, from which later
// timestamps can be related to host time. Returns the method used, because the caller has to react
// to a counter reset.
sync_method synchronize_device(BGAPI2::Device* device, std::chrono::system_clock::time_point& sync_time,
                               std::uint64_t& sync_ticks, std::string const& name) {
    try {
        auto const method = determine_method_for_sync(device, name);
        auto const latched = [&](char const* command, char const* value) {
            device->GetRemoteNode(command)->Execute();
            // Host time is taken right after the latch and before the value is fetched. The
            // latched value no longer changes, so the time needed to read it does not distort the
            // pair.
            sync_time = Baumer2DeviceLink::host_now();
            sync_ticks = static_cast<std::uint64_t>(device->GetRemoteNode(value)->GetInt());
        };
        switch (method) {
        case latch: latched("TimestampLatch", "TimestampLatchValue"); break;
        case gev_latch: latched("GevTimestampControlLatch", "GevTimestampValue"); break;
        case timestamp_reset:
            device->GetRemoteNode("GevTimestampControlReset")->Execute();
            sync_time = Baumer2DeviceLink::host_now();
            // After a reset the tick count at that instant is known to be zero and needs no
            // reading.
            sync_ticks = 0;
            break;
        default: throw common::exception_enum_not_handled(translate("Failed to synchronize device."), 1);
        }
        return method;
    } catch (...) {
        // Whatever went wrong, callers see one exception type, including for SDK failures and for
        // a camera without a suitable method.
        throw common::exception_hardware_malfunction(translate("Failed to synchronize device."), 1);
    }
}

}  // namespace impl::sync_helper

// The caller must already hold the state accessor, whose content is passed in. The old pair is
// copied first, because the call below overwrites it in place.
void Baumer2DeviceLink::synchronizeDeviceLocked(Baumer2DeviceState& state_locked) {
    auto const sync_time_before = state_locked.clock_sync_time;
    auto const sync_ticks_before = state_locked.clock_sync_ticks;
    auto const method = impl::sync_helper::synchronize_device(device.load(), state_locked.clock_sync_time,
                                                              state_locked.clock_sync_ticks, name);
    if (method == impl::sync_helper::timestamp_reset) {
        // The counter restarted at 0: the next buffer's timestamp is below the last one without any corruption.
        state_locked.last_buffer_timestamp = 0;
        // The replaced pair still fits timestamps counted before the restart. With a latch the
        // counter runs on, so neither this nor the timestamp above needs any change.
        before_counter_restart = synchronisation{sync_time_before, sync_ticks_before};
    }
}

// Stores 0 when the camera offers no temperature or the reading fails. If the link is cancelled,
// offline or without a device, it returns early and the last stored value stays.
void Baumer2DeviceLink::updateTemperature() {
    auto* const held = device.load();
    if (cancel_requested || offline || !held) return;
    double temperature = 0;
    {
        // The SDK lock ends with this block, before the state is taken for storing the result.
        // Elsewhere the state is locked first and the SDK second; holding them the other way round
        // could deadlock.
        auto const lock = detail::lock_sdk();
        try {
            auto* const nodes = held->GetRemoteNodeList();
            if (nodes->GetNodePresent("DeviceTemperatureSelector") &&
                held->GetRemoteNode("DeviceTemperatureSelector")->GetEnumNodeList()->GetNodePresent("Sensor")) {
                auto* const selector = held->GetRemoteNode("DeviceTemperatureSelector");
                try {
                    selector->SetValue("Sensor");
                } catch (IException const&) {
                    try {
                        // Second choice when Sensor is listed but refused. If this fails too, the
                        // temperature is read from whichever source the camera has selected.
                        selector->SetValue("InHouse");
                    } catch (IException const&) {}
                    log_debug(name + " cannot select SENSOR as Device Temperature Source");
                }
            }
            if (nodes->GetNodePresent("DeviceTemperature")) {
                auto* const node = held->GetRemoteNode("DeviceTemperature");
                // Cameras publish the temperature as a float or as an integer node, and the
                // matching getter has to be used. Any other kind leaves the 0.
                auto const kind = node->GetInterface();
                if (kind == "IFloat")
                    temperature = node->GetDouble();
                else if (kind == "IInteger")
                    temperature = static_cast<double>(node->GetInt());
            }
        } catch (IException const& failure) {
            log_debug("Unhandled exception while reading temperature. Reason: " + detail::details_compact(failure));
            temperature = 0;
        } catch (...) {
            log_debug(name + " cannot read current temperature (unknown reason)");
            temperature = 0;
        }
    }
    state->get_mutable_accessor()->temperature = temperature;
}

void Baumer2DeviceLink::syncClock() {
    auto const locked = state->get_mutable_accessor();
    auto const elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(host_now() - locked->clock_sync_time).count();
    // At exactly 10000 ms nothing happens yet; 10001 ms triggers a synchronisation. As the age is
    // taken from clock_sync_time, one made during a preparation or a start postpones this one too.
    if (elapsed <= 10000) return;
    log_debug("sync clock (last sync was " + std::to_string(elapsed) + "ms ago)");
    synchronizeDeviceLocked(*locked);
}

}  // namespace vexlar::mods::baumer
