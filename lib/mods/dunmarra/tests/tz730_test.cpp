// Construction of the Dunmarra module from its product node, and the operations the family does not offer.
#include "vexlar/mods/dunmarra/tz730.hpp"

#include "tz730_fixture.hpp"
#include "tz730_pimpl.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/mods/host_factory.hpp"

#include "hspex_test/local_time.hpp"

#include <ctime>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vexlar::mods::dunmarra {
namespace {

using namespace testing;

// The module is built inside the body because the announcements are captured only while the body
// runs. The shared d50_module() would not do here: it may have been built by an earlier test and
// would then log nothing.
TEST(TZ730, ProductDataIsOneObjectAnnouncedWhenLoaded) {
    std::shared_ptr<IProduct> module;
    auto const logged = logged_during([&] { module = module_of(d50()); });
    EXPECT_TRUE(has_text(logged, common::level::info, "Loading product D50, serial number is 'D-1'."));
    EXPECT_TRUE(has_text(logged, common::level::debug, "loading TZ730"));
    auto const first = module->get_ProductData();
    // Compares the pointers, so a second object with equal contents would fail.
    EXPECT_EQ(first, module->get_ProductData());
    EXPECT_EQ(first->name, "D50");
    EXPECT_EQ(first->serial_number, "D-1");
}

TEST(TZ730, ReadsTheMembersOfItsProductNode) {
    product_node const node(d50());
    TZ730::pimpl const members(node.product());
    EXPECT_EQ(members.spec_channel_id, "spec_ch");
    EXPECT_EQ(members.exposed_bit_depth, 12);
    EXPECT_EQ(members.raw_size.width, 512u);
    EXPECT_EQ(members.raw_size.height, 512u);
    EXPECT_EQ(members.cube_size.channels, 125u);
    EXPECT_EQ(members.orientation.rotation, 0);
    EXPECT_TRUE(members.orientation.flip_first);
    EXPECT_EQ(members.readout_offset, 0);
    EXPECT_EQ(members.max_over_illuminated, 10u);
    EXPECT_TRUE(members.readout.has_value());
    // Stops the test here on a wrong size, since front() and back() of an empty vector are
    // undefined.
    ASSERT_EQ(members.wavelengths.size(), 125u);
    EXPECT_EQ(members.wavelengths.front(), 400u);
    // Matches an even step of 2 nm over 125 channels: 400 + 124 × 2 = 648. The entries in between
    // are not checked.
    EXPECT_EQ(members.wavelengths.back(), 648u);
}

TEST(TZ730, AQuarterTurnAndTheLowBitsOfTheBitDepthAreKept) {
    product_node const node(d50(), {{"CubeRotation", "rot90"}, {"ExposedBitDepth", "300"}});
    TZ730::pimpl const members(node.product());
    // The rotation is held as a number of quarter turns: rot0 gives 0 and rot90 gives 1. The flip
    // stays set whichever of the two is read.
    EXPECT_EQ(members.orientation.rotation, 1);
    EXPECT_TRUE(members.orientation.flip_first);
    // 300 is 256 + 44, and only the low eight bits remain.
    EXPECT_EQ(members.exposed_bit_depth, 44);
}

// Entries are separated by line feeds, with the wavelength in micrometres before the semicolon.
// 0.4005 and 1.2345 are 400.5 and 1234.5 nm and must give 400 and 1234, so these halves do not
// round up. 1.001 must give 1001, although 1.001 × 1000 in double arithmetic falls just below it
// and plain truncation would give 1000.
TEST(TZ730, TableWavelengthsBecomeWholeNanometres) {
    product_node const node(d50(), {{"Disp", "0.45;0\n0.4005;1\n1.2345;2\n1.001;3"}});
    TZ730::pimpl const members(node.product());
    EXPECT_EQ(members.wavelengths, (std::vector<std::uint32_t>{450, 400, 1234, 1001}));
    // The channel count follows the table's four entries, not D50's usual 125.
    EXPECT_EQ(members.cube_size.channels, 4u);
}

// A readout offset that is absent or no number is 0: the same cube as without it; a real one moves the samples.
TEST(TZ730, AReadoutOffsetThatIsNoNumberIsZero) {
    auto plain = d50_measurement();
    auto const expected = d50_module().performSensorReadout(plain);
    ASSERT_TRUE(expected);
    for (char const* value : {"abc", "0"}) {
        auto const module = module_of(d50(), {{"disp_readout_offset", value}});
        // Each readout gets a fresh measurement, so that nothing an earlier one left behind can
        // influence the comparison.
        auto m = d50_measurement();
        auto const cube = dynamic_cast<TZ730 const&>(*module).performSensorReadout(m);
        ASSERT_TRUE(cube) << value;
        EXPECT_EQ(elements_of(*cube), elements_of(*expected)) << value;
    }
    auto const moved = module_of(d50(), {{"disp_readout_offset", "1.5"}});
    auto m = d50_measurement();
    auto const cube = dynamic_cast<TZ730 const&>(*moved).performSensorReadout(m);
    ASSERT_TRUE(cube);
    // Asks only for some difference from the plain cube; how far the samples move is not checked.
    EXPECT_NE(elements_of(*cube), elements_of(*expected));
}

// True when building D50 with `changes` throws E or a type derived from it, false when the module
// loads. An exception of another type passes through and fails the calling test.
template <class E>
bool raises(std::map<std::string, std::optional<std::string>> const& changes) {
    try {
        static_cast<void>(module_of(d50(), changes));
    } catch (E const&) {
        return true;
    }
    return false;
}

TEST(TZ730, AnUnknownRotationIsRefusedWithItsValue) {
    try {
        static_cast<void>(module_of(d50(), {{"CubeRotation", "rot45"}}));
        // Reached only when the module was built; without it the test would pass with nothing
        // checked.
        ADD_FAILURE() << "built";
    } catch (common::exception_corrupted_calibration const& error) {
        EXPECT_EQ(get_msgid(error.message),
                  "The CubeRotation 'rot45' of the product element is not one of rot0, rot90, rot180 and rot270.");
    }
}

TEST(TZ730, ADisplayNameThatIsNotUtf8IsLoggedWithReplacementCharactersAndTheModuleLoads) {
    gen::form named = d50();
    // The literal is split because a hex escape takes in every hex digit that follows, so the 5
    // and 0 would become part of it. The byte 0xFF never occurs in UTF-8.
    named.display_name =
        "D\xff"
        "50";
    std::shared_ptr<IProduct> module;
    auto const logged = logged_during([&] { module = module_of(named); });
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->get_ProductData()->serial_number, "D-1");
    // EF BF BD is U+FFFD in UTF-8: the one bad byte becomes one replacement character and the text
    // around it is kept.
    EXPECT_TRUE(has_text(logged, common::level::info,
                         "Loading product D\xEF\xBF\xBD"
                         "50, serial number is 'D-1'."));
}

TEST(TZ730, RefusesAnIncompleteOrCorruptedProductNode) {
    // Missing last, after the readout was built: nothing of it stays behind.
    EXPECT_TRUE(raises<common::exception_xml_error>({{"serialNumber", std::nullopt}}));
    // A property that is missing or is not a number raises the XML error; the wavelength tables
    // below can be read but hold unusable values, which raises the calibration error instead.
    EXPECT_TRUE(raises<common::exception_xml_error>({{"SpecWidth", std::nullopt}}));
    EXPECT_TRUE(raises<common::exception_xml_error>({{"ExposedBitDepth", "twelve"}}));
    // A table that starts with a line feed parses to no entry: no channel to read.
    EXPECT_TRUE(raises<common::exception_corrupted_calibration>({{"Disp", "\n0.4;0\n0.402;1"}}));
    EXPECT_TRUE(raises<common::exception_corrupted_calibration>({{"Disp", "-0.4;0\n0.402;1"}}));
    // 5000000 µm are 5,000,000,000 nm, more than the 4,294,967,295 that a 32-bit wavelength can
    // hold.
    EXPECT_TRUE(raises<common::exception_corrupted_calibration>({{"Disp", "5000000;0\n5000001;1"}}));
}

using hspex_test::local_midnight;

TEST(TZ730, TheCalibrationDateIsLocalMidnight) {
    auto const dated = module_of(d50());
    EXPECT_EQ(*dated->getCalibrationDate(), local_midnight(2021, 3, 15));

    // A date that cannot be used does not stop the load: the module is still built, with a fixed
    // fallback date and a warning.
    gen::form undated = d50();
    undated.calibration_date = "";
    std::shared_ptr<IProduct> module;
    auto const logged = logged_during([&] { module = module_of(undated); });
    // Day 0 of January 1900.
    EXPECT_EQ(*module->getCalibrationDate(), local_midnight(1899, 12, 31));
    EXPECT_TRUE(has_text(logged, common::level::warning,
                         "The calibration date '' of product D50 is not a date; it reads as 1900-1-0."));
}

// Dates past 2262 would overflow the clock's nanoseconds: they read as no date at all.
TEST(TZ730, ADateTheClockCannotHoldIsRefused) {
    // Signed 64-bit nanoseconds counted from 1970 reach about 292 years, into April 2262, so the
    // first date lies just past the limit and the second far beyond it.
    for (char const* text : {"2263-01-01", "9999-12-31"}) {
        gen::form late = d50();
        late.calibration_date = text;
        std::shared_ptr<IProduct> module;
        auto const logged = logged_during([&] { module = module_of(late); });
        EXPECT_EQ(*module->getCalibrationDate(), local_midnight(1899, 12, 31)) << text;
        EXPECT_TRUE(has_text(logged, common::level::warning,
                             std::string("The calibration date '") + text + "' of product D50 does not parse."))
            << text;
    }
}

TEST(TZ730, PreviewReferencesDistanceAndExposureDoNothing) {
    auto const& module = d50_module();
    EXPECT_EQ(module.getRadiometricCalib(), nullptr);
    auto m = d50_measurement();
    // A copy, since auto drops a reference; a reference would compare the map with itself below.
    auto const before = m->getData();
    for (int type = 0; type <= 3; ++type)
        EXPECT_FALSE(module.processCalibration(m, static_cast<data::CalibrationType::CalibrationType>(type), nullptr));
    module.calcPreview(m, nullptr);
    EXPECT_EQ(m->getData(), before);
    auto const logged = logged_during([&] { EXPECT_FALSE(module.calcDistanceCalib(1000.0, m)); });
    // Even a debug entry would fail this, as the capture starts at that level.
    EXPECT_TRUE(logged.empty());
    auto const metrics = module.calcExposureMetrics(m);
    EXPECT_EQ(metrics.intensityDeviation, 0.0);
    EXPECT_EQ(metrics.overExposureFraction, 0.0);
}

TEST(TZ730, RegistersUnderItsPlugInName) {
    register_module();
    // Registration alone may leave the module waiting; installing is what fills the table that
    // find() searches, so it has to come first. Repeating it leaves the same entries.
    HostFactory<IProduct>::install_registered();
    auto const generate = HostFactory<IProduct>::find("DUNMARRA");
    ASSERT_TRUE(generate);
    product_node const node(d50());
    // The temporary shared pointer keeps the module alive until the end of this expression, which
    // is long enough for the null check.
    EXPECT_NE(dynamic_cast<TZ730*>((*generate)(node.product()).get()), nullptr);
}

}  // namespace
}  // namespace vexlar::mods::dunmarra
