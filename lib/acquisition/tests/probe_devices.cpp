/*
 * Registers both probe plug-ins with the device host and hands it make_probe, which creates the
 * device and takes its first way of answering from the setup element's attribute.
 */
#include "probe_devices.hpp"

#include "vexlar/data/ForeignDelete.h"
#include "vexlar/mods/host_factory.hpp"

#include <map>

namespace vexlar::acquisition::test {

namespace {

template <class Probe>
std::shared_ptr<mods::IDevice> make_probe(pugi::xml_node const& element) {
    static std::map<std::string, answer> const answers{
        {"", answer::done}, {"held", answer::held}, {"failed", answer::failed}, {"thrown", answer::thrown}};
    auto* made = new Probe(element.attribute("id").value());
    // A word outside the map makes at() throw std::out_of_range, so a misspelt answer cannot pass
    // for another.
    made->answer_with(answers.at(element.attribute("answer").value()));
    return std::shared_ptr<mods::IDevice>(made, &data::ForeignDelete::static_release);
}

}  // namespace

void register_probes() {
    static std::once_flag once;
    // A later caller waits until the first registration has finished and can build probes right
    // away.
    std::call_once(once, [] {
        register_test_devices();
        using devices = mods::HostFactory<mods::IDevice>;
        devices::register_module({"ProbeCam", "MODS_DEVICE_PROBECAM", "Probe Camera", &make_probe<probe_cam>});
        devices::register_module({"ProbeSensor", "MODS_DEVICE_PROBESENSOR", "Probe Sensor", &make_probe<probe_sensor>});
    });
}

}  // namespace vexlar::acquisition::test
