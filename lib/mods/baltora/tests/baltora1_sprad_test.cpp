/*
 * Checks the spectral radiance that cubalize_sprad makes: (raw − dark) / (source − source dark) ·
 * spectrum, scaled by the source's integration time over the measurement's. The GPU path and the
 * prepared CPU path share their expectations, the forward path has its own; the CPU settings are
 * made in fresh processes. Where references do not fit, the prepared paths log and store nothing,
 * while the forward path throws. The last tests call calc_correction directly and tell from the
 * pixels' addresses whether its one cached result was used again.
 */
#include "baltora1_cube_fixture.hpp"
#include "baltora1_pimpl.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/PointSpectrumData.h"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>

namespace vexlar::mods::baltora::testing {
namespace {

// One value for each of B4's four channels, in channel order.
std::vector<float> const b4_spectrum{5.0f, 5.25f, 5.5f, 6.5f};

// A spectral-radiance reference of B4: the source's frame, its dark and the calibration spectrum, each item
// only when given.
measurement_ptr sprad_reference(std::optional<cv::Mat> const& white, std::optional<cv::Mat> const& dark,
                                std::optional<std::vector<float>> const& spectrum, double integration_ms = 10.0) {
    auto made = measurement(integration_ms);
    if (white) made->addDataElement("SpRad", {data::genericdata_from_mat(*white)});
    if (dark) made->addDataElement("SpRadDark", {data::genericdata_from_mat(*dark)});
    // The wavelengths are all 500, as many as there are values: the expected cubes show that
    // values go to channels by position and not by wavelength.
    if (spectrum)
        made->addDataElement("SpRadCal", {std::make_shared<data::PointSpectrumData>(
                                             std::vector<std::uint32_t>(spectrum->size(), 500), *spectrum, 10.0, 1.0)});
    return made;
}

measurement_ptr b4_sprad_reference(double integration_ms = 10.0) {
    // The source stands 2100 − 100 = 2000 counts above its dark, the divisor behind the expected
    // values below.
    return sprad_reference(frame_of(2100), frame_of(100), b4_spectrum, integration_ms);
}

std::shared_ptr<data::GenericData<float const> const> float_cube(data::Measurement const& measurement) {
    return cube_array<float>(measurement);
}

// B4's measurement over a dark of 100 and a source of 2100 over 100: (raw − 100) / 2000 × spectrum.
void expect_b4_sprad(double tolerance) {
    auto const module = module_of(gen::b4());
    auto const dark = shot(frame_of(100));
    auto const sprad = b4_sprad_reference();
    // Only the dark is compared with the measurement: the source's own camera data differ too.
    add_camera_info(*dark, 20.0, 30.0);
    // The 40 does not enter the result: the expected 2.25 rests on the integration time of 10
    // given when the reference was made. With 40 against the measurement's 10 it would be four
    // times as large.
    add_camera_info(*sprad, 40.0, 60.0);
    auto measurement = shot(gen::b4_raw_frame(), 10.0, true);
    add_camera_info(*measurement, 10.0, 30.0);
    hspex_test::scoped_capture capture;
    module->cubalize_sprad(measurement, dark.get(), nullptr, sprad.get(), nullptr);

    auto const stored = cube_of(*measurement);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->capture_mode, data::CaptureMode::Cube_SpectralRadiance);
    // The bit depth is 16 although the elements are floats.
    EXPECT_EQ(stored->bit_depth, 16);
    auto const cube = float_cube(*measurement);
    ASSERT_TRUE(cube);
    // Raw counts of 1000, 1050, 1100 and 1300 less the dark, over 2000, times the spectrum:
    // channel 0 has 900 / 2000 · 5 = 2.25. The far corner is 5 · 10 + 7 = 57 counts higher, so
    // channel 0 has 957 counts there.
    std::array<double, 4> const origin{2.25, 2.49375, 2.75, 3.9};
    std::array<double, 4> const far{5 * 957, 5.25 * 1007, 5.5 * 1057, 6.5 * 1257};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(cube->at(0, 0, k), origin[k], origin[k] * tolerance) << k;
        EXPECT_NEAR(cube->at(5, 7, k), far[k] / 2000, far[k] / 2000 * tolerance) << k;
    }
    EXPECT_EQ(cv::countNonZero(image_of(*measurement, "cube_info_layer")), 0);
    // Normalised: a float cube of a few units would give an all but black preview otherwise.
    EXPECT_GT(cv::mean(image_of(*measurement, "preview"))[0], 50.0);
    EXPECT_TRUE(measurement->has_tag("DISTANCE_ZOOM_USED"));
    EXPECT_TRUE(has_step(*measurement, "Cubalize_SpRad"));
    // Collecting the names that contain Mismatch catches an extra flag as well as a missing one;
    // the source's differing camera data must not add one.
    std::vector<std::string> flags;
    for (auto const& [name, items] : measurement->getData())
        if (name.find("Mismatch") != std::string::npos) flags.push_back(name);
    EXPECT_EQ(flags, std::vector<std::string>{"Flag_IntegrationTimeMismatchDark"});
    EXPECT_TRUE(logged(capture, "Dark's integration time differs from current measurement.", common::level::warning));

    // Twice the measurement's time: half the radiance per count.
    auto twice = shot(gen::b4_raw_frame(), 20.0);
    module->cubalize_sprad(twice, dark.get(), nullptr, sprad.get(), nullptr);
    auto const halved = float_cube(*twice);
    ASSERT_TRUE(halved);
    EXPECT_NEAR(halved->at(0, 0, 0), 1.125, 1.125 * tolerance);
}

TEST(Baltora1Sprad, B4OnTheCpuPreparedPath) { HSPEX_IN_FRESH_PROCESS(use_cpu(); expect_b4_sprad(1e-6)); }

// The GPU path through the device layer's host back end gives what the CPU path gives.
TEST(Baltora1Sprad, B4OnTheGpuPath) { expect_b4_sprad(1e-6); }

// Random references with samples below their darks: the cube and info layer of one path.
std::pair<cv::Mat, cv::Mat> random_sprad() {
    auto const module = module_of(gen::b4());
    cv::Mat dark_frame(14, 18, CV_16UC1), white_frame(14, 18, CV_16UC1), source_dark(14, 18, CV_16UC1);
    // The fixed seed matters: two processes have to draw the same frames. Darks from 900 to 1199
    // overlap the raw frame, which starts at 1000, so some samples fall below their darks. The
    // source frame starts at 1500 and its dark ends at 149, so the divisor stays positive.
    cv::RNG random(11);
    random.fill(dark_frame, cv::RNG::UNIFORM, 900, 1200);
    random.fill(white_frame, cv::RNG::UNIFORM, 1500, 4000);
    random.fill(source_dark, cv::RNG::UNIFORM, 50, 150);
    auto const dark = shot(dark_frame);
    // 15 against the measurement's 10 makes the time ratio 1.5, so the comparison covers the time
    // scaling too.
    auto const sprad = sprad_reference(white_frame, source_dark, b4_spectrum, 15.0);
    auto measurement = shot(gen::b4_raw_frame());
    module->cubalize_sprad(measurement, dark.get(), nullptr, sprad.get(), nullptr);
    return {cube_matrix(*measurement), image_of(*measurement, "cube_info_layer")};
}

void save_random_sprad(std::string const& path) {
    auto const made = random_sprad();
    cv::FileStorage file(path, cv::FileStorage::WRITE);
    file << "cube" << made.first << "info" << made.second;
}

// The GPU path through the device layer's host back end against the CPU path of a process of its own.
TEST(Baltora1Sprad, TheGpuPathAgreesWithTheCpuPath) {
    // The fresh process has a temporary folder of its own: it learns the file's name from the environment.
    char const* const variable = "BALTORA1_SPRAD_CPU_CUBE";
    // Null in the first process, which then picks the path and publishes it. The fresh process
    // finds it set, and so the two agree on one file.
    char const* const given = std::getenv(variable);
    std::string const path = given != nullptr ? given : ::testing::TempDir() + "baltora1_sprad_cpu.yml";
    ::setenv(variable, path.c_str(), 1);
    // The CPU cube is written by the fresh process; this one keeps its own settings and so
    // computes the GPU cube below.
    HSPEX_IN_FRESH_PROCESS(use_cpu(); save_random_sprad(path));
    ::unsetenv(variable);
    cv::Mat cpu_cube, cpu_info;
    cv::FileStorage file(path, cv::FileStorage::READ);
    file["cube"] >> cpu_cube;
    file["info"] >> cpu_info;
    auto const [cube, info] = random_sprad();
    ASSERT_FALSE(cube.empty());
    ASSERT_EQ(cpu_cube.type(), cube.type());
    // The tolerance is relative to the largest CPU value. The info layers further down get none,
    // as a sample that lands on the other side of its dark would change a flag.
    EXPECT_LE(cv::norm(cube, cpu_cube, cv::NORM_INF), 1e-6 * cv::norm(cpu_cube, cv::NORM_INF));
    EXPECT_GT(cv::norm(cpu_cube, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(info, cpu_info, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::countNonZero(info), 0) << "some samples fall below their darks";
    std::remove(path.c_str());
}

// What both prepared paths refuse or skip: nothing is stored.
void expect_prepared_refusals() {
    auto const module = module_of(gen::b4());
    auto const dark = shot(frame_of(100));
    auto const sprad = b4_sprad_reference();

    {
        // A missing spectrum is the one case here that throws; the cases further down return
        // normally.
        auto const no_spectrum = sprad_reference(frame_of(2100), frame_of(100), std::nullopt);
        auto measurement = shot(gen::b4_raw_frame());
        hspex_test::scoped_capture capture;
        EXPECT_THROW(module->cubalize_sprad(measurement, dark.get(), nullptr, no_spectrum.get(), nullptr),
                     common::exception_invalid_state);
        EXPECT_TRUE(logged(capture, "calc_correction: invalid sprad", common::level::debug));
        EXPECT_FALSE(measurement->has_cube());
    }

    // A dark with only its processed cube, references of another size, a measurement without a usable time.
    auto const processed_dark = crafted_dark<std::uint16_t>(100, 0);
    auto const short_dark = shot(cv::Mat(13, 18, CV_16UC1, cv::Scalar(100)));
    auto const short_sprad = sprad_reference(cv::Mat(14, 17, CV_16UC1, cv::Scalar(2100)), frame_of(100), b4_spectrum);
    auto const untimed_sprad = b4_sprad_reference(0.0);
    // NaN fails ordered comparisons, so a check for times of 0 or less would let it through; a
    // time has to prove to be positive.
    auto const unknown_time_sprad = b4_sprad_reference(std::nan(""));
    std::string const unfit = "A reference does not fit the raw frame's size; no spectral radiance cube is made.";
    std::string const untimed = "The integration times give no usable ratio; no spectral radiance cube is made.";
    struct skip_case {
        char const* name;
        data::Measurement const *dark, *sprad;
        double time;
        std::vector<std::string> logged;
    };
    std::vector<skip_case> const cases{
        {"a dark without its raw frame", processed_dark.get(), sprad.get(), 10.0, {}},
        {"a dark of other rows", short_dark.get(), sprad.get(), 10.0, {unfit}},
        {"a source frame of other columns", dark.get(), short_sprad.get(), 10.0, {unfit}},
        {"a measurement time of 0", dark.get(), sprad.get(), 0.0, {untimed}},
        {"a source time of 0", dark.get(), untimed_sprad.get(), 10.0, {untimed}},
        {"a source time that is not a number", dark.get(), unknown_time_sprad.get(), 10.0, {untimed}},
    };
    for (auto const& each : cases) {
        auto measurement = shot(gen::b4_raw_frame(), each.time);
        hspex_test::scoped_capture capture;
        module->cubalize_sprad(measurement, each.dark, nullptr, each.sprad, nullptr);
        EXPECT_FALSE(measurement->has_cube()) << each.name;
        EXPECT_FALSE(measurement->has_tag("cube_info_layer")) << each.name;
        EXPECT_FALSE(measurement->has_tag("preview")) << each.name;
        std::vector<std::string> texts;
        // Debug entries are left out, so an empty expected list means that the call skipped
        // without a message.
        for (auto const& entry : capture.entries())
            if (entry.level != common::level::debug) texts.push_back(entry.text);
        EXPECT_EQ(texts, each.logged) << each.name;
    }
}

TEST(Baltora1Sprad, PreparedPathRefusalsOnTheCpu) { HSPEX_IN_FRESH_PROCESS(use_cpu(); expect_prepared_refusals()); }

TEST(Baltora1Sprad, PreparedPathRefusalsOnTheGpu) { expect_prepared_refusals(); }

void use_forward() {
    // Both settings hold for the whole process, so this is called inside a fresh one, before the
    // module is made.
    use_cpu();
    common::settings_file::instance("").force_property("force_cubalize_algorithm", "forward");
}

// Only this exception type is turned into its text. Others pass through and fail the test, and a
// call that does not throw gives an empty text, which matches none of the expected messages.
std::string message_of_invalid_argument(std::function<void()> const& call) {
    try {
        call();
    } catch (common::exception_invalid_argument const& error) {
        return message_of(error);
    }
    return "";
}

void expect_forward_sprad() {
    auto const module = module_of(gen::b4());
    auto const dark = shot(frame_of(100));
    auto const sprad = b4_sprad_reference();
    cv::Mat frame = gen::b4_raw_frame();
    frame.at<std::uint16_t>(0, 0) = 90;  // channel 0, pixel (0, 0): below its dark
    auto measurement = shot(frame);
    module->cubalize_sprad(measurement, dark.get(), nullptr, sprad.get(), nullptr);
    auto const cube = float_cube(*measurement);
    ASSERT_TRUE(cube);
    EXPECT_EQ(cube_of(*measurement)->capture_mode, data::CaptureMode::Cube_SpectralRadiance);
    // −10 / 2000 × 5: the forward path keeps the negative value and flags it.
    EXPECT_NEAR(cube->at(0, 0, 0), -0.025, 1e-5);
    // Only the pixel with the low sample is flagged; its neighbour stays at 0.
    EXPECT_EQ(info_at(*measurement, 0, 0), 8);
    EXPECT_EQ(info_at(*measurement, 0, 1), 0);
    std::array<double, 4> const far{5 * 957, 5.25 * 1007, 5.5 * 1057, 6.5 * 1257};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(cube->at(5, 7, k), far[k] / 2000, 1e-5) << k;

    auto plain = shot(gen::b4_raw_frame());
    module->cubalize_sprad(plain, dark.get(), nullptr, sprad.get(), nullptr);
    std::array<double, 4> const origin{2.25, 2.49375, 2.75, 3.9};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(float_cube(*plain)->at(0, 0, k), origin[k], 1e-5) << k;
    EXPECT_EQ(cv::countNonZero(image_of(*plain, "cube_info_layer")), 0);

    // Without the source's frame the correction cannot be made.
    auto const no_frame = sprad_reference(std::nullopt, frame_of(100), b4_spectrum);
    auto missing = shot(gen::b4_raw_frame());
    // This capture lasts to the end of the function, so the debug line of the last case is looked
    // up in it too.
    hspex_test::scoped_capture capture;
    // Written out instead of EXPECT_THROW because the message is checked as well as the type.
    try {
        module->cubalize_sprad(missing, dark.get(), nullptr, no_frame.get(), nullptr);
        ADD_FAILURE() << "no exception";
    } catch (common::exception_corrupted_calibration const& error) {
        EXPECT_EQ(message_of(error), "Invalid spectral radiance.");
    }
    EXPECT_TRUE(
        logged(capture, "Calculate spectral radiance correction failed. (unexpected error).", common::level::error));
    EXPECT_FALSE(missing->has_cube());

    // Sizes and spectrum lengths that would be read out of bounds are refused before anything is read.
    auto const short_dark = shot(cv::Mat(13, 18, CV_16UC1, cv::Scalar(100)));
    auto const short_sprad_dark =
        sprad_reference(frame_of(2100), cv::Mat(14, 17, CV_16UC1, cv::Scalar(100)), b4_spectrum);
    auto const short_spectrum = sprad_reference(frame_of(2100), frame_of(100), std::vector<float>{5.0f, 5.25f, 5.5f});
    auto const no_spectrum = sprad_reference(frame_of(2100), frame_of(100), std::nullopt);
    std::string const unequal = "sprad references sizes not equal to raw (cubalize_sprad)";
    struct refusal_case {
        char const* name;
        data::Measurement const *dark, *sprad;
        std::string message;
    };
    // The prepared paths log a size that does not fit and return; here it is an
    // exception_invalid_argument, whose message tells a wrong size apart from a spectrum that is
    // too short.
    for (auto const& each :
         {refusal_case{"a dark of other rows", short_dark.get(), sprad.get(), unequal},
          refusal_case{"a source dark of other columns", dark.get(), short_sprad_dark.get(), unequal},
          refusal_case{"three spectrum values for four channels", dark.get(), short_spectrum.get(),
                       "sprad calibration has fewer values than the cube channels "
                       "(cubalize_sprad)"}}) {
        auto refused = shot(gen::b4_raw_frame());
        EXPECT_EQ(message_of_invalid_argument(
                      [&] { module->cubalize_sprad(refused, each.dark, nullptr, each.sprad, nullptr); }),
                  each.message)
            << each.name;
        EXPECT_FALSE(refused->has_cube()) << each.name;
    }
    // Having no spectrum at all is a different error from having a short one: it throws
    // exception_invalid_state.
    auto unspectral = shot(gen::b4_raw_frame());
    EXPECT_THROW(module->cubalize_sprad(unspectral, dark.get(), nullptr, no_spectrum.get(), nullptr),
                 common::exception_invalid_state);
    EXPECT_TRUE(logged(capture, "calc_coreciton: invalid sprad", common::level::debug));
}

TEST(Baltora1Sprad, ForwardPath) { HSPEX_IN_FRESH_PROCESS(use_forward(); expect_forward_sprad()); }

// The correction's first pixel of channel 0, and its pixels, to tell one computation from another. The probe
// holds the correction, so that a recomputed one cannot be allocated where it was.
struct correction_probe {
    float first;
    float const* pixels;
    std::vector<cv::Mat> held;
};

correction_probe probe(Baltora1::pimpl const& module, data::Measurement const* sprad,
                       baltora_common::offsets const& used) {
    // The returned matrices share their pixels with the cached ones, as copies of a cv::Mat do,
    // which is why equal addresses mean that nothing was computed again.
    auto correction = module.calc_correction(sprad, used);
    EXPECT_EQ(correction.size(), 4u);
    // The elements of a braced list are evaluated from left to right, so value and address are
    // read before the vector is moved, and the move leaves the pixels where they are.
    return {correction.front().at<float>(0, 0), correction.front().ptr<float>(0), std::move(correction)};
}

TEST(Baltora1Sprad, CorrectionIsReusedForTheSameFramesAndOffsetsOnly) {
    gen::product_document const document(gen::b4());
    Baltora1::pimpl const module(document.product());
    auto const factory = module.getOffsets(nullptr, nullptr);
    baltora_common::offsets const shifted(std::vector<cv::Point2f>(4, cv::Point2f(1.0f, 0.0f)), std::nullopt, 1.0,
                                          false, std::nullopt, 0.0);

    auto const sprad = b4_sprad_reference();
    auto const first = probe(module, sprad.get(), factory);
    // The correction is the reciprocal of the source less its dark, 1 / (2100 − 100); the spectrum
    // is not part of it.
    EXPECT_FLOAT_EQ(first.first, 1.0f / 2000);
    EXPECT_EQ(probe(module, sprad.get(), factory).pixels, first.pixels) << "the same reference and offsets";
    EXPECT_NE(probe(module, sprad.get(), shifted).pixels, first.pixels) << "other offsets";
    // Asking with the shifted offsets replaced the cached entry. first still holds the old pixels,
    // so the new computation must lie at another address.
    auto const back = probe(module, sprad.get(), factory);
    EXPECT_NE(back.pixels, first.pixels) << "the cache holds one correction";

    // A new reference with other frames where a freed one was: recognised by its frames, not its address.
    std::optional<data::Measurement> slot;
    // emplace builds inside the optional's own storage, so the second measurement gets the first
    // one's address for certain and not by chance of the allocator.
    slot.emplace(*b4_sprad_reference());
    data::Measurement const* const address = &*slot;
    auto const before = probe(module, address, factory);
    EXPECT_FLOAT_EQ(before.first, 1.0f / 2000);
    slot.reset();
    slot.emplace(*sprad_reference(frame_of(1100), frame_of(100), b4_spectrum));
    ASSERT_EQ(&*slot, address);
    // 1 / (1100 − 100): a cache that went by address would return the old 1 / 2000.
    EXPECT_FLOAT_EQ(probe(module, address, factory).first, 1.0f / 1000);

    // A source no brighter than its dark gives 0; 8-bit frames count sixteen-fold.
    auto const flat = sprad_reference(frame_of(100), frame_of(100), b4_spectrum);
    EXPECT_EQ(probe(module, flat.get(), factory).first, 0.0f);
    // (150 − 25) · 16 = 2000, the same difference as in the 16-bit reference.
    auto const narrow = sprad_reference(cv::Mat(14, 18, CV_8UC1, cv::Scalar(150)),
                                        cv::Mat(14, 18, CV_8UC1, cv::Scalar(25)), b4_spectrum);
    EXPECT_FLOAT_EQ(probe(module, narrow.get(), factory).first, 1.0f / 2000);
}

// A failed computation keeps the previous correction, and its error line is logged without the cache's lock
// held: a log sink that asks for the correction again does not wait for it.
class reentrant_sink : public common::sink {
public:
    // The sink keeps a reference to the module and a plain pointer to the measurement, so both
    // must outlive it; the offsets are its own.
    reentrant_sink(Baltora1::pimpl const& module, data::Measurement const* sprad, baltora_common::offsets used)
        : module(module), sprad(sprad), used(std::move(used)) {}
    std::string get_name() const override { return "reentrant"; }
    void log(std::string const&, common::level) override {}
    void log(format_t const&, common::level, std::string const&) override {}
    void log(message_t const& message, common::level, std::string const&) override {
        // Other messages are ignored, so that lines logged during the repeated call do not start
        // another one.
        if (get_msgid(message) != "Calculate spectral radiance correction failed. (unexpected error).") return;
        // As the sinks that hand messages to the application do: the call back runs once the logger's lock
        // is released.
        threads::call_when_unlocked([this] { again = module.calc_correction(sprad, used).front().at<float>(0, 0); });
    }
    Baltora1::pimpl const& module;
    data::Measurement const* sprad;
    baltora_common::offsets used;
    // Empty until the call back has run, so a call that did not happen differs from a result of 0.
    std::optional<float> again;
};

TEST(Baltora1Sprad, FailedCorrectionKeepsTheCacheAndLogsUnlocked) {
    gen::product_document const document(gen::b4());
    Baltora1::pimpl const module(document.product());
    auto const factory = module.getOffsets(nullptr, nullptr);
    auto const sprad = b4_sprad_reference();
    auto const first = probe(module, sprad.get(), factory);

    auto owned = std::make_unique<reentrant_sink>(module, sprad.get(), factory);
    // The logger takes ownership; the plain pointer is kept to read the result and is used only
    // before remove_sink.
    auto* const sink = owned.get();
    get_logger().add_sink(std::move(owned));
    auto const no_dark = sprad_reference(frame_of(2100), std::nullopt, b4_spectrum);
    EXPECT_THROW(module.calc_correction(no_dark.get(), factory), common::exception_corrupted_calibration);
    // Copied before the sink is removed, since the logger may destroy it then.
    std::optional<float> const again = sink->again;
    get_logger().remove_sink("reentrant");
    EXPECT_EQ(again, 1.0f / 2000);
    // first still holds its pixels, so a recomputation would show another address: the failure
    // left the cached entry alone.
    EXPECT_EQ(probe(module, sprad.get(), factory).pixels, first.pixels);
}

}  // namespace
}  // namespace vexlar::mods::baltora::testing
