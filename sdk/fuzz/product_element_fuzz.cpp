// Builds the product module that a product element made of the fuzzer's bytes names (the Kestrelon, Dunmarra and
// Baltora calibrations' elements are its corpus) and asks it for its product data and dates. The registered generator
// is called directly, so that any exception other than the library's own refusals is a finding.
// It lives beside the C interface because only the library as a whole registers every product module.
#include "modules.hpp"

#include "hspex_test/fuzz_tolerate.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/mods/host_factory.hpp"
#include "vexlar/mods/product.hpp"

#include <cstdint>
#include <string>

#include <pugixml.hpp>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using vexlar::mods::HostFactory;
    using vexlar::mods::IProduct;
    static bool const ready = [] {
        vexlar::set_global_loglevel(vexlar::common::level::fatal);
        vexlar::sdk::register_built_in_modules();
        HostFactory<IProduct>::install_registered();
        return true;
    }();
    (void)ready;
    pugi::xml_document document;
    if (!document.load_buffer(data, size)) return 0;
    pugi::xml_node const product = document.document_element();
    auto const generator = HostFactory<IProduct>::find(product.attribute("plugin").as_string());
    if (!generator) return 0;
    hspex_test::tolerate([&] {
        if (auto const module = (*generator)(product)) {
            (void)module->get_ProductData();
            (void)module->getCalibrationDate();
            (void)module->getRadiometricCalib();
        }
    });
    return 0;
}
