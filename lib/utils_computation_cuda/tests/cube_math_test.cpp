// The cube arithmetic on the device layer's host back end: elements, broadcast modes, refusals and the
// stream ordering around the launch.
#include "vexlar/cuda/computation/cube_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iomanip>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "gpu_arrays.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/device/device.hpp"

namespace vexlar::cuda::computation {
namespace {

using namespace hspex_test;
using device::host_call;
using device::traced_call;
using vexlar::data::MemoryLayout;

// A namespace of its own keeps the printer of every named case to these cases, and the fixture of the suite
// named element from hiding the element types the typed arrays of other tests name.
namespace cube_math_cases {

// Cases print as their names.
template <class Case>
requires requires(Case const& c) { c.name; }
// gtest finds this through argument-dependent lookup. The constraint leaves types without a name,
// such as extent, to gtest's own printing.
void PrintTo(Case const& c, std::ostream* stream) { *stream << c.name; }

// Columns × rows × channels, as the shapes are written below.
struct extent {
    uint64_t columns, rows, channels;
    // Zero as soon as one side is zero, however large the others are, which lets a refusal case
    // use more than 2^32 columns without allocating them.
    uint64_t elements() const { return columns * rows * channels; }
};

template <class T>
std::shared_ptr<GenericData<T>> array_of(extent shape, std::vector<T> const& values,
                                         std::optional<cudaStream_t> stream = {}) {
    // The order changes here: an extent is written columns first, while gpu_array takes rows
    // first. Swapping them would go unnoticed for square shapes only.
    auto array = gpu_array<T>(shape.rows, shape.columns, shape.channels, values, stream);
    // Moving the array now keeps the transfer out of any call_log a test starts after making its
    // arrays.
    on_device(*array);
    return array;
}

// An empty extent gives an empty list of values, so this also makes the arrays of the tests
// without elements.
template <class T>
std::shared_ptr<GenericData<T>> filled(extent shape, T value, std::optional<cudaStream_t> stream = {}) {
    return array_of<T>(shape, std::vector<T>(shape.elements(), value), stream);
}

// Equal as bytes (so ±0 and ±∞ count), any NaN matching a NaN.
template <class U>
::testing::AssertionResult same_value(U got, U expected) {
    // NaNs are settled before the byte comparison, because two NaNs may differ in sign or payload
    // and still both be right.
    if constexpr (std::is_floating_point_v<U>)
        if (std::isnan(expected) && std::isnan(got)) return ::testing::AssertionSuccess();
    if (std::memcmp(&got, &expected, sizeof(U)) == 0) return ::testing::AssertionSuccess();
    // The unary plus promotes uint8_t to int, so that it prints as a number and not as a
    // character. 17 digits are enough to tell any two doubles apart.
    return ::testing::AssertionFailure() << std::setprecision(17) << "got " << +got << ", expected " << +expected;
}

// One element, b op a, through 1 × 1 × 1 arrays.
struct element_case {
    std::string name;
    // Hides the element types behind one signature, so that cases of different T and U can share a
    // suite.
    std::function<::testing::AssertionResult()> check;
};

// The arguments read as the formula does, b op a, whereas compute_math takes a first. math("...",
// 200, M::subtract, 50, 150) therefore means 200 - 50 = 150.
template <class T, class U>
element_case math(std::string name, T b, MathType op, T a, U expected) {
    // Captures by value, since the check runs long after the arguments of this call are gone. The
    // arrays are made inside it, so registering the cases touches no device.
    return {std::move(name), [=] {
                auto const out = filled<U>({1, 1, 1}, U{});
                compute_math(array_of<T>({1, 1, 1}, {a}), array_of<T>({1, 1, 1}, {b}), out, op);
                return same_value(values_of<U>(*out).front(), expected);
            }};
}

class element : public ::testing::TestWithParam<element_case> {};

TEST_P(element, is_b_op_a_in_the_result_type) { EXPECT_TRUE(GetParam().check()); }

using M = MathType;

// Subtraction and division tell the operands apart: with a and b swapped, 200 - 50 would turn into
// 50 - 200 and saturate to 0. Integer division drops the fraction, so 200 / 3 gives 66. Converting
// 10.99 and 1.9 first gives 10 + 1 = 11, where adding first would give 12. As floats, 16777217
// becomes 16777216, and adding 1 rounds back to 16777216.
INSTANTIATE_TEST_SUITE_P(
    order_and_division, element,
    ::testing::Values(math<uint8_t, uint8_t>("u8_200_minus_50", 200, M::subtract, 50, 150),
                      math<uint8_t, uint8_t>("u8_7_by_2", 7, M::divide, 2, 3),
                      math<uint8_t, uint8_t>("u8_200_by_3", 200, M::divide, 3, 66),
                      math<float, float>("float_7_by_2", 7, M::divide, 2, 3.5f),
                      math<float, double>("float_into_double_7_by_2", 7, M::divide, 2, 3.5),
                      // Operands are converted before the operation.
                      math<float, uint8_t>("float_10_99_plus_1_9_into_u8", 10.99f, M::add, 1.9f, 11),
                      math<uint32_t, float>("u32_16777217_plus_1_into_float", 16777217, M::add, 1, 16777216.0f)),
    [](auto const& info) { return info.param.name; });

// The uint32 sums and 3^20 = 3486784401 need more digits than a float has. In a logarithm b is the
// argument and a the base. The double log10 of 1000 is pinned to the quotient of two logarithms,
// 2.9999999999999996, yet uint16 must give 3, so truncating that quotient would fail. Base 0
// divides by minus infinity and gives 0; base 1 divides by 0, so 5 gives infinity, stored as the
// maximum, and 1 gives NaN, stored as 0.
INSTANTIATE_TEST_SUITE_P(
    exact, element,
    ::testing::Values(math<uint32_t, uint32_t>("u32_2p31_plus_1_plus_2", 2147483649u, M::add, 2, 2147483651u),
                      math<uint32_t, uint32_t>("u32_16777216_plus_1", 16777216, M::add, 1, 16777217),
                      math<double, double>("double_0_1_plus_0_2", 0.1, M::add, 0.2, 0.30000000000000004),
                      math<uint32_t, uint32_t>("u32_3_to_the_20", 3, M::power, 20, 3486784401u),
                      math<uint8_t, uint8_t>("u8_log2_of_8", 8, M::logarithm, 2, 3),
                      math<uint16_t, uint16_t>("u16_log2_of_8", 8, M::logarithm, 2, 3),
                      math<uint32_t, uint32_t>("u32_log2_of_8", 8, M::logarithm, 2, 3),
                      math<float, float>("float_log2_of_8", 8, M::logarithm, 2, 3.0f),
                      math<double, double>("double_log2_of_8", 8, M::logarithm, 2, 3.0),
                      math<uint16_t, uint16_t>("u16_log10_of_1000", 1000, M::logarithm, 10, 3),
                      math<float, float>("float_log10_of_1000", 1000, M::logarithm, 10, 3.0f),
                      math<double, double>("double_log10_of_1000", 1000, M::logarithm, 10, 2.9999999999999996),
                      math<uint8_t, uint8_t>("u8_log0_of_5", 5, M::logarithm, 0, 0),
                      math<uint32_t, uint32_t>("u32_log1_of_5", 5, M::logarithm, 1, 4294967295u),
                      math<uint32_t, uint32_t>("u32_log1_of_1", 1, M::logarithm, 1, 0),
                      math<uint16_t, uint16_t>("u16_0_to_the_0", 0, M::power, 0, 1)),
    [](auto const& info) { return info.param.name; });

// Results below zero become 0 and results above the range become the maximum, never wrapping.
// Dividing 5 by 0 gives 255, but 0 by 0 gives 0. The conversion of operands follows the same rule:
// -3.7 turns into 0, NaN turns into 0 so that adding 1 leaves 1, and 516 and 259 both turn into
// 255. Wrapping those two instead would give 4 + 3 = 7.
INSTANTIATE_TEST_SUITE_P(
    saturation, element,
    ::testing::Values(math<uint8_t, uint8_t>("u8_50_minus_200", 50, M::subtract, 200, 0),
                      math<uint8_t, uint8_t>("u8_200_plus_100", 200, M::add, 100, 255),
                      math<uint16_t, uint16_t>("u16_65535_times_65535", 65535, M::multiply, 65535, 65535),
                      math<uint8_t, uint8_t>("u8_5_by_0", 5, M::divide, 0, 255),
                      math<uint8_t, uint8_t>("u8_0_by_0", 0, M::divide, 0, 0),
                      math<uint8_t, uint8_t>("u8_2_to_the_10", 2, M::power, 10, 255),
                      math<uint32_t, uint32_t>("u32_2_to_the_4294967295", 2, M::power, 4294967295u, 4294967295u),
                      math<float, uint8_t>("float_minus_3_7_plus_0_into_u8", -3.7f, M::add, 0, 0),
                      math<float, uint8_t>("float_nan_plus_1_into_u8", float_nan, M::add, 1, 1),
                      math<double, uint16_t>("double_1e300_times_1_into_u16", 1e300, M::multiply, 1, 65535),
                      math<uint32_t, uint32_t>("u32_0_minus_1", 0, M::subtract, 1, 0),
                      math<uint16_t, uint8_t>("u16_516_plus_259_into_u8", 516, M::add, 259, 255)),
    [](auto const& info) { return info.param.name; });

// Floating results keep infinities and NaN where integers saturate, so 1e300 into float is
// infinite. The powers follow the C library's pow: NaN to the 0 is 1, and a negative base with a
// fractional exponent is NaN. The value 1e-40 is subnormal in float and must come through;
// flushing it to zero would fail the byte comparison.
INSTANTIATE_TEST_SUITE_P(
    float_specials, element,
    ::testing::Values(math<float, float>("minus_0_to_the_minus_2_5", -0.0f, M::power, -2.5f, float_inf),
                      math<float, float>("plus_0_to_the_minus_1", 0.0f, M::power, -1, float_inf),
                      math<float, float>("minus_1_to_the_inf", -1, M::power, float_inf, 1),
                      math<float, float>("nan_to_the_0", float_nan, M::power, 0, 1),
                      math<float, float>("minus_2_5_to_the_0_5", -2.5f, M::power, 0.5f, float_nan),
                      math<float, float>("log1_of_1", 1, M::logarithm, 1, float_nan),
                      math<float, float>("5_by_0", 5, M::divide, 0, float_inf),
                      math<float, float>("0_by_0", 0, M::divide, 0, float_nan),
                      math<float, float>("subnormal_1e_40_plus_0", 1e-40f, M::add, 0, 1e-40f),
                      math<double, float>("double_1e300_plus_0_into_float", 1e300, M::add, 0, float_inf)),
    [](auto const& info) { return info.param.name; });

// b uint8 of 2 columns, 1 row and 3 channels, plus a of each broadcast shape.
struct index_case {
    std::string name;
    extent a_shape;
    std::vector<uint8_t> a;  // empty: a is b itself
    std::vector<uint8_t> expected;
};

class index_map : public ::testing::TestWithParam<index_case> {};

// The second round writes the result over b, and in the case where a is b all three arguments are
// then the same array. Each element must therefore be read before its own place is written, and no
// other place may be touched.
TEST_P(index_map, pairs_each_element_of_b_with_its_element_of_a) {
    std::vector<uint8_t> const values{10, 20, 30, 40, 50, 60};
    for (bool const in_place : {false, true}) {
        // Made anew in each round, because the round into b overwrites it.
        auto const b = array_of<uint8_t>({2, 1, 3}, values);
        auto const a = GetParam().a.empty() ? b : array_of<uint8_t>(GetParam().a_shape, GetParam().a);
        auto const out = in_place ? b : filled<uint8_t>({2, 1, 3}, 0);
        compute_math(a, b, out, MathType::add);
        EXPECT_EQ(values_of<uint8_t>(*out), GetParam().expected) << (in_place ? "into b" : "into out");
    }
}

// The channels of a pixel lie side by side, so b holds the pixels {10, 20, 30} and {40, 50, 60}. A
// spatial a of {1, 2} adds 1 to the whole first pixel and 2 to the second. A spectral a of {1, 2,
// 3} adds the same three numbers to both pixels.
INSTANTIATE_TEST_SUITE_P(modes, index_map,
                         ::testing::Values(index_case{"scalar", {1, 1, 1}, {1}, {11, 21, 31, 41, 51, 61}},
                                           index_case{"spatial", {2, 1, 1}, {1, 2}, {11, 21, 31, 42, 52, 62}},
                                           index_case{"spectral", {1, 1, 3}, {1, 2, 3}, {11, 22, 33, 41, 52, 63}},
                                           index_case{"full_a_is_b", {2, 1, 3}, {}, {20, 40, 60, 80, 100, 120}}),
                         [](auto const& info) { return info.param.name; });

// How an element of b finds its partner in a: the one at the same place, the one of its pixel, the
// one of its channel, or the single one there is. Only the expected values are worked out from it;
// compute_math is given nothing but the shapes.
enum class spread { full, spatial, spectral, scalar };

struct mode_case {
    std::string name;
    extent a_shape, b_shape;
    spread mode;
};

class broadcast_mode : public ::testing::TestWithParam<mode_case> {};

// Distinct values everywhere, so that the result tells which element of a met which element of b.
TEST_P(broadcast_mode, is_chosen_from_the_shapes_and_writes_every_element) {
    auto const& [name, a_shape, b_shape, mode] = GetParam();
    std::vector<float> a_values(a_shape.elements()), b_values(b_shape.elements());
    // Thousands for a and units for b keep the two readable in the sum, as b has at most 84
    // elements: 2010 can only be the second element of a plus the tenth of b. All these sums are
    // exact in float.
    for (std::size_t i = 0; i < a_values.size(); ++i) a_values[i] = 1000.0f * static_cast<float>(i + 1);
    for (std::size_t i = 0; i < b_values.size(); ++i) b_values[i] = static_cast<float>(i + 1);
    // NaN compares unequal to everything, so an element left unwritten fails whatever was expected
    // there.
    auto const out = filled<float>(b_shape, float_nan);
    compute_math(array_of<float>(a_shape, a_values), array_of<float>(b_shape, b_values), out, MathType::add);
    std::vector<float> expected(b_values.size());
    uint64_t const channels = b_shape.channels;
    for (std::size_t e = 0; e < expected.size(); ++e) {
        // With 7 channels, e = 9 is pixel 1, channel 2, where b holds 10. The expected sum is
        // 10010 for full, 2010 for spatial, 3010 for spectral and 1010 for scalar.
        std::size_t const pixel = e / channels, channel = e % channels;
        std::size_t const paired = mode == spread::full       ? e
                                   : mode == spread::spatial  ? pixel
                                   : mode == spread::spectral ? channel
                                                              : 0;
        expected[e] = b_values[e] + a_values[paired];
    }
    EXPECT_EQ(values_of<float>(*out), expected);
}

// Some shapes fit more than one mode, and the modes then agree. For one element over one pixel of
// 5 channels, e / 5 is 0 throughout, which is the same partner the scalar mode picks.
INSTANTIATE_TEST_SUITE_P(shapes, broadcast_mode,
                         ::testing::Values(mode_case{"one_over_one", {1, 1, 1}, {1, 1, 1}, spread::full},
                                           mode_case{"one_over_one_pixel", {1, 1, 1}, {1, 1, 5}, spread::spatial},
                                           mode_case{"plane_over_plane", {4, 3, 1}, {4, 3, 1}, spread::full},
                                           mode_case{"plane_over_cube", {4, 3, 1}, {4, 3, 7}, spread::spatial},
                                           mode_case{"spectrum_over_cube", {1, 1, 7}, {4, 3, 7}, spread::spectral},
                                           mode_case{"one_over_cube", {1, 1, 1}, {4, 3, 7}, spread::scalar},
                                           mode_case{"cube_over_cube", {4, 3, 7}, {4, 3, 7}, spread::full}),
                         [](auto const& info) { return info.param.name; });

std::string const dimensions_text =
    "Math operator cannot process data - Input dimensions can not be processed together!";
std::string const output_text = "Math operator cannot process data - Input and output dimension mismatch!";

// The text tells the two shape checks apart: a against b, and out against b.
struct shape_refusal {
    std::string name;
    extent a_shape, b_shape, out_shape;
    std::string text;
};

class refused_shapes : public ::testing::TestWithParam<shape_refusal> {};

// A 9 in out cannot come from the operation, which would write 1 + 2 = 3.
TEST_P(refused_shapes, raise_before_anything_is_queued) {
    auto const& [name, a_shape, b_shape, out_shape, text] = GetParam();
    auto const a = filled<uint16_t>(a_shape, 1), b = filled<uint16_t>(b_shape, 2);
    auto const out = filled<uint16_t>(out_shape, 9);
    call_log const log;
    expect_refused<common::exception_invalid_argument>([&] { compute_math(a, b, out, MathType::add); }, text, 1u);
    EXPECT_TRUE(log.calls().empty());
    EXPECT_EQ(values_of<uint16_t>(*out), std::vector<uint16_t>(out_shape.elements(), 9));
}

// Only a can spread, so a cube over a single element is refused although the reverse works. A side
// of a has to match b or the shape has to be one of the spreading ones: 2 channels against 7 are
// neither. An out of 3 × 4 is refused for a b of 4 × 3 although both hold as many elements. The
// very wide a has 0 rows and so needs no memory. The last case breaks both rules and must report
// the operands.
INSTANTIATE_TEST_SUITE_P(
    shapes, refused_shapes,
    ::testing::Values(shape_refusal{"spectrum_of_other_length", {1, 1, 5}, {4, 3, 7}, {4, 3, 7}, dimensions_text},
                      shape_refusal{"b_never_spreads_over_a", {4, 3, 7}, {1, 1, 1}, {1, 1, 1}, dimensions_text},
                      shape_refusal{"fewer_channels", {4, 3, 2}, {4, 3, 7}, {4, 3, 7}, dimensions_text},
                      shape_refusal{"one_column_of_other_rows", {1, 3, 7}, {1, 5, 7}, {1, 5, 7}, dimensions_text},
                      // Read as 32 bits, 2^32 + 1 columns would be one.
                      shape_refusal{
                          "columns_beyond_32_bits", {4294967297u, 0, 1}, {1, 0, 1}, {1, 0, 1}, dimensions_text},
                      shape_refusal{"out_of_other_channels", {4, 3, 7}, {4, 3, 7}, {4, 3, 6}, output_text},
                      shape_refusal{"out_transposed", {4, 3, 7}, {4, 3, 7}, {3, 4, 7}, output_text},
                      shape_refusal{"operands_checked_first", {1, 1, 5}, {4, 3, 7}, {4, 3, 6}, dimensions_text}),
    [](auto const& info) { return info.param.name; });

std::string const source_text = "Invalid datatype encountered for source data in Math operator!";
std::string const destination_text = "Invalid datatype encountered for destination data in Math operator!";

// Pointers to the untyped base let a case pass a null array or an element type that compute_math
// does not take.
struct type_refusal {
    std::shared_ptr<IGenericData> a, b, out;
    std::string text;
};

// Made when the test runs, so that the arrays exist only while it does.
struct type_case {
    std::string name;
    std::function<type_refusal()> make;
};

class refused_types : public ::testing::TestWithParam<type_case> {};

TEST_P(refused_types, raise_before_anything_is_queued) {
    // The arrays are made before the log starts and stay owned by refusal until the checks are
    // done.
    auto const refusal = GetParam().make();
    call_log const log;
    expect_refused<common::exception_cast_error_dynamic>(
        [&] { compute_math(refusal.a, refusal.b, refusal.out, MathType::add); }, refusal.text, 1u);
    EXPECT_TRUE(log.calls().empty());
}

std::shared_ptr<IGenericData> one_float() { return filled<float>({1, 1, 1}, 1); }
// An element type the arrays can hold but compute_math refuses, both as operand and as output.
std::shared_ptr<IGenericData> one_int16() { return filled<int16_t>({1, 1, 1}, 1); }

// Operands must share one type, so float with double is refused although each is accepted with its
// own kind. A null pointer is reported like a wrong type instead of being dereferenced. In the
// int16_a case both operands are int16, which rules out the mismatch as the reason. The last case
// also has shapes that do not fit, 5 channels against 7, and shows that types are checked before
// shapes.
INSTANTIATE_TEST_SUITE_P(
    types, refused_types,
    ::testing::Values(
        type_case{"float_with_double",
                  [] {
                      return type_refusal{one_float(), filled<double>({1, 1, 1}, 1), one_float(), source_text};
                  }},
        type_case{"no_a",
                  [] {
                      return type_refusal{nullptr, one_float(), one_float(), source_text};
                  }},
        type_case{"no_b",
                  [] {
                      return type_refusal{one_float(), nullptr, one_float(), source_text};
                  }},
        type_case{"int16_a",
                  [] {
                      return type_refusal{one_int16(), one_int16(), one_float(), source_text};
                  }},
        type_case{"no_out",
                  [] {
                      return type_refusal{one_float(), one_float(), nullptr, destination_text};
                  }},
        type_case{"int16_out",
                  [] {
                      return type_refusal{one_float(), one_float(), one_int16(), destination_text};
                  }},
        type_case{"no_out_and_shapes_apart",
                  [] {
                      return type_refusal{filled<float>({1, 1, 5}, 1), filled<float>({4, 3, 7}, 1), nullptr,
                                          destination_text};
                  }}),
    [](auto const& info) { return info.param.name; });

// Every pair of element types reaches the typed stage, which asks out for its stream before the shapes.
template <class T, class U>
void expect_typed_stage_reached() {
    // An array in host memory has no stream, so asking it for one raises an error that serves as
    // the marker for having reached the typed code.
    auto const host_out = GenericData<U>::create(1, 1, 1, vexlar::data::MemoryFactory::host_args());
    expect_refused<common::exception_implementation_error>(
        [&] {
            // The shapes do not fit either. If they were checked before the stream is asked for,
            // the dimension error would come instead and the expectation would fail.
            compute_math(filled<T>({1, 1, 5}, T{1}), filled<T>({4, 3, 7}, T{1}), host_out, MathType::add);
        },
        "MemoryHostTyped has no cuda stream to get!");
}

using element_types = std::tuple<uint8_t, uint16_t, uint32_t, float, double>;

// The tuple is passed for its types alone: T stays fixed while the fold runs through each U as the
// result type.
template <class T, class... U>
void expect_typed_stages_from(std::tuple<U...> const&) {
    (expect_typed_stage_reached<T, U>(), ...);
}

// Expands the same tuple once more for the operand type, so that 5 types give 25 pairs. A type
// added to element_types is then covered in both roles.
template <class... T>
void expect_every_typed_stage(std::tuple<T...> const& types) {
    (expect_typed_stages_from<T>(types), ...);
}

TEST(compute_math, every_type_pair_reaches_the_typed_stage) { expect_every_typed_stage(element_types{}); }

class unknown_operation : public ::testing::TestWithParam<int32_t> {};

TEST_P(unknown_operation, is_refused_after_the_streams_are_ordered_and_writes_nothing) {
    cudaStream_t const work = new_stream();
    // Only a has a stream of its own; b and out share the work stream, so a single record and wait
    // is expected.
    auto const a = filled<float>({1, 1, 1}, 1, new_stream()), b = filled<float>({2, 1, 1}, 2, work);
    auto const out = filled<float>({2, 1, 1}, 9, work);
    call_log const log;
    expect_refused<common::exception_enum_not_handled>(
        [&] { compute_math(a, b, out, static_cast<MathType>(GetParam())); }, "Invalid/Unknown math operation type!",
        1u);
    // The streams are ordered before the operation is looked at. The log ends there: without a
    // launch there is nothing for the stream of a to wait for.
    EXPECT_EQ(log.calls(), (std::vector<traced_call>{{host_call::event_record, a->get_cuda_stream()},
                                                     {host_call::stream_wait_event, work}}));
    EXPECT_EQ(values_of<float>(*out), (std::vector<float>{9, 9}));
}

// These values are cast to MathType unchecked, as a caller could do, and stand below, just above
// and far above the operations used here.
INSTANTIATE_TEST_SUITE_P(values, unknown_operation, ::testing::Values(6, -1, 1000));

TEST(compute_math, a_failed_launch_raises_and_writes_nothing) {
    auto const a = filled<float>({1, 1, 1}, 1), b = filled<float>({2, 1, 1}, 2), out = filled<float>({2, 1, 1}, 9);
    // Set after the arrays are made, so that the launch inside compute_math is the one that fails.
    device::fail_next_host_call(host_call::launch, device::error_launch_failure);
    expect_refused<common::exception_cuda_general_failure>([&] { compute_math(a, b, out, MathType::add); },
                                                           "CUDA API call error");
    EXPECT_EQ(values_of<float>(*out), (std::vector<float>{9, 9}));
}

TEST(compute_math, arrays_on_one_stream_take_no_event) {
    cudaStream_t const stream = new_stream();
    auto const a = filled<float>({1, 1, 1}, 1, stream), b = filled<float>({2, 1, 1}, 2, stream);
    auto const out = filled<float>({2, 1, 1}, 0, stream);
    call_log const log;
    compute_math(a, b, out, MathType::add);
    // A lone launch shows that sharing a stream is recognised for both operands, before the work
    // and after it.
    EXPECT_EQ(log.calls(), (std::vector<traced_call>{{host_call::launch, stream}}));
    EXPECT_EQ(values_of<float>(*out), (std::vector<float>{3, 3}));
}

TEST(compute_math, operand_streams_are_ordered_before_the_launch_and_wait_for_it_after) {
    cudaStream_t const a_stream = new_stream(), b_stream = new_stream(), work = new_stream();
    // The work stream has to differ from both operand streams, or the events expected below would
    // not be needed.
    ASSERT_NE(a_stream, work);
    ASSERT_NE(b_stream, work);
    auto const a = filled<float>({1, 1, 1}, 1, a_stream), b = filled<float>({2, 1, 1}, 2, b_stream);
    auto const out = filled<float>({2, 1, 1}, 0, work);
    call_log const log;
    compute_math(a, b, out, MathType::multiply);
    // Before the launch, the work stream waits for whatever is still writing a and b. Afterwards
    // each operand stream waits for the work, because a free or a new write queued there could
    // otherwise reach the memory while the launch is still reading it. The order is part of the
    // check: a comes before b on both sides.
    EXPECT_EQ(log.calls(), (std::vector<traced_call>{{host_call::event_record, a_stream},
                                                     {host_call::stream_wait_event, work},
                                                     {host_call::event_record, b_stream},
                                                     {host_call::stream_wait_event, work},
                                                     {host_call::launch, work},
                                                     {host_call::event_record, work},
                                                     {host_call::stream_wait_event, a_stream},
                                                     {host_call::event_record, work},
                                                     {host_call::stream_wait_event, b_stream}}));
    EXPECT_EQ(values_of<float>(*out), (std::vector<float>{2, 2}));
}

// A b without elements leaves nothing to compute, so no launch is queued, not even one of size
// zero.
TEST(compute_math, an_empty_b_queues_nothing_and_raises_nothing) {
    auto const a = filled<float>({1, 1, 1}, 1), b = filled<float>({0, 3, 7}, 0), out = filled<float>({0, 3, 7}, 0);
    call_log const log;
    EXPECT_NO_THROW(compute_math(a, b, out, MathType::divide));
    EXPECT_TRUE(log.calls().empty());
    // Being empty does not excuse a wrong shape: an out of 6 channels is refused for a b of 7,
    // although both hold no elements.
    expect_refused<common::exception_invalid_argument>(
        [&] {
            compute_math(a, b, filled<float>({0, 3, 6}, 0), MathType::add);
        },
        output_text, 1u);
}

struct layout_case {
    std::string name;
    // Only the shape of a varies; b and out are always 4 × 3 × 2, so this alone decides between
    // full, spatial, spectral and scalar.
    extent a_shape;
    MemoryLayout a, b, out;
    bool accepted;
};

class layouts : public ::testing::TestWithParam<layout_case> {};

template <class T>
std::shared_ptr<GenericData<T>> laid_out(extent shape, MemoryLayout layout, T value) {
    auto array = GenericData<T>::create(shape.rows, shape.columns, shape.channels, {2, true, std::nullopt, false},
                                        false, layout);
    // One value throughout makes the contents the same in any layout, so the tests need not know
    // where an element lies in memory.
    std::fill_n(static_cast<T*>(array->getMemory()->get_mutable()), array->length(), value);
    on_device(*array);
    return array;
}

TEST_P(layouts, must_agree_and_a_spread_needs_adjacent_channels) {
    auto const& [name, a_shape, a_layout, b_layout, out_layout, accepted] = GetParam();
    extent const full{4, 3, 2};
    auto const a = laid_out<float>(a_shape, a_layout, 1), b = laid_out<float>(full, b_layout, 2);
    auto const out = laid_out<float>(full, out_layout, 0);
    call_log const log;
    // Accepted combinations must give 1 + 2 = 3 everywhere, including those where a is spread over
    // b.
    if (accepted) {
        compute_math(a, b, out, MathType::add);
        EXPECT_EQ(values_of<float>(*out), std::vector<float>(full.elements(), 3));
        return;
    }
    // Caught by hand because only a part of the message is fixed here: it has to mention the
    // layout, which sets this refusal apart from the dimension errors of the same exception type.
    try {
        compute_math(a, b, out, MathType::add);
        ADD_FAILURE() << "not refused";
    } catch (common::exception_invalid_argument const& error) {
        std::string const text = get_msgid(error.message);
        EXPECT_NE(text.find("layout"), std::string::npos) << text;
    }
    EXPECT_TRUE(log.calls().empty());
    EXPECT_EQ(values_of<float>(*out), std::vector<float>(full.elements(), 0));
}

constexpr auto standard = MemoryLayout::rows_columns_channels;
constexpr auto by_columns = MemoryLayout::columns_rows_channels;
// The channels of one pixel lie far apart here, a whole plane between neighbours, while the two
// other layouts keep them adjacent.
constexpr auto planar = MemoryLayout::channels_rows_columns;

// A full pairing takes the same position in all three arrays, so any common layout will do, even a
// planar one. Spreading relies on the channels of a pixel being adjacent, which by_columns keeps
// and planar does not; a single value over a planar b is refused as well. An a of one pixel has
// the same order in every layout, so its own may differ from that of b. An out laid out
// differently from b is refused even when a and b agree.
INSTANTIATE_TEST_SUITE_P(
    cases, layouts,
    ::testing::Values(layout_case{"full_in_one_planar_layout", {4, 3, 2}, planar, planar, planar, true},
                      layout_case{"spatial_by_columns", {4, 3, 1}, by_columns, by_columns, by_columns, true},
                      layout_case{"one_pixel_a_has_no_order", {1, 1, 2}, planar, by_columns, by_columns, true},
                      layout_case{"a_apart", {4, 3, 2}, by_columns, standard, standard, false},
                      layout_case{"out_apart", {4, 3, 2}, standard, standard, by_columns, false},
                      layout_case{"spatial_over_planar", {4, 3, 1}, planar, planar, planar, false},
                      layout_case{"spectral_over_planar", {1, 1, 2}, planar, planar, planar, false},
                      layout_case{"scalar_over_planar", {1, 1, 1}, standard, planar, planar, false}),
    [](auto const& info) { return info.param.name; });

}  // namespace cube_math_cases
}  // namespace
}  // namespace vexlar::cuda::computation
