// The frame copy: placement, rotation, crop, channel pick, resize, conversion and value scale, and what it
// refuses or passes over.
#include "vexlar/computation/preproc_copy_frame.hpp"

#include "hspex_test/arrays.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

#include <opencv2/core.hpp>
#include <pugixml.hpp>

#include <gtest/gtest.h>

namespace vexlar::computation::preprocessing {
namespace {

using namespace hspex_test;

// Builds the directive from the root element. EXPECT is used because ASSERT cannot return from a
// function that yields a value. The document is destroyed on return, so the result must not depend
// on its nodes.
CopyFrame copy_of(std::string const& xml) {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(xml.c_str())) << xml;
    return CopyFrame(document.document_element());
}

// Parses and applies in one call, so an exception from either step reaches the caller's check. The
// frames in `shot` are changed in place.
void copy(std::string const& xml, data::shot_data_map& shot) { copy_of(xml).apply(shot); }

template <class T>
std::shared_ptr<GenericData<T>> zeros(uint64_t rows, uint64_t columns, uint64_t channels = 1) {
    // The column count is not passed on: it follows from the number of values divided by rows and
    // channels.
    return array_of<T>(std::vector<T>(rows * columns * channels), rows, channels);
}

// Reads the first frame under `id`. The id must exist and its list must not be empty, since
// `front` on an empty list is undefined. The cast throws if the item is not an IGenericData.
template <class T>
std::vector<T> first_values(data::shot_data_map const& shot, std::string const& id) {
    return values_of<T>(dynamic_cast<data::IGenericData const&>(*shot.at(id).front()));
}

// Expects the directive to be refused with `reason`, the part of the message after the fixed
// prefix. An exception of another type, such as cv::Exception, is not caught here and fails the
// calling test.
void expect_refused(std::string const& xml, data::shot_data_map& shot, std::string const& reason) {
    try {
        copy(xml, shot);
        // Reached only when nothing was thrown.
        ADD_FAILURE() << "copied: " << xml;
    } catch (common::exception_invalid_value const& error) {
        EXPECT_EQ(get_msgid(error.message), "Calibration preprocessor directive is invalid! " + reason) << xml;
    }
}

TEST(CopyFrame, a_plain_copy_places_the_whole_source_or_lets_opencv_refuse_it) {
    data::shot_data_map shot{{"a", {array_of<uint8_t>({1, 2, 3, 4}, 2)}}, {"b", {zeros<uint8_t>(4, 4)}}};
    // The 2 by 2 source lands on rows 1 and 2, columns 1 and 2, which are indices 5, 6, 9 and 10
    // of the target.
    copy(R"(<copy_frame from_id="a" to_id="b" to_x_pos="1" to_y_pos="1"/>)", shot);
    EXPECT_EQ(first_values<uint8_t>(shot, "b"), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0}));
    // A fresh target, so the check after the throw can tell that nothing was written.
    shot["b"] = {zeros<uint8_t>(4, 4)};
    // From (3, 3) the source would need a fifth row and column. Without a rotation the error is
    // OpenCV's own, not the directive's invalid-value exception.
    EXPECT_THROW(copy(R"(<copy_frame from_id="a" to_id="b" to_x_pos="3" to_y_pos="3"/>)", shot), cv::Exception);
    EXPECT_EQ(first_values<uint8_t>(shot, "b"), std::vector<uint8_t>(16, 0));
}

TEST(CopyFrame, rotates_clockwise_by_quarter_turns_only) {
    struct rotation {
        char const* degrees;
        uint64_t rows;
        std::vector<uint8_t> expected;
    };
    // The source has rows 1 2, 3 4 and 5 6. A clockwise quarter turn reads the left column from
    // the bottom up, giving 5 3 1, then 6 4 2. Turns of 90 and 270 swap the sides, so the target
    // has 2 rows of 3 there.
    for (auto const& [degrees, rows, expected] :
         {rotation{"90", 2, {5, 3, 1, 6, 4, 2}}, rotation{"180", 3, {6, 5, 4, 3, 2, 1}},
          rotation{"270", 2, {2, 4, 6, 1, 3, 5}}, rotation{"0", 3, {1, 2, 3, 4, 5, 6}}}) {
        data::shot_data_map shot{{"a", {array_of<uint8_t>({1, 2, 3, 4, 5, 6}, 3)}},
                                 {"b", {zeros<uint8_t>(rows, 6 / rows)}}};
        copy(std::string(R"(<copy_frame from_id="a" to_id="b"><rotate degrees=")") + degrees + R"("/></copy_frame>)",
             shot);
        EXPECT_EQ(first_values<uint8_t>(shot, "b"), expected) << degrees;
        EXPECT_EQ(first_values<uint8_t>(shot, "a"), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    }
    // -90 and 360 are refused too, although they equal turns of 270 and 0: the angle is not
    // normalised.
    for (char const* degrees : {"45", "-90", "360"}) {
        data::shot_data_map shot{{"a", {array_of<uint8_t>({1, 2, 3, 4, 5, 6}, 3)}}, {"b", {zeros<uint8_t>(3, 2)}}};
        expect_refused(
            std::string(R"(<copy_frame from_id="a" to_id="b"><rotate degrees=")") + degrees + R"("/></copy_frame>)",
            shot, "Rotation only supported for 90, 180 or 270 degrees!");
        // The refusal comes before any write to the target.
        EXPECT_EQ(first_values<uint8_t>(shot, "b"), std::vector<uint8_t>(6, 0));
    }
    data::shot_data_map shot{{"a", {array_of<uint8_t>({1, 2, 3, 4, 5, 6}, 3)}}, {"b", {zeros<uint8_t>(3, 2)}}};
    // A rotate element without degrees acts as 0 and leaves the frame as it is.
    copy(R"(<copy_frame from_id="a" to_id="b"><rotate/></copy_frame>)", shot);
    EXPECT_EQ(first_values<uint8_t>(shot, "b"), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(CopyFrame, a_rotated_crop_must_lie_wholly_inside_the_destination) {
    std::vector<uint16_t> source(200 * 100);
    // With 200 columns, the pixel at row r, column c holds 200 * r + c. The largest value, 19999,
    // fits in 16 bits, so each value names its position.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint16_t>(i);
    // The crop is 100 wide and 50 high, so after the turn it is 50 wide and 100 high.
    std::string const crop = R"(<crop x_pos="0" y_pos="0" width="100" height="50"/><rotate degrees="90"/>)";
    struct placement {
        int x;
        int y;
        bool inside;
    };
    // The turned crop fills the 100 by 50 target exactly, so a shift of one pixel in any of the
    // four directions puts it outside.
    for (auto const [x, y, inside] : {placement{0, 0, true}, placement{1, 0, false}, placement{0, 1, false},
                                      placement{-1, 0, false}, placement{0, -1, false}}) {
        data::shot_data_map shot{{"a", {array_of<uint16_t>(source, 100)}}, {"b", {zeros<uint16_t>(100, 50)}}};
        std::string const xml = R"(<copy_frame from_id="a" to_id="b" to_x_pos=")" + std::to_string(x) +
                                R"(" to_y_pos=")" + std::to_string(y) + R"(">)" + crop + "</copy_frame>";
        if (!inside) {
            // With a rotation the bounds failure is the directive's own exception, unlike the
            // plain copy, which leaves it to OpenCV.
            expect_refused(xml, shot, "Destination for frame copy is out of bounds!");
            continue;
        }
        copy(xml, shot);
        auto const copied = first_values<uint16_t>(shot, "b");
        // Clockwise: the crop's bottom-left corner (row 49, column 0) lands top left, its top-left corner
        // top right, and its top-right corner bottom right.
        EXPECT_EQ(copied[0], 49 * 200);
        EXPECT_EQ(copied[49], 0);
        // Row 99, column 49 of the target is its last pixel.
        EXPECT_EQ(copied[99 * 50 + 49], 99);
    }
}

TEST(CopyFrame, conversions_round_and_saturate_and_the_factor_applies_before_narrowing) {
    data::shot_data_map shot{{"floats", {array_of<float>({300, -1, 1.4f, 2.5f})}},
                             {"bytes", {array_of<uint8_t>({200})}},
                             {"words", {array_of<uint16_t>({1000})}},
                             {"byte_target", {zeros<uint8_t>(1, 4)}},
                             {"word_target", {zeros<uint16_t>(1, 4)}},
                             {"one_byte", {zeros<uint8_t>(1, 1)}},
                             {"one_word", {zeros<uint16_t>(1, 1)}}};
    copy(R"(<copy_frame from_id="floats" to_id="byte_target"/>)", shot);
    // 300 saturates at 255 and -1 at 0; 2.5 goes to 2 because a tie rounds to the even number.
    EXPECT_EQ(first_values<uint8_t>(shot, "byte_target"), (std::vector<uint8_t>{255, 0, 1, 2}));
    copy(R"(<copy_frame from_id="floats" to_id="word_target"/>)", shot);
    // The wider type keeps 300, but a negative value still becomes 0.
    EXPECT_EQ(first_values<uint16_t>(shot, "word_target"), (std::vector<uint16_t>{300, 0, 1, 2}));
    copy(R"(<copy_frame from_id="bytes" to_id="one_byte"><value_scale factor="2"/></copy_frame>)", shot);
    // 200 * 2 is 400, which saturates instead of wrapping round to 144.
    EXPECT_EQ(first_values<uint8_t>(shot, "one_byte"), (std::vector<uint8_t>{255}));
    copy(R"(<copy_frame from_id="bytes" to_id="one_word"><value_scale factor="2"/></copy_frame>)", shot);
    // The product is not limited to the source's 8 bits; only the target type bounds it.
    EXPECT_EQ(first_values<uint16_t>(shot, "one_word"), (std::vector<uint16_t>{400}));
    copy(R"(<copy_frame from_id="words" to_id="one_byte"><value_scale factor="0.25"/></copy_frame>)", shot);
    // 1000 * 0.25 is 250. Narrowing first would turn 1000 into 255 and give about 64.
    EXPECT_EQ(first_values<uint8_t>(shot, "one_byte"), (std::vector<uint8_t>{250}));
    // A value_scale element without a factor scales by 0, not by 1. The target held 250 from the
    // copy before, so the 0 was really written.
    copy(R"(<copy_frame from_id="bytes" to_id="one_byte"><value_scale/></copy_frame>)", shot);
    EXPECT_EQ(first_values<uint8_t>(shot, "one_byte"), (std::vector<uint8_t>{0}));
    EXPECT_EQ(first_values<uint8_t>(shot, "bytes"), (std::vector<uint8_t>{200}));
}

TEST(CopyFrame, picks_a_channel_only_when_the_channel_counts_differ) {
    // Two pixels of three channels: 10 20 30 and 40 50 60.
    data::shot_data_map shot{{"rgb", {array_of<uint8_t>({10, 20, 30, 40, 50, 60}, 1, 3)}},
                             {"mono", {zeros<float>(1, 2)}},
                             {"colour", {zeros<uint8_t>(1, 2, 3)}}};
    copy(R"(<copy_frame from_id="rgb" to_id="mono" from_channel="1"><value_scale factor="0.5"/></copy_frame>)", shot);
    // Channel 1 holds 20 and 50, and the factor halves them.
    EXPECT_EQ(first_values<float>(shot, "mono"), (std::vector<float>{10, 25}));
    // Both frames have three channels, so all are copied and from_channel is ignored, even though
    // there is no channel 7.
    copy(R"(<copy_frame from_id="rgb" to_id="colour" from_channel="7"/>)", shot);
    EXPECT_EQ(first_values<uint8_t>(shot, "colour"), (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));
    // Here the counts differ, so the channel is used, and 3 is past the last one, 2.
    EXPECT_THROW(copy(R"(<copy_frame from_id="rgb" to_id="mono" from_channel="3"/>)", shot), cv::Exception);
}

TEST(CopyFrame, resizes_to_the_given_size_before_rotating) {
    // With equal source values the result does not depend on how the resize interpolates.
    data::shot_data_map shot{{"a", {array_of<uint8_t>({7, 7, 7, 7}, 2)}}, {"b", {zeros<uint8_t>(4, 4)}}};
    copy(R"(<copy_frame from_id="a" to_id="b"><resize width="4" height="4"/></copy_frame>)", shot);
    // Sixteen sevens show that the whole target was covered; the unresized source would fill only
    // four pixels.
    EXPECT_EQ(first_values<uint8_t>(shot, "b"), std::vector<uint8_t>(16, 7));
    // The first copy left sevens behind, so a new target is needed to see that the failed resize
    // writes nothing.
    shot["b"] = {zeros<uint8_t>(4, 4)};
    EXPECT_THROW(copy(R"(<copy_frame from_id="a" to_id="b"><resize width="0" height="4"/></copy_frame>)", shot),
                 cv::Exception);
    EXPECT_EQ(first_values<uint8_t>(shot, "b"), std::vector<uint8_t>(16, 0));
}

TEST(CopyFrame, missing_ids_are_refused_and_items_it_cannot_copy_are_passed_over) {
    data::shot_data_map shot{{"floats", {array_of<float>({1})}},
                             {"doubles", {array_of<double>({1})}},
                             {"empty", {}},
                             {"target", {zeros<float>(1, 1)}}};
    // An id that is absent from the map is an error, on either side.
    expect_refused(R"(<copy_frame from_id="none" to_id="target"/>)", shot,
                   "Cannot find specified source data for frame copy!");
    expect_refused(R"(<copy_frame from_id="floats" to_id="none"/>)", shot,
                   "Cannot find specified destination data for frame copy!");
    // The map holds its frames by pointer, so comparing it shows that no entry was replaced, added
    // or removed. Changed pixel values would not show, hence the two value checks after the loop.
    data::shot_data_map const before = shot;
    // An id with an empty list is passed over, unlike a missing id. The first case also pins the
    // order: a source of doubles is passed over before the missing target can be refused.
    for (char const* passed_over :
         {R"(<copy_frame from_id="doubles" to_id="none"/>)", R"(<copy_frame from_id="empty" to_id="target"/>)",
          R"(<copy_frame from_id="floats" to_id="empty"/>)", R"(<copy_frame from_id="floats" to_id="doubles"/>)"}) {
        EXPECT_NO_THROW(copy(passed_over, shot)) << passed_over;
        EXPECT_EQ(shot, before) << passed_over;
    }
    EXPECT_EQ(first_values<float>(shot, "target"), (std::vector<float>{0}));
    EXPECT_EQ(first_values<double>(shot, "doubles"), (std::vector<double>{1}));
}

TEST(CopyFrame, never_writes_its_source) {
    data::shot_data_map shot{{"a", {array_of<uint16_t>({1, 2, 3, 4}, 2)}}, {"b", {zeros<uint16_t>(2, 2)}}};
    copy(R"(<copy_frame from_id="a" to_id="b"><rotate degrees="180"/><value_scale factor="3"/></copy_frame>)", shot);
    EXPECT_EQ(first_values<uint16_t>(shot, "a"), (std::vector<uint16_t>{1, 2, 3, 4}));
    // Half a turn reverses 1 2 3 4, and the factor 3 makes it 12 9 6 3.
    EXPECT_EQ(first_values<uint16_t>(shot, "b"), (std::vector<uint16_t>{12, 9, 6, 3}));
    // Into itself: the overlapping regions read the frame as it was.
    data::shot_data_map self{{"a", {array_of<uint8_t>({1, 2, 3, 4, 5, 6, 7, 8, 9}, 3)}}};
    // The crop starts at (0, 0) by default, so columns 0 and 1 move to columns 1 and 2 and column
    // 0 stays. Row 1 2 3 becomes 1 1 2; writing in place from left to right would give 1 1 1.
    copy(R"(<copy_frame from_id="a" to_id="a" to_x_pos="1"><crop width="2" height="3"/></copy_frame>)", self);
    EXPECT_EQ(first_values<uint8_t>(self, "a"), (std::vector<uint8_t>{1, 1, 2, 4, 4, 5, 7, 7, 8}));
}

TEST(CopyFrame, describes_itself_on_one_line) {
    // The source channel follows the id in brackets, a crop prints as (x, y)[width, height], and
    // options that were not given are left out.
    EXPECT_EQ(copy_of(R"(<copy_frame from_id="cam" to_id="pan" to_x_pos="10" to_y_pos="20" from_channel="1">
                            <crop x_pos="0" y_pos="0" width="100" height="50"/><rotate degrees="90"/></copy_frame>)")
                  .toString(),
              "copy_frame(From 'cam'[1]; To 'pan'; At (10, 20)){ Processing options: Crop: (0, 0)[100, 50]; Rotate: "
              "90 Degrees; }");
    // Channel and position print as 0 when the attributes are absent.
    EXPECT_EQ(copy_of(R"(<copy_frame from_id="a" to_id="b"><value_scale factor="0.25"/></copy_frame>)").toString(),
              "copy_frame(From 'a'[0]; To 'b'; At (0, 0)){ Processing options: Value Scale by: 0.25; }");
    EXPECT_EQ(copy_of(R"(<copy_frame from_id="a" to_id="b"><resize width="3" height="4"/></copy_frame>)").toString(),
              "copy_frame(From 'a'[0]; To 'b'; At (0, 0)){ Processing options: Resize: [3, 4]; }");
    // An element with no attributes can still be constructed; ids are looked up only when the copy
    // is applied to a shot.
    EXPECT_EQ(copy_of("<copy_frame/>").getName(), "copy_frame");
}

}  // namespace
}  // namespace vexlar::computation::preprocessing
