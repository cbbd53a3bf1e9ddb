#pragma once
// What the processing tests build on: a simulated product with hooks for every operation the context uses,
// calibrations of it with chosen capabilities, measurements that fit them, and scratch folders.
#include "vexlar/common/data_enums.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/mods/host_factory.hpp"
#include "vexlar/mods/simproduct/simproduct.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexlar::processing::test {

namespace fs = std::filesystem;
using measurement_ptr = std::shared_ptr<data::Measurement>;
using time_point = std::chrono::system_clock::time_point;

// The simulated product with hooks also for the preview and the distance calibration.
class hooked_product : public mods::simproduct::Simproduct {
public:
    using Simproduct::Simproduct;

    std::function<void(measurement_ptr&, reference)> calcPreview_hook;
    std::function<bool(double, measurement_ptr&)> calcDistanceCalib_hook;

    void calcPreview(measurement_ptr& measurement, reference distance) const override {
        if (calcPreview_hook) calcPreview_hook(measurement, distance);
    }
    bool calcDistanceCalib(double distance, measurement_ptr& measurement) const override {
        return calcDistanceCalib_hook ? calcDistanceCalib_hook(distance, measurement) : true;
    }
};

inline void register_hooked_product() {
    static std::once_flag once;
    std::call_once(once, [] {
        mods::HostFactory<mods::IProduct>::register_module(
            {"HOOKED", "MODS_PRODUCT_HOOKED", "HOOKED", [](pugi::xml_node const& element) {
                 return std::shared_ptr<mods::IProduct>(new hooked_product(element),
                                                        &data::ForeignDelete::static_release);
             }});
    });
}

// A folder of this process below the temporary directory, emptied first.
inline fs::path scratch(std::string const& name) {
    fs::path const path = fs::temp_directory_path() / ("hspex_processing_" + std::to_string(::getpid())) / name;
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

using operating_modes = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The mode elements of an operation, each with its capabilities.
inline std::string mode_elements(operating_modes const& modes) {
    std::string text;
    for (auto const& [mode, capabilities] : modes) {
        text += R"(<mode name=")" + mode + R"(">)";
        for (auto const& capability : capabilities) text += "<capability>" + capability + "</capability>";
        text += "</mode>";
    }
    return text;
}

// The configuration text of a hooked product with the serial number and, per operating mode, capabilities.
inline std::string configuration(operating_modes const& modes, std::string const& serial = "1234") {
    return R"(<configuration><product plugin="HOOKED" displayName="simproduct"><property id="serialNumber" value=")" +
           serial + R"("/></product><operation>)" + mode_elements(modes) + "</operation></configuration>";
}

inline std::vector<std::string> const every_set = {"PROCESSING_SET_WHITE", "PROCESSING_SET_DARK",
                                                   "PROCESSING_SET_SPRADCALIB", "PROCESSING_SET_DISTANCECALIB",
                                                   "PROCESSING_CUBE_SPECTRALRADIANCE"};
inline std::vector<std::string> const every_cube = {"PROCESSING_CUBE_RAW", "PROCESSING_CUBE_DARKSUBTRACT",
                                                    "PROCESSING_CUBE_REF", "PROCESSING_CUBE_SPECTRALRADIANCE"};
// Internal mode setting every reference, Software mode making every cube.
inline operating_modes const every_mode = {{"Internal", every_set}, {"Software", every_cube}};

// A calibration kept at `folder`/init.xml (the folder need not exist); its stored bytes are its text.
inline std::shared_ptr<factory::Calibration> calibration(std::string const& text, std::string const& id = "calib_A",
                                                         fs::path const& folder = "/nowhere") {
    register_hooked_product();
    return std::make_shared<factory::Calibration>(text, text, id, folder / "init.xml", false, std::nullopt,
                                                  std::nullopt);
}

inline std::shared_ptr<factory::Calibration> full_calibration(std::string const& id = "calib_A",
                                                              fs::path const& folder = "/nowhere") {
    return calibration(configuration(every_mode), id, folder);
}

inline std::shared_ptr<hooked_product> hooks_of(factory::Calibration const& calibration) {
    return std::dynamic_pointer_cast<hooked_product>(calibration.get_product());
}

inline time_point product_date() { return *hooked_product(pugi::xml_node()).getCalibrationDate(); }

// A measurement of the hooked product: serial "1234", the product's calibration date, no capabilities.
inline measurement_ptr measurement(std::string const& id = "calib_A", std::string const& name = "shot",
                                   std::string const& folder = "", double integration_time = 10.0) {
    return std::make_shared<data::Measurement>(
        folder, name, integration_time, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{"simproduct", "1234"}),
        std::chrono::system_clock::now(), product_date(), id, nullptr, nullptr, nullptr, nullptr, "", "", "", 0, 0, 1,
        0, data::Measurement::capability_set{}, false, data::OperatingMode::Software, std::nullopt);
}

inline measurement_ptr with_serial(measurement_ptr shot, std::string const& serial) {
    shot->setProductData(std::make_shared<data::ProductData const>(data::ProductData{"simproduct", serial}));
    return shot;
}

// A measurement that counts as a poor reference (it carries a quality flag).
inline measurement_ptr poor(measurement_ptr reference) {
    reference->addDataElement("Flag_DataIsOverilluminated", {});
    return reference;
}

// Whether exactly this text was logged at this level.
inline bool logged(std::vector<hspex_test::capturing_sink::entry> const& entries, common::level value,
                   std::string const& text) {
    return std::ranges::any_of(entries, [&](auto const& entry) { return entry.level == value && entry.text == text; });
}

}  // namespace vexlar::processing::test
