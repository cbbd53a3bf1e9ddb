// Dark, white and spectral-radiance references prepared by the Kestrelon module, and its exposure measures.
#include "qmt730_fixture.hpp"

#include "vexlar/common/data_enums.hpp"
#include "vexlar/data/PointSpectrumData.h"

namespace vexlar::mods::kestrelon {
namespace {

using namespace testing;
namespace type = data::CalibrationType;

// The measurement is passed by reference and receives the flags and derived items, so the tests
// inspect it after the call. The result tells whether the reference could be processed, not
// whether it is good: a poor one still returns true.
bool process(QMT730 const& module, std::shared_ptr<data::Measurement>& m, type::CalibrationType kind) {
    return module.processCalibration(m, kind, nullptr);
}

// The limit is inclusive: a frame of 100 passes and one of 101 is poor. The flag then carries the
// count value that was found, unlike for raw cubes, where the same name carries a number of
// spectra.
TEST(QMT730References, Dark) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    struct dark_case {
        char const* name;
        cv::Mat frame;
        bool result;
        char const* flag;  // "" for none
        char const* line;
    };
    for (auto const& e : std::vector<dark_case>{
             {"at the limit", gen::raw_frame(c, 100), true, "", nullptr},
             {"one above", gen::raw_frame(c, 101), true, "101", "Poor dark, too many high counts detected."},
             {"over-illuminated", gen::raw_frame(c, 4095), true, "4095",
              "Dark is a bad measurement. You should not use it as calibration reference."},
             {"no raw frame", cv::Mat(), false, "", "Internal error with setting dark."},
         }) {
        SCOPED_TRACE(e.name);
        auto m = shot(c, e.frame);
        debug_capture capture;
        EXPECT_EQ(process(*module, m, type::Dark), e.result);
        EXPECT_EQ(text_of(*m, "Flag_DataIsOverilluminated"), e.flag);
        // A null line stands for a case without a warning, and there the absence of the message is
        // checked instead.
        if (e.line != nullptr) {
            EXPECT_TRUE(contains(capture.texts(), e.line));
        } else {
            EXPECT_FALSE(contains(capture.texts(), "Poor dark, too many high counts detected."));
        }
    }
}

// The variance is taken per channel over the nine grid points. One value of 112 and eight of 100
// have a mean of 101.33 and squared deviations summing to 128, and 128 / 9 = 14.2. One such
// channel is tolerated with a warning; two mark the white as poor.
TEST(QMT730References, WhiteVarianceAgainstItsLimit) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    // Channel j of grid point (0, 0) reads the pixel at row 15, column 12 + j: 112 there against 100 elsewhere
    // gives that channel a variance of 14.2.
    auto white_with = [&](std::vector<int> const& channels) {
        std::vector<gen::pixel> pixels;
        for (int j : channels) pixels.push_back({15, 12 + j, 112});
        return shot(c, gen::with_pixels(gen::raw_frame(c, 100), pixels));
    };
    struct white_case {
        char const* name;
        std::vector<int> channels;
        std::size_t warnings;
        char const* flag;
    };
    for (auto const& e : std::vector<white_case>{
             {"constant", {}, 0, ""},
             {"one channel", {2}, 1, ""},
             {"two channels", {1, 3}, 2, "2"},
         }) {
        SCOPED_TRACE(e.name);
        auto m = white_with(e.channels);
        debug_capture capture;
        EXPECT_TRUE(process(*module, m, type::White));
        auto const texts = capture.texts();
        // There is one warning per failing channel, so the lines are counted rather than just
        // searched for.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Poor white, too high standard deviation detected."),
                  static_cast<std::ptrdiff_t>(e.warnings));
        // A non-empty flag text is the sign that the error count was exceeded.
        EXPECT_EQ(contains(texts, "Error count for failures exceeded. Marking white as poor."), *e.flag != 0);
        EXPECT_EQ(text_of(*m, "Flag_DataIsOverilluminated"), e.flag);
    }
}

// Returns null when the item is absent, has no elements or holds another data type, so a test can
// assert on the pointer before using it. Just the first element is looked at.
std::shared_ptr<data::PointSpectrumData const> spectrum_of(data::Measurement const& m, std::string const& name) {
    auto const found = m.getData().find(name);
    if (found == m.getData().end() || found->second.empty()) return nullptr;
    return std::dynamic_pointer_cast<data::PointSpectrumData const>(found->second.front());
}

// The recording comes in as "SpRadCal2" and the resampled spectrum goes out as "SpRadCal". Its
// values rise by 1 per 100 in wavelength, and interpolation reproduces a straight line: 500 gives
// 2 and 800 gives 5. No raw frame is needed.
TEST(QMT730References, SpectralRadianceIsResampledOntoTheChannels) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    auto m = shot(c, cv::Mat());
    auto const recorded = std::make_shared<data::PointSpectrumData>(std::vector<std::uint32_t>{400, 500, 600, 700, 800},
                                                                    std::vector<float>{1, 2, 3, 4, 5}, 12.5, 0.75);
    m->addDataElement("SpRadCal2", {recorded});
    EXPECT_TRUE(process(*module, m, type::SpectralRadiance));
    auto const resampled = spectrum_of(*m, "SpRadCal");
    ASSERT_NE(resampled, nullptr);
    EXPECT_EQ(resampled->get_wavelengths(), (std::vector<std::uint32_t>{500, 600, 700, 800}));
    ASSERT_EQ(resampled->get_values().size(), 4u);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(resampled->get_values()[j], j + 2.0, 1e-5) << j;
    EXPECT_EQ(resampled->get_exposure_time(), 12.5);
    EXPECT_EQ(resampled->get_load_level(), 0.75);
    // Comparing the pointers shows that the recording is the same object as before, not a changed
    // copy.
    EXPECT_EQ(spectrum_of(*m, "SpRadCal2"), recorded);
}

// A spectrum already under "SpRadCal" is accepted as it stands when no recording exists. A
// recording that cannot be interpolated fails the call even so, and the older spectrum is left in
// place. Distance references pass through without their items being looked at.
TEST(QMT730References, SpectralRadianceWithoutAUsableRecordingAndOtherTypes) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    auto const kept = std::make_shared<data::PointSpectrumData>(std::vector<std::uint32_t>{500, 600, 700, 800},
                                                                std::vector<float>{9, 9, 9, 9}, 1.0, 1.0);
    auto const single = std::make_shared<data::PointSpectrumData>(std::vector<std::uint32_t>{600, 600},
                                                                  std::vector<float>{1, 2}, 1.0, 1.0);
    std::string const no_spline = "The recorded calibration spectrum needs two distinct wavelengths.";
    struct sprad_case {
        char const* name;
        std::vector<std::pair<std::string, std::shared_ptr<data::IData const>>> items;
        type::CalibrationType kind;
        bool result;
        bool refused_spline;  // with an error line
    };
    for (auto const& e : std::vector<sprad_case>{
             {"neither item", {}, type::SpectralRadiance, false, false},
             {"SpRadCal alone", {{"SpRadCal", kept}}, type::SpectralRadiance, true, false},
             {"one wavelength", {{"SpRadCal", kept}, {"SpRadCal2", single}}, type::SpectralRadiance, false, true},
             {"distance", {{"SpRadCal2", single}}, type::Distance, true, false},
         }) {
        SCOPED_TRACE(e.name);
        auto m = shot(c, gen::raw_frame(c, 100));
        for (auto const& [name, item] : e.items) m->addDataElement(name, {item});
        // This is a copy of the item map. Its items are shared pointers that compare by identity,
        // so replacing one with an equal spectrum would be noticed as well.
        auto const before = m->getData();
        hspex_test::scoped_capture capture;
        EXPECT_EQ(process(*module, m, e.kind), e.result);
        EXPECT_EQ(m->getData(), before);
        auto const entries = capture.entries();
        EXPECT_EQ(
            std::any_of(entries.begin(), entries.end(),
                        [&](auto const& line) { return line.level == common::level::error && line.text == no_spline; }),
            e.refused_spline);
    }
}

// With ten points each way, the sampled indices are 0 and 5, which makes four points. Their
// highest channels are 1000, 2000, 3000 and 4000 with a mean of 2500, and 2500 / 1842.75 =
// 1.356668.
TEST(QMT730ExposureMetrics, SamplesEveryFifthGridPoint) {
    gen::calibration c = gen::regular(10, 8, 16, 16, 112, 112);
    c.max_over_illuminated = 4;
    auto const module = module_of(c);
    // Channel j of grid point (u, v) reads the pixel at row 15 + 8v, column 12 + 8u + j.
    cv::Mat frame = gen::with_pixels(
        gen::raw_frame(c, 10),
        {{15, 12, 1000}, {15 + 40, 12 + 1, 2000}, {15, 12 + 40 + 2, 3000}, {15 + 40, 12 + 40 + 3, 4000}});
    auto m = shot(c, frame);
    auto const metrics = module->calcExposureMetrics(m);
    EXPECT_NEAR(metrics.intensityDeviation, 1.356668, 1e-6);
    EXPECT_EQ(metrics.overExposureFraction, 0.0);

    // None of these 12 points has both indices at 0 or 5, so the deviation must stay as it was.
    // Flagging, however, covers the full grid: 12 points against a limit of 4 give a fraction of
    // 3.0, which is therefore not bounded by 1.
    for (unsigned u : {1u, 2u, 3u})
        for (unsigned v : {1u, 2u, 3u, 4u}) frame = gen::with_streak(c, frame, gen::point_of(c, u, v), 4095);
    auto bright = shot(c, frame);
    auto const flagged = module->calcExposureMetrics(bright);
    EXPECT_EQ(text_of(*bright, "Flag_DataIsOverilluminated"), "12");
    EXPECT_NEAR(flagged.intensityDeviation, 1.356668, 1e-6);
    EXPECT_EQ(flagged.overExposureFraction, 3.0);
}

TEST(QMT730ExposureMetrics, K3OnFAndWithoutAFrame) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    auto m = shot(c, gen::raw_frame_f(c));
    auto const metrics = module->calcExposureMetrics(m);
    // In a 3 × 3 grid the step of five leaves just point (0, 0), so the result rests on a single
    // spectrum.
    EXPECT_DOUBLE_EQ(metrics.intensityDeviation, 165 / 1842.75);
    EXPECT_EQ(metrics.overExposureFraction, 0.0);

    auto empty = shot(c, cv::Mat());
    debug_capture capture;
    auto const none = module->calcExposureMetrics(empty);
    // A deviation of -1 marks the missing frame; callers have to check for it before using the
    // number, as nothing is thrown.
    EXPECT_EQ(none.intensityDeviation, -1.0);
    EXPECT_EQ(none.overExposureFraction, 0.0);
    EXPECT_TRUE(contains(capture.texts(), "Calculate exposure metrics failed, no image found."));
}

// A frame that is present but too small is treated differently from a missing one: the exception
// reaches the caller and no -1 is returned.
TEST(QMT730ExposureMetrics, AFrameTooSmallForTheExtractionPassesItsErrorOn) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    auto narrow = shot(c, cv::Mat(64, 63, CV_16UC1, cv::Scalar(5)));
    EXPECT_THROW((void)module->calcExposureMetrics(narrow), common::exception_not_implemented);
}

}  // namespace
}  // namespace vexlar::mods::kestrelon
