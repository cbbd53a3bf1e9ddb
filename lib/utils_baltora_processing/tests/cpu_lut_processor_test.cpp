// The CPU processor against a plain copy of its element rule, element by element, on random and hostile
// inputs: every raw and cube element type, with and without prepared inputs, with and without the table's
// prepared form, bit for bit for the cube and the info layer. A NaN is one value: its sign follows the
// operand order the compiler picks for commutative operations, which differs between builds of the same loop.
#include "vexlar/baltora_processing/CpuLutProcessor.hpp"
#include "vexlar/baltora_processing/lut_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace vexlar::baltora_processing {
namespace {

using baltora_common::cubalize_return_t;
using baltora_common::lut_data_t;
using baltora_common::offsets;
using baltora_common::ProcessingDataType;
using data::GenericData;
using data::IGenericData;
using data::MemoryFactory;

using input = std::shared_ptr<IGenericData const>;

// The element rule as the processor applied it one element at a time, kept here as the reference.
namespace reference {

// p00 is the index of the upper left sample; right and below are the steps to its neighbours. A
// step is 0 on the last column or row, so the border sample is read twice instead of one outside
// the frame. fx0 and fy0 are the weights of the left and upper samples.
template <class Index>
struct neighbourhood {
    Index p00, right, below;
    float fx0, fy0;
};

// Finds the four samples around (x, y). The index is limited to the frame, but the weights use the
// unlimited coordinate. At x = 2.25 the index is 2 and fx0 is 3 - 2.25 = 0.75; at x = -0.75 the
// index is 0 and fx0 is 1.75, so the result extrapolates.
template <bool narrow, class Index>
neighbourhood<Index> locate(float x, float y, Index columns, Index rows) {
    Index const last_column = columns - 1, last_row = rows - 1;
    float const last_x = static_cast<float>(last_column), last_y = static_cast<float>(last_row);
    // Written so that a NaN fails the comparison and becomes 0, which keeps the index valid. The
    // NaN still enters the weights below and so reaches the value.
    float const px = x > 0.0f ? x : 0.0f, py = y > 0.0f ? y : 0.0f;
    Index ix, iy;
    // For narrow frames the limit is applied as a float before the cast, which is exact because
    // the last index is below 2^24.
    if constexpr (narrow) {
        ix = static_cast<Index>(px < last_x ? px : last_x);
        iy = static_cast<Index>(py < last_y ? py : last_y);
    } else {
        // For larger frames last_x may be rounded, so the integer last_column itself is taken once
        // the coordinate reaches it.
        ix = px < last_x ? static_cast<Index>(px) : last_column;
        iy = py < last_y ? static_cast<Index>(py) : last_row;
    }
    return {iy * columns + ix, ix < last_column ? 1 : 0, iy < last_row ? columns : 0, static_cast<float>(ix + 1) - x,
            static_cast<float>(iy + 1) - y};
}

// The first digit of a sample's name is its column step, the second its row step. The sums are
// formed in this exact order, lower left before upper right, because another order can round
// differently and the comparison is bit for bit.
float bilinear(float s00, float s10, float s01, float s11, float fx0, float fy0) {
    float const fx1 = 1.0f - fx0, fy1 = 1.0f - fy0;
    // Adding 0.0f turns a negative zero into a positive one, a difference that a comparison of
    // bits would notice.
    float const a = s00 * fx0 * fy0 + 0.0f;
    float const b = a + s01 * fx0 * fy1;
    float const c = b + s10 * fx1 * fy0;
    return c + s11 * fx1 * fy1;
}

// 8-bit samples count as saturated from 254 on, the wider types from just above 4090. A float NaN
// compares false and is not flagged, while positive infinity is.
template <class TIn>
bool saturated(TIn s) {
    if constexpr (std::is_same_v<TIn, std::uint8_t>)
        return s > 253;
    else
        return s > static_cast<TIn>(4090);
}

// 8-bit samples are brought to the 12-bit scale by the factor 16, so 255 becomes 4080. The channel
// factor comes last, and this order of multiplications is part of the expected bits.
template <class TIn>
float weighted(float w1, float first, float w2, float second, float factor) {
    float value = w1 * first + w2 * second;
    if constexpr (std::is_same_v<TIn, std::uint8_t>) value = value * 16.0f;
    return factor * value;
}

// Floats are stored as they are. Integer cubes round halves up and limit to 0 … 65535; the 8-bit
// cube then drops four bits and stops at 255. For example 2.5 gives 3, and 1600 gives 100 in an
// 8-bit cube.
template <class TOut>
TOut store(float value) {
    if constexpr (std::is_same_v<TOut, float>) {
        return value;
    } else {
        // For NaN and both infinities value - value is NaN, so they are stored as 0. Infinity does
        // not become 65535, although a large finite value such as 1e9 does.
        bool const finite = value - value == 0.0f;
        // The sum is made in double: in float, 0.49999997 + 0.5 would round up to 1 and be stored
        // as 1 instead of 0.
        double const rounded = static_cast<double>(value) + 0.5;
        double const positive = rounded > 0.0 ? rounded : 0.0;
        double const limited = positive < 65535.0 ? positive : 65535.0;
        auto const counts = static_cast<std::uint16_t>(static_cast<std::int32_t>(finite ? limited : 0.0));
        if constexpr (std::is_same_v<TOut, std::uint16_t>) return counts;
        std::uint16_t const coarse = counts >> 4;
        return static_cast<std::uint8_t>(coarse < 255 ? coarse : 255);
    }
}

// Reads one position of the frame and returns its interpolated value. flags receives 1 if one of
// the four samples is saturated, combined with their info words, regardless of the samples'
// weights.
template <class TIn, class Index, bool narrow>
float sample(TIn const* samples, std::uint16_t const* info, std::int64_t columns, std::int64_t rows, float x, float y,
             std::uint16_t& flags) {
    auto const n = locate<narrow>(x, y, static_cast<Index>(columns), static_cast<Index>(rows));
    Index const a = n.p00, b = a + n.right, c = a + n.below, d = c + n.right;
    TIn const s00 = samples[a], s10 = samples[b], s01 = samples[c], s11 = samples[d];
    flags = saturated(s00) || saturated(s10) || saturated(s01) || saturated(s11) ? 1 : 0;
    // Four words are joined even on the border, where steps of 0 make some of them the same word.
    if (info != nullptr) flags |= info[b] | info[c] | info[a] | info[d];
    return bilinear(static_cast<float>(s00), static_cast<float>(s10), static_cast<float>(s01), static_cast<float>(s11),
                    n.fx0, n.fy0);
}

// The cube (channel-interleaved) and info layer of a table stored channel-interleaved; `channel` selects one.
template <class TIn, class TOut>
void assemble(std::vector<TIn> const& frame, std::vector<std::uint16_t> const* frame_info, std::int64_t columns,
              std::int64_t rows, std::vector<lut_data_t> const& table, std::uint64_t table_rows,
              std::uint64_t table_columns, std::uint64_t channels, std::vector<float> const* factors,
              std::optional<unsigned long> channel, std::vector<TOut>& cube, std::vector<std::uint16_t>& info) {
    // 32-bit indices are used when both sides are at most 2^24, where floats still hold each whole
    // number, and the sample count fits a signed 32-bit integer. The sides are tested first, which
    // also keeps the product from overflowing.
    bool const narrow = columns <= (1 << 24) && rows <= (1 << 24) && columns * rows <= 2147483647;
    // A selected channel becomes the range [channel, channel + 1), so the loop below serves both
    // cases and a single channel gives a cube one channel deep.
    std::uint64_t const first = channel ? *channel : 0, end = channel ? *channel + 1 : channels;
    // assign also clears what an earlier call left, so the callers can reuse their vectors.
    cube.assign(table_rows * table_columns * (end - first), TOut{});
    info.assign(table_rows * table_columns, 0);
    std::uint16_t const* const info_in = frame_info ? frame_info->data() : nullptr;
    for (std::uint64_t r = 0; r < table_rows; ++r)
        for (std::uint64_t c = 0; c < table_columns; ++c)
            for (std::uint64_t k = first; k < end; ++k) {
                // The table is indexed with its full channel count even when one channel is
                // selected; the cube index below counts from the first selected channel instead.
                lut_data_t const& e = table[(r * table_columns + c) * channels + k];
                std::uint16_t f1 = 0, f2 = 0;
                float v1, v2;
                if (narrow) {
                    v1 = sample<TIn, std::int32_t, true>(frame.data(), info_in, columns, rows, e.x1, e.y1, f1);
                    v2 = sample<TIn, std::int32_t, true>(frame.data(), info_in, columns, rows, e.x2, e.y2, f2);
                } else {
                    v1 = sample<TIn, std::int64_t, false>(frame.data(), info_in, columns, rows, e.x1, e.y1, f1);
                    v2 = sample<TIn, std::int64_t, false>(frame.data(), info_in, columns, rows, e.x2, e.y2, f2);
                }
                // Factors belong to table channels, so they are looked up with k and not with the
                // position in a reduced cube.
                float const factor = factors ? (*factors)[k] : 1.0f;
                cube[(r * table_columns + c) * (end - first) + (k - first)] =
                    store<TOut>(weighted<TIn>(e.w1, v1, e.w2, v2, factor));
                // There is one info word for each pixel, shared by the assembled channels. The
                // flags of both positions count, even if one of them has weight 0.
                info[r * table_columns + c] |= f1 | f2;
            }
}

}  // namespace reference

// Hostile values at a given rate, ordinary ones otherwise.
template <class T>
T random_sample(std::mt19937& random) {
    // One number in 0 … 15 sets the rate: a float sample comes from the special list in 4 of 16
    // draws, an integer sample is an edge value in 3 of 16.
    std::uniform_int_distribution<int> pick(0, 15);
    int const kind = pick(random);
    if constexpr (std::is_same_v<T, float>) {
        float const special[] = {std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 4090.0f,
                                 4091.0f,
                                 -1.0f,
                                 1e30f,
                                 0.0f};
        if (kind < 4) return special[std::uniform_int_distribution<int>(0, 7)(random)];
        return std::uniform_real_distribution<float>(0.0f, 5000.0f)(random);
    } else {
        T const top = std::numeric_limits<T>::max();
        // The highest value that is not flagged, matching saturated(). Together with threshold + 1
        // it puts samples on both sides of the limit.
        T const threshold = static_cast<T>(std::is_same_v<T, std::uint8_t> ? 253 : 4090);
        if (kind == 0) return top;
        if (kind == 1) return threshold;
        if (kind == 2) return static_cast<T>(threshold + 1);
        // Drawn as int and then narrowed, because the standard distribution is not defined for
        // 8-bit types. 16-bit samples stay within 0 … 4095 here.
        return static_cast<T>(
            std::uniform_int_distribution<int>(0, std::is_same_v<T, std::uint8_t> ? 255 : 4095)(random));
    }
}

// A coordinate on an axis of `extent` samples: often on the border, outside or not a number.
float random_coordinate(std::mt19937& random, std::int64_t extent) {
    // For an axis of one sample this is 0, so the border cases then fall on or around the single
    // sample.
    auto const last = static_cast<float>(extent - 1);
    // Cases 0 to 9 make half of the draws special, and the rest spread up to two samples beyond
    // either end.
    switch (std::uniform_int_distribution<int>(0, 19)(random)) {
    case 0: return last;
    case 1: return last + 0.5f;
    case 2: return last - 0.25f;
    case 3: return 0.0f;
    case 4: return -0.75f;
    case 5: return std::numeric_limits<float>::quiet_NaN();
    case 6: return std::numeric_limits<float>::infinity();
    // Beyond the range of a 32-bit integer, so the coordinate has to be limited before it is
    // converted to an index.
    case 7: return -std::numeric_limits<float>::infinity();
    case 8: return 3e9f;
    case 9: return static_cast<float>(std::uniform_int_distribution<std::int64_t>(0, extent - 1)(random));
    default: return std::uniform_real_distribution<float>(-2.0f, last + 2.0f)(random);
    }
}

// Ten draws in sixteen are ordinary weights from 0 to 1. The negative, NaN and infinite ones reach
// the limiting and the non-finite rule of store().
float random_weight(std::mt19937& random) {
    switch (std::uniform_int_distribution<int>(0, 15)(random)) {
    case 0: return 0.0f;
    case 1: return 1.0f;
    case 2: return -0.5f;
    case 3: return 40.0f;  // past the integer cubes' range
    case 4: return std::numeric_limits<float>::quiet_NaN();
    case 5: return std::numeric_limits<float>::infinity();
    default: return std::uniform_real_distribution<float>(0.0f, 1.0f)(random);
    }
}

// Copies the values in row, column, channel order into host memory and freezes the array to
// read-only. The vector must hold exactly rows × columns × channels elements, since the copy takes
// its length from the vector.
template <class T>
input input_of(std::vector<T> const& values, std::uint64_t rows, std::uint64_t columns, std::uint64_t channels) {
    auto array = GenericData<T>::create(rows, columns, channels, MemoryFactory::host_args());
    std::copy(values.begin(), values.end(), array->get_data());
    return array->freeze();
}

// Gives the cube type to request for an element type; anything but the two integer types counts as
// float.
template <class T>
ProcessingDataType type_of() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return ProcessingDataType::uint8;
    if constexpr (std::is_same_v<T, std::uint16_t>) return ProcessingDataType::uint16;
    return ProcessingDataType::float32;
}

// Compares the bytes, so -0.0 and 0.0 differ although == calls them equal. Two NaNs are accepted
// as equal whatever their bits.
template <class T>
bool same_bits(T made, T expected) {
    if constexpr (std::is_same_v<T, float>)
        if (std::isnan(made) && std::isnan(expected)) return true;
    return std::memcmp(&made, &expected, sizeof(T)) == 0;
}

// Counts the differing elements and reports the first, which gives one message for a comparison
// instead of one for each element.
template <class TOut>
void expect_same_bits(cubalize_return_t const& result, std::vector<TOut> const& cube,
                      std::vector<std::uint16_t> const& info, std::string const& what) {
    // The cast also checks the element type: a cube of another type gives null and stops here.
    auto const made = std::dynamic_pointer_cast<GenericData<TOut>>(result.cube);
    ASSERT_NE(made, nullptr) << what;
    ASSERT_EQ(made->length(), cube.size()) << what;
    std::size_t differing = 0, first = cube.size();
    for (std::size_t i = 0; i < cube.size(); ++i)
        if (!same_bits(made->get_data()[i], cube[i])) {
            ++differing;
            first = std::min(first, i);
        }
    // The unary plus promotes 8-bit values to int, so the message shows numbers and not
    // characters.
    EXPECT_EQ(differing, 0u) << what << ": first at element " << first << " made "
                             << (differing ? +made->get_data()[first] : TOut{}) << " expected "
                             << (differing ? +cube[first] : TOut{});
    // The info layer holds integers, so it can be compared as one block of memory with no
    // exception for NaN.
    ASSERT_EQ(result.info->length(), info.size()) << what;
    EXPECT_EQ(std::memcmp(result.info->get_data(), info.data(), info.size() * sizeof(std::uint16_t)), 0) << what;
}

struct shape {
    std::int64_t frame_columns, frame_rows;
    std::uint64_t table_rows, table_columns, channels;
};

// Rows of 7 × 5 and 9 × 17 elements: partial vectors and blocks, and pixels split between blocks; frames of
// one row, one column, two columns and odd widths.
constexpr shape shapes[] = {{50, 40, 3, 7, 5}, {13, 9, 4, 9, 17}, {1, 6, 2, 7, 5},    {8, 1, 2, 7, 5},
                            {2, 2, 3, 3, 3},   {1, 1, 1, 3, 2},   {2048, 3, 2, 11, 8}};

// Draws a frame, an info layer, a table and factors for each shape, and compares four ways of
// calling the processor with the reference. The seed fixes the inputs, so a failure can be
// repeated. One processor serves all shapes, so anything it kept from an earlier call would also
// have to be harmless.
template <class TIn, class TOut>
void compare_on_random_inputs(unsigned seed) {
    std::mt19937 random(seed);
    CpuLutProcessor processor;
    for (shape const& s : shapes) {
        std::vector<TIn> frame(static_cast<std::size_t>(s.frame_columns * s.frame_rows));
        for (TIn& value : frame) value = random_sample<TIn>(random);
        std::vector<std::uint16_t> frame_info(frame.size());
        // About one word in eight gets random bits and the rest are 0, so flags passed on from the
        // input can be told from saturation found in the samples.
        for (std::uint16_t& word : frame_info)
            word = std::uniform_int_distribution<int>(0, 7)(random) == 0
                       ? static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 65535)(random))
                       : 0;
        std::vector<lut_data_t> table(s.table_rows * s.table_columns * s.channels);
        // The braces evaluate their elements from left to right, so the random draws have a fixed
        // order and a seed yields the same table. Each element holds two positions, each followed
        // by its weight.
        for (lut_data_t& e : table)
            e = {random_coordinate(random, s.frame_columns),
                 random_coordinate(random, s.frame_rows),
                 random_weight(random),
                 random_coordinate(random, s.frame_columns),
                 random_coordinate(random, s.frame_rows),
                 random_weight(random)};
        std::vector<float> factors(s.channels);
        // A factor of 20 in about one channel of five pushes ordinary samples past 65535: 4000 ×
        // 20 = 80000.
        for (float& f : factors)
            f = std::uniform_int_distribution<int>(0, 4)(random) == 0 ? 20.0f : random_weight(random);

        auto const rows = static_cast<std::uint64_t>(s.frame_rows),
                   columns = static_cast<std::uint64_t>(s.frame_columns);
        input const raw = input_of(frame, rows, columns, 1), info_in = input_of(frame_info, rows, columns, 1),
                    lut = input_of(table, s.table_rows, s.table_columns, s.channels),
                    factor_array = input_of(factors, 1, 1, s.channels);
        // prepareTable takes the frame's columns before its rows, the reverse of the order in
        // input_of.
        auto const form = processor.prepareTable(lut, columns, rows);
        EXPECT_NE(form, nullptr);
        // Made for a frame one column wider. It is passed in below, where the result must still be
        // the correct one.
        auto const other_size = processor.prepareTable(lut, columns + 1, rows);
        std::string const where = "frame " + std::to_string(s.frame_columns) + " x " + std::to_string(s.frame_rows) +
                                  ", table " + std::to_string(s.table_rows) + " x " + std::to_string(s.table_columns) +
                                  " x " + std::to_string(s.channels);
        // The first round passes null for the info layer and the factors, which has to act like
        // empty info words and a factor of 1.
        for (bool const prepared_inputs : {false, true}) {
            std::vector<TOut> cube;
            std::vector<std::uint16_t> info;
            reference::assemble<TIn, TOut>(frame, prepared_inputs ? &frame_info : nullptr, s.frame_columns,
                                           s.frame_rows, table, s.table_rows, s.table_columns, s.channels,
                                           prepared_inputs ? &factors : nullptr, std::nullopt, cube, info);
            input const given_info = prepared_inputs ? info_in : nullptr;
            input const given_factors = prepared_inputs ? factor_array : nullptr;
            std::string const what = where + (prepared_inputs ? ", prepared inputs" : "");
            // The three calls share one expectation: the table as stored, its matching form, and a
            // form that does not fit the frame must give the same bits.
            expect_same_bits(processor.processPrepared(raw, given_info, given_factors, lut, offsets(), type_of<TOut>(),
                                                       std::nullopt),
                             cube, info, what + ", stored table");
            expect_same_bits(processor.processPreparedTable(raw, given_info, given_factors, lut, form, offsets(),
                                                            type_of<TOut>(), std::nullopt),
                             cube, info, what + ", prepared table");
            expect_same_bits(processor.processPreparedTable(raw, given_info, given_factors, lut, other_size, offsets(),
                                                            type_of<TOut>(), std::nullopt),
                             cube, info, what + ", form for another frame size");
            // The last channel is the one furthest from offset 0, so a mistake in the channel
            // offset shows. The reference refills cube and info for it, and the info then covers
            // this channel alone.
            unsigned long const channel = s.channels - 1;
            reference::assemble<TIn, TOut>(frame, prepared_inputs ? &frame_info : nullptr, s.frame_columns,
                                           s.frame_rows, table, s.table_rows, s.table_columns, s.channels,
                                           prepared_inputs ? &factors : nullptr, channel, cube, info);
            expect_same_bits(processor.processPreparedTable(raw, given_info, given_factors, lut, form, offsets(),
                                                            type_of<TOut>(), channel),
                             cube, info, what + ", last channel");
        }
    }
}

// The random draws depend on the frame type and not on the cube type, so the same seed gives the
// three cube types identical inputs.
template <class TIn>
void compare_every_cube_type(unsigned seed) {
    compare_on_random_inputs<TIn, std::uint8_t>(seed);
    compare_on_random_inputs<TIn, std::uint16_t>(seed);
    compare_on_random_inputs<TIn, float>(seed);
}

TEST(cpu_lut_processor, equals_the_element_rule_bit_for_bit_on_eight_bit_frames) {
    // Four seeds, three cube types, seven shapes and eight comparisons for each shape make 4 × 3 ×
    // 7 × 8 = 672 comparisons; the 16-bit and float tests do as many.
    for (unsigned seed = 1; seed <= 4; ++seed) compare_every_cube_type<std::uint8_t>(seed);
}

TEST(cpu_lut_processor, equals_the_element_rule_bit_for_bit_on_sixteen_bit_frames) {
    for (unsigned seed = 1; seed <= 4; ++seed) compare_every_cube_type<std::uint16_t>(seed);
}

TEST(cpu_lut_processor, equals_the_element_rule_bit_for_bit_on_float_frames) {
    for (unsigned seed = 1; seed <= 4; ++seed) compare_every_cube_type<float>(seed);
}

// Values on the rounding and saturation edges of the integer cubes: weights of samples of 1 (a 16-bit frame)
// and whole samples (a float frame).
TEST(cpu_lut_processor, stores_edge_values_as_the_element_rule_does) {
    float const inf = std::numeric_limits<float>::infinity();
    // Among them are halves and their nearest neighbours, the 8-bit limit around 4080 and 4095,
    // the 16-bit limit around 65535, values too large for an integer cube, and the non-finite
    // ones.
    std::vector<float> const values = {0.5f,        1.5f,        2.5f,         0.49999997f,
                                       0.50000006f, -0.5f,       -0.49999997f, -0.50000006f,
                                       -0.0f,       1e-30f,      4095.5f,      4095.4998f,
                                       4080.5f,     4095.0f,     65534.5f,     65534.496f,
                                       65535.0f,    65535.5f,    65536.0f,     8388607.5f,
                                       8388609.0f,  16777216.0f, 1e9f,         -1e9f,
                                       3e38f,       inf,         -inf,         std::numeric_limits<float>::quiet_NaN()};
    std::uint64_t const count = values.size();
    std::vector<lut_data_t> weights, positions;
    for (std::uint64_t c = 0; c < count; ++c) {
        // Each value is used as the weight of a sample of 1, and the second weight is 0, so the
        // element's value is the listed one.
        weights.push_back({0.0f, 0.0f, values[c], 0.0f, 0.0f, 0.0f});
        // Here each value is a sample read at its own column with weight 1. The right neighbour
        // has weight 0 but is still multiplied: next to infinity, 0 × inf is NaN, so the 3e38
        // before it does not come through as itself. The reference follows the same rule.
        positions.push_back({static_cast<float>(c), 0.0f, 1.0f, 0.0f, 0.0f, 0.0f});
    }
    std::vector<std::uint16_t> const ones(4, 1);
    CpuLutProcessor processor;
    // The last argument carries only a type: its value is unused and lets the compiler deduce
    // TOut.
    auto const check = [&]<class TIn, class TOut>(std::vector<TIn> const& frame, std::int64_t columns,
                                                  std::vector<lut_data_t> const& table, TOut) {
        input const raw = input_of(frame, 1, static_cast<std::uint64_t>(columns), 1),
                    lut = input_of(table, 1, count, 1);
        std::vector<TOut> cube;
        std::vector<std::uint16_t> info;
        reference::assemble<TIn, TOut>(frame, nullptr, columns, 1, table, 1, count, 1, nullptr, std::nullopt, cube,
                                       info);
        expect_same_bits(
            processor.processPreparedTable(raw, nullptr, nullptr, lut,
                                           processor.prepareTable(lut, static_cast<std::uint64_t>(columns), 1),
                                           offsets(), type_of<TOut>(), std::nullopt),
            cube, info, "edge values");
    };
    // The 16-bit frame of ones tests the weights; the float frame after it tests the same values
    // as samples, where they can also count as saturated.
    check(ones, 4, weights, std::uint8_t{});
    check(ones, 4, weights, std::uint16_t{});
    check(ones, 4, weights, float{});
    check(values, static_cast<std::int64_t>(count), positions, std::uint8_t{});
    check(values, static_cast<std::int64_t>(count), positions, std::uint16_t{});
    check(values, static_cast<std::int64_t>(count), positions, float{});
}

// The form belongs to one table: a form made of another table of the same size is not used.
TEST(cpu_lut_processor, a_form_made_of_another_table_is_not_used) {
    std::vector<std::uint16_t> frame(8 * 6);
    // The sample at row r, column c is 10 × (8 r + c), so the value in the cube tells which
    // position was read.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint16_t>(i * 10);
    input const raw = input_of(frame, 6, 8, 1);
    input const lut = input_of(std::vector<lut_data_t>(4, lut_data_t{2.0f, 3.0f, 1.0f, 0, 0, 0}), 2, 2, 1);
    // Same size as the first table but pointing at column 5 of row 1, where the sample is 130. If
    // the foreign form were used, the cube would show 130 instead of 260.
    input const other = input_of(std::vector<lut_data_t>(4, lut_data_t{5.0f, 1.0f, 1.0f, 0, 0, 0}), 2, 2, 1);
    CpuLutProcessor processor;
    auto const result = processor.processPreparedTable(raw, nullptr, nullptr, lut, processor.prepareTable(other, 8, 6),
                                                       offsets(), ProcessingDataType::uint16, std::nullopt);
    auto const cube = std::dynamic_pointer_cast<GenericData<std::uint16_t>>(result.cube);
    ASSERT_NE(cube, nullptr);
    EXPECT_EQ(cube->at(1, 1, 0), 260) << "the sample at column 2 of row 3";
}

// Host cubes come from the pool of host blocks: a cube still held keeps its values while the next call of its
// size writes into the one given back before it.
TEST(cpu_lut_processor, a_held_cube_keeps_its_values_while_later_calls_reuse_freed_ones) {
    std::vector<std::uint16_t> frame(8 * 6);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint16_t>(i * 10);
    input const lut = input_of(std::vector<lut_data_t>(4, lut_data_t{2.0f, 3.0f, 1.0f, 0, 0, 0}), 2, 2, 1);
    CpuLutProcessor processor;
    // Returns just the cube, so the rest of the result is released on return and the caller
    // decides how long the cube lives.
    auto const assemble = [&](std::uint16_t scale) {
        std::vector<std::uint16_t> scaled(frame);
        for (auto& sample : scaled) sample = static_cast<std::uint16_t>(sample * scale);
        auto const result =
            processor.process(input_of(scaled, 6, 8, 1), lut, offsets(), ProcessingDataType::uint16, std::nullopt);
        return std::dynamic_pointer_cast<GenericData<std::uint16_t>>(result.cube);
    };
    auto const held = assemble(1);
    ASSERT_NE(held, nullptr);
    // The cube is a temporary and is given back at the end of this statement. Its address is kept
    // for comparison and must not be read through.
    void const* const freed = assemble(2)->get_data();
    auto const next = assemble(3);
    // Same size and just freed, so the pool must hand out this very block again. Between the two
    // calls nothing else may take a block of that size.
    EXPECT_EQ(static_cast<void const*>(next->get_data()), freed);
    // The sample at column 2 of row 3 is 260, and scaled by 3 it is 780. The held cube must still
    // show 260, which proves that the reused block was not its own.
    EXPECT_EQ(next->at(1, 1, 0), 780);
    EXPECT_EQ(held->at(1, 1, 0), 260);
    EXPECT_EQ(held->getMemoryType(), 0);
}

// Only tables stored channel-interleaved and frames the 32-bit indices reach get a form.
TEST(cpu_lut_processor, prepares_interleaved_tables_for_frames_indexed_in_32_bits) {
    CpuLutProcessor processor;
    input const lut = input_of(std::vector<lut_data_t>(12), 2, 3, 2);
    // An ordinary frame size, so the refusals below are due to the one property each of them
    // changes.
    EXPECT_NE(processor.prepareTable(lut, 2048, 1088), nullptr);
    // One column more than 2^24, beyond which floats no longer hold each whole column number.
    EXPECT_EQ(processor.prepareTable(lut, (std::uint64_t{1} << 24) + 1, 1), nullptr);
    // Refused although each side is far below 2^24 and the 2^30 samples would still fit the
    // reference's 32-bit bound, so the form's limit is the tighter of the two.
    EXPECT_EQ(processor.prepareTable(lut, 1 << 15, 1 << 15), nullptr);
    // A frame without columns has no last column to limit positions to.
    EXPECT_EQ(processor.prepareTable(lut, 0, 10), nullptr);
    // The same element type and size as the accepted table, but stored channel by channel.
    auto planar = GenericData<lut_data_t>::create(2, 3, 2, MemoryFactory::host_args(), false,
                                                  data::MemoryLayout::channels_rows_columns);
    EXPECT_EQ(processor.prepareTable(planar->freeze(), 2048, 1088), nullptr);
    // Matching dimensions are not enough: the elements must be table entries, and plain floats get
    // no form.
    EXPECT_EQ(processor.prepareTable(input_of(std::vector<float>(12), 2, 3, 2), 2048, 1088), nullptr);
}

}  // namespace
}  // namespace vexlar::baltora_processing
