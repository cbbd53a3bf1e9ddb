// Every driver and product module that the library registers, put through what the acquisition and the
// processing do with it. The tests walk the registries, so that a new leaf joins by registering itself; a
// registered leaf without a rig here fails by name. The rigs need no leaf header: they build through the
// registries and put simulated cameras into the SDK stand-ins, which are built with or without their drivers.
#include "modules.hpp"

#include "vexlar/common/settings_file.hpp"
#include "vexlar/factory/product_factory.hpp"
#include "vexlar/mods/baumer_sdk/sim_world.hpp"
#include "vexlar/mods/device.hpp"
#include "vexlar/mods/device_factory.hpp"
#include "vexlar/mods/host_factory.hpp"
#include "vexlar/mods/product.hpp"
#include "vexlar/mods/vimba_sdk/sim_world.hpp"

#include "hspex_test/baltora_calibration.hpp"
#include "hspex_test/device_element.hpp"
#include "hspex_test/dunmarra_calibration.hpp"
#include "hspex_test/fake_cam.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/kestrelon_calibration.hpp"
#include "hspex_test/measurement.hpp"
#include "hspex_test/settings_directory.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace vexlar::mods {
namespace {

using namespace std::chrono_literals;
using update_status = common::relayed_types::update_status;

// The longest wait of each step of a driver: a few seconds, although every driver here needs far less.
constexpr auto patience = 5s;
std::string const patience_text = std::to_string(patience.count()) + " s";

// What a driver needs around it: its device element, and the simulated camera that it finds, put into its
// SDK's world before the driver is built and gone with the world's reset after the driver is destroyed.
struct driver_rig {
    hspex_test::device_element element;
    std::function<void()> add_camera = [] {};
    std::function<void()> reset_world = [] {};
};
using driver_rigs = std::map<std::string, driver_rig>;

// What a product module needs: the product element of its calibration and a frame of its camera. A module
// that `makes_cube` leaves a cube in the raw measurement; the others leave it as it was.
struct product_rig {
    std::string element;
    cv::Mat raw_frame;
    bool makes_cube = true;
};
using product_rigs = std::map<std::string, product_rig>;

// One rig per driver we know, keyed by its registry key.
driver_rigs const known_drivers{
    {"Baumer2",
     {hspex_test::device_element({{"plugin", "Baumer2"}, {"displayName", "baumer"}, {"id", "baumer"}},
                                 {{"model", "M1"}, {"deviceTimeFreq", "1000000000"}},
                                 {{"flipX", "false"}, {"flipY", "false"}, {"gain", "1"}, {"integrationTimeFact", "1"}},
                                 {{"sensor_type", "SimSensor"}}, "ch0"),
      [] {
          auto& world = baumer::sim::world::instance();
          world.add_system("Baumer", "baumer");
          world.add_interface("baumer", "If0", "U3V");
          baumer::sim::camera camera;
          camera.serial = "S1";
          camera.model = "M1";
          world.add_camera("If0", camera);
      },
      [] { baumer::sim::world::instance().reset(); }}},
    {"SimCam",
     {hspex_test::device_element({{"plugin", "SimCam"}, {"displayName", "simcam"}, {"id", "simcam"}},
                                 {{"model", "sim"}, {"res_x", "64"}}, {{"gain", "1"}}, {}, "")}},
    {"Vimba",
     {hspex_test::device_element(
          {{"plugin", "Vimba"}, {"displayName", "vimba"}, {"id", "vimba"}}, {{"model", "1800 U-2050m"}},
          {{"flipX", "false"}, {"flipY", "false"}, {"color", "false"}, {"gain", "1"}, {"integrationTimeFact", "1"}},
          {{"sensor_type", "IMX264"}}, "raw"),
      [] {
          vimba::sim::camera camera;
          camera.id = "C1";
          camera.model = "1800 U-2050m";
          vimba::sim::world::instance().add_camera(camera);
      },
      [] { vimba::sim::world::instance().reset(); }}},
};

// One rig per product module we know, keyed by its registry key.
product_rigs known_products() {
    namespace generator = hspex_test::baltora;
    // The rigs' measurements hold the spectral frame under "raw".
    hspex_test::dunmarra::form dunmarra = hspex_test::dunmarra::d50();
    dunmarra.spec_channel_id = "raw";
    hspex_test::kestrelon::calibration k3 = hspex_test::kestrelon::k3();
    k3.spec_channel_id = "raw";
    return {{"Baltora1", {generator::product_xml(generator::b4()), generator::b4_raw_frame()}},
            {"QMT730", {hspex_test::kestrelon::product_xml(k3), hspex_test::kestrelon::raw_frame_f(k3)}},
            {"DUNMARRA",
             {hspex_test::dunmarra::product_xml(dunmarra),
              hspex_test::dunmarra::raw_frame(dunmarra, [](int x, int y) { return x + 2 * y; })}},
            {"SIMPRODUCT",
             {R"(<product plugin="SIMPRODUCT" displayName="simproduct"/>)", cv::Mat(4, 4, CV_16UC1, cv::Scalar(100)),
              false}}};
}

std::string failure(std::string const& key, std::string const& step, std::string const& why) {
    return key + " fails at " + step + ": " + why;
}

// Requests a change until the driver confirms it carried it out: a driver that writes its settings anew when
// it connects ends the requests before as overwritten. Why it did not by the patience, or nothing.
std::optional<std::string> unconfirmed(std::function<IDevice::update_future()> const& request,
                                       std::string const& what) {
    auto const deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        auto const change = request();
        if (change.wait_until(deadline) != std::future_status::ready)
            return what + " was not confirmed within " + patience_text;
        try {
            if (change.get() == update_status::done) return std::nullopt;
        } catch (std::exception const& error) {
            return what + " failed: " + error.what();
        }
    }
}

// That a driver reported a stored frame through its data callback, and the newest it reported: a driver that
// runs by itself may have moved its first frames out of its buffer by the time a loaded machine takes one.
struct reported_frames {
    std::promise<void> arrived;
    std::atomic_flag reported;
    std::atomic<std::uint64_t> newest{0};

    void report(std::uint64_t frame_id) {
        if (frame_id == 0) return;
        newest = frame_id;
        if (!reported.test_and_set()) arrived.set_value();
    }
};

// Unregisters the driver's callback and drops the last reference on a thread of its own; false when that did
// not end within the patience (the thread is then left to end by itself).
bool destroyed_in_time(std::shared_ptr<IDevice> device) {
    std::packaged_task<void()> destroy([device = std::move(device)]() mutable {
        device->unregisterDataCallback();
        device.reset();
    });
    auto ended = destroy.get_future();
    std::thread destroying(std::move(destroy));
    if (ended.wait_for(patience) != std::future_status::ready) {
        destroying.detach();
        return false;
    }
    destroying.join();
    return true;
}

// Builds the driver from its rig's element, starts it, triggers it in the Software mode (in any other mode it
// runs by itself) until a frame arrives, takes the frame, stops it and destroys it.
std::optional<std::string> drive(std::string const& key, driver_rig const& rig) {
    std::shared_ptr<IDevice> device;
    try {
        pugi::xml_document document;
        device = device_factory::getInstance()->getDevice(rig.element.parse(document));
    } catch (std::exception const& error) {
        return failure(key, "build", error.what());
    }
    auto const frames = std::make_shared<reported_frames>();
    auto arrival = frames->arrived.get_future();
    device->registerDataCallback([frames](std::uint64_t frame_id, double) { frames->report(frame_id); });

    auto const steps = [&]() -> std::optional<std::string> {
        std::string step = "start";
        try {
            if (auto why = unconfirmed([&] { return device->set_Run(true); }, "switching it on"))
                return failure(key, step, *why);
            step = "frame";
            if (device->get_TriggerMode() == data::TriggerMode::Software) device->trigger();
            if (arrival.wait_for(patience) != std::future_status::ready)
                return failure(key, step, "no frame within " + patience_text);
            step = "take";
            auto const frame_id = frames->newest.load();
            if (device->getData(frame_id, static_cast<int>(std::chrono::milliseconds(patience).count())).empty())
                return failure(key, step, "frame " + std::to_string(frame_id) + " is not in its buffer");
            step = "stop";
            if (auto why = unconfirmed([&] { return device->set_Run(false); }, "switching it off"))
                return failure(key, step, *why);
        } catch (std::exception const& error) {
            return failure(key, step, error.what());
        }
        return std::nullopt;
    };
    auto const failed = steps();
    if (!destroyed_in_time(std::move(device)) && !failed)
        return failure(key, "destroy", "not destroyed within " + patience_text);
    return failed;
}

// The failure of the driver installed under `key`, or nothing when it passes.
std::optional<std::string> driver_failure(std::string const& key, driver_rigs const& rigs) {
    auto const rig = rigs.find(key);
    if (rig == rigs.end()) return "no conformance rig for " + key;
    try {
        rig->second.add_camera();
    } catch (std::exception const& error) {
        return failure(key, "build", std::string("its simulated camera could not be added: ") + error.what());
    }
    auto failed = drive(key, rig->second);
    try {
        rig->second.reset_world();
    } catch (std::exception const& error) {
        if (!failed) failed = failure(key, "destroy", std::string("its SDK is still in use: ") + error.what());
    }
    return failed;
}

// The failures of every driver installed in the device registry, in key order.
std::vector<std::string> driver_failures(driver_rigs const& rigs) {
    device_factory::getInstance();
    std::vector<std::string> failures;
    for (auto const& key : HostFactory<IDevice>::installed_keys())
        if (auto failed = driver_failure(key, rigs)) failures.push_back(*failed);
    return failures;
}

// Loads the product module installed under `key` from its rig's element and makes the raw cube of a raw
// measurement of its camera; the failure, or nothing when it passes.
std::optional<std::string> product_failure(std::string const& key, product_rigs const& rigs) {
    auto const rig = rigs.find(key);
    if (rig == rigs.end()) return "no conformance rig for " + key;
    std::string step = "load";
    try {
        pugi::xml_document document;
        if (!document.load_string(rig->second.element.c_str()))
            return failure(key, step, "its rig's product element does not parse");
        auto const product = product_factory::getInstance().getProduct(document.document_element());
        if (!product) return failure(key, step, "the registry gave no module");
        step = "cube";
        auto const product_data = product->get_ProductData();
        auto measurement =
            hspex_test::raw_measurement(rig->second.raw_frame, product_data ? *product_data : data::ProductData{});
        product->cubalize_raw(measurement, nullptr);
        if (!measurement) return failure(key, step, "no measurement is left");
        if (rig->second.makes_cube && !measurement->has_cube())
            return failure(key, step, "the measurement has no cube");
    } catch (std::exception const& error) {
        return failure(key, step, error.what());
    }
    return std::nullopt;
}

// The failures of every product module installed in the product registry, in key order.
std::vector<std::string> product_failures(product_rigs const& rigs) {
    product_factory::getInstance();
    std::vector<std::string> failures;
    for (auto const& key : HostFactory<IProduct>::installed_keys())
        if (auto failed = product_failure(key, rigs)) failures.push_back(*failed);
    return failures;
}

// The drivers run their threads with plain scheduling; the settings are opened once per process.
void use_plain_scheduling() {
    hspex_test::settings_directory const directory("module_conformance_" + std::to_string(::getpid()),
                                                   hspex_test::plain_scheduling);
    common::settings_file::instance(directory.path.string());
}

// Only its standard error reaches the report of a fresh process: the failures are written there too.
void expect_none(std::vector<std::string> const& failures) {
    for (auto const& failed : failures) std::cerr << failed << '\n';
    EXPECT_EQ(failures, std::vector<std::string>{});
}

void expect_every_driver_passes() {
    use_plain_scheduling();
    sdk::register_built_in_modules();
    expect_none(driver_failures(known_drivers));
}

TEST(ModuleConformance, EveryInstalledDriverDeliversAFrame) { HSPEX_IN_FRESH_PROCESS(expect_every_driver_passes()); }

TEST(ModuleConformance, EveryInstalledProductModuleCubesARawMeasurement) {
    sdk::register_built_in_modules();
    expect_none(product_failures(known_products()));
}

// A camera that takes every setting and never delivers a frame.
std::shared_ptr<IDevice> silent_camera(pugi::xml_node const& element) {
    return std::shared_ptr<IDevice>(new hspex_test::fake_cam(element.attribute("id").value()),
                                    &data::ForeignDelete::static_release);
}

// A silent driver fails at its frame, a driver without a rig by its key.
void expect_driver_failures_named() {
    HostFactory<IDevice>::register_module({"SilentCam", "TEST_SILENT", "Silent", &silent_camera});
    HostFactory<IDevice>::register_module({"UnriggedCam", "TEST_UNRIGGED", "Unrigged", &silent_camera});
    driver_rigs const rigs{
        {"SilentCam", {hspex_test::device_element({{"plugin", "SilentCam"}, {"id", "s"}}, {}, {}, {}, "")}}};
    EXPECT_EQ(driver_failures(rigs), (std::vector<std::string>{"SilentCam fails at frame: no frame within 5 s",
                                                               "no conformance rig for UnriggedCam"}));
}

TEST(ModuleConformance, ADriverFailsByNameAndStepAndOneWithoutRigByName) {
    HSPEX_IN_FRESH_PROCESS(expect_driver_failures_named());
}

// A module that the registry cannot build fails at its loading, a module without a rig by its key.
void expect_product_failures_named() {
    auto const none = [](pugi::xml_node const&) { return std::shared_ptr<IProduct>(); };
    HostFactory<IProduct>::register_module({"EmptyProduct", "TEST_EMPTY", "Empty", none});
    HostFactory<IProduct>::register_module({"UnriggedProduct", "TEST_UNRIGGED", "Unrigged", none});
    product_rigs const rigs{{"EmptyProduct", {R"(<product plugin="EmptyProduct"/>)", cv::Mat(2, 2, CV_16UC1)}}};
    EXPECT_EQ(product_failures(rigs),
              (std::vector<std::string>{"EmptyProduct fails at load: the registry gave no module",
                                        "no conformance rig for UnriggedProduct"}));
}

TEST(ModuleConformance, AProductModuleFailsByNameAndStepAndOneWithoutRigByName) {
    HSPEX_IN_FRESH_PROCESS(expect_product_failures_named());
}

}  // namespace
}  // namespace vexlar::mods
