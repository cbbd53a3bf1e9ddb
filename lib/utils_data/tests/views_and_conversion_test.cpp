/*
 * Checks how GenericData arrays become OpenCV matrices and how they convert to other element
 * types. The view tests compare shape, depth and address with the array's own, then cover the
 * refusals: unknown layouts, too many channels and 64-bit elements. The conversion tests fill a
 * source through get_data, convert it with a scale and read the new array back. Each test builds
 * its own arrays, so they share only the `host` arguments and run in any order.
 */
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/GenericData.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace vexlar::data {
namespace {

// The first field picks the memory kind (the float conversion below asks for 2), the last one
// zeroed bytes. These arguments do not ask for zeroing, so tests using them write elements before
// reading values.
MemoryFactory::FactoryArgs const host{0, false, std::nullopt, false};

struct shape_case {
    MemoryLayout layout;
    int rows, columns, channels;  // of the matrix for an array of 2 rows × 3 columns × 4 channels
};

class mat_views : public ::testing::TestWithParam<shape_case> {};

TEST_P(mat_views, are_shaped_by_the_layout_over_the_same_bytes) {
    auto const [layout, rows, columns, channels] = GetParam();
    // Three different extents make any swap of axes visible in the shape. The layout names the
    // axes from the outside in: channels_columns_rows gives 4 matrix rows, 3 matrix columns and 2
    // matrix channels.
    auto const array = GenericData<uint16_t>::create(2, 3, 4, host, false, layout);
    cv::Mat const view = array->to_mat_const();
    EXPECT_EQ(view.rows, rows);
    EXPECT_EQ(view.cols, columns);
    EXPECT_EQ(view.channels(), channels);
    EXPECT_EQ(view.depth(), CV_16U);
    // The same address proves that the view shares the array's bytes instead of copying them.
    EXPECT_EQ(view.data, array->get_const_anonymous());
}

INSTANTIATE_TEST_SUITE_P(all, mat_views,
                         ::testing::Values(shape_case{MemoryLayout::rows_columns_channels, 2, 3, 4},
                                           shape_case{MemoryLayout::columns_rows_channels, 3, 2, 4},
                                           shape_case{MemoryLayout::columns_channels_rows, 3, 4, 2},
                                           shape_case{MemoryLayout::channels_columns_rows, 4, 3, 2},
                                           shape_case{MemoryLayout::rows_channels_columns, 2, 4, 3},
                                           shape_case{MemoryLayout::channels_rows_columns, 4, 2, 3}));

TEST(mat_views, refuse_unknown_layouts_and_too_many_channels) {
    // Creation accepts the unknown layout; the refusal is expected only once a view is asked for.
    auto const odd = GenericData<float>::create(1, 1, 1, host, false, static_cast<MemoryLayout>(64));
    for (auto const& view :
         {std::function<void()>([&] { odd->to_mat_const(); }), std::function<void()>([&] { odd->_getMatHeader(); })}) {
        try {
            view();
            // Records the failure without leaving the loop, so the second kind of view is still
            // tried.
            ADD_FAILURE();
        } catch (common::exception_enum_not_handled const& error) {
            // Compares the untranslated message id, so the language in use does not matter.
            EXPECT_EQ(get_msgid(error.message), "Memory object created with invalid memory layout argument");
        }
    }
    EXPECT_THROW(GenericData<uint8_t>::create(1, 1, 512, host)->to_mat_const(), common::exception_invalid_argument);
}

TEST(mat_views, header_writes_into_the_array_and_copy_does_not) {
    auto const array = GenericData<uint16_t>::create(2, 2, 3, {0, false, std::nullopt, true});
    // Taken before the write below and from zeroed memory: a copy that shared the array's bytes
    // would read 7 instead of 0.
    cv::Mat const copy = array->getMatCopy();
    array->_getMatHeader().setTo(cv::Scalar(9, 8, 7));
    EXPECT_EQ(array->at(1, 1, 2), 7);
    EXPECT_EQ(copy.at<cv::Vec3w>(1, 1)[2], 0);
    EXPECT_EQ(array->_getMatHeader<int16_t>().depth(), CV_16S);
}

TEST(mat_views, uint32_reads_as_signed_and_64_bit_types_have_no_view) {
    auto const array = GenericData<uint32_t>::create(1, 1, 1, host);
    // Only the top bit is set, so the same four bytes read as int32_t give -2147483648.
    array->get_data()[0] = 0x80000000u;
    EXPECT_LT(array->to_mat_const().at<int32_t>(0, 0), 0);
    EXPECT_THROW(GenericData<int64_t>::create(1, 1, 1, host)->to_mat_const(), common::exception_invalid_argument);
}

TEST(conversion, to_uint8_rounds_half_to_even_and_saturates) {
    auto const source = GenericData<float>::create(1, 6, 1, host, true, MemoryLayout::columns_rows_channels);
    float const values[] = {-3.0f, 0.5f, 1.5f, 2.49f, 255.6f, 1000.0f};
    std::copy(std::begin(values), std::end(values), source->get_data());
    auto const converted = source->convert_to_uint8(host, 1.0f);
    // Halves go to the even neighbour, 0.5 to 0 and 1.5 to 2; -3 is clamped to 0, and both 255.6
    // and 1000 to 255.
    std::vector<uint8_t> const expected{0, 0, 2, 2, 255, 255};
    EXPECT_EQ(std::vector<uint8_t>(converted->get_data(), converted->get_data() + 6), expected);
    // The no-fragment flag and the layout must carry over from the source, as the conversion call
    // names neither.
    EXPECT_TRUE(converted->get_forceNoFragment());
    EXPECT_EQ(converted->getMemoryLayout(), MemoryLayout::columns_rows_channels);
}

TEST(conversion, to_float_scales_any_channel_count) {
    // 600 channels are more than the 512 already refused for a matrix view, so conversion must not
    // depend on such a view.
    auto const source = GenericData<uint16_t>::create(2, 1, 600, host);
    for (uint64_t index = 0; index < source->length(); ++index)
        source->get_data()[index] = static_cast<uint16_t>(index);
    auto const converted = source->convert_to_float({2, false, std::nullopt, false}, 0.5f);
    EXPECT_EQ(converted->getMemoryType(), 2);
    EXPECT_EQ(converted->getChannels(), 600u);
    // Row 1, channel 599 is element 1 * 600 + 599 = 1199, and 1199 * 0.5 = 599.5.
    EXPECT_FLOAT_EQ(converted->at(1, 0, 599), 599.5f);
}

TEST(conversion, of_an_empty_array_is_refused) {
    try {
        GenericData<uint8_t>().convert_to_float(host, 1.0f);
        FAIL();
    } catch (common::exception_implementation_error const& error) {
        EXPECT_EQ(get_msgid(error.message), "Convert_to_...() called on empty GenericData!");
    }
}

TEST(conversion, copies_a_matrix_into_a_new_array) {
    cv::Mat matrix(2, 3, CV_16UC2, cv::Scalar(4, 5));
    // The cut-out starts at column 1 and is 2 wide in a matrix 3 wide, so its rows are not
    // adjacent in memory: each has 8 bytes of data but starts 12 bytes after the one before.
    auto const array = GenericData<uint16_t>::create(matrix(cv::Rect(1, 0, 2, 2)), host);
    EXPECT_EQ(array->getColumns(), 2u);
    EXPECT_EQ(array->getChannels(), 2u);
    EXPECT_EQ(array->at(1, 1, 1), 5);
    // The matrix depth must match the element type; 8-bit data is not widened to uint16_t.
    EXPECT_THROW(GenericData<uint16_t>::create(cv::Mat(1, 1, CV_8UC1), host), common::exception_invalid_argument);
}

}  // namespace
}  // namespace vexlar::data
