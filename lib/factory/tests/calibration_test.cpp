/*
 * Checks how a Calibration parses an init document, merges an optional delta over it and then
 * builds its parts on demand. Construction parses, merges and validates; the product module, the
 * preprocessor and the devices come into being at the first call that asks for them. Good results
 * are kept and shared between calls, while a failed product, preprocessor or required device is
 * tried again. The tests observe this through exceptions, pointer equality, captured log texts and
 * the process-wide build counters of the test modules. Modules have to be registered before a
 * product or device is asked for.
 */
#include "test_modules.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/version.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/mods/simproduct/simproduct.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <future>

#include <gtest/gtest.h>

namespace vexlar::factory {
namespace {

using hspex_test::scoped_capture;

// Carries the displayName and the serialNumber property that construction insists on. The plugin
// value comes into play only when the product module is built.
std::string const simple_init =
    R"(<configuration><product plugin="SIMPRODUCT" displayName="S"><property id="serialNumber" value="1"/></product></configuration>)";

// The second and sixth constructor arguments are the stored forms, which get_calib_file hands out
// as they are; the first and last are the documents that get parsed. A stored delta is passed
// exactly when a parsed one is.
std::shared_ptr<Calibration> calibration(std::string const& init,
                                         std::optional<std::string> const& delta = std::nullopt,
                                         bool with_devices = true) {
    test::register_test_modules();
    return std::make_shared<Calibration>(init, "stored", "init_id", "/cal/init.daq", with_devices,
                                         delta ? std::optional<std::string>("stored delta") : std::nullopt, delta);
}

// A configuration with the given product plug-in and further elements.
std::string configuration(std::string const& plugin, std::string const& rest = "") {
    // Both arguments go into the XML unescaped, so plugin must be a valid attribute value and rest
    // must consist of complete elements, which become siblings after the product.
    return R"(<configuration><product plugin=")" + plugin +
           R"(" displayName="S"><property id="serialNumber" value="1"/></product>)" + rest + "</configuration>";
}

// Compares whole texts: a longer log line that merely contains the text does not count.
long count(std::vector<std::string> const& texts, std::string const& text) { return std::ranges::count(texts, text); }

TEST(Calibration, KeepsWhatItWasGiven) {
    ASSERT_EQ(simple_init.size(), 125u);
    test::register_test_modules();
    // A stored delta is given without a parsed one. Nothing is merged and no annotation name
    // arises, yet the stored text must still appear as the file's annotation.
    Calibration const made(simple_init, "encrypted bytes", "init_0123", "/factory/init.daq", true, "delta bytes",
                           std::nullopt);
    EXPECT_EQ(made.getProductData()->name, "S");
    EXPECT_EQ(made.getProductData()->serial_number, "1");
    EXPECT_EQ(made.getUniqueId(), "init_0123");
    EXPECT_EQ(made.path(), "/factory/init.daq");
    EXPECT_FALSE(made.getAnnotationKey());
    EXPECT_FALSE(made.getAnnotationName());

    auto const file = made.get_calib_file();
    ASSERT_NE(file, nullptr);
    // Pointer equality: repeated calls hand out one file object, not equal copies. The assembly
    // data is held to the same rule at the end of the test.
    EXPECT_EQ(made.get_calib_file(), file);
    EXPECT_EQ(file->data, "encrypted bytes");
    EXPECT_EQ(file->id, "init_0123");
    EXPECT_EQ(file->annotation, std::optional<std::string>("delta bytes"));

    auto const assembly = made.getAssemblyData();
    EXPECT_EQ(assembly->version, std::string("3.3.1 build: ") + common::version::build + " flags: RELEASE GPU_CUDA ");
    EXPECT_EQ(assembly->architecture, "64 Bit");
    EXPECT_EQ(assembly->operating_system, "linux");
    EXPECT_EQ(made.getAssemblyData(), assembly);
}

TEST(Calibration, AnnotationAttributesAreReadAsGiven) {
    auto const made = calibration(
        R"(<configuration annotation_key=""><product displayName=""><property id="serialNumber" value=""/></product></configuration>)");
    // An attribute that is present but empty gives an optional holding "", whereas a missing one
    // gives an empty optional. The product here has no plugin attribute either, and construction
    // still succeeds.
    EXPECT_EQ(made->getAnnotationKey(), std::optional<std::string>(""));
    EXPECT_FALSE(made->getAnnotationName());
    EXPECT_EQ(made->getProductData()->name, "");
    // A relative path starts at the configuration element, an absolute one at the document. A path
    // that matches nothing gives an empty node and does not raise.
    EXPECT_EQ(made->extract_node("product/property").attribute("id").value(), std::string("serialNumber"));
    EXPECT_FALSE(made->extract_node("/configuration/absent"));
}

TEST(Calibration, RefusesDocumentsItCannotUse) {
    auto const message_of = [](auto const& error) { return get_msgid(error.message); };
    try {
        calibration("");
        ADD_FAILURE() << "empty init";
    } catch (common::exception_unspecified const& error) {
        EXPECT_EQ(message_of(error), "Could not load calibration (init) file.");
    }
    try {
        // std::string() becomes an optional that holds an empty text, so the delta is loaded and
        // refused. Only std::nullopt means that there is no delta.
        calibration(simple_init, std::string());
        ADD_FAILURE() << "empty delta";
    } catch (common::exception_unspecified const& error) {
        EXPECT_EQ(message_of(error), "Could not load calibration (delta) file.");
    }
    // A wrong root element and a product without displayName raise the XML error; a product whose
    // properties lack the id serialNumber raises the parse error instead.
    EXPECT_THROW(calibration("<foo/>"), common::exception_xml_error);
    EXPECT_THROW(
        calibration(
            R"(<configuration><product plugin="SIMPRODUCT"><property id="serialNumber" value="1"/></product></configuration>)"),
        common::exception_xml_error);
    EXPECT_THROW(
        calibration(
            R"(<configuration><product plugin="SIMPRODUCT" displayName="S"><property id="serial" value="1"/></product></configuration>)"),
        common::exception_parse_error);
}

// Follows three elements through the merge. The property serialNumber exists in both documents, so
// the delta's B replaces A. The init's mark m1 gives way to the children of the delta's mark with
// the same id, which puts device d directly under configuration. The element extra has no
// counterpart and is added.
TEST(Calibration, MergesTheDeltaOverTheInitDocument) {
    std::string const init =
        R"(<configuration><product plugin="SIMPRODUCT" displayName="S"><property id="serialNumber" value="A"/></product><mark id="m1"/></configuration>)";
    std::string const delta =
        R"(<configuration annotation_name="N"><product><property id="serialNumber" value="B"/></product><mark id="m1"><device plugin="X" displayName="d"/></mark><extra k="v"/></configuration>)";
    scoped_capture capture;
    auto const made = calibration(init, delta);
    EXPECT_EQ(made->getProductData()->serial_number, "B");
    EXPECT_EQ(made->extract_node("/configuration/device").attribute("displayName").value(), std::string("d"));
    EXPECT_FALSE(made->extract_node("/configuration/mark"));
    // Selects the last child element, which shows that extra was appended behind the device that
    // took the place of the mark.
    EXPECT_EQ(made->extract_node("/configuration/*[last()]").name(), std::string("extra"));
    EXPECT_EQ(made->extract_node("/configuration/extra").attribute("k").value(), std::string("v"));
    EXPECT_EQ(made->getAnnotationName(), std::optional<std::string>("N"));
    EXPECT_EQ(count(capture.texts(), "Loaded delta file with name N"), 1);
}

TEST(Calibration, TheDeltaLineNamesTheAnnotationOnlyWhenThereIsOne) {
    struct expected {
        std::optional<std::string> delta;
        std::vector<std::string> lines;
    };
    // In the last case the byte C3 announces a two-byte UTF-8 sequence, but "(" cannot continue
    // it. C3 alone is therefore replaced by U+FFFD, the bytes EF BF BD, and "(" survives.
    for (auto const& each :
         {expected{std::nullopt, {}}, expected{"<configuration/>", {"Loaded delta file."}},
          expected{R"(<configuration annotation_name="x"/>)", {"Loaded delta file with name x"}},
          // Found by fuzzing: a name that is no UTF-8 made the log line throw std::range_error.
          expected{"<configuration annotation_name=\"x\xC3(\"/>", {"Loaded delta file with name x\xEF\xBF\xBD("}}}) {
        // The delta line is written during construction, so the capture must exist before the
        // calibration does. A new capture per case keeps the lines of earlier cases out.
        scoped_capture capture;
        calibration(simple_init, each.delta);
        std::vector<std::string> lines;
        std::ranges::copy_if(capture.texts(), std::back_inserter(lines),
                             [](std::string const& text) { return text.starts_with("Loaded delta"); });
        EXPECT_EQ(lines, each.lines);
    }
}

TEST(Calibration, ConcurrentCallersGetOneProductModule) {
    auto const made = calibration(simple_init);
    scoped_capture capture;
    std::vector<std::future<std::shared_ptr<mods::IProduct>>> callers;
    for (int i = 0; i < 8; ++i) callers.push_back(std::async(std::launch::async, [&] { return made->get_product(); }));
    std::vector<std::shared_ptr<mods::IProduct>> products;
    // Collecting each future waits for its caller, so the log texts read below are complete.
    for (auto& caller : callers) products.push_back(caller.get());
    ASSERT_NE(products.front(), nullptr);
    for (auto const& product : products) EXPECT_EQ(product, products.front());
    auto const texts = capture.texts();
    // One build writes one loading and one done line, although all eight callers log their
    // request.
    EXPECT_EQ(count(texts, "loading node name=S"), 1);
    EXPECT_EQ(count(texts, "done node name=S"), 1);
    EXPECT_EQ(count(texts, "get product from Calibration"), 8);
}

// The first call lets FLAKY's int pass through and stores nothing; the second builds the module,
// and the two after it reuse that one. The counter thus stops at 2. It is process-wide, so this
// number holds only while no other test builds FLAKY.
TEST(Calibration, AFailedProductBuildIsTriedAgain) {
    auto const made = calibration(configuration("FLAKY"));
    EXPECT_THROW(made->get_product(), int);
    EXPECT_NE(made->get_product(), nullptr);
    EXPECT_EQ(made->get_product(), made->get_product());
    EXPECT_EQ(test::flaky_product_builds, 2);
}

// A product module that could not be loaded used to be reported as no module at all ("The calibration has no
// product module, so it has no factory calibration date."), its reason lost in one log line.
TEST(Calibration, AProductTheRegistryCannotBuildSaysWhyWhereverItIsAskedFor) {
    // Baltora1 is not among the modules that register_test_modules registers, so its lookup fails,
    // while STD_FAILURE is found and throws from its generator. The expected reason is the text of
    // the respective exception.
    struct {
        std::string plugin, reason;
    } const cases[] = {{"Baltora1", "plug-in/mod exception"}, {"STD_FAILURE", "refused"}};
    for (auto const& c : cases) {
        auto const made = calibration(configuration(c.plugin));
        std::string const expected = "The calibration's product module could not be loaded: " + c.reason;
        // The second round shows that a failed build does not leave a null module behind: both
        // calls must raise the same message again.
        for (int i = 0; i < 2; ++i) {
            try {
                made->get_product();
                ADD_FAILURE() << c.plugin;
            } catch (common::exception_invalid_state const& error) {
                EXPECT_EQ(get_msgid(error.message), expected);
            }
            try {
                made->getFactoryCalibrationDate();
                ADD_FAILURE() << c.plugin;
            } catch (common::exception_invalid_state const& error) {
                EXPECT_EQ(get_msgid(error.message), expected);
            }
        }
    }
}

TEST(Calibration, TheFactoryDateIsTheProductModulesDate) {
    auto const made = calibration(simple_init);
    // Asked before get_product, so this call has to build the module itself. The module returns a
    // pointer to its date, hence the comparison of the values.
    auto const date = made->getFactoryCalibrationDate();
    EXPECT_EQ(date, *made->get_product()->getCalibrationDate());
}

TEST(Calibration, APreprocessorIsBuiltOnlyWhenTheCalibrationHasOne) {
    scoped_capture capture;
    auto const without = calibration(simple_init);
    EXPECT_EQ(without->getPreprocessor(), nullptr);
    EXPECT_EQ(without->getPreprocessor(), nullptr);

    auto const with = calibration(configuration("SIMPRODUCT", "<preprocessor><copy_frame/></preprocessor>"));
    ASSERT_NE(with->getPreprocessor(), nullptr);
    EXPECT_EQ(with->getPreprocessor(), with->getPreprocessor());

    // Construction accepts the unknown step; the error appears only when the preprocessor is asked
    // for, and again on the next call.
    auto const unreadable = calibration(configuration("SIMPRODUCT", "<preprocessor><delete_frame/></preprocessor>"));
    for (int i = 0; i < 2; ++i) EXPECT_THROW(unreadable->getPreprocessor(), common::exception_xml_error);
    // The capture spans the whole test, so 2 also proves that neither the missing nor the readable
    // preprocessor wrote this line.
    EXPECT_EQ(count(capture.texts(), "Problems loading preprocessor node from factory file."), 2);
}

TEST(Calibration, DevicesKeepTheirRolesAndDocumentOrder) {
    auto const made = calibration(configuration("SIMPRODUCT", R"(
        <device plugin="Cam" displayName="a" link="required" primary="yes" clock_sync="maybe" sw_resync="maybe"/>
        <device plugin="Cam" displayName="b" link="Required" primary="no" clock_sync="1"/>
        <device plugin="Cam" displayName="c" primary="0" clock_sync="off" sw_resync="no"/>)"));
    auto const devices = made->get_devices();
    ASSERT_EQ(devices.size(), 3u);
    struct roles {
        std::string name;
        bool required, primary, clock_sync, sw_resync;
    };
    // Only the exact text "required" makes a device required; "Required" and a missing link do
    // not. An unclear value falls back to the default of its role: clock_sync="maybe" is false,
    // but sw_resync="maybe" is true, as is the missing sw_resync of b.
    std::vector<roles> const expected{
        {"a", true, true, false, true}, {"b", false, false, true, true}, {"c", false, false, false, false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto const* device = dynamic_cast<test::fake_device const*>(devices[i].device.get());
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->name, expected[i].name);
        EXPECT_EQ(devices[i].required, expected[i].required) << expected[i].name;
        EXPECT_EQ(devices[i].primary, expected[i].primary) << expected[i].name;
        EXPECT_EQ(devices[i].clock_sync, expected[i].clock_sync) << expected[i].name;
        EXPECT_EQ(devices[i].sw_resync, expected[i].sw_resync) << expected[i].name;
    }
    // The list may be a new one, but it must refer to the device objects that were built the first
    // time.
    auto const again = made->get_devices();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].device, devices[0].device);
}

TEST(Calibration, WithoutDevicesTheDeviceFactoryIsNeverAsked) {
    auto const made =
        calibration(configuration("SIMPRODUCT", R"(<device plugin="Cam" displayName="a"/>)"), std::nullopt, false);
    // The counter also holds the builds of other tests in this process, so only the difference
    // tells something.
    int const before = test::device_builds;
    EXPECT_TRUE(made->get_devices().empty());
    EXPECT_EQ(test::device_builds, before);
}

TEST(Calibration, AnOptionalDeviceThatFailsIsLeftOut) {
    // A device without a link attribute counts as optional, like f, which says so. Of the three
    // only e remains, and the failed ones leave no null entries in the list.
    auto const made = calibration(configuration("SIMPRODUCT", R"(
        <device plugin="Unknown" displayName="d"/><device plugin="Cam" displayName="e"/>
        <device plugin="Broken" displayName="f" link="optional"/>)"));
    scoped_capture capture;
    auto const devices = made->get_devices();
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_NE(devices[0].device, nullptr);
    auto const texts = capture.texts();
    EXPECT_EQ(count(texts, "Could not load optional device d."), 1);
    EXPECT_EQ(count(texts, "Could not load optional device f."), 1);
    // The reason is the general text of the exception type, not the "no link" message that the
    // Broken module passes to it.
    EXPECT_EQ(count(texts, "problems with plug-in: Broken reason: hardware malfunction exception"), 1);
}

TEST(Calibration, ARequiredDeviceThatFailsFailsTheListUntilTheNextTry) {
    // Device a comes first and is built before d fails. Nothing is kept from a failed attempt, so
    // a is built again in the next one. Unknown has no module and does not raise the counter,
    // which makes the difference exactly 1 per attempt.
    auto const made = calibration(configuration("SIMPRODUCT", R"(
        <device plugin="Cam" displayName="a"/><device plugin="Unknown" displayName="d" link="required"/>)"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        int const before = test::device_builds;
        scoped_capture capture;
        EXPECT_THROW(made->get_devices(), common::plugin_exception);
        EXPECT_EQ(test::device_builds, before + 1) << "every device is tried again";
        auto const texts = capture.texts();
        EXPECT_EQ(count(texts, "Could not load device d."), 1);
    }
}

}  // namespace
}  // namespace vexlar::factory
