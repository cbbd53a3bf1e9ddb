// Scripts, setting fan-out and device queries of the live context: not available yet.
#include "live_acquisition_context_impl.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/mods/device.hpp"

namespace vexlar::acquisition {

namespace {

// Because it is marked as never returning, functions with a result type can end in this call
// without a return statement. The message is translated at the moment of the throw.
[[noreturn]] void not_yet() { throw common::exception_not_implemented(translate("not implemented exception"), 1); }

}  // namespace

using update_future = AcquisitionContext::update_future;
using OperatingMode = data::OperatingMode::OperatingMode;

// The exception leaves on the calling thread, before any script is touched, so the caller has to
// be ready for it at the call itself.
void AcquisitionContext::pimpl::execute_start_script() { not_yet(); }
// Throws before a future exists. An error therefore shows at the call and not at a later wait on
// the result, which holds for each function here that returns an update_future.
update_future AcquisitionContext::pimpl::execute_script(OperatingMode) { not_yet(); }
update_future AcquisitionContext::pimpl::set_operation_mode(OperatingMode) { not_yet(); }
update_future AcquisitionContext::pimpl::execute_command(factory::command_wrapper) { not_yet(); }
// The value is not looked at: neither the state nor a device changes, and a number out of range
// ends in the same exception as a valid one.
update_future AcquisitionContext::pimpl::set_fps(double) { not_yet(); }
update_future AcquisitionContext::pimpl::set_integration_time(double) { not_yet(); }
update_future AcquisitionContext::pimpl::set_average(unsigned int) { not_yet(); }
update_future AcquisitionContext::pimpl::set_auto_exp(bool) { not_yet(); }
update_future AcquisitionContext::pimpl::continuous(bool) { not_yet(); }
// No id is looked up in the setters for a single device, so a known and an unknown id give the
// same exception.
update_future AcquisitionContext::pimpl::set_trigger_mode(std::string const&, data::TriggerMode::TriggerMode) {
    not_yet();
}
update_future AcquisitionContext::pimpl::set_pixel_format(std::string const&, std::string const&) { not_yet(); }
update_future AcquisitionContext::pimpl::set_gain(std::string const&, double) { not_yet(); }
update_future AcquisitionContext::pimpl::set_integration_time_multiplier(std::string const&, double) { not_yet(); }
// capture() calls this after its checks and before it discards old frames, advances the session
// number and triggers. An exception from here therefore leaves the credentials as they were, with
// no device triggered and no capture registered.
void AcquisitionContext::pimpl::init_datahandler() { not_yet(); }

// D appears in no parameter and cannot be deduced, so a call has to name all three template
// arguments, with the setter's type and the property's type before it.
template <class F, class P, class D>
void AcquisitionContext::pimpl::async_on_all(F, P AcquisitionState::*, update_future) {
    not_yet();
}

// The property type has to match the field exactly. The two double forms fit `fps` and
// `integration_time`, which are relayed clampy values; `auto_exp_max_time` is a clampy without the
// relay and fits none of them.
template void AcquisitionContext::pimpl::async_on_all<update_future (mods::IDevice::*)(double),
                                                      common::relayed<common::clampy<double>>, mods::IDevice>(
    update_future (mods::IDevice::*)(double), common::relayed<common::clampy<double>> AcquisitionState::*,
    update_future);
template void AcquisitionContext::pimpl::async_on_all<update_future (mods::ICam::*)(double),
                                                      common::relayed<common::clampy<double>>, mods::ICam>(
    update_future (mods::ICam::*)(double), common::relayed<common::clampy<double>> AcquisitionState::*,
    update_future);
// The two bool forms fit the relayed flags, such as `continuous` or `binning`. `averaging` is a
// relayed unsigned int, so it matches neither these nor the double forms.
template void AcquisitionContext::pimpl::async_on_all<update_future (mods::IDevice::*)(bool), common::relayed<bool>,
                                                      mods::IDevice>(update_future (mods::IDevice::*)(bool),
                                                                     common::relayed<bool> AcquisitionState::*,
                                                                     update_future);
template void AcquisitionContext::pimpl::async_on_all<update_future (mods::ICam::*)(bool), common::relayed<bool>,
                                                      mods::ICam>(update_future (mods::ICam::*)(bool),
                                                                  common::relayed<bool> AcquisitionState::*,
                                                                  update_future);

update_future AcquisitionContext::set_fps(double fps) { return impl->set_fps(fps); }
update_future AcquisitionContext::set_integration_time(double ms) { return impl->set_integration_time(ms); }
update_future AcquisitionContext::set_average(unsigned count) { return impl->set_average(count); }
// Cancel and start are set_auto_exp() with a fixed value, so all three entry points share one
// path, and a change to the implementation's set_auto_exp() reaches each of them.
update_future AcquisitionContext::auto_exp_cancel() { return impl->set_auto_exp(false); }
update_future AcquisitionContext::auto_exp_start() { return impl->set_auto_exp(true); }
update_future AcquisitionContext::set_auto_exp(bool on) { return impl->set_auto_exp(on); }
// The facade takes the mode by reference and the implementation by value, so what is passed on is
// a copy that does not depend on the caller's variable.
update_future AcquisitionContext::set_trigger_mode(std::string const& device,
                                                   data::TriggerMode::TriggerMode const& mode) {
    return impl->set_trigger_mode(device, mode);
}
update_future AcquisitionContext::set_pixel_format(std::string const& device, std::string const& format) {
    return impl->set_pixel_format(device, format);
}
update_future AcquisitionContext::set_gain(std::string const& device, double gain) {
    return impl->set_gain(device, gain);
}
update_future AcquisitionContext::set_integration_time_multiplier(std::string const& device, double factor) {
    return impl->set_integration_time_multiplier(device, factor);
}
update_future AcquisitionContext::set_operation_mode(OperatingMode mode) { return impl->set_operation_mode(mode); }
update_future AcquisitionContext::continuous(bool on) { return impl->continuous(on); }

// From here on the facade throws by itself, without going through `impl`, so the outcome does not
// depend on the context's state.
void AcquisitionContext::enable_node(std::string const&, int, bool) { not_yet(); }
std::size_t AcquisitionContext::get_driver_queue_size(std::string const&) const { not_yet(); }
std::size_t AcquisitionContext::get_hardware_queue_size(std::string const&) const { not_yet(); }
std::size_t AcquisitionContext::get_driver_queue_used(std::string const&) const { not_yet(); }
std::size_t AcquisitionContext::get_hardware_queue_used(std::string const&) const { not_yet(); }
int AcquisitionContext::get_bandwidth(std::string const&) const { not_yet(); }
double AcquisitionContext::get_temperature(std::string const&) const { not_yet(); }
// An exception, not an empty set: a caller cannot mistake it for a mode without capabilities.
AcquisitionContext::capabilities_t AcquisitionContext::get_capabilities(std::string const&) const { not_yet(); }
std::string AcquisitionContext::get_pixel_format(std::string const&) const { not_yet(); }
std::vector<std::string> AcquisitionContext::get_available_pixel_formats(std::string const&) const { not_yet(); }
double AcquisitionContext::get_gain(std::string const&) const { not_yet(); }
double AcquisitionContext::get_integration_time_multiplier(std::string const&) const { not_yet(); }
// Throws instead of returning false, so a caller that catches the exception should not take it to
// mean that the device is offline.
bool AcquisitionContext::get_isOnline(std::string) const { not_yet(); }

}  // namespace vexlar::acquisition
