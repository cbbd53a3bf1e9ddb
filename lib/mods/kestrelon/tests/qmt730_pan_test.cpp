// The pan image, the preview and the geometry that pan images and cubes share.
#include "qmt730_fixture.hpp"

#include <set>

namespace vexlar::mods::kestrelon {
namespace {

using namespace testing;

// K3 with a pan window of the given size and geometry.
gen::calibration with_window(unsigned columns, unsigned rows, std::string const& rotation = "rot0", bool flip_x = false,
                             bool flip_y = false) {
    // The rotation and flips are settings of the whole calibration, not of the pan window, so a
    // module built from the result would turn its cubes by them as well. What is not set here,
    // such as shifts and bit depth, keeps its K3 value.
    gen::calibration c = gen::k3();
    c.pan_size_x = columns;
    c.pan_size_y = rows;
    c.cube_rotation = rotation;
    c.flip_x = flip_x;
    c.flip_y = flip_y;
    return c;
}

// Unturned, x selects the row and y the column of the image, so the index is x * 3 + y: (1, 2)
// gives 5 and (2, 1) gives 7. A flip in x mirrors the row, so (0, 1) gives 2 * 3 + 1 = 7. After
// rot90 the row is 2 - y and the column x, which sends (2, 0) to 2 * 3 + 2 = 8.
TEST(QMT730Geometry, PanWindowPositionsLandAtTheirTurnedAndFlippedIndex) {
    struct index_case {
        char const* rotation;
        bool flip_x, flip_y;
        unsigned x, y, index;
    };
    for (index_case const& t : {index_case{"rot0", false, false, 0, 0, 0}, index_case{"rot0", false, false, 1, 2, 5},
                                index_case{"rot0", false, false, 2, 1, 7}, index_case{"rot0", true, false, 0, 1, 7},
                                index_case{"rot0", true, false, 2, 2, 2}, index_case{"rot0", false, true, 0, 0, 2},
                                index_case{"rot90", false, false, 0, 0, 6}, index_case{"rot90", false, false, 2, 0, 8},
                                index_case{"rot90", false, false, 0, 2, 0}, index_case{"rot180", false, false, 0, 0, 8},
                                index_case{"rot270", false, false, 0, 0, 2}}) {
        auto const module = module_of(with_window(3, 3, t.rotation, t.flip_x, t.flip_y));
        EXPECT_EQ(module->calculateTransformedPanArrayIndex(t.x, t.y), t.index)
            << t.rotation << " flips " << t.flip_x << t.flip_y << " (" << t.x << ", " << t.y << ")";
    }
}

// Cubes interleave their channels, so the place of a grid point is multiplied by the channel
// count. With two channels, (1, 2) starts at (1 * 3 + 2) * 2 = 10. After rot270 the row is y = 2
// and the column 2 - x = 1, giving (2 * 3 + 1) * 2 = 14.
TEST(QMT730Geometry, GridPointsLandAtTheFirstChannelOfTheirTurnedPosition) {
    gen::calibration c = gen::k3();
    c.channels = {{0.5, 0}, {0.6, 1}};
    EXPECT_EQ(module_of(c)->calculateTransformedSpecArrayIndexXY(1, 2), 10u);
    c.cube_rotation = "rot270";
    auto const turned = module_of(c);
    EXPECT_EQ(turned->calculateTransformedSpecArrayIndexXY(1, 2), 14u);
    EXPECT_EQ(turned->get_specTransformedSizeX(), 3u);
    EXPECT_EQ(turned->get_specTransformedSizeY(), 3u);
}

// The turned image swaps the sizes to 3 and 4, with a row stride of 4. Under a quarter turn x
// moves along the row, yet x = 0 and x = 1 both map to column 0 and column 3 gets no position. The
// test pins this mapping, since stored images and the index function have to agree on it.
TEST(QMT730Geometry, AQuarterTurnOfAnUnevenWindowLeavesUnreachedPixelsZero) {
    gen::calibration const c = with_window(4, 3, "rot90");
    auto const module = module_of(c);
    EXPECT_EQ(module->get_panTransformedSizeX(), 3u);
    EXPECT_EQ(module->get_panTransformedSizeY(), 4u);
    // Both sets are filled from the index function itself, so the image check below follows
    // whatever mapping the module reports.
    std::set<unsigned> reached, columns;
    for (unsigned y = 0; y < 3; ++y) {
        EXPECT_EQ(module->calculateTransformedPanArrayIndex(0, y) % 4, 0u);
        EXPECT_EQ(module->calculateTransformedPanArrayIndex(1, y) % 4, 0u);
        for (unsigned x = 0; x < 4; ++x) {
            reached.insert(module->calculateTransformedPanArrayIndex(x, y));
            columns.insert(module->calculateTransformedPanArrayIndex(x, y) % 4);
        }
    }
    EXPECT_FALSE(columns.contains(3u));

    // A bright frame: every pixel that a window position reaches is 200, every other one 0.
    auto m = shot(c, {}, gen::pan_frame(c, 200));
    module->calcPan(m, true);
    auto const pan = values_of<std::uint8_t>(*m, "pan");
    ASSERT_EQ(pan.size(), 12u);
    // Pixels outside the reached set must read 0, which requires the image to be cleared before
    // the window is copied into it.
    for (unsigned p = 0; p < 12; ++p) EXPECT_EQ(pan[p], reached.contains(p) ? 200 : 0) << p;
}

// The 8-bit image holds a quarter of the 16-bit value, cut to its low eight bits: 1007 / 4 gives
// 251, while 1024 / 4 = 256 wraps to 0. That wrapped pixel looks dark in the 8-bit image, so its
// flag has to come from the 16-bit value.
TEST(QMT730Pan, A16BitFrameGivesTheEightBitAndTheSixteenBitImageAndFlagsFromEither) {
    struct value_case {
        unsigned value;
        std::uint8_t pan;
        std::uint16_t pan_16;
        std::uint16_t flag;
    };
    gen::calibration c = gen::k3();
    c.pan_bit_depth = 16;
    auto const module = module_of(c);
    for (value_case const& t :
         {value_case{1023, 255, 1023, 1}, value_case{1007, 251, 1007, 0}, value_case{1024, 0, 1024, 1}}) {
        auto m = shot(c, {}, gen::pan_frame(c, t.value));
        module->calcPan(m, true);
        EXPECT_EQ(values_of<std::uint8_t>(*m, "pan"), std::vector<std::uint8_t>(64, t.pan)) << t.value;
        EXPECT_EQ(values_of<std::uint16_t>(*m, "pan_16"), std::vector<std::uint16_t>(64, t.pan_16)) << t.value;
        EXPECT_EQ(values_of<std::uint16_t>(*m, "pan_info_layer"), std::vector<std::uint16_t>(64, t.flag)) << t.value;
    }
}

// The two values sit on either side of the limit: 252 is flagged and 251 is not. An 8-bit frame
// must not produce the 16-bit image as well.
TEST(QMT730Pan, An8BitFrameIsFlaggedFromThePanThreshold) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    for (auto const& [value, flag] : {std::pair{252u, 1}, std::pair{251u, 0}}) {
        auto m = shot(c, {}, gen::pan_frame(c, value));
        module->calcPan(m, true);
        EXPECT_EQ(values_of<std::uint8_t>(*m, "pan"), std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(value)));
        EXPECT_EQ(values_of<std::uint16_t>(*m, "pan_info_layer"),
                  std::vector<std::uint16_t>(64, static_cast<std::uint16_t>(flag)));
        EXPECT_FALSE(m->has_tag("pan_16"));
    }
}

// The shift moves the window inside the frame, where y counts frame rows and x frame columns:
// window position (0, 0) reads row 2, column 3. A square window gives every position its own
// index, so the 25 comparisons cover the whole image for each rotation.
TEST(QMT730Pan, EachWindowPixelLandsAtItsTransformedIndex) {
    for (char const* rotation : {"rot0", "rot90", "rot180", "rot270"}) {
        gen::calibration c = with_window(5, 5, rotation, true, false);
        c.pan_shift_x = 3;
        c.pan_shift_y = 2;
        auto const module = module_of(c);
        cv::Mat const frame = gen::pan_frame_f(c);
        auto m = shot(c, {}, frame);
        module->calcPan(m, true);
        auto const pan = values_of<std::uint8_t>(*m, "pan");
        ASSERT_EQ(pan.size(), 25u);
        for (unsigned x = 0; x < 5; ++x)
            for (unsigned y = 0; y < 5; ++y)
                EXPECT_EQ(pan[module->calculateTransformedPanArrayIndex(x, y)],
                          frame.at<std::uint8_t>(static_cast<int>(y + 2), static_cast<int>(x + 3)))
                    << rotation << " (" << x << ", " << y << ")";
    }
}

// The existing image is 2 × 2 with value 1, unlike the frame of 7s, so a recomputed image would
// show in both size and content. The flag layer is skipped too.
TEST(QMT730Pan, AMeasurementHoldingAPanImageGainsNothing) {
    gen::calibration const c = gen::k3();
    auto m = shot(c, {}, gen::pan_frame(c, 7));
    m->addDataElement("pan", {data::genericdata_from_mat(cv::Mat(2, 2, CV_8UC1, cv::Scalar(1)))});
    module_of(c)->calcPan(m, true);
    EXPECT_EQ(names_of(*m), (std::vector<std::string>{"pan", "pan_ch"}));
    EXPECT_EQ(values_of<std::uint8_t>(*m, "pan"), std::vector<std::uint8_t>(4, 1));
}

// The preview has its own item name and leaves "pan" and "pan_16" unset. Its value is 1000 / 4 =
// 250, below the flagging limit, hence the zero layer.
TEST(QMT730Pan, ThePreviewOfA16BitFrameIsTheQuarterValue) {
    gen::calibration c = gen::k3();
    c.pan_bit_depth = 16;
    auto m = shot(c, {}, gen::pan_frame(c, 1000));
    module_of(c)->calcPreview(m, nullptr);
    EXPECT_EQ(names_of(*m), (std::vector<std::string>{"pan_ch", "pan_info_layer", "preview"}));
    EXPECT_EQ(values_of<std::uint8_t>(*m, "preview"), std::vector<std::uint8_t>(64, 250));
    EXPECT_EQ(values_of<std::uint16_t>(*m, "pan_info_layer"), std::vector<std::uint16_t>(64, 0));
}

TEST(QMT730Pan, AFrameMustCoverTheShiftedWindow) {
    gen::calibration c = gen::k3();
    c.pan_shift_x = 2;
    c.pan_shift_y = 1;
    auto const module = module_of(c);
    cv::Mat const exact = gen::pan_frame(c, 9);
    // The frame needs shift plus window in each direction: 2 + 8 = 10 columns and 1 + 8 = 9 rows.
    // cv::Size takes the width first.
    ASSERT_EQ(exact.size(), cv::Size(10, 9));
    auto m = shot(c, {}, exact);
    module->calcPan(m, true);
    EXPECT_TRUE(m->has_tag("pan"));
    // Each frame is one column or one row short. The clone gives it compact storage of its own,
    // because a column range keeps the row stride of its parent.
    for (cv::Mat const& small : {exact.colRange(0, 9), exact.rowRange(0, 8)}) {
        auto n = shot(c, {}, small.clone());
        try {
            module->calcPan(n, true);
            ADD_FAILURE() << "accepted " << small.cols << " × " << small.rows;
        } catch (common::exception_not_implemented const& error) {
            EXPECT_EQ(message_of(error), "preview mode not implemented for this camera model");
        }
        // The refusal has to come before anything is added, so the measurement still holds just
        // its input frame.
        EXPECT_EQ(names_of(*n), std::vector<std::string>{"pan_ch"});
    }
}

// The frame is at 255, which would be flagged in a window of one channel, so the zero layer shows
// that the values are not evaluated here.
TEST(QMT730Pan, AWindowOfSeveralChannelsGivesOnlyAnEmptyFlagLayer) {
    gen::calibration c = gen::k3();
    c.pan_size_z = 3;
    auto m = shot(c, {}, gen::pan_frame(c, 255));
    module_of(c)->calcPan(m, true);
    EXPECT_EQ(names_of(*m), (std::vector<std::string>{"pan_ch", "pan_info_layer"}));
    EXPECT_EQ(values_of<std::uint16_t>(*m, "pan_info_layer"), std::vector<std::uint16_t>(64, 0));
}

// The 8-bit and 16-bit lookups run one after the other and each logs its own line. An absent frame
// and a frame of an unsupported element type give different texts, and in both cases calcPan
// returns without throwing or adding an item.
TEST(QMT730Pan, WithoutAPanFrameBothLookupsSayWhatTheyMissed) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    struct missing_case {
        cv::Mat frame;  // under the pan channel, when not empty
        std::vector<std::string> lines;
    };
    for (missing_case const& t :
         {missing_case{{},
                       {"No valid cube found (8bit cube needed) for pan channel 8-bit.",
                        "No valid cube found (16bit cube needed) for pan channel 16-bit."}},
          missing_case{cv::Mat(8, 8, CV_32FC1, cv::Scalar(1)),
                       {"Unknown format for pan channel 8-bit.", "Unknown format for pan channel 16-bit."}}}) {
        auto m = shot(c, {}, t.frame);
        debug_capture capture;
        module->calcPan(m, true);
        for (auto const& line : t.lines) EXPECT_TRUE(contains(capture.texts(), line)) << line;
        EXPECT_FALSE(m->has_tag("pan"));
        EXPECT_FALSE(m->has_tag("pan_info_layer"));
    }
}

}  // namespace
}  // namespace vexlar::mods::kestrelon
