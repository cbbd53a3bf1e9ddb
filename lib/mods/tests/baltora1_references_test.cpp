/*
 * Checks how a module built from the b4 test product handles calibration references: darks, whites
 * and radiance spectra. Each test puts a frame or a spectrum into a shot, hands it to
 * processCalibration and then compares the return value or exception, the elements of the
 * measurement and, where it matters, the captured log.
 */
#include "baltora1_cube_fixture.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/PointSpectrumData.h"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <vector>

namespace vexlar::mods::baltora::testing {
namespace {

using data::CalibrationType::CalibrationType;

// All pixels have the same value, so the mean level of the frame is exactly that value.
cv::Mat frame_of(std::uint16_t value) { return cv::Mat(14, 18, CV_16UC1, cv::Scalar(value)); }

// An entry has to match as a whole; containing the text is not enough.
bool logged(hspex_test::scoped_capture const& capture, std::string const& text) {
    auto const texts = capture.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Gives null for a missing name, an empty list or an element of another type, so one assertion
// covers all three. Only the first element of the list is looked at.
std::shared_ptr<data::PointSpectrumData const> spectrum_of(data::Measurement const& measurement,
                                                           std::string const& name) {
    auto const found = measurement.getData().find(name);
    if (found == measurement.getData().end() || found->second.empty()) return nullptr;
    return std::dynamic_pointer_cast<data::PointSpectrumData const>(found->second.front());
}

TEST(Baltora1References, ADarkIsJudgedByItsMeanLevelAgainstTheProductsLimit) {
    auto const module = module_of(gen::b4());  // MaxMeanDark 300
    struct dark_case {
        std::uint16_t level;
        std::optional<std::string> flag;
    };
    // The limit itself still passes: 300 gets no flag, while 301 is flagged with its mean as text
    // and logged. Both darks are accepted and turned into cubes.
    for (auto const& [level, flag] : {dark_case{300, std::nullopt}, dark_case{301, "301"}}) {
        // Created inside the loop, so that each case sees only its own log lines.
        hspex_test::scoped_capture const capture;
        auto dark = shot(frame_of(level));
        EXPECT_TRUE(module->processCalibration(dark, data::CalibrationType::Dark, nullptr)) << level;
        EXPECT_TRUE(dark->has_cube()) << level;
        EXPECT_EQ(text_of(*dark, "Flag_DataIsOverilluminated"), flag) << level;
        EXPECT_EQ(logged(capture, "Poor dark, too many high counts detected."), flag.has_value()) << level;
    }
}

TEST(Baltora1References, AWhiteBecomesARawCube) {
    auto const module = module_of(gen::b4());
    auto white = shot(gen::b4_raw_frame());
    EXPECT_TRUE(module->processCalibration(white, data::CalibrationType::White, nullptr));
    auto const cube = cube_matrix(*white);
    ASSERT_FALSE(cube.empty());
    EXPECT_EQ(cube.at<std::uint16_t>(0, 0), 1000);
}

TEST(Baltora1References, FailuresAreReportedAndPassedOn) {
    auto const module = module_of(gen::b4());
    {
        hspex_test::scoped_capture const capture;
        // A shot without a frame is the failure here. For a white it ends in a false return, for
        // the dark below in an exception, and both leave a line in the log.
        auto white = shot(std::nullopt);
        EXPECT_FALSE(module->processCalibration(white, data::CalibrationType::White, nullptr));
        EXPECT_TRUE(logged(capture, "Internal error while setting white."));
    }
    {
        hspex_test::scoped_capture const capture;
        auto dark = shot(std::nullopt);
        EXPECT_THROW(module->processCalibration(dark, data::CalibrationType::Dark, nullptr),
                     common::exception_invalid_state);
        EXPECT_TRUE(logged(capture, "Failed to process calibration."));
    }
    {
        hspex_test::scoped_capture const capture;
        // The same frame passes as a white in the test above, so only the type value 4 can cause
        // this failure.
        auto reference = shot(gen::b4_raw_frame());
        EXPECT_THROW(module->processCalibration(reference, static_cast<CalibrationType>(4), nullptr),
                     common::exception_enum_not_handled);
        EXPECT_TRUE(logged(capture, "Failed to process calibration."));
    }
}

TEST(Baltora1References, TheRecordedSpectrumIsBroughtOntoTheCubesWavelengths) {
    auto const module = module_of(gen::b4());  // wavelengths 500, 525, 550, 650
    auto reference = shot(std::nullopt);
    // The two samples lie on the line wavelength / 100, so the expected values can be read off:
    // 525 gives 5.25. The recording goes in as SpRadCal2 and the result is expected under
    // SpRadCal.
    reference->addDataElement("SpRadCal2", {std::make_shared<data::PointSpectrumData>(
                                               std::vector<std::uint32_t>{400, 700}, std::vector<float>{4.0f, 7.0f},
                                               10.0, 0.5)});
    ASSERT_TRUE(module->processCalibration(reference, data::CalibrationType::SpectralRadiance, nullptr));
    auto const current = spectrum_of(*reference, "SpRadCal");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->get_wavelengths(), (std::vector<std::uint32_t>{500, 525, 550, 650}));
    std::vector<float> const expected{5.0f, 5.25f, 5.5f, 6.5f};
    ASSERT_EQ(current->get_values().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(current->get_values()[i], expected[i], 1e-4) << i;
    EXPECT_EQ(current->get_exposure_time(), 10.0);
    EXPECT_EQ(current->get_load_level(), 0.5);
    EXPECT_TRUE(spectrum_of(*reference, "SpRadCal2")) << "the recorded spectrum stays for other wavelengths";
}

TEST(Baltora1References, ASpectrumThatCannotBeFittedLeavesTheReferenceAsItWas) {
    auto const module = module_of(gen::b4());
    // Without a recorded SpRadCal2 there is nothing to resample: processing succeeds and the
    // present SpRadCal stays.
    auto const current_only = shot(std::nullopt);
    auto const kept = std::make_shared<data::PointSpectrumData>(std::vector<std::uint32_t>{500},
                                                                std::vector<float>{1.0f}, 1.0, 1.0);
    current_only->addDataElement("SpRadCal", {kept});
    auto reference = current_only;
    EXPECT_TRUE(module->processCalibration(reference, data::CalibrationType::SpectralRadiance, nullptr));
    // Compares pointers, so an equal spectrum put in its place would fail as well.
    EXPECT_EQ(spectrum_of(*reference, "SpRadCal"), kept);

    // One sample is too few for the fit, which needs two distinct wavelengths. This time the
    // result is false, yet SpRadCal is still the same object.
    auto one_sample = shot(std::nullopt);
    one_sample->addDataElement("SpRadCal2", {std::make_shared<data::PointSpectrumData>(
                                                std::vector<std::uint32_t>{500}, std::vector<float>{1.0f}, 1.0, 1.0)});
    one_sample->addDataElement("SpRadCal", {kept});
    EXPECT_FALSE(module->processCalibration(one_sample, data::CalibrationType::SpectralRadiance, nullptr));
    EXPECT_EQ(spectrum_of(*one_sample, "SpRadCal"), kept);
}

}  // namespace
}  // namespace vexlar::mods::baltora::testing
