#pragma once
// Who recorded a measurement: the software (AssemblyData) and the camera (ProductData). Shared read-only.
#include <memory>
#include <string>

namespace vexlar::data {

struct AssemblyData {
    std::string version;
    std::string architecture;
    std::string operating_system;

    // This library: "major.minor.patch build:<id>", "x64", "linux".
    static std::shared_ptr<AssemblyData const> currentAssemblyData();
};

struct ProductData {
    std::string name;
    std::string serial_number;
};

}  // namespace vexlar::data
