#include "hspex.h"

#include "vexlar/factory/product_factory.hpp"
#include "vexlar/mods/device.hpp"
#include "vexlar/mods/device_factory.hpp"
#include "vexlar/mods/product.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <gtest/gtest.h>

using namespace vexlar;

// The product modules of the leaves built, in the order the library registers them.
std::vector<std::string> const built_products{
#ifdef HSPEX_MODULE_BALTORA
    "announce MODS_PRODUCT_BALTORA (Baltora1)",
#endif
#ifdef HSPEX_MODULE_KESTRELON
    "announce MODS_PRODUCT_KESTRELON (QMT730)",
#endif
    "announce MODS_PRODUCT_SIMPRODUCT (SIMPRODUCT)",
#ifdef HSPEX_MODULE_DUNMARRA
    "announce MODS_PRODUCT_DUNMARRA (DUNMARRA)",
#endif
};

// The first exported call registers the library's modules, so the registries find them on first use.
TEST(Modules, AreRegisteredBeforeARegistryIsFirstUsed) {
    HSPEX_IN_FRESH_PROCESS({
        pugi::xml_document document;
        document.load_string(R"(<product plugin="SIMPRODUCT" displayName="S"/>)");
        char buffer[256];
        ASSERT_EQ(hspex_version(buffer), status_ok);
        ASSERT_EQ(hspex_version(buffer), status_ok);
        hspex_test::scoped_capture capture;
        EXPECT_NE(mods::product_factory::getInstance().getProduct(document.document_element()), nullptr);
        std::vector<std::string> expected = built_products;
        expected.insert(expected.end(), {"loading node name=S", "done node name=S"});
        EXPECT_EQ(capture.texts(), expected);
    });
}

// The drivers of the leaves built, in the order the library registers them.
std::vector<std::string> const built_drivers{
#ifdef HSPEX_MODULE_BAUMER
    "announce MODS_DEVICE_BAUMER (Baumer2)",
#endif
#ifdef HSPEX_MODULE_VIMBA
    "announce MODS_DEVICE_VIMBA (VIMBA)",
#endif
#ifdef HSPEX_MODULE_SIMCAM
    "announce MODS_DEVICE_SIMCAM (Simulated Device)",
#endif
};

// The device registry announces its drivers on first use, in the order they were registered.
TEST(Modules, TheSimulatedCameraIsAmongTheDrivers) {
    HSPEX_IN_FRESH_PROCESS({
        char buffer[256];
        ASSERT_EQ(hspex_version(buffer), status_ok);
        hspex_test::scoped_capture capture;
        pugi::xml_document document;
        document.load_string(R"(<device plugin="SimCam" displayName="C"><property id="model" value="m"/>)"
                             R"(<node gain="1"/></device>)");
        auto const device = mods::device_factory::getInstance()->getDevice(document.document_element());
        EXPECT_EQ(device->get_Plugin(), "SimCam2");
        std::vector<std::string> announced;
        for (auto const& text : capture.texts())
            if (text.starts_with("announce ")) announced.push_back(text);
        EXPECT_EQ(announced, built_drivers);
    });
}
