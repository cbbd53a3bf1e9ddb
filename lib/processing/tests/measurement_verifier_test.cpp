/*
 * Tests the two decisions taken before a measurement is processed: whether it belongs to a
 * calibration, and whether the context can produce the requested mode. Both are driven by tables
 * whose rows state the input, the verdict and the complete log output, so an additional or missing
 * message fails a row just like a wrong verdict. Compatibility is checked through verify directly,
 * capability through a context that first receives the references a row names. A last case shows
 * that the force option overrides the capability check.
 */
#include "processing_context_pimpl.hpp"
#include "hspex_test/processing_setup.hpp"

#include "vexlar/common/oath.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/processing/processing_context.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;
using common::level;
using hspex_test::capturing_sink;
using hspex_test::scoped_capture;
using verifier = ProcessingContext::pimpl::measurement_verifier;
using entry = capturing_sink::entry;
using namespace std::chrono_literals;

std::string const incompatible = "Factory calibration not compatible with measurement!";

// Gives the plain count of nanoseconds since the epoch of the clock, the form in which the
// verifier logs dates.
std::string nanoseconds_of(time_point date) {
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count());
}

struct verify_case {
    std::string name;
    std::string id;                    // of the measurement; the calibration's is "calib_A"
    std::string serial;                // of the measurement; the calibration's is "XYZ123456"
    std::chrono::minutes date_offset;  // of the measurement's calibration date from the calibration's
    verifier::args_t flags;
    bool accepted;
    std::vector<entry> logged;  // all that is logged, in order
};

TEST(MeasurementVerifier, DecidesByIdsSerialNumbersAndDates) {
    // The flags are positional. The second one governs the serial number check. The last two
    // constants differ only in the third flag, which switches the date check on.
    constexpr verifier::args_t all{true, true, true, true};
    constexpr verifier::args_t recalib{false, true, false, false};
    constexpr verifier::args_t by_serial_and_date{false, true, true, false};
    auto const calibrated = calibration(configuration({{"Internal", {}}}, "XYZ123456"));
    // Offsets are added to the calibration's own date, so the distances in the table are exact and
    // do not depend on the current time.
    time_point const date = calibrated->getFactoryCalibrationDate();
    auto const error = [](std::string text) { return entry{level::error, std::move(text), "hspex_libs"}; };
    // The two date messages carry an empty channel, unlike the others, so the channel can be
    // chosen per entry.
    auto const debug = [](std::string text, std::string channel = "hspex_libs") {
        return entry{level::debug, std::move(text), std::move(channel)};
    };
    // Equal ids settle the matter even with another serial number and three years between the
    // dates. Without an id the whole serial number decides under all. Under recalib the last six
    // characters are enough: "ABC123456" and "XYZ123456" agree in "123456", and "12345" is too
    // short to compare and passes. The date check still passes at 24 h 59 min and fails at 25 h,
    // and the sign of the offset does not matter.
    std::vector<verify_case> const cases = {
        {"equal ids decide alone", "calib_A", "other", std::chrono::hours(24 * 365 * 3), all, true, {}},
        {"different ids",
         "calib_B",
         "XYZ123456",
         0min,
         all,
         false,
         {error(incompatible), debug("Measurement's calibration ID is 'calib_B'."),
          debug("Calibration's ID is 'calib_A'.")}},
        {"no id: whole serial", "", "XYZ123456", std::chrono::hours(24 * 365), all, true, {}},
        {"no id: other serial",
         "",
         "ABC123456",
         0min,
         all,
         false,
         {error(incompatible), error("Measurement's serial number is 'ABC123456'."),
          error("Calibration's serial number 'XYZ123456'.")}},
        {"no id and no serial check", "", "other", 0min, {true, false, true, true}, true, {}},
        {"last six agree", "calib_B", "ABC123456", 0min, recalib, true, {}},
        {"short serials pass", "calib_B", "12345", 0min, recalib, true, {}},
        {"24 h 59 min apart", "calib_B", "XYZ123456", 24h + 59min, by_serial_and_date, true, {}},
        {"25 h apart",
         "calib_B",
         "XYZ123456",
         -25h,
         by_serial_and_date,
         false,
         {error(incompatible), debug("mesu (timestamp): " + nanoseconds_of(date - 25h), ""),
          debug("factory (timestamp): " + nanoseconds_of(date), "")}},
    };
    for (auto const& each : cases) {
        auto shot = with_serial(measurement(each.id), each.serial);
        shot->setFactoryCalibrationDate(date + each.date_offset);
        // Started after the measurement is prepared, so only messages of verify are captured.
        scoped_capture capture;
        EXPECT_EQ(verifier::verify(shot, calibrated, each.flags), each.accepted) << each.name;
        // Compares level, text, channel and order at once; an accepted row must log nothing at
        // all.
        EXPECT_EQ(capture.entries(), each.logged) << each.name;
    }
    // A candidate reference is one more counterpart of the same kind.
    auto const reference = measurement("calib_A");
    // The equal id again outweighs the different serial number, now with a measurement as the
    // counterpart.
    EXPECT_TRUE(verifier::verify(with_serial(measurement("calib_A"), "other"), reference, all));
    EXPECT_FALSE(verifier::verify(measurement("calib_B"), reference, all));
}

struct capable_case {
    std::string name;
    data::CaptureMode::CaptureMode mode;
    std::vector<std::string> software;  // capabilities of the calibration's mode "Software"
    // Capabilities carried by the measurement itself. They can make a mode possible that the
    // calibration does not offer, as in the second row.
    data::Measurement::capability_set own;
    // Only "dark" is recognised by name; any other entry sets a white.
    std::vector<std::string> references;  // set before the check
    bool capable;
    std::vector<std::string> logged;
};

TEST(MeasurementVerifier, IsCapableByModeCapabilitiesAndReferences) {
    using namespace data::OperatingModeCapabilities;
    using namespace data::CaptureMode;
    // Texts are compared letter for letter and in order. Missing references are all reported, not
    // just the first: reflectance without any names the dark and then the white. The white's dark
    // is demanded only when a capability asks for it. Flat fielding is refused without a message
    // even when every cube is offered, and a preview needs neither capabilities nor references.
    std::vector<capable_case> const cases = {
        {"raw without capability", Cube_Raw, {}, {}, {}, false, {"RAW not possible, capability not set"}},
        {"raw offered by the measurement", Cube_Raw, {}, {PROCESSING_CUBE_RAW}, {}, true, {}},
        {"dark subtract without dark",
         Cube_DarkSubtract,
         every_cube,
         {},
         {},
         false,
         {"cannot perform dark subtract, no dark set"}},
        {"reflectance without references",
         Cube_Reflectance,
         every_cube,
         {},
         {},
         false,
         {"cannot perform reflectance, no dark set", "cannot perform reflectance, no white set"}},
        {"reflectance needing the white's dark",
         Cube_Reflectance,
         {"PROCESSING_CUBE_REF", "PROCESSING_REQUIRE_WHITEDARK_REFLECTANCE"},
         {},
         {"dark", "white"},
         false,
         {"cannot perform reflectance, no white's dark set"}},
        {"reflectance with all", Cube_Reflectance, {"PROCESSING_CUBE_REF"}, {}, {"dark", "white"}, true, {}},
        {"spectral radiance wanting all",
         Cube_SpectralRadiance,
         every_cube,
         {PROCESSING_USE_DARK_SPRADCALIB, PROCESSING_USE_WHITE_SPRADCALIB},
         {},
         false,
         {"cannot perform spectral radiance, no dark set", "cannot perform spectal radiance, no white set",
          "cannot perform spectal radiance, no sprad set"}},
        {"flat fielding", Cube_FlatFielding, every_cube, {}, {}, false, {}},
        {"preview", Preview, {}, {}, {}, true, {}},
    };
    for (auto const& each : cases) {
        // The mode "Internal" permits the sets and "Software" holds what the row is about, so
        // preparing the references does not disturb the capability under test.
        auto const calibrated = calibration(configuration({{"Internal", every_set}, {"Software", each.software}}));
        hooks_of(*calibrated)->processCalibration_hook = [](auto&, auto, auto) { return true; };
        ProcessingContext context(calibrated);
        for (auto const& reference : each.references)
            ASSERT_TRUE(reference == "dark" ? context.set_dark(measurement()) : context.set_white(measurement()));
        auto shot = measurement();
        shot->setCapabilities(each.own);
        // Messages from setting the references stay out of the comparison.
        scoped_capture capture;
        EXPECT_EQ(context.is_capable(shot, ProcessingArguments(each.mode)), each.capable) << each.name;
        EXPECT_EQ(capture.texts(), each.logged) << each.name;
    }
}

void every_mode_capable_when_forced() {
    std::string const secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    hspex_test::settings_directory const settings("capable_" + std::to_string(::getpid()),
                                                  {{"processing_force_otp_secret", secret}});
    common::settings_file::instance(settings.path.string());
    // Offers no capabilities and holds no references, so without the force option the cube modes
    // would have to fail. It is built before the unlock, which shows that is_capable looks at the
    // force state when it is called.
    ProcessingContext const context(calibration(configuration({{"Internal", {}}})));
    ASSERT_TRUE(ProcessingContext::unlock_force(common::oath(secret, 2880).get()));
    scoped_capture capture;
    // Runs through the mode values 0 to 5 by number. The foreign calibration id must not matter
    // either.
    for (int mode = 0; mode <= 5; ++mode)
        EXPECT_TRUE(context.is_capable(measurement("calib_other"),
                                       ProcessingArguments(static_cast<data::CaptureMode::CaptureMode>(mode))));
    EXPECT_TRUE(capture.entries().empty());
}

// The unlock would otherwise carry over to other tests of the same process and change their
// verdicts.
TEST(MeasurementVerifier, ForcedEveryModeIsCapable) { HSPEX_IN_FRESH_PROCESS(every_mode_capable_when_forced()); }

}  // namespace
}  // namespace vexlar::processing
