/*
 * Tests call register_test_modules before they build anything; repeated calls do nothing, as the
 * registration runs once per process. The generators then act by plug-in name, and the two
 * counters record how often some of them ran. The counters are shared by all tests of a process
 * and are never reset, so tests compare differences or use a module alone.
 */
#pragma once
// The modules the calibration tests build: the simulated product, registered as the shared library registers
// it, and fake products and drivers that count their builds or fail on purpose.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/mods/device.hpp"
#include "vexlar/mods/host_factory.hpp"
#include "vexlar/mods/simproduct/simproduct.hpp"

#include "hspex_test/fake_cam.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace vexlar::factory::test {

class fake_device : public hspex_test::fake_cam {
public:
    // The name tells apart devices that come from the same Cam module.
    explicit fake_device(std::string name) : fake_cam({}), name(std::move(name)) {}
    std::string const name;
};

inline std::atomic<int> device_builds{0};
inline std::atomic<int> flaky_product_builds{0};

inline void register_test_modules() {
    static std::once_flag once;
    std::call_once(once, [] {
        using products = mods::HostFactory<mods::IProduct>;
        using devices = mods::HostFactory<mods::IDevice>;
        mods::simproduct::register_module();
        // The lambda only throws, so its return type must be spelled out; it would otherwise be
        // deduced as void and not fit the generator.
        products::register_module(
            {"STD_FAILURE", "MODS_PRODUCT_STD_FAILURE", "STD_FAILURE",
             [](pugi::xml_node const&) -> std::shared_ptr<mods::IProduct> { throw std::runtime_error("refused"); }});
        products::register_module({"OTHER_FAILURE", "MODS_PRODUCT_OTHER_FAILURE", "OTHER_FAILURE",
                                   [](pugi::xml_node const&) -> std::shared_ptr<mods::IProduct> { throw 42; }});
        // Fails its first build with an exception that passes through the registry, then works.
        products::register_module({"FLAKY", "MODS_PRODUCT_FLAKY", "FLAKY", [](pugi::xml_node const& element) {
                                       // The old value is compared, so only the first build in the
                                       // process sees 0 and throws.
                                       if (flaky_product_builds++ == 0) throw 7;
                                       return mods::simproduct::Simproduct::generate(element);
                                   }});
        // The device is released through the given deleter instead of a plain delete.
        devices::register_module({"Cam", "MODS_DEVICE_CAM", "Test Camera", [](pugi::xml_node const& element) {
                                      ++device_builds;
                                      return std::shared_ptr<mods::IDevice>(
                                          new fake_device(element.attribute("displayName").value()),
                                          &data::ForeignDelete::static_release);
                                  }});
        devices::register_module({"Broken", "MODS_DEVICE_BROKEN", "Broken Camera",
                                  [](pugi::xml_node const&) -> std::shared_ptr<mods::IDevice> {
                                      // Counted before the throw, so failed builds are included.
                                      ++device_builds;
                                      throw common::exception_hardware_malfunction(translate("no link"), 1);
                                  }});
    });
}

}  // namespace vexlar::factory::test
