// Opens a plain calibration made of the fuzzer's bytes and asks it for everything it describes: product data
// and annotation, the capabilities of its modes, its scripts and their arguments, its preprocessor, and its
// product module with the module's dates. The bytes up to the first zero byte are the init document, those
// after it, when there is one, a delta merged over it. Devices are left out: building them starts drivers.
// It lives beside the C interface because only the library as a whole registers every product module.
#include "modules.hpp"

#include "hspex_test/fuzz_tolerate.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/computation/preprocessor.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/mods/product.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace {

using hspex_test::tolerate;
using vexlar::factory::Calibration;

void ask_everything(Calibration const& calibration) {
    (void)calibration.getProductData()->serial_number;
    (void)calibration.getAnnotationKey();
    (void)calibration.getAnnotationName();
    (void)calibration.extract_node("/configuration/product/property");
    tolerate([&] {
        for (auto const& [mode, capabilities] : calibration.get_capabilities()) (void)capabilities.count({});
    });
    tolerate([&] {
        auto const scripts = calibration.get_scripts();
        for (auto const& [mode, commands] : scripts.mode_scripts)
            for (auto const& command : commands) (void)command.arguments.count(command.command);
    });
    tolerate([&] {
        if (auto const preprocessor = calibration.getPreprocessor()) (void)preprocessor->toString();
    });
    tolerate([&] {
        if (auto const product = calibration.get_product()) {
            (void)product->get_ProductData();
            (void)product->getRadiometricCalib();
        }
    });
    tolerate([&] { (void)calibration.getFactoryCalibrationDate(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static bool const ready = [] {
        vexlar::set_global_loglevel(vexlar::common::level::fatal);
        vexlar::sdk::register_built_in_modules();
        return true;
    }();
    (void)ready;
    std::string const bytes(reinterpret_cast<char const*>(data), size);
    std::size_t const end = bytes.find('\0');
    std::string const init = bytes.substr(0, end);
    std::optional<std::string> const delta =
        end == std::string::npos ? std::nullopt : std::optional<std::string>(bytes.substr(end + 1));
    std::unique_ptr<Calibration> calibration;
    tolerate([&] {
        calibration =
            std::make_unique<Calibration>(init, init, "fuzz", "/nonexistent-hspex-fuzz/init.xml", false, delta, delta);
    });
    if (calibration) ask_everything(*calibration);
    return 0;
}
