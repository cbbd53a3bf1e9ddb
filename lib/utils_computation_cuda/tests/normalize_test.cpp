/*
 * Checks the two in-place normalisations of device arrays: normalizeInPlaceScaled, which
 * multiplies by target over mean and clips at a ceiling, and normalizeMinMaxInPlace, which
 * stretches the measured range. The scaled and stretched helpers upload values, run one call and
 * read the result back for small worked cases. Further tests fix the order of device calls, the
 * stream they use, the refusals and the behaviour when a chosen call fails. The last tests compare
 * both functions with host models in the namespace earlier, bit for bit, over lengths chosen
 * around the block sizes of the reductions.
 */
#include "vexlar/cuda/computation/normalize.h"

#include "differential.hpp"
#include "gpu_arrays.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <type_traits>

namespace vexlar::cuda::computation {
namespace {

using namespace hspex_test;
using device::host_call;
using device::traced_call;

// A negative mean asks the call to measure the mean itself; any other mean in these tests is used
// as given.
template <class T>
std::vector<T> scaled(std::vector<T> const& values, float target, float mean, float ceiling) {
    auto const array = gpu_column<T>(values);
    normalizeInPlaceScaled(array, target, mean, ceiling);
    return values_of<T>(*array);
}

// low and high are passed on unchanged, so callers can also give a high beyond the element type or
// below low.
template <class T>
std::vector<T> stretched(std::vector<T> const& values, double low, double high) {
    auto const array = gpu_column<T>(values);
    normalizeMinMaxInPlace(array, low, high);
    return values_of<T>(*array);
}

TEST(normalizeInPlaceScaled, scales_by_target_over_mean_clips_at_the_ceiling_and_saturates) {
    EXPECT_EQ(scaled<uint8_t>({0, 17, 255}, 255, 255, 255), (std::vector<uint8_t>{0, 17, 255}));
    // The factor is 255 / 4095: 2048 gives 127.5 and is truncated to 127, while 5000 gives about
    // 311 and is clipped to 255.
    EXPECT_EQ(scaled<uint16_t>({4095, 2048, 5000}, 255, 4095, 255), (std::vector<uint16_t>{255, 127, 255}));
    // Truncation goes towards zero, so -37 / 10 = -3.7 is stored as -3 and not -4.
    EXPECT_EQ(scaled<int16_t>({-37, 20}, 1, 10, 1000), (std::vector<int16_t>{-3, 2}));
    // The ceiling of 1e9 is out of reach here, so the products of -60000 and 60000 are limited by
    // the range of int16_t at both ends.
    EXPECT_EQ(scaled<int16_t>({-3000, 3000}, 20, 1, 1e9f), (std::vector<int16_t>{-32768, 32767}));
    EXPECT_EQ(scaled<uint16_t>({1000}, 255, 1, 1e9f), std::vector<uint16_t>{65535});
    auto const floats = scaled<float>({300.5f, float_nan, 2.0f}, 1, 1, 255);
    EXPECT_EQ(floats[0], 255.0f);
    // NaN does not compare greater than the ceiling, so it passes through in a float array.
    EXPECT_TRUE(std::isnan(floats[1]));
    EXPECT_EQ(floats[2], 2.0f);
}

TEST(normalizeInPlaceScaled, a_negative_mean_is_measured_on_the_device) {
    // Averaging 48: target 96 doubles every value, up to the ceiling.
    EXPECT_EQ(scaled<uint8_t>({10, 2, 130, 50}, 96, -1, 255), (std::vector<uint8_t>{20, 4, 255, 100}));
    // A measured mean of zero makes the factor infinite, and infinity times zero is NaN. Integer
    // arrays store that as 0, float arrays keep the NaN.
    EXPECT_EQ(scaled<uint8_t>({0, 0, 0}, 96, -1, 255), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(scaled<int16_t>({0, 0}, 96, -1, 255), (std::vector<int16_t>{0, 0}));
    for (float const value : scaled<float>({0, 0}, 96, -1, 255)) EXPECT_TRUE(std::isnan(value));
}

TEST(normalizeInPlaceScaled, the_scratch_lives_on_the_arrays_stream_until_the_scaling_has_run) {
    auto const array = gpu_column<uint16_t>({1, 3});
    // Done before tracing starts, so that nothing it issues appears in the expected list.
    on_device(*array);
    cudaStream_t const stream = array->get_cuda_stream();
    device::trace_host_calls(true);
    // The mean of 1 and 3 is 2, so target 4 doubles the array to 2 and 6. The second call has its
    // mean given and halves it again, which is why the values read back at the end equal the
    // input.
    normalizeInPlaceScaled(array, 4, -1, 1000);
    normalizeInPlaceScaled(array, 1, 2, 1000);
    device::trace_host_calls(false);
    // The release must come after the scaling launch on the same stream: the stream's order is
    // what keeps the scratch alive while the kernel reads it. A measured mean takes a reduction
    // and an extra launch; a given mean is copied in instead.
    EXPECT_EQ(device::traced_host_calls(),
              (std::vector<traced_call>{{host_call::malloc_async, stream},
                                        {host_call::reduce, stream},
                                        {host_call::launch, stream},  // the mean, written on the device
                                        {host_call::launch, stream},
                                        {host_call::free_async, stream},
                                        {host_call::malloc_async, stream},
                                        {host_call::memcpy, stream},
                                        {host_call::launch, stream},
                                        {host_call::free_async, stream}}));
    EXPECT_EQ(values_of<uint16_t>(*array), (std::vector<uint16_t>{1, 3}));
}

TEST(normalizeInPlaceScaled, refuses_other_arrays_before_queuing_anything) {
    auto const read_only = std::const_pointer_cast<IGenericData>(gpu_column<uint8_t>({1})->freeze());
    // The loop builds its arrays while tracing is on, so the empty trace at the end requires that
    // neither building nor refusing them makes a traced call.
    device::trace_host_calls(true);
    for (auto const& array : {read_only, std::shared_ptr<IGenericData>(gpu_column<uint32_t>({1})),
                              std::shared_ptr<IGenericData>(gpu_column<double>({1})), std::shared_ptr<IGenericData>()})
        expect_refused<common::exception_cast_error>([&] { normalizeInPlaceScaled(array, 1, 1, 1); },
                                                     "Invalid data type in normalize kernel!");
    device::trace_host_calls(false);
    EXPECT_TRUE(device::traced_host_calls().empty());
}

TEST(normalizeMinMaxInPlace, stretches_the_measured_range_onto_the_span_from_zero) {
    // The range 10 to 110 gives a factor of 255 / 100 = 2.55, so 60 becomes 50 * 2.55 = 127.5,
    // stored as 127.
    EXPECT_EQ(stretched<uint8_t>({10, 60, 110}, 0, 255), (std::vector<uint8_t>{0, 127, 255}));
    // low narrows the span but is not added back: the factor is (255 - 100) / 100 = 1.55, so the
    // minimum still lands on 0 and the maximum on 155.
    EXPECT_EQ(stretched<uint8_t>({10, 110}, 100, 255), (std::vector<uint8_t>{0, 155}));
    // A high beyond the element type is cut to its largest value, 255 here and 65535 for uint16_t
    // below.
    EXPECT_EQ(stretched<uint8_t>({10, 110}, 0, 1000), (std::vector<uint8_t>{0, 255}));
    // A high of zero is replaced by 1e-5, so the products are tiny and truncate to 0.
    EXPECT_EQ(stretched<uint8_t>({10, 110}, 0, 0), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(stretched<uint16_t>({100, 355}, 0, 1e9), (std::vector<uint16_t>{0, 65535}));
    EXPECT_EQ(stretched<float>({-1, 3, 1}, 0, 1), (std::vector<float>{0, 1, 0.5f}));
    // A constant array has no range: the factor is 255 / 0, and zero times infinity is NaN, stored
    // as 0 in integers and kept in floats.
    EXPECT_EQ(stretched<uint8_t>({7, 7}, 0, 255), (std::vector<uint8_t>{0, 0}));
    for (float const value : stretched<float>({2.5f, 2.5f}, 0, 255)) EXPECT_TRUE(std::isnan(value));
}

TEST(normalizeMinMaxInPlace, refuses_uint32_and_double_and_leaves_other_arrays_alone) {
    using refused = common::exception_not_implemented;
    expect_refused<refused>(
        [] {
            normalizeMinMaxInPlace(gpu_column<uint32_t>({1, 2}), 0, 255);
        },
        "CUDA image normalization not implemented for 32 bit unsigned!");
    expect_refused<refused>(
        [] {
            normalizeMinMaxInPlace(gpu_column<double>({1, 2}), 0, 255);
        },
        "CUDA image normalization not implemented for double precision floating point!");
    // int16_t, a frozen array and a null pointer are passed over without an exception, unlike the
    // two refused types above; a caller gets no sign that nothing was stretched.
    EXPECT_EQ(stretched<int16_t>({-5, 5}, 0, 255), (std::vector<int16_t>{-5, 5}));
    auto const frozen = gpu_column<uint8_t>({10, 110});
    EXPECT_NO_THROW(normalizeMinMaxInPlace(std::const_pointer_cast<IGenericData>(frozen->freeze()), 0, 255));
    EXPECT_EQ(values_of<uint8_t>(*frozen), (std::vector<uint8_t>{10, 110}));
    EXPECT_NO_THROW(normalizeMinMaxInPlace(nullptr, 0, 255));
    // The element type would be refused too, but the error is about the missing stream, so the
    // stream is asked for before the type is judged.
    auto const host = GenericData<uint32_t>::create(2, 1, 1, vexlar::data::MemoryFactory::host_args());
    expect_refused<common::exception_implementation_error>([&] { normalizeMinMaxInPlace(host, 0, 255); },
                                                           "MemoryHostTyped has no cuda stream to get!");
}

// Each failing device call raises, and the array is never scaled by a statistic that was not measured.
struct failing_case {
    // Selects normalizeMinMaxInPlace, for which mean is not used. Otherwise a negative mean takes
    // the measuring path and a positive one the path that copies the mean in.
    bool min_max;
    float mean;
    host_call call;
};

class failing_normalisation : public ::testing::TestWithParam<failing_case> {};

TEST_P(failing_normalisation, raises_a_cuda_error_and_leaves_the_array) {
    auto const& c = GetParam();
    auto const array = gpu_column<uint8_t>({10, 60, 110});
    on_device(*array);
    // Armed after the array has been placed on the device, so that the failure hits a call of the
    // normalisation and not the upload.
    device::fail_next_host_call(c.call, device::error_launch_failure);
    expect_refused<common::exception_cuda_general_failure>(
        [&] {
            if (c.min_max)
                normalizeMinMaxInPlace(array, 0, 255);
            else
                normalizeInPlaceScaled(array, 96, c.mean, 255);
        },
        "CUDA API call error");
    EXPECT_EQ(values_of<uint8_t>(*array), (std::vector<uint8_t>{10, 60, 110}));
}

// Each path is listed with calls it makes before the array changes. A failed free_async appears
// for the min-max stretch alone, since there the array must still be unscaled; the other function
// releases its scratch after scaling and has its own test below.
INSTANTIATE_TEST_SUITE_P(
    each_call, failing_normalisation,
    ::testing::Values(failing_case{false, -1, host_call::malloc_async}, failing_case{false, -1, host_call::reduce},
                      failing_case{false, -1, host_call::launch}, failing_case{false, 48, host_call::memcpy},
                      failing_case{false, 48, host_call::launch}, failing_case{true, 0, host_call::malloc_async},
                      failing_case{true, 0, host_call::reduce}, failing_case{true, 0, host_call::launch},
                      failing_case{true, 0, host_call::memcpy}, failing_case{true, 0, host_call::free_async}));

TEST(normalizeInPlaceScaled, a_failed_release_after_the_scaling_is_reported) {
    auto const array = gpu_column<uint8_t>({10, 20});
    on_device(*array);
    device::fail_next_host_call(host_call::free_async, device::error_launch_failure);
    // The scaling has already been queued when the release fails, so this test asks for the error
    // alone and makes no demand on the array's contents.
    expect_refused<common::exception_cuda_general_failure>([&] { normalizeInPlaceScaled(array, 2, 1, 255); },
                                                           "CUDA API call error");
}

// The min-max stretch as first written, kept to hold the kernels to the same bits: eight running partial
// extremes (element i of each whole block of eight in partial i, the rest in partial 0) passing NaN over in
// either argument, combined in order, then (element − minimum) × factor stored truncated.
namespace earlier {

// Takes the values by copy and returns them stretched, so the caller's input stays usable for the
// device run.
template <class T>
std::vector<T> stretched(std::vector<T> values, double low, double high) {
    struct extremes {
        T minimum, maximum;
    };
    // The self-comparison is true for NaN alone, so a NaN in a gives way to b, while a NaN in b
    // loses the ordinary comparison and a stays. On a tie a stays as well, so of 0.0 and -0.0 the
    // one met first is kept.
    auto const combine = [](extremes a, extremes b) {
        return extremes{b.minimum < a.minimum || a.minimum != a.minimum ? b.minimum : a.minimum,
                        b.maximum > a.maximum || a.maximum != a.maximum ? b.maximum : a.maximum};
    };
    extremes partial[8];
    for (auto& each : partial) {
        // The starting values lose to any number: plus and minus infinity for floats, the largest
        // value and 0 for the unsigned types.
        if constexpr (std::is_floating_point_v<T>)
            each = {T(1) / T(0), -T(1) / T(0)};
        else
            each = {static_cast<T>(~T{0}), T{0}};
    }
    std::size_t index = 0;
    // With nine elements, partial i takes element i of the one whole block, and element 8 then
    // goes into partial 0.
    for (; index + 8 <= values.size(); index += 8)
        for (std::size_t lane = 0; lane < 8; ++lane)
            partial[lane] = combine(partial[lane], {values[index + lane], values[index + lane]});
    for (; index < values.size(); ++index) partial[0] = combine(partial[0], {values[index], values[index]});
    for (std::size_t lane = 1; lane < 8; ++lane) partial[0] = combine(partial[0], partial[lane]);
    auto const [minimum, maximum] = partial[0];

    // Floats share the limit of 65535 with uint16_t; uint8_t alone has 255.
    double const limit = std::is_same_v<T, uint8_t> ? 255.0 : 65535.0;
    double const top = high > 1e-5 ? std::min(high, limit) : 1e-5;
    // Integers are subtracted exactly as int32_t before the conversion, whereas floats are
    // subtracted in single precision. Changing either type can change the last bits of the factor.
    float span;
    if constexpr (std::is_floating_point_v<T>)
        span = maximum - minimum;
    else
        span = static_cast<float>(static_cast<int32_t>(maximum) - static_cast<int32_t>(minimum));
    // The numerator is formed in double and rounded once; the division is then in single
    // precision. Equal extremes divide by zero, and a low above top makes the factor negative.
    float const factor = static_cast<float>(top - low) / span;
    for (T& value : values) {
        float const stretched = (static_cast<float>(value) - static_cast<float>(minimum)) * factor;
        if constexpr (std::is_floating_point_v<T>) {
            value = stretched;
        } else {
            // Written so that NaN fails the comparison and becomes 0. This also keeps the
            // conversion to int32_t defined, because NaN and infinity never reach it.
            float const positive = stretched > 0.0f ? stretched : 0.0f;
            float const bound = static_cast<float>(std::numeric_limits<T>::max());
            value = static_cast<T>(static_cast<int32_t>(positive < bound ? positive : bound));
        }
    }
    return values;
}

// The measured mean as first written: eight running partial sums in double (element i of each whole block of
// eight in partial i, the rest in partial 0) added in order, then each element scaled by target ÷ mean in
// double, rounded to single precision and clipped from above.
std::vector<float> scaled_by_measured_mean(std::vector<float> values, float target, float ceiling) {
    // The order of additions is part of the result, since each sum in double rounds. Merging the
    // partials differently, or adding the rest elsewhere than in partial 0, could alter the mean's
    // last bits.
    double partial[8] = {};
    std::size_t index = 0;
    for (; index + 8 <= values.size(); index += 8)
        for (std::size_t lane = 0; lane < 8; ++lane) partial[lane] = partial[lane] + values[index + lane];
    for (; index < values.size(); ++index) partial[0] = partial[0] + values[index];
    for (std::size_t lane = 1; lane < 8; ++lane) partial[0] = partial[0] + partial[lane];
    double const mean = partial[0] / static_cast<double>(values.size());
    for (float& value : values) {
        // The quotient is formed first and the product rounded to float once; multiplying before
        // dividing could round differently.
        float const scaled = static_cast<float>((static_cast<double>(target) / mean) * static_cast<double>(value));
        // NaN fails the comparison and is kept, and negative results are not clipped.
        value = scaled > ceiling ? ceiling : scaled;
    }
    return values;
}

}  // namespace earlier

template <class T>
void expect_stretched_as_before(std::vector<std::vector<T>> const& inputs) {
    // The four spans cover an ordinary one, a low above zero, a high that gets cut to the limit,
    // and a low above high, which turns the factor negative.
    for (auto const& values : inputs)
        for (auto const& [low, high] : {std::pair{0.0, 255.0}, {10.0, 100.0}, {0.0, 1e9}, {3.0, 0.0}}) {
            SCOPED_TRACE(testing::Message() << values.size() << " elements onto " << low << ", " << high);
            // Ordinary float equality would not serve here: it rejects NaN against NaN and accepts
            // 0.0 for -0.0.
            EXPECT_TRUE(same_bits(stretched<T>(values, low, high), earlier::stretched<T>(values, low, high)));
        }
}

// Lengths around whole blocks of every vector width and of the host's reduction (sixteen blocks of eight).
constexpr std::size_t lengths[] = {1, 7, 8, 9, 31, 33, 127, 128, 129, 135, 136, 263, 100'003};

TEST(normalizeMinMaxInPlace, floats_give_the_same_bits_as_before) {
    std::vector<std::vector<float>> inputs;
    for (std::size_t const length : lengths) {
        // Random bit patterns and values, and the edges of float first and last.
        inputs.push_back(random_floats(std::max<std::size_t>(length, 2 * edge_floats().size()), -5, 300));
        // Finite values with NaN in every lane and in the rest, and zeros of both signs, whose order decides
        // which zero is the minimum.
        std::vector<float> finite = random_values<float>(length, -5, 300, {});
        // Of the replaced elements, those at odd indices become NaN and those at even ones -0.0:
        // index 0 is -0.0, 5 is NaN, 10 is -0.0.
        for (std::size_t i = 0; i < finite.size(); i += 5) finite[i] = i % 2 ? float_nan : -0.0f;
        inputs.push_back(finite);
        std::vector<float> zeros(length);
        for (std::size_t i = 0; i < zeros.size(); ++i) zeros[i] = i % 3 == 0 ? 0.0f : (i % 3 == 1 ? -0.0f : 1.0f);
        inputs.push_back(zeros);
        // Reversing changes which zero is met first, so a reduction that visits elements in
        // another order can end with a minimum of the other sign.
        std::reverse(zeros.begin(), zeros.end());
        inputs.push_back(zeros);
        // With nothing but NaN the extremes never move from their starting infinities. The
        // constant arrays after it give a span of 0 for 2.5 and of NaN for minus infinity.
        inputs.push_back(std::vector<float>(length, float_nan));
        inputs.push_back(std::vector<float>(length, 2.5f));
        inputs.push_back(std::vector<float>(length, -std::numeric_limits<float>::infinity()));
    }
    expect_stretched_as_before(inputs);
}

template <class T>
void expect_integers_stretched_as_before() {
    T const top = std::numeric_limits<T>::max();
    std::vector<std::vector<T>> inputs;
    for (std::size_t const length : lengths) {
        // top - 1 is computed as int, so the cast back to T is needed inside the braces, where
        // narrowing is an error.
        inputs.push_back(random_values<T>(std::max<std::size_t>(length, 8), 0, top, {0, top, 1, T(top - 1)}));
        inputs.push_back(random_values<T>(length, 20, 90, {}));
        // A constant array has a span of zero, which must come out as zeros on both sides.
        inputs.push_back(std::vector<T>(length, 7));
    }
    expect_stretched_as_before(inputs);
}

// Sums in double depend on their order: random values of many magnitudes show any change of it.
TEST(normalizeInPlaceScaled, a_measured_mean_of_floats_gives_the_same_bits_as_before) {
    for (std::size_t const length : lengths) {
        // Seeding with the length makes each input repeatable, so a failing length can be run
        // again with the same values.
        std::mt19937 random(static_cast<unsigned>(length));
        std::uniform_real_distribution<float> within(-1e6f, 1e6f);
        std::vector<float> values;
        // Each third value, starting with the first, is shrunk to at most about 0.1 beside
        // neighbours of up to a million, so their low bits are rounded away differently when the
        // order of addition changes.
        for (std::size_t i = 0; i < length; ++i) values.push_back(within(random) * (i % 3 ? 1.0f : 1e-7f));
        SCOPED_TRACE(length);
        EXPECT_TRUE(same_bits(scaled<float>(values, 96, -1, 1e5f), earlier::scaled_by_measured_mean(values, 96, 1e5f)));
    }
}

TEST(normalizeMinMaxInPlace, integers_give_the_same_bits_as_before) {
    // Only the unsigned types are compared, as the stretch leaves int16_t arrays unchanged and the
    // model's starting extremes suit unsigned integers.
    expect_integers_stretched_as_before<uint8_t>();
    expect_integers_stretched_as_before<uint16_t>();
}

}  // namespace
}  // namespace vexlar::cuda::computation
