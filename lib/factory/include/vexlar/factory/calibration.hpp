#pragma once
// The parsed factory calibration of one camera setup: its merged XML document, and on request its product
// module, frame preprocessor, devices, the capabilities of each operating mode and the command scripts.
#include "vexlar/common/data_enums.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace vexlar::calibfile {
struct CalibFile;
}
namespace vexlar::data {
struct AssemblyData;
struct ProductData;
}  // namespace vexlar::data
namespace vexlar::mods {
class IDevice;
class IProduct;
}  // namespace vexlar::mods
namespace vexlar::computation::preprocessing {
class Preprocessor;
}

namespace vexlar::factory {

// One device of the setup with the roles the calibration gives it.
struct device_ptr {
    std::shared_ptr<mods::IDevice> device;
    bool required = false;    // `link` is exactly "required"
    bool primary = false;     // its data callback drives the acquisition
    bool clock_sync = false;  // takes part in clock synchronisation
    bool sw_resync = true;    // its clock may be re-synchronised in software
};

// One command of a script: the element's name and its attributes by name.
struct command_wrapper {
    std::string command;
    std::map<std::string, std::string> arguments;
};

struct scripts_t {
    std::vector<command_wrapper> start_script;
    std::map<data::OperatingMode::OperatingMode, std::vector<command_wrapper>> mode_scripts;
    data::OperatingMode::OperatingMode start_mode{};
};

// Operating-mode name, as the calibration writes it, to what the setup can do in that mode.
using capabilities_t = std::map<std::string, std::set<data::OperatingModeCapabilities::OperatingModeCapabilities>>;

// Every operation is const and safe from any thread. The document is only read after construction; each
// lazily built part (product, preprocessor, devices, capabilities, scripts) is built at most once, under its
// own lock, and a failed build is tried again at the next request. Getters hand out copies or shared pointers.
class Calibration {
public:
    using time_point = std::chrono::system_clock::time_point;

    // Parses `init_xml` and merges `delta_xml` over it. `stored_init` and `stored_delta` are the files' bytes
    // as stored (the calibration file record); without devices the calibration has an empty device list.
    // Raises exception_unspecified for XML that does not parse, exception_xml_error for a missing product
    // element or displayName, exception_parse_error for a missing serialNumber property.
    Calibration(std::string const& init_xml, std::string stored_init, std::string unique_id, std::filesystem::path path,
                bool with_devices, std::optional<std::string> stored_delta,
                std::optional<std::string> const& delta_xml);
    ~Calibration();
    Calibration(Calibration const&) = delete;
    Calibration& operator=(Calibration const&) = delete;

    std::filesystem::path path() const;
    std::string getUniqueId() const;
    // The calibration's own record, the same on every call.
    std::shared_ptr<calibfile::CalibFile> get_calib_file() const;
    std::shared_ptr<data::AssemblyData const> getAssemblyData() const;
    std::shared_ptr<data::ProductData const> getProductData() const;
    std::optional<std::string> getAnnotationKey() const;
    std::optional<std::string> getAnnotationName() const;
    // The first node that the query selects from the configuration element (empty when none); valid while
    // the calibration lives.
    pugi::xml_node extract_node(std::string const& xpath) const;
    // The product module's calibration date. Raises exception_invalid_state when the calibration has no
    // product module, the module could not be loaded (saying why) or the module has no date.
    time_point getFactoryCalibrationDate() const;
    // Empty when the calibration has no preprocessor element.
    std::shared_ptr<computation::preprocessing::Preprocessor> getPreprocessor() const;
    // In document order; a required device that cannot be built fails the call.
    std::vector<device_ptr> get_devices() const;
    // Empty when the calibration has no product element. Raises exception_invalid_state "The calibration's
    // product module could not be loaded: <why>" when the registry could not build the module.
    std::shared_ptr<mods::IProduct> get_product() const;
    // Raise exception_parse_error "The calibration '<path>' names an unknown <capability, operating mode or
    // start mode> '<name>'." for names that are none, exactly as written (a missing start mode is named '').
    scripts_t get_scripts() const;
    capabilities_t get_capabilities() const;

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::factory
