/*
 * Checks the element conversions and convertTo built on them, first by worked values and then bit
 * for bit against a scalar reference kept in the namespace earlier. The convert_elements tests
 * call the raw conversion functions on device pointers, while the convertTo tests pass whole
 * arrays and look at shape, memory type, refusals and stream order. Input for the comparisons
 * comes from conversion_inputs, which mixes random values with the edges of each element type.
 * Tests that count host calls put their arrays on the device first and switch tracing on only
 * around the call under test, so that setup stays out of the trace.
 */
#include "vexlar/cuda/computation/convertTo.h"

#include "differential.hpp"
#include "gpu_arrays.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

namespace vexlar::cuda::computation {
namespace {

using namespace hspex_test;

// Parameters in order: source, destination, element count, scale, the source's stream, the
// destination's stream. S and D are deduced from the function passed in, so a test names only the
// function and a value of exactly type S.
template <class S, class D>
using conversion = void (*)(S const*, D*, uint32_t, float, cudaStream_t, cudaStream_t);

// One element through a conversion function, between arrays on two streams.
template <class S, class D>
D convert_one(conversion<S, D> convert, S value, float scale = 1.0f) {
    auto const source = gpu_column<S>({value}, new_stream());
    auto const destination = gpu_column<D>({D{}}, new_stream());
    // The two streams differ, so the function has to order its work between them itself before the
    // result is read back.
    convert(static_cast<S const*>(source->getMemory()->get_const_device()),
            static_cast<D*>(destination->getMemory()->get_mutable_device()), 1, scale, source->get_cuda_stream(),
            destination->get_cuda_stream());
    return values_of<D>(*destination).front();
}

TEST(convert_elements, narrowing_saturates_and_truncates_toward_zero) {
    // Integers clamp instead of wrapping: 300 gives 255, where a plain cast would keep the low
    // eight bits and give 44.
    EXPECT_EQ(convert_one(convert_uint16_t_to_uint8_t, uint16_t{300}), 255);
    EXPECT_EQ(convert_one(convert_uint16_t_to_uint8_t, uint16_t{255}), 255);
    EXPECT_EQ(convert_one(convert_uint32_t_to_uint16_t, uint32_t{70000}), 65535);
    EXPECT_EQ(convert_one(convert_float_to_uint8_t, 255.9f), 255);
    EXPECT_EQ(convert_one(convert_float_to_uint8_t, 256.0f), 255);
    // This value tells truncation from rounding: 254.99 gives 254, while rounding to nearest would
    // give 255.
    EXPECT_EQ(convert_one(convert_float_to_uint8_t, 254.99f), 254);
    EXPECT_EQ(convert_one(convert_float_to_uint8_t, -3.7f), 0);
    EXPECT_EQ(convert_one(convert_float_to_uint8_t, 1.0e10f), 255);
    // NaN fails the comparison with zero and so ends at the lower bound, like a negative value.
    EXPECT_EQ(convert_one(convert_float_to_uint8_t, float_nan), 0);
    EXPECT_EQ(convert_one(convert_float_to_uint16_t, 70000.0f), 65535);
    // Both values need double arithmetic: as floats they would round to 4294967296 and saturate
    // alike, and the second could not give 4294967294.
    EXPECT_EQ(convert_one(convert_double_to_uint32_t, 4294967295.5), 4294967295u);
    EXPECT_EQ(convert_one(convert_double_to_uint32_t, 4294967294.9), 4294967294u);
}

TEST(convert_elements, plain_copies_keep_their_bits_and_floating_targets_round_to_nearest) {
    // 16777217 is 2^24 + 1, the first whole number a float cannot hold; a route through float
    // would return 16777216.
    EXPECT_EQ(convert_one(convert_uint32_t_to_uint32_t, uint32_t{16777217}), 16777217u);
    EXPECT_EQ(convert_one(convert_uint32_t_to_float, uint32_t{16777219}), 16777220.0f);  // ties to even
    EXPECT_EQ(convert_one(convert_uint8_t_to_uint32_t, uint8_t{200}), 200u);
    EXPECT_EQ(convert_one(convert_double_to_float, 0.1), 0.1f);
    // The result is compared as an integer, since NaN is unequal to itself and a plain comparison
    // could not show that the payload survived.
    double const payload_nan = std::bit_cast<double>(uint64_t{0x7ff8'0000'dead'beefull});
    EXPECT_EQ(std::bit_cast<uint64_t>(convert_one(convert_double_to_double, payload_nan)), 0x7ff8'0000'dead'beefull);
}

TEST(convert_elements, a_scale_other_than_one_computes_in_single_precision) {
    // The element becomes a float before the product: 16777217 rounds to 16777216 and doubles to
    // 33554432, not to the exact 33554434.
    EXPECT_EQ(convert_one(convert_uint32_t_to_uint32_t, uint32_t{16777217}, 2.0f), 33554432u);
    EXPECT_EQ(convert_one(convert_uint16_t_to_uint8_t, uint16_t{65535}, 1.0f / 257.0f), 255);
    EXPECT_EQ(convert_one(convert_uint16_t_to_uint8_t, uint16_t{32768}, 1.0f / 257.0f), 127);  // 127.50195 truncated
    // Even from double to double the product is a float: 0.1 times 3 is rounded to single
    // precision and then widened, hence the digits after 0.3.
    EXPECT_EQ(convert_one(convert_double_to_double, 0.1, 3.0f), 0.30000001192092896);
    // A NaN scale makes the product NaN, which integer targets store as 0 and floating targets
    // keep.
    EXPECT_EQ(convert_one(convert_uint16_t_to_uint32_t, uint16_t{7}, float_nan), 0u);
    EXPECT_EQ(convert_one(convert_float_to_uint8_t, 3.0f, float_nan), 0);
    EXPECT_TRUE(std::isnan(convert_one(convert_uint8_t_to_float, uint8_t{7}, float_nan)));
    EXPECT_TRUE(std::isnan(convert_one(convert_uint8_t_to_double, uint8_t{7}, float_nan)));
    // Negative products clamp to 0 for unsigned targets, whereas a float target keeps the sign, as
    // the -1.5 below shows.
    EXPECT_EQ(convert_one(convert_uint16_t_to_uint16_t, uint16_t{1000}, -1.0f), 0);
    EXPECT_EQ(convert_one(convert_float_to_uint32_t, 5.0f, -0.5f), 0u);
    EXPECT_EQ(convert_one(convert_uint8_t_to_float, uint8_t{3}, -0.5f), -1.5f);
}

TEST(convertTo, converts_every_element_of_a_gpu_source_into_a_gpu_array_of_its_shape) {
    std::vector<uint16_t> values(3 * 2 * 4);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(i * 1000);
    auto const source = gpu_array<uint16_t>(3, 2, 4, values);
    // The source is passed once as it is and once frozen; both must convert alike.
    for (auto const& given : {std::shared_ptr<IGenericData const>(source), source->freeze()}) {
        auto const converted = convertTo<float>(given, 0.5f);
        auto const typed = std::dynamic_pointer_cast<GenericData<float>>(converted);
        ASSERT_NE(typed, nullptr);
        // Memory type 2 is what a GPU result reports here; the host test below expects 0.
        EXPECT_EQ(typed->getMemoryType(), 2);
        // size() points at three extents with the columns first, so an array made as 3 rows by 2
        // columns by 4 channels reads 2, 3, 4.
        EXPECT_EQ(std::vector<uint64_t>(typed->size(), typed->size() + 3), (std::vector<uint64_t>{2, 3, 4}));
        std::vector<float> expected;
        for (uint16_t value : values) expected.push_back(value * 0.5f);
        EXPECT_EQ(values_of<float>(*typed), expected);
    }
    auto const bytes = convertTo<unsigned char>(source->freeze(), 1.0f);
    EXPECT_EQ(values_of<uint8_t>(*bytes)[1], 255);  // 1000 saturated
    EXPECT_EQ(values_of<uint8_t>(*bytes)[0], 0);
}

TEST(convertTo, a_host_source_gets_its_own_host_conversion_in_host_memory) {
    auto const source = GenericData<uint16_t>::create(1, 2, 1, vexlar::data::MemoryFactory::host_args());
    // Both values lie above 255, so a host conversion that wrapped would give 44 for the first,
    // not 255.
    source->get_data()[0] = 300;
    source->get_data()[1] = 65535;
    auto const converted = convertTo<unsigned char>(source->freeze(), 1.0f);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->getMemoryType(), 0);
    EXPECT_EQ(values_of<uint8_t>(*converted), (std::vector<uint8_t>{255, 255}));
}

TEST(convertTo, a_source_of_another_element_type_gives_nothing_and_queues_nothing) {
    auto const source = gpu_array<int16_t>(1, 2, 1, {-1, 5});
    // Done before tracing starts, so that nothing it queues counts against the empty trace
    // expected below.
    on_device(*source);
    device::trace_host_calls(true);
    // This overload reports an unsupported element type by returning null; the overload that
    // writes into an existing array throws instead.
    EXPECT_EQ(convertTo<float>(source->freeze(), 1.0f), nullptr);
    EXPECT_EQ(convertTo<unsigned char>(source, 1.0f), nullptr);
    device::trace_host_calls(false);
    EXPECT_TRUE(device::traced_host_calls().empty());
}

TEST(convertTo, an_array_without_elements_converts_to_an_empty_array_without_a_launch) {
    // Zero rows but three columns: the result must keep the column count although it holds no
    // element.
    auto const source = gpu_array<float>(0, 3, 2, {});
    device::trace_host_calls(true);
    auto const converted = convertTo<unsigned char>(source, 1.0f);
    device::trace_host_calls(false);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->length(), 0u);
    EXPECT_EQ(converted->getColumns(), 3u);
    EXPECT_TRUE(device::traced_host_calls().empty());
}

// The element conversions as first written, kept to hold the kernels to the same bits.
namespace earlier {

// Clamps to the range of an unsigned D and drops the fraction. NaN comes out as 0, because the
// comparison with zero is false for it.
template <class D, class F>
D truncate_saturated(F value) {
    // The bound can round up: for uint32_t and float it becomes 4294967296, one more than the
    // largest value.
    F const bound = static_cast<F>(std::numeric_limits<D>::max());
    F const positive = value > F{0} ? value : F{0};
    // Types narrower than 32 bits go through int32_t, which holds their clamped values. For
    // uint32_t the test is >=, so a value equal to the rounded-up bound returns the maximum and
    // never reaches a cast that would be undefined for it.
    if constexpr (sizeof(D) < sizeof(int32_t))
        return static_cast<D>(static_cast<int32_t>(positive < bound ? positive : bound));
    else
        return positive >= bound ? std::numeric_limits<D>::max() : static_cast<D>(positive);
}

// Out of line: inlined, a compiler may take the unscaled branch for the product with a scale of 1 (the same
// value but for a signalling NaN, which the product quiets) and compute the product on both branches.
template <class D, class S>
[[gnu::noinline]] D scaled(S value, float scale) {
    // The product is a float for each source type, so doubles and large 32-bit integers lose
    // precision here before the target type is considered.
    float const product = static_cast<float>(value) * scale;
    if constexpr (std::is_floating_point_v<D>)
        return static_cast<D>(product);
    else
        return truncate_saturated<D>(product);
}

// Picks the rule for a pair of types. A scale of exactly 1 skips the float product, which keeps
// integers above 2^24 and double values exact; any other scale, NaN included since it compares
// unequal to 1, goes through scaled.
template <class D, class S>
D converted(S value, float scale) {
    if (scale != 1.0f) return scaled<D>(value, scale);
    // The order of the cases matters: equal types and floating targets take a plain cast, floating
    // sources are truncated and clamped, integers that fit are copied, and the remaining wider
    // integers are clamped at the top only, being unsigned.
    if constexpr (std::is_same_v<S, D> || std::is_floating_point_v<D>)
        return static_cast<D>(value);
    else if constexpr (std::is_floating_point_v<S>)
        return truncate_saturated<D>(value);
    else if constexpr (sizeof(S) <= sizeof(D))
        return value;
    else
        return value > std::numeric_limits<D>::max() ? std::numeric_limits<D>::max() : static_cast<D>(value);
}

}  // namespace earlier

// Random bit patterns and values across the ranges of every element type, and the edges where a conversion
// saturates, rounds or truncates; the last elements repeat the edges past any whole vector.
template <class S>
std::vector<S> conversion_inputs() {
    std::vector<float> const around{255, 255.5f, 256, 65535, 65536, 4294967295.0f, 0.5f, -0.5f, -1};
    if constexpr (std::is_floating_point_v<S>) {
        // The edges are produced as floats and widened for double, so values that only a double
        // can hold have to be added separately.
        std::vector<S> edges;
        for (float const edge : edge_floats(around)) edges.push_back(edge);
        if constexpr (std::is_same_v<S, double>)
            edges.insert(edges.end(), {std::numeric_limits<double>::max(), 4294967295.5, 4294967294.9, 1e-310,
                                       -std::numeric_limits<double>::max()});
        // 10007 elements leave 7 over after groups of 8 or 16. The upper limit of 5e9 lies above
        // the uint32_t maximum, so that saturation is reached for 32-bit targets too.
        return random_values<S>(10'007, -10, 5e9f, edges);
    } else {
        S const top = std::numeric_limits<S>::max();
        // One list serves the three unsigned types; the explicit casts wrap what does not fit, so
        // for uint8_t 256 becomes 0 and 65535 becomes 255, which merely repeats edges.
        std::vector<S> const edges{0, 1, top, S(top - 1), 255, S(256), S(65535), S(65536)};
        return random_values<S>(10'007, 0, top, edges);
    }
}

// Runs one conversion function over all inputs for seven scales and compares it with
// earlier::converted. The scales take in the unscaled path, products that overflow small targets,
// negative products, NaN and infinity, where 0 times infinity gives NaN.
template <class S, class D>
void expect_converted_as_before(conversion<S, D> convert) {
    std::vector<S> const values = conversion_inputs<S>();
    for (float const scale :
         {1.0f, 0.5f, 1.0f / 257.0f, 300.0f, -1.0f, float_nan, std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        auto const source = gpu_column<S>(values);
        auto const destination = gpu_column<D>(std::vector<D>(values.size()));
        convert(static_cast<S const*>(source->getMemory()->get_const_device()),
                static_cast<D*>(destination->getMemory()->get_mutable_device()), values.size(), scale,
                source->get_cuda_stream(), destination->get_cuda_stream());
        std::vector<D> const ours = values_of<D>(*destination);
        std::vector<D> expected;
        for (std::size_t i = 0; i < values.size(); ++i) {
            expected.push_back(earlier::converted<D>(values[i], scale));
            // A product of two NaNs is one of them; IEEE leaves which to the machine, and vector code may take
            // the scale's where scalar code took the element's.
            if constexpr (std::is_floating_point_v<S> && std::is_floating_point_v<D>)
                if (std::isnan(values[i]) && std::isnan(scale) && same_bits<D>({ours[i]}, {static_cast<D>(scale)}))
                    expected.back() = ours[i];
        }
        // Bits are compared because == would call equal NaNs different and would not tell 0 from
        // -0.
        EXPECT_TRUE(same_bits(ours, expected));
    }
}

TEST(convert_elements, every_pair_of_types_gives_the_same_bits_as_before){
// Pastes the type names into the function name: uint8_t and float give convert_uint8_t_to_float.
// The arguments must therefore be the plain spellings used in those names.
#define HSPEX_PAIR(S, D)                                        \
    {                                                           \
        SCOPED_TRACE(#S " to " #D);                             \
        expect_converted_as_before<S, D>(convert_##S##_to_##D); \
    }
#define HSPEX_FROM(S) \
    HSPEX_PAIR(S, uint8_t) HSPEX_PAIR(S, uint16_t) HSPEX_PAIR(S, uint32_t) HSPEX_PAIR(S, float) HSPEX_PAIR(S, double)
    // Five sources by five targets make 25 pairs.
    HSPEX_FROM(uint8_t) HSPEX_FROM(uint16_t) HSPEX_FROM(uint32_t) HSPEX_FROM(float) HSPEX_FROM(double)
#undef HSPEX_FROM
#undef HSPEX_PAIR
}

TEST(convertTo, into_an_existing_array_gives_the_same_bits_as_before) {
    std::vector<float> const values = conversion_inputs<float>();
    auto const source = gpu_array<float>(values.size(), 1, 1, values);
    // Prefilled with 9, so that elements left unwritten show up as differences.
    auto const bytes = gpu_array<uint8_t>(values.size(), 1, 1, std::vector<uint8_t>(values.size(), 9));
    auto const floats = gpu_array<float>(values.size(), 1, 1, std::vector<float>(values.size(), 9));
    for (float const scale : {1.0f, 0.5f, 300.0f}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        // One call takes a frozen source and the other the array itself, so both forms are covered
        // for the overload that writes into a destination.
        convertTo<unsigned char>(source->freeze(), bytes, scale);
        convertTo<float>(source, floats, scale);
        std::vector<uint8_t> expected_bytes;
        std::vector<float> expected_floats;
        for (float const value : values) {
            expected_bytes.push_back(earlier::converted<uint8_t>(value, scale));
            expected_floats.push_back(earlier::converted<float>(value, scale));
        }
        EXPECT_TRUE(same_bits(values_of<uint8_t>(*bytes), expected_bytes));
        EXPECT_TRUE(same_bits(values_of<float>(*floats), expected_floats));
        // The array that convertTo makes holds the same.
        EXPECT_TRUE(same_bits(values_of<uint8_t>(*convertTo<unsigned char>(source->freeze(), scale)), expected_bytes));
    }
}

TEST(convertTo, into_an_existing_array_queues_behind_the_source_on_the_destinations_stream) {
    cudaStream_t const from = new_stream(), work = new_stream();
    auto const source = gpu_array<uint16_t>(1, 2, 1, {300, 7}, from);
    auto const destination = gpu_array<uint8_t>(1, 2, 1, {0, 0}, work);
    on_device(*source);
    on_device(*destination);
    device::trace_host_calls(true);
    convertTo<unsigned char>(source, destination, 1.0f);
    device::trace_host_calls(false);
    // The work runs on the destination's stream. It first waits for what the source's stream has
    // queued, and afterwards the source's stream waits for the launch, so later work there cannot
    // change the source while it is still being read.
    EXPECT_EQ(device::traced_host_calls(),
              (std::vector<device::traced_call>{{device::host_call::event_record, from},
                                                {device::host_call::stream_wait_event, work},
                                                {device::host_call::launch, work},
                                                {device::host_call::event_record, work},
                                                {device::host_call::stream_wait_event, from}}));
    EXPECT_EQ(values_of<uint8_t>(*destination), (std::vector<uint8_t>{255, 7}));
}

TEST(convertTo, into_an_existing_array_refuses_other_types_then_other_shapes_and_queues_nothing) {
    auto const source = gpu_array<float>(2, 3, 1, std::vector<float>(6, 1.5f));
    auto const destination = gpu_array<uint8_t>(2, 3, 1, std::vector<uint8_t>(6, 9));
    auto const wide = gpu_array<uint8_t>(2, 3, 2, std::vector<uint8_t>(12, 9));
    // Six elements like the source, but 3 × 2 instead of 2 × 3: comparing element counts alone
    // would let it through.
    auto const tall = gpu_array<uint8_t>(3, 2, 1, std::vector<uint8_t>(6, 9));
    auto const int16_source = gpu_array<int16_t>(3, 2, 1, std::vector<int16_t>(6));
    on_device(*source);
    std::string const type_text = "Invalid datatype encountered for source data in convertTo!";
    std::string const shape_text = "convertTo got a destination whose shape differs from the source's!";
    device::trace_host_calls(true);
    using type = common::exception_cast_error_dynamic;
    using argument = common::exception_invalid_argument;
    expect_refused<type>([&] { convertTo<unsigned char>(int16_source, tall, 1.0f); }, type_text);
    // A null source counts as a wrong type, while a null destination, further down, counts as a
    // wrong shape.
    expect_refused<type>([&] { convertTo<unsigned char>(nullptr, destination, 1.0f); }, type_text);
    expect_refused<argument>([&] { convertTo<unsigned char>(source, wide, 1.0f); }, shape_text);
    expect_refused<argument>([&] { convertTo<unsigned char>(source, tall, 1.0f); }, shape_text);
    expect_refused<argument>([&] { convertTo<unsigned char>(source, nullptr, 1.0f); }, shape_text);
    device::trace_host_calls(false);
    EXPECT_TRUE(device::traced_host_calls().empty());
    // The refused calls must also have left the destination's contents alone.
    EXPECT_EQ(values_of<uint8_t>(*destination), std::vector<uint8_t>(6, 9));
}

}  // namespace
}  // namespace vexlar::cuda::computation
