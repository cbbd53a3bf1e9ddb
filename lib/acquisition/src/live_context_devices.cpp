// One device of the live context, addressed by its id: its own setters and the questions it answers itself
// on the caller's thread. The context keeps none of these values.
#include "live_acquisition_context_impl.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/mods/device.hpp"

#include <memory>

namespace vexlar::acquisition {

namespace {

using update_future = AcquisitionContext::update_future;

// Held for the call, so that the device stays while it answers.
std::shared_ptr<mods::IDevice> device(device_map const& devices, std::string const& id) {
    // An id is resolved on each call and nothing is cached. The pointer comes back by value, so a
    // caller can chain its call on the temporary, which keeps its share of the device until that
    // full expression ends. No check is made here: what happens for an unknown id is decided by
    // device_map::get.
    return devices.get(id).device;
}

// The camera of that id; exception_invalid_argument with `refusal` for a device that is no camera.
std::shared_ptr<mods::ICam> camera(device_map const& devices, std::string const& id, message_t const& refusal) {
    // The cast shares ownership with the device pointer, so the camera stays alive after the
    // temporary from device() is gone. It yields an empty pointer for any other kind of device.
    auto cam = std::dynamic_pointer_cast<mods::ICam>(device(devices, id));
    // Throwing here lets the callers dereference the result without a test of their own. The text
    // is theirs, so that the message names the property that was asked for.
    if (!cam) throw common::exception_invalid_argument(refusal, 1);
    return cam;
}

}  // namespace

// Works for any device, not just cameras, so there is no cast and no refusal text. The future is
// the device's own: no thread of the context is started for it.
update_future AcquisitionContext::pimpl::set_trigger_mode(std::string const& id, data::TriggerMode::TriggerMode mode) {
    return device(devices, id)->set_TriggerMode(mode);
}

// The refusal text is translated on every call, because it is an argument, though it is used only
// when the device is no camera.
update_future AcquisitionContext::pimpl::set_pixel_format(std::string const& id, std::string const& format) {
    return camera(devices, id, translate("Property 'set_pixel_format' not supported for this device node."))
        ->set_pixelFormat(format);
}

// The gain goes to the camera as given; no limit is applied on the way.
update_future AcquisitionContext::pimpl::set_gain(std::string const& id, double gain) {
    return camera(devices, id, translate("Property 'set_gain' not supported for this device node."))->set_Gain(gain);
}

// The factor reaches this one camera only. The integration time in the context's state is neither
// read nor changed here.
update_future AcquisitionContext::pimpl::set_integration_time_multiplier(std::string const& id, double factor) {
    return camera(devices, id,
                  translate("Property 'set_integration_time_multiplier' not supported for this device node."))
        ->set_IntegrationTimeFacts(factor);
}

// --- the facade

update_future AcquisitionContext::set_trigger_mode(std::string const& id, data::TriggerMode::TriggerMode const& mode) {
    return impl->set_trigger_mode(id, mode);
}
update_future AcquisitionContext::set_pixel_format(std::string const& id, std::string const& format) {
    return impl->set_pixel_format(id, format);
}
update_future AcquisitionContext::set_gain(std::string const& id, double gain) { return impl->set_gain(id, gain); }
update_future AcquisitionContext::set_integration_time_multiplier(std::string const& id, double factor) {
    return impl->set_integration_time_multiplier(id, factor);
}

// Calls the device directly, without a step in the implementation struct, and returns nothing, so
// a caller has no future to wait on.
void AcquisitionContext::enable_node(std::string const& id, int node, bool on) {
    device(impl->devices, id)->setNode(node, on);
}

bool AcquisitionContext::get_isOnline(std::string id) const { return device(impl->devices, id)->get_IsAvailable(); }

double AcquisitionContext::get_temperature(std::string const& id) const {
    return device(impl->devices, id)->get_temperature();
}

// The cast fixes the facade's type as int, whatever number the device reports; a fraction would be
// cut off.
int AcquisitionContext::get_bandwidth(std::string const& id) const {
    return static_cast<int>(device(impl->devices, id)->get_bandwidth());
}

// The cast makes the count unsigned, as in the three queue queries that follow: a negative number
// from a device would read as a very large one.
std::size_t AcquisitionContext::get_driver_queue_size(std::string const& id) const {
    return static_cast<std::size_t>(device(impl->devices, id)->get_driver_queue_size());
}

std::size_t AcquisitionContext::get_hardware_queue_size(std::string const& id) const {
    return static_cast<std::size_t>(device(impl->devices, id)->get_hardware_queue_size());
}

std::size_t AcquisitionContext::get_driver_queue_used(std::string const& id) const {
    return static_cast<std::size_t>(device(impl->devices, id)->get_driver_queue_used());
}

std::size_t AcquisitionContext::get_hardware_queue_used(std::string const& id) const {
    return static_cast<std::size_t>(device(impl->devices, id)->get_hardware_queue_used());
}

std::string AcquisitionContext::get_pixel_format(std::string const& id) const {
    return camera(impl->devices, id, translate("Property 'get_pixel_format' not supported for this device node."))
        ->get_pixelFormat();
}

// Like the other camera getters, it asks the camera anew on each call, and a device that is no
// camera ends in an exception, not in an empty list.
std::vector<std::string> AcquisitionContext::get_available_pixel_formats(std::string const& id) const {
    return camera(impl->devices, id,
                  translate("Property 'get_available_pixel_formats' not supported for this device node."))
        ->get_availablePixelFormats();
}

double AcquisitionContext::get_gain(std::string const& id) const {
    return camera(impl->devices, id, translate("Property 'get_gain' not supported for this device node."))->get_Gain();
}

double AcquisitionContext::get_integration_time_multiplier(std::string const& id) const {
    return camera(impl->devices, id,
                  translate("Property 'get_integration_time_multiplier' not supported for this device node."))
        ->get_IntegrationTimeFacts();
}

// Answered from the table filled at construction, without asking a device. It uses find() because
// the table must not change afterwards, so asking for an unknown mode adds no entry and gives an
// empty result. The caller gets a copy.
AcquisitionContext::capabilities_t AcquisitionContext::get_capabilities(std::string const& mode_name) const {
    auto const found = impl->capabilities.find(mode_name);
    return found == impl->capabilities.end() ? capabilities_t{} : found->second;
}

}  // namespace vexlar::acquisition
