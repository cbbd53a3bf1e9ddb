/*
 * Runs the CPU and GPU cube builders through the same expectations. A look-up table gives, for
 * each cube element, two frame positions with weights; the processor interpolates the frame at
 * both, adds the weighted samples, applies an optional factor and stores the result in the
 * requested type. Beside the cube it fills an info layer whose bits collect saturation and the
 * flags of the samples read. The parameterised tests pin values, flags and refusal texts for both
 * processors, and later ones compare the two on random input, vary memory layouts and trace the
 * work queued on device streams.
 */
#include "vexlar/baltora_processing/CpuLutProcessor.hpp"
#include "vexlar/baltora_processing/GpuLutProcessor.hpp"
#include "vexlar/baltora_processing/lut_data.hpp"

#include "message_of.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vexlar::baltora_processing {
namespace {

using baltora_common::cubalize_return_t;
using baltora_common::ILutProcessor;
using baltora_common::lut_data_t;
using baltora_common::offsets;
using baltora_common::ProcessingDataType;
using data::GenericData;
using data::IGenericData;
using data::MemoryFactory;

using input = std::shared_ptr<IGenericData const>;

// A read-only one-channel frame of `rows` × `columns`, every sample `fill`, with `set` samples (column, row,
// value) on top.
template <class T>
input frame(std::uint64_t rows, std::uint64_t columns, T fill, std::vector<std::tuple<int, int, T>> const& set = {}) {
    // The array is filled while writable and then frozen, because the processors take read-only
    // inputs.
    auto array = GenericData<T>::create(rows, columns, 1, MemoryFactory::host_args());
    std::fill_n(array->get_data(), rows * columns, fill);
    // The tuples give column before row, while at() takes the row first.
    for (auto const& [x, y, value] : set) array->at(y, x, 0) = value;
    return array->freeze();
}

// A read-only table of `rows` × `columns` × `channels` entries, all `fill`.
input table(std::uint64_t rows, std::uint64_t columns, std::uint64_t channels, lut_data_t fill) {
    auto array = GenericData<lut_data_t>::create(rows, columns, channels, MemoryFactory::host_args());
    std::fill_n(array->get_data(), rows * columns * channels, fill);
    return array->freeze();
}

// One factor per table channel, stored along the channel axis of a 1 × 1 array. The processors
// compare that channel count with the table's and refuse a difference.
input factors_of(std::vector<float> const& values) {
    auto array = GenericData<float>::create(1, 1, values.size(), MemoryFactory::host_args());
    std::copy(values.begin(), values.end(), array->get_data());
    return array->freeze();
}

template <class T>
T element(cubalize_return_t const& result, std::uint64_t row, std::uint64_t column, std::uint64_t channel) {
    // The cast succeeds just for the exact element type, so reading a value also checks which type
    // the processor chose for the cube. A wrong type throws and fails the test.
    auto const cube = std::dynamic_pointer_cast<GenericData<T>>(result.cube);
    if (!cube) throw std::runtime_error("cube of another element type");
    return cube->at(row, column, channel);
}

unsigned short info_at(cubalize_return_t const& result, std::uint64_t row, std::uint64_t column) {
    return result.info->at(row, column, 0);
}

using testing::message_of;

enum class processor_kind { cpu, gpu };

// Both processors are handled through the shared interface, so a parameterised test cannot depend
// on which one it runs.
std::unique_ptr<ILutProcessor> make_processor(processor_kind kind) {
    if (kind == processor_kind::cpu) return std::make_unique<CpuLutProcessor>();
    return std::make_unique<cuda::baltora::GpuLutProcessor>();
}

// The fill-in form of each processor.
void fill_in(processor_kind kind, std::shared_ptr<IGenericData> cube, std::shared_ptr<IGenericData> info, input raw,
             input lut, input info_in, input factors, std::optional<unsigned long> channel) {
    // The CPU form is a member of the processor, the GPU form a free function. Both write into the
    // cube and info given by the caller and refuse with the same texts, so one list of bad calls
    // serves both.
    if (kind == processor_kind::cpu)
        CpuLutProcessor().cubalizePrepared(cube, info, raw, lut, info_in, factors, channel);
    else
        cuda::baltora::cudaCubalizePrepared(cube, info, raw, lut, info_in, factors, channel);
}

class lut_processor : public ::testing::TestWithParam<processor_kind> {
protected:
    // GoogleTest constructs a new fixture object for each test, so no test sees a processor used
    // by another.
    std::unique_ptr<ILutProcessor> processor = make_processor(GetParam());
};

// The generator replaces the default numeric suffix, so a failing test ends in cpu or gpu.
INSTANTIATE_TEST_SUITE_P(both, lut_processor, ::testing::Values(processor_kind::cpu, processor_kind::gpu),
                         [](auto const& info) { return info.param == processor_kind::cpu ? "cpu" : "gpu"; });

TEST_P(lut_processor, eight_bit_samples_count_sixteen_fold_in_every_cube_type) {
    input const raw = frame<std::uint8_t>(8, 10, 100);
    // The frame is constant, so the fractions of the position do not matter. The second position
    // has weight 0 and adds nothing.
    input const lut = table(1, 1, 1, {3.25f, 5.5f, 1, 0, 0, 0});
    offsets const none;
    // An 8-bit sample of 100 becomes 100 × 16 = 1600 in float and 16-bit cubes. An 8-bit cube
    // takes the factor out again, 1600 / 16 = 100.
    EXPECT_EQ(element<float>(processor->process(raw, lut, none, ProcessingDataType::float32, {}), 0, 0, 0), 1600.0f);
    EXPECT_EQ(element<std::uint16_t>(processor->process(raw, lut, none, ProcessingDataType::uint16, {}), 0, 0, 0),
              1600);
    EXPECT_EQ(element<std::uint8_t>(processor->process(raw, lut, none, ProcessingDataType::uint8, {}), 0, 0, 0), 100);
}

TEST_P(lut_processor, samples_bilinearly_and_rounds_half_up) {
    input const raw = frame<std::uint16_t>(8, 10, 0, {{3, 5, 0}, {4, 5, 10}, {3, 6, 20}, {4, 6, 30}});
    // A quarter of the way from column 3 to 4 gives 2.5 in row 5 and 22.5 in row 6, and half way
    // between the rows gives 12.5. The 16-bit cube stores 13, where rounding half to even would
    // give 12.
    input const lut = table(1, 1, 1, {3.25f, 5.5f, 1, 0, 0, 0});
    offsets const none;
    EXPECT_EQ(element<float>(processor->process(raw, lut, none, ProcessingDataType::float32, {}), 0, 0, 0), 12.5f);
    EXPECT_EQ(element<std::uint16_t>(processor->process(raw, lut, none, ProcessingDataType::uint16, {}), 0, 0, 0), 13);
}

TEST_P(lut_processor, raw_depth_follows_the_frame) {
    input const lut = table(2, 3, 2, {1, 1, 1, 0, 0, 0});
    offsets const none;
    // Returns the cube through its untyped interface, so that the casts below can find out its
    // element type.
    auto const type_of = [&](input raw) {
        return processor->process(raw, lut, none, ProcessingDataType::raw_depth, {}).cube;
    };
    EXPECT_NE(std::dynamic_pointer_cast<GenericData<std::uint8_t>>(type_of(frame<std::uint8_t>(4, 4, 7))), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<GenericData<std::uint16_t>>(type_of(frame<std::uint16_t>(4, 4, 7))), nullptr);
    // A float frame has no integer depth of its own to keep; its cube becomes 16-bit.
    EXPECT_NE(std::dynamic_pointer_cast<GenericData<std::uint16_t>>(type_of(frame<float>(4, 4, 7))), nullptr);
    auto const cube =
        processor->process(frame<std::uint8_t>(4, 4, 7), lut, none, ProcessingDataType::raw_depth, {}).cube;
    EXPECT_EQ(cube->getRows(), 2u);
    EXPECT_EQ(cube->getColumns(), 3u);
    EXPECT_EQ(cube->getChannels(), 2u);
    // The 8-bit cube holds the frame's own value, because scaling up by 16 and back down cancel
    // out.
    EXPECT_EQ(element<std::uint8_t>({cube, nullptr}, 1, 2, 1), 7);
}

TEST_P(lut_processor, refuses_an_unknown_cube_type) {
    EXPECT_EQ(message_of([&] {
                  // The value 4 has no enumerator. The refusal carries the name processPrepared
                  // although process was called, and the info layer check further down does the
                  // same.
                  processor->process(frame<std::uint16_t>(4, 4, 0), table(1, 1, 1, {}), offsets(),
                                     static_cast<ProcessingDataType>(4), {});
              }),
              "invalid cube pixelformat (processPrepared)");
}

TEST_P(lut_processor, saturation_thresholds_of_each_raw_type) {
    struct row {
        // A function and not a frame, because the raw types differ between rows and each frame is
        // built when its row runs.
        std::function<input()> raw;
        unsigned short flag;
    };
    float const nan = std::numeric_limits<float>::quiet_NaN();
    // 16-bit and float samples are flagged above 4090, so 4090.5 counts and 4090 does not. 8-bit
    // samples have a limit of their own, from 254 on, although 254 × 16 = 4064 lies below the
    // 16-bit limit. NaN is not above any limit and stays unflagged.
    std::vector<row> const rows{
        {[] {
             return frame<std::uint16_t>(4, 4, 0, {{1, 1, 4090}});
         },
         0},
        {[] {
             return frame<std::uint16_t>(4, 4, 0, {{1, 1, 4091}});
         },
         1},
        {[] {
             return frame<std::uint8_t>(4, 4, 0, {{1, 1, 253}});
         },
         0},
        {[] {
             return frame<std::uint8_t>(4, 4, 0, {{1, 1, 254}});
         },
         1},
        {[] {
             return frame<float>(4, 4, 0, {{1, 1, 4090.0f}});
         },
         0},
        {[] {
             return frame<float>(4, 4, 0, {{1, 1, 4090.5f}});
         },
         1},
        {[=] {
             return frame<float>(4, 4, 0, {{1, 1, nan}});
         },
         0},
    };
    // Each sample of the 2 × 2 neighbourhood of (0.5, 0.5) is tested, whatever its weight.
    input const lut = table(1, 1, 1, {0.5f, 0.5f, 1, 0, 0, 0});
    // Bit 1 of the info layer marks saturation. The sample at (1, 1) has a weight of a quarter
    // here, which has no influence on the flag.
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(info_at(processor->process(rows[i].raw(), lut, offsets(), ProcessingDataType::uint16, {}), 0, 0),
                  rows[i].flag)
            << "row " << i;
}

TEST_P(lut_processor, a_weightless_position_still_tests_the_top_left_block) {
    // The second position of both entries is (0, 0) with weight 0. Its neighbourhood, columns 0
    // and 1 by rows 0 and 1, contains the saturated sample at (1, 1), so the flag is set while the
    // value stays 100. The second table entry has weight 0 for both positions and is flagged too.
    input const raw = frame<std::uint16_t>(6, 6, 100, {{1, 1, 4095}});
    input const lut = table(1, 2, 1, {3.0f, 3.0f, 1, 0, 0, 0});
    auto const result = processor->process(raw, lut, offsets(), ProcessingDataType::uint16, {});
    EXPECT_EQ(element<std::uint16_t>(result, 0, 0, 0), 100);
    EXPECT_EQ(info_at(result, 0, 0), 1);
    EXPECT_EQ(info_at(result, 0, 1), 1);
}

TEST_P(lut_processor, one_channel_scaled_by_its_factor_with_the_info_bits_of_its_samples) {
    // Elements are interleaved by channel, so i % 8 is the channel number, and channel k reads
    // column k of row 1.
    auto lut_array = GenericData<lut_data_t>::create(2, 2, 8, MemoryFactory::host_args());
    for (std::uint64_t i = 0; i < 2 * 2 * 8; ++i)
        lut_array->get_data()[i] = {static_cast<float>(i % 8), 1.0f, 1, 0, 0, 0};
    std::vector<std::tuple<int, int, std::uint16_t>> samples;
    for (int x = 0; x < 9; ++x) samples.emplace_back(x, 1, static_cast<std::uint16_t>(100 * x));
    input const raw = frame<std::uint16_t>(3, 9, 0, samples);
    // The frame is 9 columns wide so that column 7 still has a right neighbour. Bits 8 and 16 lie
    // inside the neighbourhood read by channel 7, bit 4 just left of it.
    input const info_in = frame<std::uint16_t>(3, 9, 0, {{7, 2, 8}, {8, 1, 16}, {6, 1, 4}});
    std::vector<float> weights(8, 1.0f);
    // The other factors are 1, so a factor looked up by the cube's own channel index, which is 0
    // here, would leave the value at 700.
    weights[7] = 2.5f;
    auto const result = processor->processPrepared(raw, info_in, factors_of(weights), lut_array->freeze(), offsets(),
                                                   ProcessingDataType::float32, 7);
    ASSERT_EQ(result.cube->getChannels(), 1u);
    // Column 7 holds 700, and 700 × 2.5 = 1750. The cube has one channel, so the selected channel
    // 7 is found at index 0.
    EXPECT_EQ(element<float>(result, 1, 1, 0), 700.0f * 2.5f);
    // Column 6 is outside the neighbourhood (7, 8) × (1, 2) of position (7, 1).
    EXPECT_EQ(info_at(result, 1, 1), 8 | 16);
}

TEST_P(lut_processor, integer_stores_saturate_and_non_finite_values_store_zero) {
    float const inf = std::numeric_limits<float>::infinity();
    input const lut = table(1, 1, 1, {1, 1, 1, 0, 0, 0});
    // Factors are accepted only together with an info frame, so one without flags is passed along.
    input const info_in = frame<std::uint16_t>(4, 4, 0);
    auto const stored = [&](input raw, float factor, ProcessingDataType type) {
        return processor->processPrepared(raw, info_in, factors_of({factor}), lut, offsets(), type, {});
    };
    // 4000 × 20 = 80000 is above both integer ranges and is cut to their largest value. Negative
    // values go to 0.
    EXPECT_EQ(element<std::uint16_t>(stored(frame<float>(4, 4, 4000), 20, ProcessingDataType::uint16), 0, 0, 0), 65535);
    EXPECT_EQ(element<std::uint8_t>(stored(frame<float>(4, 4, 4000), 20, ProcessingDataType::uint8), 0, 0, 0), 255);
    EXPECT_EQ(element<std::uint16_t>(stored(frame<float>(4, 4, -5), 1, ProcessingDataType::uint16), 0, 0, 0), 0);
    // Infinity stores 0 and not 65535: the cut to the largest value applies to finite results, and
    // a non-finite one is treated as having no value.
    EXPECT_EQ(element<std::uint16_t>(stored(frame<float>(4, 4, inf), 1, ProcessingDataType::uint16), 0, 0, 0), 0);

    // An entry without usable channel: weights −∞ and +∞.
    input const unusable = table(1, 1, 1, {1, 1, -inf, 2, 2, inf});
    // −∞ × 50 + ∞ × 50 is NaN. A float cube keeps it, so such an element can still be recognised,
    // while the 16-bit cube stores 0.
    EXPECT_TRUE(std::isnan(element<float>(
        processor->process(frame<std::uint16_t>(4, 4, 50), unusable, offsets(), ProcessingDataType::float32, {}), 0, 0,
        0)));
    EXPECT_EQ(element<std::uint16_t>(processor->process(frame<std::uint16_t>(4, 4, 50), unusable, offsets(),
                                                        ProcessingDataType::uint16, {}),
                                     0, 0, 0),
              0);
}

TEST_P(lut_processor, positions_off_the_full_neighbourhood_read_inside_the_frame) {
    // 4 × 3 frame: the last column and row have no complete neighbourhood; the edge sample stands in.
    input const raw = frame<std::uint16_t>(3, 4, 0, {{3, 2, 1000}, {3, 1, 200}});
    float const nan = std::numeric_limits<float>::quiet_NaN();
    auto lut_array = GenericData<lut_data_t>::create(1, 4, 1, MemoryFactory::host_args());
    // Both coordinates lie beyond the last sample centre at (3, 2), so each of the four neighbours
    // falls back on that sample and the result is 1000.
    lut_array->at(0, 0, 0) = {3.5f, 2.5f, 1, 0, 0, 0};
    // Column 3 is the last one, so the right neighbours repeat it. Half way between rows 1 and 2
    // gives (200 + 1000) / 2 = 600.
    lut_array->at(0, 1, 0) = {3.0f, 1.5f, 1, 0, 0, 0};
    lut_array->at(0, 2, 0) = {-7.0f, 1e9f, 1, nan, nan, 0};
    // These coordinates do not fit an integer index, so they must be limited to the frame before
    // they are converted: converting an out-of-range float to an integer is undefined in C++.
    lut_array->at(0, 3, 0) = {1e30f, -1e30f, 0.5f, 3.0f, 2.0f, 0.5f};
    auto const result = processor->process(raw, lut_array->freeze(), offsets(), ProcessingDataType::float32, {});
    EXPECT_EQ(element<float>(result, 0, 0, 0), 1000.0f);
    EXPECT_EQ(element<float>(result, 0, 1, 0), 600.0f);
    // Positions far off or NaN give open values, but read only samples of the frame (the address sanitizer
    // build checks the reads).
    for (std::uint64_t column = 0; column < 4; ++column) EXPECT_EQ(info_at(result, 0, column), 0);
}

TEST_P(lut_processor, the_info_layer_starts_from_the_offsets_info_layer) {
    // cv::Mat takes rows before columns. The layer has the size of the cube, 2 × 3, and not of the
    // frame.
    cv::Mat layer(2, 3, CV_16UC1, cv::Scalar(0));
    layer.at<std::uint16_t>(1, 2) = 64;
    offsets with_info;
    with_info.add_info(layer);
    input const raw = frame<std::uint16_t>(4, 4, 0, {{0, 0, 4095}});
    auto lut_array = GenericData<lut_data_t>::create(2, 3, 1, MemoryFactory::host_args());
    std::fill_n(lut_array->get_data(), 6, lut_data_t{2, 2, 1, 0, 0, 0});
    lut_array->at(1, 2, 0) = {0, 0, 1, 0, 0, 0};
    auto const result = processor->process(raw, lut_array->freeze(), with_info, ProcessingDataType::uint16, {});
    // The second position (0, 0) of every entry reads the saturated top-left sample.
    EXPECT_EQ(info_at(result, 0, 0), 1);
    // The flag found while sampling is joined to the bit already in the layer, 64 | 1 = 65;
    // neither replaces the other.
    EXPECT_EQ(info_at(result, 1, 2), 64 | 1);
    EXPECT_EQ(layer.at<std::uint16_t>(1, 2), 64) << "the offsets' layer is copied, never written";
}

// A stand-in memory of any size that holds no bytes: for shapes too large to allocate, refused before a read.
class sizeless_memory : public data::IMemory {
public:
    // The size is stored so that it can match the shape claimed by the array around it. The
    // pointers stay null, so any read of a sample would crash the test instead of passing
    // unnoticed.
    explicit sizeless_memory(std::size_t bytes) : bytes(bytes) {}
    void const* get_const() const override { return nullptr; }
    void* get_mutable() override { return nullptr; }
    void const* get_const_device() const override { return nullptr; }
    void* get_mutable_device() override { return nullptr; }
    cudaStream_t get_cuda_stream() const override { return nullptr; }
    void synchronize(bool) override {}
    void freeGpu(bool) override {}
    std::size_t get_size() const override { return bytes; }
    int32_t get_type() const override { return 0; }
    bool is_on_host() const override { return true; }
    bool is_on_device() const override { return false; }

private:
    std::size_t bytes;
};

// Each row of the list below departs in one respect from a call that fits together: a 4 × 5 frame,
// a 2 × 3 × 4 table, a cube of the table's size and an info layer of 2 × 3. Info frame and factors
// are either both given or both left out in such a call.
TEST_P(lut_processor, refuses_bad_arrays_before_reading_with_shared_messages) {
    input const raw = frame<std::uint16_t>(4, 5, 0);
    input const lut = table(2, 3, 4, {1, 1, 1, 0, 0, 0});
    input const info_in = frame<std::uint16_t>(4, 5, 0);
    input const factors = factors_of({1, 1, 1, 1});
    // Returned as the untyped interface, because the list also holds cubes and info layers of
    // refused element types.
    auto const cube = [](std::uint64_t rows, std::uint64_t columns, std::uint64_t channels) {
        return std::static_pointer_cast<IGenericData>(
            GenericData<std::uint16_t>::create(rows, columns, channels, MemoryFactory::host_args()));
    };
    auto const info = [&] { return cube(2, 3, 1); };
    // A width of 2^32 + 1 would be read as 1 if it were cut to 32 bits, and the frame would then
    // look valid. It must be refused while the extents are still held in 64 bits.
    auto const huge = std::make_shared<GenericData<std::uint8_t const>>(
        1, (std::uint64_t{1} << 32) + 1, 1, std::make_shared<sizeless_memory>((std::size_t{1} << 32) + 1), false,
        data::MemoryLayout::rows_columns_channels);
    struct call {
        std::shared_ptr<IGenericData> cube, info;
        input raw, lut, info_in, factors;
        std::optional<unsigned long> channel;
        std::string message;
    };
    // The texts name cudaCubalizePrepared for the CPU processor as well. For a selected channel
    // the cube must have a single channel: channel 4 is tested with a 2 × 3 × 1 cube so that the
    // index is what fails, and channel 1 with a 2 × 3 × 4 cube so that the size is.
    std::vector<call> const calls{
        {nullptr, info(), raw, lut, {}, {}, {}, "invalid cube pixelformat (cudaCubalizePrepared)"},
        {GenericData<std::int16_t>::create(2, 3, 4, MemoryFactory::host_args()),
         info(),
         raw,
         lut,
         {},
         {},
         {},
         "invalid cube pixelformat (cudaCubalizePrepared)"},
        {cube(2, 3, 4),
         GenericData<float>::create(2, 3, 1, MemoryFactory::host_args()),
         raw,
         lut,
         {},
         {},
         {},
         "invalid info pixelformat (cudaCubalizePrepared)"},
        {cube(2, 3, 4), info(), nullptr, lut, {}, {}, {}, "invalid raw pixelformat (cudaCubalizePrepared)"},
        {cube(2, 3, 4),
         info(),
         frame<std::int16_t>(4, 5, 0),
         lut,
         {},
         {},
         {},
         "invalid raw pixelformat (cudaCubalizePrepared)"},
        {cube(2, 3, 4), info(), raw, raw, {}, {}, {}, "invalid lut pixelformat (cudaCubalizePrepared)"},
        {cube(2, 3, 4),
         info(),
         raw,
         lut,
         frame<float>(4, 5, 0),
         factors,
         {},
         "invalid raw info pixelformat (cudaCubalizePrepared)"},
        {cube(2, 3, 4),
         info(),
         raw,
         lut,
         info_in,
         info_in,
         {},
         "invalid sprad factors pixelformat (cudaCubalizePrepared)"},
        {cube(2, 3, 4),
         info(),
         raw,
         lut,
         info_in,
         {},
         {},
         "raw info is given but sprad factors aren't (cudaCubalizePrepared)"},
        {cube(2, 3, 4),
         info(),
         raw,
         lut,
         {},
         factors,
         {},
         "sprad factors are given but raw info isn't (cudaCubalizePrepared)"},
        {cube(2, 3, 4),
         info(),
         raw,
         lut,
         info_in,
         factors_of({1, 1, 1}),
         {},
         "number of sprad factors differs from number of wavelengths (cudaCubalizePrepared)"},
        {cube(2, 3, 4), info(), huge, lut, {}, {}, {}, "array extents exceed 32 bits (cudaCubalizePrepared)"},
        {cube(2, 3, 1),
         info(),
         raw,
         lut,
         {},
         {},
         4,
         "channel is not below the number of wavelengths (cudaCubalizePrepared)"},
        {cube(2, 3, 4),
         info(),
         frame<std::uint16_t>(0, 5, 0),
         lut,
         {},
         {},
         {},
         "raw frame is not a single-channel image (cudaCubalizePrepared)"},
        {cube(2, 3, 4),
         info(),
         raw,
         lut,
         frame<std::uint16_t>(4, 4, 0),
         factors,
         {},
         "raw info size differs from raw frame size (cudaCubalizePrepared)"},
        {cube(3, 2, 4), info(), raw, lut, {}, {}, {}, "cube size differs from lut size (cudaCubalizePrepared)"},
        {cube(2, 3, 4), info(), raw, lut, {}, {}, 1, "cube size differs from lut size (cudaCubalizePrepared)"},
        {cube(2, 3, 4), cube(2, 2, 1), raw, lut, {}, {}, {}, "info size differs from lut size (cudaCubalizePrepared)"},
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        call const& c = calls[i];
        // The row index in the failure output is needed because several rows expect the same text.
        EXPECT_EQ(
            message_of([&] { fill_in(GetParam(), c.cube, c.info, c.raw, c.lut, c.info_in, c.factors, c.channel); }),
            c.message)
            << "call " << i;
    }

    // The layer has the right size but 8-bit samples. It travels inside the offsets, so this check
    // is reached through process and not through the fill-in form.
    cv::Mat const wrong_layer(2, 3, CV_8UC1, cv::Scalar(0));
    offsets with_wrong;
    with_wrong.add_info(wrong_layer);
    EXPECT_EQ(message_of([&] { processor->process(raw, lut, with_wrong, ProcessingDataType::uint16, {}); }),
              "offsets info layer is not a uint16 image of the cube size (processPrepared)");
}

// A frame and table of random values, with positions everywhere on the frame and some saturated samples.
struct random_case {
    input raw;
    input lut;
};

// The seed makes a case repeatable on one standard library. The distributions are not specified
// bit for bit, so another library may draw other values; the tests therefore check that saturated
// samples occur.
random_case random_inputs(unsigned seed, std::uint64_t table_columns = 11) {
    std::mt19937 generator(seed);
    // Samples from 4091 to 4095 count as saturated, which is 5 of the 4096 possible values, or
    // about 2 or 3 of the 2000 samples in a frame.
    std::uniform_int_distribution<int> sample(0, 4095);
    auto raw = GenericData<std::uint16_t>::create(40, 50, 1, MemoryFactory::host_args());
    for (std::uint64_t i = 0; i < 40 * 50; ++i) raw->get_data()[i] = static_cast<std::uint16_t>(sample(generator));
    // Positions reach past the last sample centres at column 49 and row 39, so the edge handling
    // is covered as well.
    std::uniform_real_distribution<float> x(0.0f, 50.0f), y(0.0f, 40.0f), w(0.0f, 1.0f);
    auto lut = GenericData<lut_data_t>::create(9, table_columns, 5, MemoryFactory::host_args());
    for (std::uint64_t i = 0; i < 9 * table_columns * 5; ++i) {
        float const w1 = w(generator);
        // The weights add up to 1, so results stay in the range of the samples. Braces fix the
        // order of the draws from left to right, which the arguments of a function call would not.
        lut->get_data()[i] = {x(generator), y(generator), w1, x(generator), y(generator), 1.0f - w1};
    }
    return {raw->freeze(), lut->freeze()};
}

TEST(lut_processors, agree_on_info_layers_and_within_one_count) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        random_case const inputs = random_inputs(seed);
        for (auto const type : {ProcessingDataType::uint16, ProcessingDataType::uint8, ProcessingDataType::float32}) {
            auto const cpu = CpuLutProcessor().process(inputs.raw, inputs.lut, offsets(), type, {});
            auto const gpu = cuda::baltora::GpuLutProcessor().process(inputs.raw, inputs.lut, offsets(), type, {});
            cv::Mat const cpu_info = cpu.info->getMatCopy(), gpu_info = gpu.info->getMatCopy();
            // Info layers must match exactly, since flags come from comparing samples and not from
            // rounded arithmetic.
            EXPECT_EQ(cv::countNonZero(cpu_info != gpu_info), 0);
            EXPECT_GT(cv::countNonZero(cpu_info), 0) << "some samples are saturated";
            cv::Mat cpu_cube, gpu_cube;
            cpu.cube->getMatCopy().reshape(1).convertTo(cpu_cube, CV_64F);
            gpu.cube->getMatCopy().reshape(1).convertTo(gpu_cube, CV_64F);
            // Small float differences around a half can round to neighbouring integers, for
            // example 12.4999 to 12 and 12.5 to 13, so integer cubes may differ by one count.
            double const tolerance = type == ProcessingDataType::float32 ? 1e-3 : 1.0;
            EXPECT_LE(cv::norm(cpu_cube, gpu_cube, cv::NORM_INF), tolerance);
        }
    }
}

// The same elements whatever the layouts of table and cube, and one selected channel equals that channel.
TEST(cpu_lut_processor, every_layout_and_channel_selection_gives_the_same_elements) {
    // Rows of 61 × 5 elements: a pixel's channels may be split between the CPU processor's blocks.
    random_case const inputs = random_inputs(4, 61);
    // A cast to a reference throws if the table has another element type, so no null check is
    // needed.
    auto const& lut = dynamic_cast<GenericData<lut_data_t const> const&>(*inputs.lut);
    std::uint64_t const rows = lut.getRows(), columns = lut.getColumns(), channels = lut.getChannels();
    auto planar_lut = GenericData<lut_data_t>::create(rows, columns, channels, MemoryFactory::host_args(), false,
                                                      data::MemoryLayout::channels_rows_columns);
    // Copying through at() lets each array apply its own layout. Copying the raw memory would
    // scramble the channels.
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t c = 0; c < columns; ++c)
            for (std::uint64_t k = 0; k < channels; ++k) planar_lut->at(r, c, k) = lut.at(r, c, k);
    auto const reference =
        CpuLutProcessor().process(inputs.raw, inputs.lut, offsets(), ProcessingDataType::float32, {});
    cv::Mat const reference_info = reference.info->getMatCopy();
    EXPECT_GT(cv::countNonZero(reference_info), 0) << "some samples are saturated";
    // Comparing the bytes is stricter than ==: it tells −0 from 0 and accepts a NaN that matches
    // in its bits. Layout and channel selection may thus not change the arithmetic at all.
    auto const same_bits = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (input const& table_form : {inputs.lut, input(planar_lut->freeze())}) {
        auto const cube = GenericData<float>::create(rows, columns, channels, MemoryFactory::host_args(), false,
                                                     data::MemoryLayout::channels_rows_columns);
        auto const info = GenericData<std::uint16_t>::create(rows, columns, 1, MemoryFactory::host_args());
        // cubalize receives the info layer from its caller, so it is cleared first; otherwise
        // flags left in the memory could mix with those of this call.
        std::fill_n(info->get_data(), rows * columns, 0);
        CpuLutProcessor().cubalize(cube, info, inputs.raw, table_form, {});
        EXPECT_EQ(cv::countNonZero(info->getMatCopy() != reference_info), 0);
        for (std::uint64_t k = 0; k < channels; ++k) {
            // Selecting channel k gives a cube with one channel, which is why the comparison below
            // reads index 0 there and index k in the reference.
            auto const one =
                CpuLutProcessor().process(inputs.raw, table_form, offsets(), ProcessingDataType::float32, k);
            for (std::uint64_t r = 0; r < rows; ++r)
                for (std::uint64_t c = 0; c < columns; ++c) {
                    float const expected = element<float>(reference, r, c, k);
                    ASSERT_TRUE(same_bits(cube->at(r, c, k), expected)) << r << ", " << c << ", " << k;
                    ASSERT_TRUE(same_bits(element<float>(one, r, c, 0), expected)) << r << ", " << c << ", " << k;
                }
        }
    }
}

// A frame wider than floats count exactly is indexed in 64 bits: positions up to its last column read it.
TEST_P(lut_processor, a_frame_wider_than_floats_count_exactly) {
    // From 2^24 on a float counts in steps of 2, so column 2^24 + 1 has no float of its own. The
    // width of 16777219 puts the last column at 16777218.
    std::uint64_t const columns = (std::uint64_t{1} << 24) + 3;
    auto raw = GenericData<std::uint16_t>::create(1, columns, 1, MemoryFactory::host_args());
    // Neighbouring columns differ by one count, apart from the wrap at 4000, so an index that is
    // off by one shows in the value. The values stay below saturation.
    for (std::uint64_t c = 0; c < columns; ++c) raw->get_data()[c] = static_cast<std::uint16_t>(c % 4000);
    auto lut_array = GenericData<lut_data_t>::create(1, 3, 1, MemoryFactory::host_args());
    float const last = static_cast<float>(columns - 1);  // exact: an even number below 2^25
    lut_array->at(0, 0, 0) = {5.0f, 0.0f, 1, 0, 0, 0};
    lut_array->at(0, 1, 0) = {16777214.0f, 0.0f, 1, 0, 0, 0};
    lut_array->at(0, 2, 0) = {last, 0.0f, 1, 0, 0, 0};
    auto const result =
        processor->process(raw->freeze(), lut_array->freeze(), offsets(), ProcessingDataType::float32, {});
    // The expected values are 5, 16777214 % 4000 = 1214 and 16777218 % 4000 = 1218. The last
    // position has no right neighbour, and the frame has a single row, so edge samples stand in on
    // both axes.
    EXPECT_EQ(element<float>(result, 0, 0, 0), 5.0f);
    EXPECT_EQ(element<float>(result, 0, 1, 0), static_cast<float>(16777214 % 4000));
    EXPECT_EQ(element<float>(result, 0, 2, 0), static_cast<float>((columns - 1) % 4000));
}

// The GPU processor orders the reduction after the element kernel and gives the element flags back behind it.
// The streams outlive every array whose memory is ordered on them.
void expect_one_event_between_two_streams(device::stream_t first, device::stream_t second) {
    random_case const inputs = random_inputs(7);
    MemoryFactory::FactoryArgs args;
    args.type = 2;
    // The first pass puts cube and info on one stream, the second on two. The info layer's stream
    // decides where the reduction runs.
    for (bool const same_stream : {true, false}) {
        args.stream = first;
        auto const cube = GenericData<std::uint16_t>::create(9, 11, 5, args);
        args.stream = same_stream ? first : second;
        auto info_args = args;
        // Clearing the info layer is work on the stream too, so it is done here, before tracing
        // starts.
        info_args.zero = true;
        auto const info = GenericData<std::uint16_t>::create(9, 11, 1, info_args);
        // Device copies made before tracing, so that only the queued work shows.
        for (input const& array : {inputs.raw, inputs.lut}) {
            array->moveTo(args);
            array->getMemory()->get_const_device();
        }
        // Asking for the device pointers now brings both outputs to the device ahead of the trace,
        // as was done for the inputs.
        cube->getMemory()->get_mutable_device();
        info->getMemory()->get_mutable_device();
        device::trace_host_calls(true);
        cuda::baltora::cudaCubalize(cube, info, inputs.raw, inputs.lut, {});
        device::trace_host_calls(false);
        std::vector<device::traced_call> const queued = device::traced_host_calls();
        using device::host_call;
        // On one stream the queue order is enough, and no event appears. With two, the event is
        // recorded after the element kernel and awaited before the reduction, which reads the
        // flags that kernel wrote. The flags are given back on the second stream because the
        // reduction there is their last user; freeing them on the first could release them too
        // early.
        std::vector<device::traced_call> const expected =
            same_stream ? std::vector<device::traced_call>{{host_call::malloc_async, first},
                                                           {host_call::launch, first},
                                                           {host_call::launch, first},
                                                           {host_call::free_async, first}}
                        : std::vector<device::traced_call>{
                              {host_call::malloc_async, first}, {host_call::launch, first},
                              {host_call::event_record, first}, {host_call::stream_wait_event, second},
                              {host_call::launch, second},      {host_call::free_async, second}};
        EXPECT_EQ(queued, expected) << (same_stream ? "one stream" : "two streams");
        // Compares the number of flagged pixels with the CPU result, to show that the traced calls
        // did the work and not just appeared in the right order.
        EXPECT_EQ(cv::countNonZero(info->getMatCopy()),
                  cv::countNonZero(CpuLutProcessor()
                                       .process(inputs.raw, inputs.lut, offsets(), ProcessingDataType::uint16, {})
                                       .info->getMatCopy()));
    }
}

TEST(gpu_lut_processor, orders_the_info_stream_after_the_cube_stream_with_one_event) {
    device::stream_t first = nullptr, second = nullptr;
    // A failed creation ends the test here, before a null stream could be used as if it were one
    // of two distinct streams.
    ASSERT_EQ(device::stream_create(&first), device::success);
    ASSERT_EQ(device::stream_create(&second), device::success);
    // The arrays live inside this function and are gone when it returns, which is what allows the
    // streams to be destroyed afterwards.
    expect_one_event_between_two_streams(first, second);
    EXPECT_EQ(device::stream_destroy(first), device::success);
    EXPECT_EQ(device::stream_destroy(second), device::success);
}

TEST(gpu_lut_processor, a_refused_call_queues_nothing) {
    random_case const inputs = random_inputs(3);
    auto const cube = GenericData<std::uint16_t>::create(9, 11, 5, MemoryFactory::host_args());
    auto const info = GenericData<std::uint16_t>::create(9, 11, 1, MemoryFactory::host_args());
    device::trace_host_calls(true);
    // The info frame has the raw frame's size of 40 × 50, so the mismatch is the 4 factors against
    // the table's 5 channels.
    EXPECT_EQ(message_of([&] {
                  cuda::baltora::cudaCubalizePrepared(cube, info, inputs.raw, inputs.lut,
                                                      frame<std::uint16_t>(40, 50, 0), factors_of({1, 1, 1, 1}), {});
              }),
              "number of sprad factors differs from number of wavelengths (cudaCubalizePrepared)");
    device::trace_host_calls(false);
    EXPECT_TRUE(device::traced_host_calls().empty());
    // Cube and info start in host memory. An unchanged memory type shows that the arguments were
    // checked before any array was moved to the device.
    EXPECT_EQ(cube->getMemoryType(), 0) << "nothing was moved";
}

}  // namespace
}  // namespace vexlar::baltora_processing
