/*
 * Checks what processCalibration makes of a reference: a dark or white frame becomes a stored
 * cube, and a recorded spectrum is brought onto the cube's wavelengths. The tests make a module
 * from the generated product b4, hand it a measurement and read the results back from that same
 * measurement by element name. Return value, exception and log line are checked together, because
 * failures reach the caller in different ways. The last test needs a pool of one worker and so
 * runs in a fresh process with its own settings.
 */
#include "baltora1_cube_fixture.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/PointSpectrumData.h"

#include "vexlar/baltora_common/processing_thread_pool.hpp"
#include "vexlar/common/thread_pool.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace vexlar::mods::baltora::testing {
namespace {

using data::CalibrationType::CalibrationType;

// Looks at the first element under the name only. A missing name, an empty element list and an
// element of another type all give nullptr, so one check on the pointer covers the three.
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
    // The limit itself still passes: a mean of 300 sets no flag, 301 does and is stored as text.
    // Either way the call succeeds and leaves a cube, so a poor dark is reported, not refused.
    for (auto const& [level, flag] : {dark_case{300, std::nullopt}, dark_case{301, "301"}}) {
        hspex_test::scoped_capture const capture;
        auto dark = shot(frame_of(level));
        EXPECT_TRUE(module->processCalibration(dark, data::CalibrationType::Dark, nullptr)) << level;
        EXPECT_TRUE(dark->has_cube()) << level;
        EXPECT_EQ(text_of(*dark, "Flag_DataIsOverilluminated"), flag) << level;
        EXPECT_EQ(logged(capture, "Poor dark, too many high counts detected."), flag.has_value()) << level;
    }
}

TEST(Baltora1References, AnEightBitDarkCountsSixteenFold) {
    auto const module = module_of(gen::b4());  // MaxMeanDark 300
    // Without a raw frame the stored cube stays as it is: ten elements summing to 199, mean 3184 / 10.
    auto crafted = shot(std::nullopt);
    // Averaging in whole counts before scaling would give 19 · 16 = 304; the expected 318 shows
    // that the fraction of the mean is not lost before the factor is applied.
    auto const cube = data::GenericData<std::uint8_t>::create(1, 5, 2, data::MemoryFactory::host_args());
    std::fill_n(cube->get_data(), 10, std::uint8_t{20});
    cube->get_data()[9] = 19;
    crafted->addDataElement("cube", {std::make_shared<data::ProcDataGen>(std::make_shared<data::Cube>(
                                        std::make_shared<std::vector<std::uint32_t>>(2, 500), cube->freeze()))});
    EXPECT_TRUE(module->processCalibration(crafted, data::CalibrationType::Dark, nullptr));
    EXPECT_EQ(text_of(*crafted, "Flag_DataIsOverilluminated"), "318");

    // An 8-bit frame gives an 8-bit cube: 18 and 19 counts are 288 and 304 on the 16-bit scale.
    for (auto const& [level, flag] : {std::pair<int, std::optional<std::string>>{18, std::nullopt}, {19, "304"}}) {
        auto dark = shot(cv::Mat(14, 18, CV_8UC1, cv::Scalar(level)));
        EXPECT_TRUE(module->processCalibration(dark, data::CalibrationType::Dark, nullptr)) << level;
        // The cube keeps its 8-bit elements; the factor of sixteen enters only the comparison with
        // the limit and the flag's text.
        EXPECT_TRUE(cube_array<std::uint8_t>(*dark)) << level;
        EXPECT_EQ(text_of(*dark, "Flag_DataIsOverilluminated"), flag) << level;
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

TEST(Baltora1References, AWhiteIsAssembledWithTheDistanceReferencesOffsets) {
    auto const module = module_of(gen::b4());
    auto distance = shot(std::nullopt);
    // calcDistanceCalib needs no frame: it writes its offsets into the measurement it is given.
    // They must be there before the white is processed, which gets them through its third
    // argument.
    ASSERT_TRUE(module->calcDistanceCalib(500, distance));
    auto white = shot(gen::b4_raw_frame());
    EXPECT_TRUE(module->processCalibration(white, data::CalibrationType::White, distance.get()));
    EXPECT_TRUE(white->has_cube());
    auto const used = data::genericdata_from_measurement(white.get(), "DISTANCE_CHANNEL_OFFSETS_USED");
    auto const stored = data::genericdata_from_measurement(distance.get(), "DISTANCE_CHANNEL_OFFSETS");
    ASSERT_TRUE(used && stored);
    EXPECT_EQ(cv::norm(used->to_mat_const(), stored->to_mat_const(), cv::NORM_INF), 0.0);
    EXPECT_EQ(scalar_of(*white, "DISTANCE_DATA"), 500.0f);
}

// How a failure comes back depends on the case: a white without a frame gives false and a log line
// of its own, while a dark without a frame and an unhandled type are logged and then thrown on.
// Each block has its own capture because the last two expect the same text.
TEST(Baltora1References, FailuresAreReportedAndPassedOn) {
    auto const module = module_of(gen::b4());
    {
        hspex_test::scoped_capture const capture;
        auto white = shot(std::nullopt);
        EXPECT_FALSE(module->processCalibration(white, data::CalibrationType::White, nullptr));
        EXPECT_TRUE(logged(capture, "Internal error while setting white."));
    }
    {
        hspex_test::scoped_capture const capture;
        auto dark = shot(std::nullopt);
        EXPECT_THROW(static_cast<void>(module->processCalibration(dark, data::CalibrationType::Dark, nullptr)),
                     common::exception_invalid_state);
        EXPECT_TRUE(logged(capture, "Failed to process calibration."));
    }
    {
        hspex_test::scoped_capture const capture;
        auto reference = shot(gen::b4_raw_frame());
        EXPECT_THROW(static_cast<void>(module->processCalibration(reference, static_cast<CalibrationType>(4), nullptr)),
                     common::exception_enum_not_handled);
        EXPECT_TRUE(logged(capture, "Failed to process calibration."));
    }
}

TEST(Baltora1References, TheRecordedSpectrumIsBroughtOntoTheCubesWavelengths) {
    auto const module = module_of(gen::b4());  // wavelengths 500, 525, 550, 650
    auto reference = shot(std::nullopt);
    // The two samples lie on a line that rises 0.01 per wavelength unit, so 525 gives 4 + 125 ·
    // 0.01 = 5.25. The input goes in under SpRadCal2 and the result is read from SpRadCal.
    reference->addDataElement("SpRadCal2",
                              {std::make_shared<data::PointSpectrumData>(std::vector<std::uint32_t>{400, 700},
                                                                         std::vector<float>{4.0f, 7.0f}, 10.0, 0.5)});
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

// Two ways of having nothing to fit: no recorded spectrum at all counts as success, a recorded
// spectrum with one sample as failure, since one point gives no line to interpolate on. That
// sample lies at 500, a wavelength the cube has, and is refused all the same. The existing
// SpRadCal must stay the very same object, which comparing the pointers shows.
TEST(Baltora1References, ASpectrumThatCannotBeFittedLeavesTheReferenceAsItWas) {
    auto const module = module_of(gen::b4());
    auto const current_only = shot(std::nullopt);
    auto const kept =
        std::make_shared<data::PointSpectrumData>(std::vector<std::uint32_t>{500}, std::vector<float>{1.0f}, 1.0, 1.0);
    current_only->addDataElement("SpRadCal", {kept});
    auto reference = current_only;
    EXPECT_TRUE(module->processCalibration(reference, data::CalibrationType::SpectralRadiance, nullptr));
    EXPECT_EQ(spectrum_of(*reference, "SpRadCal"), kept);

    auto one_sample = shot(std::nullopt);
    one_sample->addDataElement("SpRadCal2", {std::make_shared<data::PointSpectrumData>(
                                                std::vector<std::uint32_t>{500}, std::vector<float>{1.0f}, 1.0, 1.0)});
    one_sample->addDataElement("SpRadCal", {kept});
    EXPECT_FALSE(module->processCalibration(one_sample, data::CalibrationType::SpectralRadiance, nullptr));
    EXPECT_EQ(spectrum_of(*one_sample, "SpRadCal"), kept);
}

// A white processed as a job of a one-worker "Processing" pool, whose cube assembly queues its own jobs on that
// pool and waits for them.
void white_on_one_processing_worker() {
    hspex_test::settings_directory const settings("one_processing_worker_" + std::to_string(::getpid()),
                                                  {{"processing_thread_count", "1"}});
    // The settings have to be in place before the pool is first asked for, or it could start with
    // another number of workers.
    common::settings_file::instance(settings.path.string());
    use_cpu();
    auto const module = module_of(gen::b4());
    auto white = shot(gen::b4_raw_frame());
    bool result = false;
    // A second thread submits the job and waits for it, so this one stays free to measure the
    // time. The lambdas capture locals by reference, which holds because the function leaves only
    // after get() or through _Exit.
    auto done = std::async(std::launch::async, [&] {
        common::runSingleOnThreadPool(
            [&] { result = module->processCalibration(white, data::CalibrationType::White, nullptr); },
            baltora_common::getProcessingThreadPool(), true);
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the white's processing waits for a worker that never comes";
        // Returning instead would hang: the destructor of a future from std::async waits until its
        // task has ended.
        std::_Exit(1);  // the waiting job would keep the process alive
    }
    // Rethrows what the task threw, and makes the write to result visible before it is read.
    done.get();
    EXPECT_TRUE(result);
    EXPECT_EQ(cube_matrix(*white).at<std::uint16_t>(0, 0), 1000);
}

TEST(Baltora1References, AWhiteProcessedOnAOneWorkerProcessingPoolFinishes) {
    HSPEX_IN_FRESH_PROCESS(white_on_one_processing_worker());
}

}  // namespace
}  // namespace vexlar::mods::baltora::testing
