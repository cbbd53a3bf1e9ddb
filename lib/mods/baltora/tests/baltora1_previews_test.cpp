/*
 * Checks the 8-bit previews made from raw frames, panchromatic frames and finished cubes. Spectral
 * previews take one channel and scale it by a factor that depends on element type, capture mode
 * and normalisation; products with a panchromatic sensor use that image instead. The expected
 * images are computed here with OpenCV from the same input and compared pixel by pixel. Cubes in
 * host and in CUDA memory go through the same call but follow different scaling rules, so each has
 * its own table of cases.
 */
#include "baltora1_cube_fixture.hpp"
#include "baltora1_pimpl.hpp"

#include "vexlar/common/settings_file.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vexlar::mods::baltora::testing {
namespace {

using data::GenericData;
using data::CaptureMode::CaptureMode;

// Scales as the CPU path is expected to: convertTo rounds to the nearest integer and clamps to 0
// to 255, so results above the range turn white instead of wrapping round.
cv::Mat converted(cv::Mat const& image, double factor) {
    cv::Mat result;
    image.convertTo(result, CV_8U, factor);
    return result;
}

// Type and size are compared first because cv::norm raises an error when they differ. With this
// order a mismatch is an ordinary false.
bool same(cv::Mat const& a, cv::Mat const& b) {
    return a.type() == b.type() && a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// The expected values follow the pattern of the frame for channel 0, 1000 + 10 * row + column. One
// sixteenth brings 12-bit counts into 8 bits: 4095 becomes 255.9 and is clamped to 255.
TEST(Baltora1Previews, RawPreviewOfB4IsTheChannelAtOneSixteenth) {
    module_under_test b4(gen::b4());
    auto measurement = shot(gen::b4_raw_frame(), 10.0, true);
    b4.module.calcPreview(measurement, nullptr, false);
    cv::Mat expected(6, 8, CV_16UC1);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 8; ++c) expected.at<std::uint16_t>(r, c) = static_cast<std::uint16_t>(1000 + 10 * r + c);
    cv::Mat const preview = image_of(*measurement, "preview");
    EXPECT_TRUE(same(preview, converted(expected, 0.0625)));
    // OpenCV rounds halves to even.
    EXPECT_EQ(preview.at<std::uint8_t>(0, 0), 62);  // 62.5
    EXPECT_EQ(preview.at<std::uint8_t>(2, 3), 64);  // 63.9375
    EXPECT_TRUE(has_step(*measurement, "CalculatePreview"));
    EXPECT_FALSE(measurement->has_tag("pan_info_layer"));
}

// Covers both reasons to do nothing: the panchromatic images are already there, or there is no
// frame to work from.
TEST(Baltora1Previews, NothingIsRedoneOrMadeWithoutFrames) {
    module_under_test b4(gen::b4_with_pan());
    auto done = shot(gen::b4_raw_frame(), 10.0, true);
    done->addDataElement("pan", {data::genericdata_from_mat(cv::Mat(3, 4, CV_8UC1, cv::Scalar(1)))});
    done->addDataElement("pan_16", {data::genericdata_from_mat(cv::Mat(3, 4, CV_16UC1, cv::Scalar(1)))});
    // The items are compared by pointer, so recomputing an equal image would fail too. The raw
    // frame is present, which means only the existing "pan" and "pan_16" can have stopped the
    // call.
    auto const before = done->getData();
    b4.module.calcPreview(done, nullptr, false);
    EXPECT_EQ(done->getData(), before);

    module_under_test plain(gen::b4());
    auto empty = shot(std::nullopt, 10.0, true);
    plain.module.calcPreview(empty, nullptr, false);
    EXPECT_FALSE(empty->has_tag("preview"));
    // The step is recorded only for a preview that was really made.
    EXPECT_FALSE(has_step(*empty, "CalculatePreview"));
}

// B4 with its panchromatic sensor under "pan_raw", so that what the preview writes stands apart.
gen::geometry b4_pan() {
    gen::geometry geometry = gen::b4_with_pan();
    geometry.set_property("channelIdPan", "pan_raw");
    return geometry;
}

cv::Mat pan_frame() {
    cv::Mat frame(6, 8, CV_16UC1);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 8; ++c) frame.at<std::uint16_t>(r, c) = static_cast<std::uint16_t>(400 + 100 * r + 7 * c);
    // One saturated pixel in a ramp that otherwise ends at 400 + 500 + 49 = 949. At one quarter
    // the ramp stays within 8 bits, up to 237, while 4095 gives 1023.75 and has to be clamped.
    frame.at<std::uint16_t>(0, 0) = 4095;
    return frame;
}

// The last argument chooses the names: false stores the 8-bit image as "preview", true stores it
// as "pan" and adds the unscaled one as "pan_16". The pixels are the same in both cases.
TEST(Baltora1Previews, SixteenBitPanFramePreviewsAtOneQuarter) {
    module_under_test b4(b4_pan());
    for (bool const pan : {false, true}) {
        auto measurement = shot(gen::b4_raw_frame(), 10.0, true);
        measurement->addDataElement("pan_raw", {data::genericdata_from_mat(pan_frame())});
        b4.module.calcPreview(measurement, nullptr, pan);
        // The expected image is calculated with the offsets the module itself would choose for
        // this measurement, so the test checks storage and scaling rather than the calibration.
        auto const [image, info] =
            b4.module.calibration.calc_pan(pan_frame(), b4.module.getOffsets(nullptr, measurement.get()));
        EXPECT_TRUE(same(image_of(*measurement, "pan_info_layer"), info)) << pan;
        EXPECT_TRUE(same(image_of(*measurement, pan ? "pan" : "preview"), converted(image, 0.25))) << pan;
        EXPECT_EQ(measurement->has_tag("pan_16"), pan);
        if (pan) {
            EXPECT_TRUE(same(image_of(*measurement, "pan_16"), image));
        }
        EXPECT_FALSE(measurement->has_tag(pan ? "preview" : "pan")) << pan;
        // The spectral path is not taken.
        EXPECT_FALSE(has_step(*measurement, "CalculatePreview")) << pan;
    }
}

// With a panchromatic sensor the cube is no substitute for a missing pan frame: nothing at all is
// written. When the frame exists, "pan" receives the unscaled image, whereas calcPreview puts the
// 8-bit one under that name.
TEST(Baltora1Previews, PanProductsPreviewTheirPanImageFromCubes) {
    module_under_test b4(b4_pan());
    std::shared_ptr<data::IGenericData const> cube =
        GenericData<std::uint16_t>::create(6, 8, 4, data::MemoryFactory::host_args())->freeze();
    auto without = shot(std::nullopt);
    b4.module.extractPreviewFromCube(without, cube, nullptr, false, data::CaptureMode::Cube_Raw);
    EXPECT_TRUE(without->getData().empty());

    auto with = shot(std::nullopt);
    with->addDataElement("pan_raw", {data::genericdata_from_mat(pan_frame())});
    b4.module.extractPreviewFromCube(with, cube, nullptr, false, data::CaptureMode::Cube_Raw);
    auto const [image, info] = b4.module.calibration.calc_pan(pan_frame(), b4.module.getOffsets(nullptr, with.get()));
    EXPECT_TRUE(same(image_of(*with, "pan"), image));
    EXPECT_TRUE(same(image_of(*with, "pan_info_layer"), info));
    EXPECT_FALSE(with->has_tag("preview"));
}

TEST(Baltora1Previews, TheChannelNearestThePrincipalOneInsideTheCube) {
    struct channel_case {
        std::uint64_t cube, physical;
        std::uint32_t principal;
        unsigned expected;
    };
    for (auto const& each : {channel_case{41, 164, 82, 21}, channel_case{4, 4, 0, 0}, channel_case{4, 4, 3, 3},
                             channel_case{2, 4, 1, 1}, channel_case{4, 4, 7, 3}, channel_case{4, 4, 4000000000u, 3}})
        EXPECT_EQ(Baltora1::pimpl::preview_channel(each.cube, each.physical, each.principal), each.expected)
            << each.cube << "/" << each.physical << "/" << each.principal;
}

// A 6 × 8 × 4 cube whose channel 0 alternates `low` and `high` along the rows, in memory made with `args`.
template <class T>
std::shared_ptr<data::IGenericData const> cube_of_values(T low, T high, data::MemoryFactory::FactoryArgs args) {
    auto const cube = GenericData<T>::create(6, 8, 4, args);
    // The other channels are zero, so a preview of the wrong channel comes out black. Each row has
    // four low and four high values, which puts the channel's mean halfway between them.
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 8; ++c)
            for (int k = 0; k < 4; ++k) cube->at(r, c, k) = k == 0 ? (c % 2 == 0 ? low : high) : T{};
    return cube->freeze();
}

cv::Mat channel_zero(std::shared_ptr<data::IGenericData const> const& cube) {
    cv::Mat channel;
    cv::extractChannel(cube->to_mat_const(), channel, 0);
    return channel;
}

// Starts with an old text under "preview", so an image can be read back only if the call replaced
// it. The result is expected to be not persistent. The pointer is tested with an if because ASSERT
// macros cannot be used in a function that returns a value.
cv::Mat cube_preview(Baltora1::pimpl const& module, std::shared_ptr<data::IGenericData const> cube, bool normalise,
                     CaptureMode mode) {
    auto measurement = shot(std::nullopt);
    measurement->addDataElement("preview", {std::make_shared<data::StringData>("old")});
    module.extractPreviewFromCube(measurement, cube, nullptr, normalise, mode);
    auto const stored = data::genericdata_from_measurement(measurement.get(), "preview");
    EXPECT_TRUE(stored);
    if (stored) {
        EXPECT_EQ(stored->getDataPersistancy(), 1);
    }
    return image_of(*measurement, "preview");
}

// Reflectance and float cubes use 255 / 10000 = 0.0255, and 8-bit cubes stay unchanged.
// Normalisation brings the channel's mean to half of the range: 0.5 * 255 / 1000 = 0.1275, so 500
// becomes 64 and 1500 becomes 191. A black channel has a mean of 0, for which a factor of 0 takes
// the place of a division by zero.
TEST(Baltora1Previews, CpuFactorsByTypeModeAndNormalisation) {
    module_under_test b4(gen::b4());
    auto const host = data::MemoryFactory::host_args();
    struct factor_case {
        char const* name;
        std::shared_ptr<data::IGenericData const> cube;
        bool normalise;
        CaptureMode mode;
        double factor;
    };
    std::vector<factor_case> const cases{
        {"16-bit raw", cube_of_values<std::uint16_t>(1000, 1001, host), false, data::CaptureMode::Cube_Raw, 0.0625},
        {"16-bit reflectance", cube_of_values<std::uint16_t>(4500, 9000, host), false,
         data::CaptureMode::Cube_Reflectance, 0.0255},
        {"float", cube_of_values<float>(4500.0f, 100.0f, host), false, data::CaptureMode::Cube_Raw, 0.0255},
        {"8-bit", cube_of_values<std::uint8_t>(17, 250, host), false, data::CaptureMode::Cube_Reflectance, 1.0},
        {"normalised to a mean of 1000", cube_of_values<std::uint16_t>(500, 1500, host), true,
         data::CaptureMode::Cube_Raw, 0.1275},
        {"normalised black channel", cube_of_values<std::uint16_t>(0, 0, host), true, data::CaptureMode::Cube_Raw, 0.0},
    };
    for (auto const& each : cases) {
        cv::Mat const preview = cube_preview(b4.module, each.cube, each.normalise, each.mode);
        EXPECT_TRUE(same(preview, converted(channel_zero(each.cube), each.factor))) << each.name;
    }
    // A fixed number that does not depend on the helper: 4500 * 0.0255 = 114.75, rounded to 115.
    EXPECT_EQ(cube_preview(b4.module, cases[1].cube, false, data::CaptureMode::Cube_Reflectance).at<std::uint8_t>(0, 0),
              115);
    // The adjustment factor is read on every call.
    common::settings_file::instance("").force_property("normalization_adjustment_factor", "0.25");
    // The same module now has to use 0.25 in place of 0.5, which halves the factor to 0.06375 and
    // turns 1500 into 96.
    EXPECT_TRUE(same(cube_preview(b4.module, cases[4].cube, true, data::CaptureMode::Cube_Raw),
                     converted(channel_zero(cases[4].cube), 0.25 * 255 / 1000)));
}

// The GPU path scales raw counts by 255 / 4095 and reflectance by 255 / 10000, and 12000 is
// clamped to 255. Values around a mean are scaled so that the mean becomes 96: with a mean of
// 1000, 500 gives 48 and 1500 gives 144. Float cubes are treated this way even without
// normalisation, unlike on the CPU.
TEST(Baltora1Previews, CubesInCudaMemoryPreviewOnTheGpu) {
    module_under_test b4(gen::b4());
    data::MemoryFactory::FactoryArgs cuda;
    cuda.type = 2;
    struct gpu_case {
        char const* name;
        std::shared_ptr<data::IGenericData const> cube;
        bool normalise;
        CaptureMode mode;
        std::uint8_t low, high;
    };
    // In the reflectance case 5000 gives 127.5 and 127 is expected, where rounding halves to even
    // would give 128. The expected bytes are therefore written out here instead of being taken
    // from converted.
    std::vector<gpu_case> const cases{
        {"raw counts of 4095", cube_of_values<std::uint16_t>(1000, 4095, cuda), false, data::CaptureMode::Cube_Raw, 62,
         255},
        {"reflectance of 10000", cube_of_values<std::uint16_t>(5000, 12000, cuda), false,
         data::CaptureMode::Cube_Reflectance, 127, 255},
        {"spectral radiance around its mean", cube_of_values<std::uint16_t>(500, 1500, cuda), true,
         data::CaptureMode::Cube_Raw, 48, 144},
        {"8-bit unchanged", cube_of_values<std::uint8_t>(3, 250, cuda), false, data::CaptureMode::Cube_Raw, 3, 250},
        {"float around its mean", cube_of_values<float>(10.0f, 30.0f, cuda), false, data::CaptureMode::Cube_Raw, 48,
         144},
    };
    for (auto const& each : cases) {
        hspex_test::scoped_capture capture;
        cv::Mat const preview = cube_preview(b4.module, each.cube, each.normalise, each.mode);
        // The pixel reads below are valid only for a single 8-bit channel, so another type has to
        // end the test here.
        ASSERT_EQ(preview.type(), CV_8UC1) << each.name;
        EXPECT_EQ(preview.at<std::uint8_t>(0, 0), each.low) << each.name;
        EXPECT_EQ(preview.at<std::uint8_t>(0, 1), each.high) << each.name;
        auto const texts = capture.texts();
        EXPECT_NE(std::ranges::find(texts, "Preview extracted from channel 0"), texts.end()) << each.name;
    }
}

}  // namespace
}  // namespace vexlar::mods::baltora::testing
