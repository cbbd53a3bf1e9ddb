/*
 * Checks a calibration on a small synthetic frame: four 8 × 6 channel images inside an 18 × 14 raw
 * frame go through cubalize, process_no_disp and get_preview, and a separate frame through
 * calc_pan. Results are compared with values that follow from a simple formula or with a
 * separately made reference. The assembly algorithm and the processor are settled from
 * process-wide settings by the time a calibration is constructed, so tests that force a setting do
 * it first and run in a process of their own. Log captures are likewise opened before the
 * construction whose messages they check. BrightnessAndContrastAuto is tested on its own at the
 * end.
 */
#include "vexlar/baltora_processing/calibration.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/GenericData.h"

#include "calibration_models.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <string>

namespace vexlar::baltora_processing {
namespace {

using baltora_common::ProcessingDataType;
using data::GenericData;
using data::IGenericData;
using namespace testing;

// T has to be the cube's exact element type: the cast yields a null pointer for any other, and the
// result is dereferenced at once.
template <class T>
T at(std::shared_ptr<IGenericData> const& cube, int row, int column, int channel) {
    return std::dynamic_pointer_cast<GenericData<T>>(cube)->at(row, column, channel);
}

// B4 through the look-up table: channel k of the cube is [1000, 1050, 1100, 1300][k] + 10 row + column.
void expect_b4_table_assembly(calibration const& b4) {
    // Physical channels 0 and 1 hold 1000 and 1100 plus 10 row + column. The cube channel at 525
    // nm takes half of each, hence 1050, and the one at 550 nm is physical channel 1 alone, hence
    // 1100.
    int const base[] = {1000, 1050, 1100, 1300};
    auto const raw = array_of(gen::b4_raw_frame());
    // raw_depth keeps the frame's 16-bit type, so this cube is read as uint16 below, while the
    // same frame assembled as float32 must give the same numbers as floats.
    auto const result = b4.cubalize(raw, factory_offsets(), ProcessingDataType::raw_depth, std::nullopt);
    auto const floats = b4.cubalize(raw, factory_offsets(), ProcessingDataType::float32, std::nullopt);
    // The sizes are asserted, not just expected, because the loops below index the cube with these
    // bounds.
    ASSERT_EQ(result.cube->getRows(), 6u);
    ASSERT_EQ(result.cube->getColumns(), 8u);
    ASSERT_EQ(result.cube->getChannels(), 4u);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 8; ++c)
            for (int k = 0; k < 4; ++k) {
                EXPECT_EQ(at<std::uint16_t>(result.cube, r, c, k), base[k] + 10 * r + c) << r << ", " << c << ", " << k;
                EXPECT_EQ(at<float>(floats.cube, r, c, k), static_cast<float>(base[k] + 10 * r + c));
            }
    EXPECT_EQ(cv::countNonZero(result.info->getMatCopy()), 0);

    cv::Mat saturated = gen::b4_raw_frame();
    // Column 13 of the frame is column 3 of physical channel 1, whose image starts at column 10.
    // 4091 is the lowest value that counts as saturated.
    saturated.at<std::uint16_t>(2, 13) = 4091;
    auto const flagged = b4.cubalize(array_of(saturated), factory_offsets(), ProcessingDataType::uint16, std::nullopt);
    // The table reads each sample together with its right and lower neighbours and flags a pixel
    // if one of the four is saturated, even at weight 0. The sample at (2, 3) is therefore seen
    // from (1, 2), (1, 3), (2, 2) and (2, 3).
    cv::Mat expected_info = cv::Mat::zeros(6, 8, CV_16UC1);
    for (auto [r, c] : {std::pair{1, 2}, {1, 3}, {2, 2}, {2, 3}}) expected_info.at<std::uint16_t>(r, c) = 1;
    EXPECT_EQ(cv::norm(flagged.info->getMatCopy(), expected_info, cv::NORM_INF), 0);
    // At (2, 3) physical channel 0 holds 1023 and channel 1 now holds 4091. The 525 nm channel
    // mixes them to (1023 + 4091) / 2 = 2557, the 550 nm channel shows 4091 itself, and the other
    // two keep their undisturbed 1023 and 1323.
    int const with_saturation[] = {1023, 2557, 4091, 1323};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(at<std::uint16_t>(flagged.cube, 2, 3, k), with_saturation[k]) << k;

    // Asking for cube channel 3 gives a cube of a single channel, so its values are read at index
    // 0 and not at index 3.
    auto const last = b4.cubalize(raw, factory_offsets(), ProcessingDataType::uint16, 3);
    ASSERT_EQ(last.cube->getChannels(), 1u);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 8; ++c) EXPECT_EQ(at<std::uint16_t>(last.cube, r, c, 0), 1300 + 10 * r + c);
}

TEST(calibration, b4_through_the_gpu_processor_on_the_host_back_end) {
    // The capture has to exist before the calibration, since the processor and the lens form are
    // logged by its construction.
    hspex_test::scoped_capture capture;
    auto const b4 = b4_calibration();
    EXPECT_TRUE(capture.logged("LutManager is using GpuLutProcessor."));
    EXPECT_TRUE(capture.logged("Using \"Lens\" calibration."));
    expect_b4_table_assembly(*b4);
}

void expect_b4_without_cuda() {
    // Forced before the calibration is built, because the processor has been chosen once the
    // constructor returns. The assembly is then held to the same numbers as with the other
    // processor.
    common::settings_file::instance("").force_property("force_gpu_mode", "false");
    hspex_test::scoped_capture capture;
    auto const b4 = b4_calibration();
    EXPECT_TRUE(capture.logged("LutManager is using CpuLutProcessor."));
    expect_b4_table_assembly(*b4);
}

// A process of its own keeps the forced property out of the settings the other tests see.
TEST(calibration, b4_through_the_cpu_processor_without_cuda) { HSPEX_IN_FRESH_PROCESS(expect_b4_without_cuda()); }

TEST(calibration, refuses_cut_frames_and_missing_channels) {
    auto const b4 = b4_calibration();
    cv::Mat const frame = gen::b4_raw_frame();
    // One column short of the 18 the calibration expects. The clone packs the cut rows together,
    // so the array is a complete 17 × 14 image and the size alone is wrong.
    EXPECT_THROW(b4->cubalize(array_of(frame(cv::Rect(0, 0, 17, 14)).clone()), factory_offsets(),
                              ProcessingDataType::uint16, std::nullopt),
                 common::exception_invalid_argument);
    // The cube's channels are 0 to 3, so 4 is the first index out of range.
    EXPECT_THROW(b4->cubalize(array_of(frame), factory_offsets(), ProcessingDataType::uint16, 4),
                 common::exception_invalid_argument);
}

TEST(calibration, previews_queries_and_blank_frames) {
    auto const b4 = b4_calibration();
    cv::Mat const frame = gen::b4_raw_frame();
    // The preview is one plane in the raw frame's type and the cube's size. Physical channel 0
    // falls on cube channel 0, so it shows the 1000-based values.
    cv::Mat const preview = b4->get_preview(array_of(frame), 0, factory_offsets());
    ASSERT_EQ(preview.type(), CV_16UC1);
    ASSERT_EQ(preview.size(), cv::Size(8, 6));
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 8; ++c) EXPECT_EQ(preview.at<std::uint16_t>(r, c), 1000 + 10 * r + c);

    cv::Mat const blank = b4->get_dummy_frame();
    EXPECT_EQ(blank.type(), CV_16UC1);
    // cv::Size is width by height: the blank frame has the shape of the raw frame, 18 columns and
    // 14 rows, not that of the cube.
    EXPECT_EQ(blank.size(), cv::Size(18, 14));
    EXPECT_EQ(cv::countNonZero(blank), 0);
    // The calibration was built with a null pan image, and this shows as an empty optional instead
    // of an empty frame.
    EXPECT_FALSE(b4->get_pan_dummy_frame().has_value());

    auto const metrics = b4->calculateExposureMetrics(frame, 4000, 4);
    EXPECT_DOUBLE_EQ(metrics.brightest_mean, 1330);
    // The brightest channel ends at 1300 + 50 + 7 = 1357, so no sample is counted as over.
    EXPECT_EQ(metrics.samples_over, 0u);
    EXPECT_DOUBLE_EQ(metrics.fraction_over, 0);

    // The order is columns, rows, channels, whereas the element accessor of the cube takes the row
    // first.
    EXPECT_EQ(b4->get_cube_size(), (std::array<std::uint64_t, 3>{8, 6, 4}));
    EXPECT_EQ(*b4->get_wavelengths(), (std::vector<unsigned>{500, 525, 550, 650}));
    EXPECT_EQ(b4->get_physical_channel_count(), 4u);
    EXPECT_TRUE(b4->get_use_lut());
}

TEST(calibration, a_preview_takes_the_table_channel_nearest_to_the_physical_channel) {
    // Six cube wavelengths over four physical channels: physical 1 → 1.5 → 2, physical 3 → 4.5 → 5.
    auto const six = models(gen::b4()).make(wavelengths({500, 520, 540, 560, 580, 600}));
    auto const raw = array_of(gen::b4_raw_frame());
    cv::Mat const cube =
        six->cubalize(raw, factory_offsets(), ProcessingDataType::uint16, std::nullopt).cube->getMatCopy();
    std::vector<cv::Mat> planes;
    cv::split(cube, planes);
    // A physical index p becomes p × 6 / 4, with halves rounded up. Physical 4 lies past the last
    // real channel: it gives 6, is held at the last table channel, 5, and is not refused as
    // cubalize refuses a channel out of range.
    for (auto [physical, table] : {std::pair{0, 0}, {1, 2}, {2, 3}, {3, 5}, {4, 5}})
        EXPECT_EQ(cv::norm(six->get_preview(raw, physical, factory_offsets()), planes[table], cv::NORM_INF), 0)
            << "physical channel " << physical;
}

TEST(calibration, projects_every_channel_and_marks_saturation) {
    auto const b4 = b4_calibration();
    cv::Mat frame = gen::b4_raw_frame();
    frame.at<std::uint16_t>(3, 4) = 4090;    // channel 0, not saturated
    frame.at<std::uint16_t>(10, 15) = 4091;  // channel 3 at (2, 5)
    // This step stops after the projection: it returns the physical channels one by one, without
    // mixing them into wavelengths.
    auto const projected = b4->process_no_disp(frame, factory_offsets());
    ASSERT_EQ(projected.channels.size(), 4u);
    // The index has to agree with the position, so a result can be matched to its physical channel
    // either way.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(projected.channels[k].index, k);
    // Row 2, column 3 of physical channel 1: 1100 + 20 + 3.
    EXPECT_EQ(projected.channels[1].image.at<std::uint16_t>(2, 3), 1123);
    // Unlike the table, the projection marks just the saturated pixel and not the neighbours that
    // would read it. The 4090 in channel 0 leaves no mark.
    cv::Mat expected = cv::Mat::zeros(6, 8, CV_16UC1);
    expected.at<std::uint16_t>(2, 5) = 1;
    EXPECT_EQ(cv::norm(projected.saturation_mask, expected, cv::NORM_INF), 0);

    cv::Mat eight_bit;
    // 4091 / 16 is about 255.7, which rounds to 256 and is clamped to 255. Even at the top of the
    // 8-bit range the mask stays empty.
    frame.convertTo(eight_bit, CV_8U, 1.0 / 16);
    EXPECT_EQ(cv::countNonZero(b4->process_no_disp(eight_bit, factory_offsets()).saturation_mask), 0);

    // A half-size frame is doubled first.
    cv::Mat half, doubled;
    // 9 × 7 is exactly half of 18 × 14. The comparison frame is enlarged with linear
    // interpolation, and the images have to match exactly, so the calibration must enlarge in the
    // same way.
    cv::resize(gen::b4_raw_frame(), half, cv::Size(9, 7), 0, 0, cv::INTER_AREA);
    cv::resize(half, doubled, cv::Size(18, 14), 0, 0, cv::INTER_LINEAR);
    auto const from_half = b4->process_no_disp(half, factory_offsets());
    auto const from_doubled = b4->process_no_disp(doubled, factory_offsets());
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(cv::norm(from_half.channels[k].image, from_doubled.channels[k].image, cv::NORM_INF), 0);

    // The offsets' info layer joins the mask.
    auto with_info = factory_offsets();
    cv::Mat layer = cv::Mat::zeros(6, 8, CV_16UC1);
    // No saturation falls on (0, 0), so the 64 found there at the end can come from this layer
    // alone.
    layer.at<std::uint16_t>(0, 0) = 64;
    with_info.add_info(layer);
    EXPECT_EQ(b4->process_no_disp(frame, with_info).saturation_mask.at<std::uint16_t>(0, 0), 64);
}

// The error of a single channel reaches the caller as std::out_of_range, and no partial set of
// channels is returned.
TEST(calibration, a_failing_channel_ends_the_forward_assembly_with_its_error) {
    auto const b4 = b4_calibration();
    // Cube offsets for two of the four channels: the projection of channel 2 fails its range check.
    EXPECT_THROW(b4->process_no_disp(gen::b4_raw_frame(), channel_offsets({{0, 0}, {0, 0}})), std::out_of_range);
}

// In a fresh process: the setting's value (null: none) gives the message and the lut flag; lattice calibrations
// take the table whatever it says.
void expect_algorithm_choice(char const* value, char const* message, bool use_lut) {
    // With null nothing is written at all, so the run shows the default and not the handling of
    // some value.
    if (value) common::settings_file::instance("").force_property("force_cubalize_algorithm", value);
    hspex_test::scoped_capture capture;
    auto const b4 = b4_calibration();
    EXPECT_TRUE(capture.logged(message));
    EXPECT_EQ(b4->get_use_lut(), use_lut);
    // The lattice form ignores the setting.
    models const lattice_source(gen::b4_with_lattice());
    // A second capture, opened just before the lattice calibration, so that the message is looked
    // for in what this construction logs.
    hspex_test::scoped_capture lattice_capture;
    baltora_common::latticeCalib::data const lattice(lattice_source.document.chunk("latticeCalibration"));
    calibration const lattice_calibration(lattice_source.lens, lattice_source.homo, lattice_source.disp, lattice,
                                          wavelengths({500, 525, 550, 650}), factory_offsets(), nullptr, false);
    EXPECT_TRUE(lattice_capture.logged("Using cubalize algorithm 'lut'."));
    EXPECT_TRUE(lattice_calibration.get_use_lut());
}

// Each choice gets a fresh process, so a value forced for one cannot reach the next. The names are
// matched with their case: "forward" is accepted, "Forward" is unknown and falls back to the
// table. For "all" the flag is false, although the table runs as well.
TEST(calibration, chooses_the_algorithm_from_the_settings_once) {
    struct choice {
        char const* value;  // null: no setting
        char const* message;
        bool use_lut;
    };
    for (choice const& c :
         {choice{nullptr, "Using default cubalize algorithm 'lut'.", true},
          choice{"forward", "Forcing cubalize algorithm 'forward' from settings file.", false},
          choice{"lut", "Forcing cubalize algorithm 'lut' from settings file.", true},
          choice{"all", "Forcing cubalize algorithm 'all' from settings file.", false},
          choice{"Forward",
                 "Unknown option for setting \"force_cubalize_algorithm\". Using default cubalize algorithm 'lut'.",
                 true},
          choice{"", "Unknown option for setting \"force_cubalize_algorithm\". Using default cubalize algorithm 'lut'.",
                 true}}) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        HSPEX_IN_FRESH_PROCESS(expect_algorithm_choice(c.value, c.message, c.use_lut));
    }
}

// In a process whose setting chose the forward algorithm.
void expect_b4_forward_assembly() {
    // The setting must be in place before the first calibration is built.
    common::settings_file::instance("").force_property("force_cubalize_algorithm", "forward");

    auto const b4 = b4_calibration();
    // Without this stop a run that fell back to the table would pass or fail for the wrong reason
    // further down.
    ASSERT_FALSE(b4->get_use_lut());
    int const base[] = {1000, 1050, 1100, 1300};
    auto const result =
        b4->cubalize(array_of(gen::b4_raw_frame()), factory_offsets(), ProcessingDataType::float32, std::nullopt);
    ASSERT_EQ(result.cube->getChannels(), 4u) << "the forward cube keeps the raw frame's uint16";
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 8; ++c)
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(at<std::uint16_t>(result.cube, r, c, k), base[k] + 10 * r + c) << r << ", " << c << ", " << k;

    cv::Mat saturated = gen::b4_raw_frame();
    saturated.at<std::uint16_t>(2, 13) = 4091;
    auto const flagged = b4->cubalize(array_of(saturated), factory_offsets(), ProcessingDataType::uint16, std::nullopt);
    // The forward assembly carries over the mask of the projection, so one saturated sample marks
    // one pixel, where the table marks four.
    cv::Mat expected = cv::Mat::zeros(6, 8, CV_16UC1);
    expected.at<std::uint16_t>(2, 3) = 1;
    EXPECT_EQ(cv::norm(flagged.info->getMatCopy(), expected, cv::NORM_INF), 0);

    // One physical channel, projected and not dispersion-corrected, in the raw frame's type.
    auto const one = b4->cubalize(array_of(saturated), factory_offsets(), ProcessingDataType::uint16, 2);
    ASSERT_EQ(one.cube->getChannels(), 1u);
    // Here the index names a physical channel: physical 2 is based on 1200, while cube channel 2
    // (550 nm) is based on 1100. Row 4, column 5 adds 45.
    EXPECT_EQ(at<std::uint16_t>(one.cube, 4, 5, 0), 1200 + 45);
    EXPECT_EQ(cv::countNonZero(one.info->getMatCopy()), 0) << "channel 1's saturation does not show";
    EXPECT_EQ(b4->get_preview(array_of(saturated), 2, factory_offsets()).at<std::uint16_t>(4, 5), 1245);
}

TEST(calibration, forward_assembly_matches_the_table_on_b4) { HSPEX_IN_FRESH_PROCESS(expect_b4_forward_assembly()); }

void expect_b4_all_assembly() {
    common::settings_file::instance("").force_property("force_cubalize_algorithm", "all");
    auto const b4 = b4_calibration();
    // The flag is false although the results below come from the table, so it cannot be used to
    // tell which cube was returned.
    EXPECT_FALSE(b4->get_use_lut());
    cv::Mat saturated = gen::b4_raw_frame();
    saturated.at<std::uint16_t>(2, 13) = 4091;
    auto const result = b4->cubalize(array_of(saturated), factory_offsets(), ProcessingDataType::uint16, std::nullopt);
    // Four marked pixels are the table's pattern for one saturated sample; the forward assembly
    // would leave one.
    EXPECT_EQ(cv::countNonZero(result.info->getMatCopy()), 4) << "the table's info layer";
    EXPECT_EQ(at<std::uint16_t>(result.cube, 2, 3, 1), 2557);

    // A preview of a physical channel: the forward run takes that channel, the table its cube channel
    // (eight wavelengths over four channels: physical 3 is table channel 6, which no physical channel has).
    auto const eight = models(gen::b4()).make(wavelengths({500, 510, 520, 530, 540, 550, 600, 650}));
    auto const raw = array_of(gen::b4_raw_frame());
    // Physical 3 of four maps to 3 × 8 / 4 = 6 among the eight wavelengths, and the preview must
    // be that table plane.
    cv::Mat const preview = eight->get_preview(raw, 3, factory_offsets());
    std::vector<cv::Mat> planes;
    cv::split(eight->cubalize(raw, factory_offsets(), ProcessingDataType::uint16, std::nullopt).cube->getMatCopy(),
              planes);
    EXPECT_EQ(cv::norm(preview, planes[6], cv::NORM_INF), 0);
}

TEST(calibration, all_runs_both_assemblies_and_returns_the_table_result) {
    HSPEX_IN_FRESH_PROCESS(expect_b4_all_assembly());
}

TEST(calibration, the_pan_image_at_the_offsets_zoom_and_pan_offset) {
    b4_with_pan const b4;
    cv::Mat frame(6, 8, CV_16UC1);
    cv::randu(frame, 0, 300);
    // The general zoom 1.25 and the pan zoom 1.6 multiply to the effective zoom 2.0 passed to the
    // reference below.
    baltora_common::offsets const given(std::nullopt, cv::Point_<float>(1, 0), 1.25, false, 1.6, -1.0);
    // The pan messages are logged at debug level, so the level is lowered before the frame is
    // processed.
    set_global_loglevel(common::level::debug);
    hspex_test::scoped_capture capture;
    auto const [image, info] = b4.made.calc_pan(frame, given);
    auto const [expected_image, expected_info] = b4.reference.calc_pan(frame, cv::Point_<float>(1, 0), 2.0);
    EXPECT_EQ(cv::norm(image, expected_image, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(info, expected_info, cv::NORM_INF), 0);
    EXPECT_TRUE(capture.logged("pan: using effective zoom: 2.000000"));
    EXPECT_TRUE(capture.logged("pan: using offsets: 1.000000/0.000000"));
}

TEST(calibration, a_pan_frame_below_the_minimum_size_is_doubled_first) {
    b4_with_pan const b4;
    cv::Mat half(3, 4, CV_16UC1);
    cv::randu(half, 0, 300);
    cv::Mat doubled;
    // cv::Size takes the width first: the 4 × 3 frame becomes 8 × 6, the size of the pan frame in
    // the test before. The reference gets the enlarged frame, the calibration the small one.
    cv::resize(half, doubled, cv::Size(8, 6), 0, 0, cv::INTER_LINEAR);
    set_global_loglevel(common::level::debug);
    hspex_test::scoped_capture capture;
    auto const [image, info] = b4.made.calc_pan(half, factory_offsets());
    // No pan offset in the offsets means none for the reference, and the calibration logs it as
    // 0/0.
    auto const [expected_image, expected_info] = b4.reference.calc_pan(doubled, std::nullopt, 1.0);
    EXPECT_EQ(cv::norm(image, expected_image, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(info, expected_info, cv::NORM_INF), 0);
    EXPECT_TRUE(capture.logged("pan: using offsets: 0.000000/0.000000"));
}

TEST(calibration, without_a_pan_calibration_there_is_no_pan_image) {
    try {
        b4_calibration()->calc_pan(cv::Mat(6, 8, CV_16UC1, cv::Scalar(0)), factory_offsets());
        // Reached only when calc_pan returns normally, which would otherwise let the test pass
        // without any check.
        FAIL() << "no refusal";
    } catch (common::exception_invalid_state const& error) {
        EXPECT_EQ(get_msgid(error.message), "Cannot process pan image, because pan-calibration is not set.");
    }
}

TEST(brightness_and_contrast_auto, stretches_refuses_and_copies) {
    cv::Mat src(4, 4, CV_8UC1);
    // i % 11 runs from 0 to 10 and starts again, so the values cover 10 to 20 and both ends occur.
    for (int i = 0; i < 16; ++i) src.at<std::uint8_t>(i / 4, i % 4) = static_cast<std::uint8_t>(10 + i % 11);
    cv::Mat dst;
    // With nothing clipped, the darkest value 10 must land on 0 and the brightest value 20 on 255.
    BrightnessAndContrastAuto(src, dst, 0);
    for (int i = 0; i < 16; ++i) {
        int const value = src.at<std::uint8_t>(i / 4, i % 4);
        if (value == 10) {
            EXPECT_EQ(dst.at<std::uint8_t>(i / 4, i % 4), 0);
        }
        if (value == 20) {
            EXPECT_EQ(dst.at<std::uint8_t>(i / 4, i % 4), 255);
        }
    }

    // A marker in the output: it must still hold 7 after the call, so the argument is checked
    // before the output is touched.
    cv::Mat untouched(1, 1, CV_8UC1, cv::Scalar(7));
    try {
        BrightnessAndContrastAuto(src, untouched, -1);
        ADD_FAILURE() << "no error";
    } catch (cv::Exception const& error) {
        // -215 is OpenCV's code for a failed assertion, and the text is the asserted expression
        // itself, so rewording the condition changes what callers see.
        EXPECT_EQ(error.code, -215);
        EXPECT_EQ(error.err, "clipHistPercent >= 0");
        EXPECT_EQ(error.func, "BrightnessAndContrastAuto");
    }
    EXPECT_EQ(untouched.at<std::uint8_t>(0, 0), 7);

    // A uniform image has no range to stretch over, and a scale made from it would divide by zero.
    // It is copied unchanged in its own 16-bit type, with or without clipping.
    for (float const percent : {0.0f, 10.0f}) {
        cv::Mat const uniform(3, 5, CV_16UC1, cv::Scalar(1234));
        cv::Mat copy;
        BrightnessAndContrastAuto(uniform, copy, percent);
        EXPECT_EQ(cv::norm(copy, uniform, cv::NORM_INF), 0) << percent;
    }

    // The fourth channel is alpha: it has to come through as 77 and 99, while the colour channels
    // are stretched and the 200 ends at 255.
    cv::Mat rgba(2, 2, CV_8UC4, cv::Scalar(10, 20, 30, 77));
    rgba.at<cv::Vec4b>(1, 1) = cv::Vec4b(200, 100, 50, 99);
    cv::Mat stretched;
    BrightnessAndContrastAuto(rgba, stretched, 0);
    EXPECT_EQ(stretched.at<cv::Vec4b>(0, 0)[3], 77);
    EXPECT_EQ(stretched.at<cv::Vec4b>(1, 1)[3], 99);
    EXPECT_EQ(stretched.at<cv::Vec4b>(1, 1)[0], 255);
}

}  // namespace
}  // namespace vexlar::baltora_processing
