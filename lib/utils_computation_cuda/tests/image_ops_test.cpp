// Our image statistics and pixel operations on the host back end, with arrays in CUDA-optimised memory, against
// plain host loops.
#include "vexlar/cuda/computation/image_ops.hpp"

#include "gpu_arrays.hpp"
#include "vexlar/cuda/data/NppContext.h"
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace vexlar::cuda::image_ops {
namespace {

using namespace hspex_test;
using device::host_call;
using device::traced_call;

template <class T>
T* device_of(GenericData<T>& array) {
    // Asking for the device pointer can itself queue a transfer on the array's stream, so the
    // tests that trace calls fetch their pointers before they switch tracing on.
    return static_cast<T*>(array.getMemory()->get_mutable_device());
}

// The scratch, result and context of one statistic, all on one stream.
struct statistic_on {
    // Must stay declared before scratch: members are initialised in declaration order, and the
    // constructor creates scratch on this stream.
    cudaStream_t stream = new_stream();
    std::shared_ptr<GenericData<uint8_t>> scratch;

    explicit statistic_on(std::size_t bytes)
        : scratch(gpu_array<uint8_t>(bytes, 1, 1, std::vector<uint8_t>(bytes), stream)) {}
    void* scratch_address() { return device_of(*scratch); }
    NppStreamContext context() const { return common::cuda::getNppContext(stream); }
};

// Runs the whole protocol of a mean: ask for the scratch size, place scratch, elements and result
// on one stream so that their work stays in order, queue the mean, then read the result on the
// host. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
template <class T>
double mean_of(std::vector<T> const& values) {
    std::size_t bytes = 0;
    EXPECT_EQ(mean_scratch_bytes<T>(values.size(), &bytes), device::success);
    statistic_on on(bytes);
    auto const elements = gpu_column<T>(values, on.stream);
    // The result starts at -7, so a mean that wrote nothing does not pass for a computed one in
    // the fixed cases.
    auto const result = gpu_column<double>({-7.0}, on.stream);
    EXPECT_EQ(
        mean<T>(device_of(*elements), values.size(), device_of(*result), on.scratch_address(), bytes, on.context()),
        device::success);
    return values_of<double>(*result).front();
}

// Follows the steps of mean_of, with both results in one array of the element type: the minimum
// goes to the first cell and the maximum to the second.
template <class T>
std::pair<T, T> min_max_of(std::vector<T> const& values) {
    std::size_t bytes = 0;
    EXPECT_EQ(min_max_scratch_bytes<T>(values.size(), &bytes), device::success);
    statistic_on on(bytes);
    auto const elements = gpu_column<T>(values, on.stream);
    auto const extremes = gpu_column<T>({T{}, T{}}, on.stream);
    T* const pair = device_of(*extremes);
    EXPECT_EQ(
        min_max<T>(device_of(*elements), values.size(), pair, pair + 1, on.scratch_address(), bytes, on.context()),
        device::success);
    auto const found = values_of<T>(*extremes);
    return {found[0], found[1]};
}

TEST(image_ops, integer_means_are_exact_and_extremes_come_in_the_element_type) {
    // The sum is 65538, already too large for uint16_t, and 65538 / 4 = 16384.5 keeps its
    // fraction.
    EXPECT_EQ(mean_of<uint16_t>({0, 65535, 1, 2}), 16384.5);
    // The sum, 255000000, lies beyond 2^24, from where a float no longer holds every integer.
    EXPECT_EQ(mean_of(std::vector<uint8_t>(1000000, 255)), 255.0);
    // The sum is -65535, below the range of int16_t, so the elements have to be widened with their
    // sign before they are added.
    EXPECT_EQ(mean_of<int16_t>({-32768, -32768, 1}), -65535.0 / 3);
    EXPECT_EQ(min_max_of<float>({3, -1, 7}), (std::pair<float, float>{-1, 7}));
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN stands first and last: neither a search that starts from the first element nor one that
    // ends on the last may let it through.
    EXPECT_EQ(min_max_of<float>({nan, 3, -1, nan}), (std::pair<float, float>{-1, 3}));
}

// Random arrays of odd sizes against a plain host loop.
template <class T>
std::vector<T> random_values(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<T> values(count);
    for (auto& value : values) {
        // Floats stay within ±10000, while integers cover the full range of T. They are drawn as
        // int because the standard does not allow 8-bit types in uniform_int_distribution, and int
        // holds every value of the integer types used here.
        if constexpr (std::is_floating_point_v<T>)
            value = std::uniform_real_distribution<T>(-1.0e4f, 1.0e4f)(generator);
        else
            value = static_cast<T>(std::uniform_int_distribution<int>(std::numeric_limits<T>::lowest(),
                                                                      std::numeric_limits<T>::max())(generator));
    }
    return values;
}

// A single element, then odd counts that leave a remainder when halved; 65537 is 2^16 + 1 and does
// not fit a 16-bit counter.
constexpr std::size_t odd_sizes[] = {1, 3, 1001, 65537};

// An empty fixture that only carries the element type; the suite has to be registered with its
// type list before the first TYPED_TEST that uses it.
template <class T>
class statistics_of : public ::testing::Test {};
using mean_types = ::testing::Types<uint8_t, uint16_t, int16_t, float>;
TYPED_TEST_SUITE(statistics_of, mean_types);

TYPED_TEST(statistics_of, mean_agrees_with_a_host_loop) {
    for (std::size_t const count : odd_sizes) {
        // The count doubles as the seed, so each size gets its own values and a failure can be
        // repeated.
        auto const values = random_values<TypeParam>(count, static_cast<unsigned>(count));
        // The start value 0.0 makes the accumulator a double. For the integer types the sum stays
        // exact: at most 65537 × 65535, about 4.3e9, far below 2^53.
        double const sum = std::accumulate(values.begin(), values.end(), 0.0);
        // Float sums depend on the order of the additions, which may differ from that of this
        // loop, so a relative tolerance applies, with a small absolute one for means near zero.
        // Integer sums are exact, so their quotients must be equal.
        if constexpr (std::is_floating_point_v<TypeParam>)
            EXPECT_NEAR(mean_of(values), sum / count, 1e-9 * std::abs(sum / count) + 1e-12) << count;
        else
            EXPECT_EQ(mean_of(values), sum / count) << count;
    }
}

// A fixture of its own, because the extremes are tested for another list of types than the means:
// int16_t is not in it.
template <class T>
class extremes_of_type : public ::testing::Test {};
using min_max_types = ::testing::Types<uint8_t, uint16_t, float>;
TYPED_TEST_SUITE(extremes_of_type, min_max_types);

TYPED_TEST(extremes_of_type, minimum_and_maximum_agree_with_a_host_loop) {
    for (std::size_t const count : odd_sizes) {
        auto const values = random_values<TypeParam>(count, static_cast<unsigned>(count) + 1);
        auto const [low, high] = std::ranges::minmax_element(values);
        // Exact equality holds for float too, since an extreme is one of the elements and nothing
        // is rounded.
        EXPECT_EQ(min_max_of(values), (std::pair{*low, *high})) << count;
    }
}

// The size queries are plain arithmetic on the count. Even a count of zero asks for some scratch,
// and 2^40 would become 0 if it were cut to 32 bits.
TEST(image_ops, size_queries_queue_nothing_and_take_counts_beyond_32_bits) {
    device::trace_host_calls(true);
    for (std::uint64_t const count : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
        std::size_t bytes = 0;
        EXPECT_EQ(mean_scratch_bytes<float>(count, &bytes), device::success);
        EXPECT_GT(bytes, 0u);
        EXPECT_EQ(min_max_scratch_bytes<uint16_t>(count, &bytes), device::success);
        EXPECT_GT(bytes, 0u);
    }
    device::trace_host_calls(false);
    EXPECT_TRUE(device::traced_host_calls().empty());
}

TEST(image_ops, statistics_are_queued_on_the_context_stream_and_report_failures) {
    std::size_t bytes = 0;
    ASSERT_EQ(mean_scratch_bytes<uint8_t>(2, &bytes), device::success);
    statistic_on on(bytes);
    auto const elements = gpu_column<uint8_t>({1, 2}, on.stream);
    auto const result = gpu_column<double>({-7.0}, on.stream);
    // The pointers are fetched before tracing starts, so that moving the arrays to the device does
    // not appear among the calls compared below.
    uint8_t* const from = device_of(*elements);
    double* const to = device_of(*result);
    void* const scratch = on.scratch_address();
    // Only the scratch size varies between the calls; everything else stays valid, so a refusal
    // can be put down to that size.
    auto const measure = [&](std::size_t scratch_bytes) {
        return mean<uint8_t>(from, 2, to, scratch, scratch_bytes, on.context());
    };
    device::trace_host_calls(true);
    EXPECT_EQ(measure(bytes), device::success);
    device::trace_host_calls(false);
    // One mean is exactly two calls in this order, a reduction and then a launch, both on the
    // stream of the context.
    EXPECT_EQ(device::traced_host_calls(),
              (std::vector<traced_call>{{host_call::reduce, on.stream}, {host_call::launch, on.stream}}));
    EXPECT_EQ(values_of<double>(*result).front(), 1.5);

    // Each of the two calls is made to fail in turn. The status has to come back from mean itself
    // and also stand as the last error of the device layer.
    for (host_call const failing : {host_call::reduce, host_call::launch}) {
        device::fail_next_host_call(failing, device::error_launch_failure);
        EXPECT_EQ(measure(bytes), device::error_launch_failure);
        EXPECT_EQ(device::get_last_error(), device::error_launch_failure);
    }
    // Too little scratch for the result is refused before anything is queued.
    EXPECT_EQ(measure(8), device::error_invalid_value);
    EXPECT_EQ(device::get_last_error(), device::error_invalid_value);
}

// The pixel operations over images whose rows lie further apart than their elements need.
struct pixel_images {
    cudaStream_t stream = new_stream();
    NppStreamContext context() const { return common::cuda::getNppContext(stream); }

    template <class T>
    std::shared_ptr<GenericData<T>> image(std::vector<T> const& values) {
        // The array is a single column and knows nothing of image rows; the steps and the
        // image_size passed to an operation lay the rows over it.
        return gpu_column<T>(values, stream);
    }
};

TEST(image_ops, pixel_operations_work_element_by_element_over_strided_rows) {
    pixel_images on;
    // Two rows of two elements, three elements apart; the third element of a row is never touched.
    auto const bytes = on.image<uint8_t>({1, 2, 99, 3, 4, 99});
    auto const words = on.image<uint16_t>({5, 6, 99, 7, 8, 99});
    auto const sum = on.image<float>({0.5f, 0.5f, -1, 0.5f, 0.5f, -1});
    auto const converted = on.image<float>({-1, -1, -1, -1, -1, -1});
    image_size const size{2, 2};
    // Steps count bytes, not elements: three elements apart is 3 for uint8_t, 6 for uint16_t and
    // 12 for float. The 99s and -1s fill the gaps, so touching a third element would change a
    // value compared below.
    EXPECT_EQ(convert_to_float(device_of(*bytes), 3, device_of(*converted), 12, size, on.context()), device::success);
    EXPECT_EQ(values_of<float>(*converted), (std::vector<float>{1, 2, -1, 3, 4, -1}));
    EXPECT_EQ(add_in_place(device_of(*converted), 12, device_of(*sum), 12, size, on.context()), device::success);
    EXPECT_EQ(convert_to_float(device_of(*words), 6, device_of(*converted), 12, size, on.context()), device::success);
    EXPECT_EQ(add_in_place(device_of(*converted), 12, device_of(*sum), 12, size, on.context()), device::success);
    // The first pixel has gathered 0.5 + 1 + 5 = 6.5, which halves to 3.25; the -1 in the gap
    // would become -0.5 if it were scaled too.
    EXPECT_EQ(multiply_in_place(0.5f, device_of(*sum), 12, size, on.context()), device::success);
    EXPECT_EQ(values_of<float>(*sum), (std::vector<float>{3.25f, 4.25f, -1, 5.25f, 6.25f, -1}));
    // The factor in device memory is the one the earlier work on the stream left there.
    auto const factor = on.image<float>({-1});
    // Turns the factor from -1 into -4 on the device. The next call must read it when its work
    // runs, not when it is queued: 3.25 × -4 = -13, whereas the old factor would give -3.25.
    EXPECT_EQ(multiply_in_place(4.0f, device_of(*factor), 4, {1, 1}, on.context()), device::success);
    EXPECT_EQ(multiply_in_place(device_of(*factor), device_of(*sum), 12, size, on.context()), device::success);
    EXPECT_EQ(values_of<float>(*sum), (std::vector<float>{-13, -17, -1, -21, -25, -1}));
}

TEST(image_ops, conversions_to_integers_round_ties_to_even_and_saturate) {
    pixel_images on;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // Three ties, a plain fraction, a value below zero, one above 255, one that rounds past 65535,
    // and NaN, which every conversion here turns into 0.
    auto const source = on.image<float>({0.5f, 1.5f, 2.5f, 2.6f, -3, 300, 65535.6f, nan});
    image_size const size{8, 1};
    auto const bytes = on.image<uint8_t>(std::vector<uint8_t>(8, 7));
    // The range 0 to 255 maps onto itself, so this shows rounding and clamping alone: 0.5 goes to
    // 0, while 1.5 and 2.5 both go to 2.
    EXPECT_EQ(scale_to_uint8(device_of(*source), 32, device_of(*bytes), 8, size, 0, 255, on.context()),
              device::success);
    EXPECT_EQ(values_of<uint8_t>(*bytes), (std::vector<uint8_t>{0, 2, 2, 3, 0, 255, 255, 0}));
    // Over another range the values are stretched onto 0..255 first.
    EXPECT_EQ(scale_to_uint8(device_of(*source), 32, device_of(*bytes), 8, size, -3, 2, on.context()), device::success);
    // Each value becomes (v + 3) × 255 / 5: 0.5 gives 178.5 and rounds to 178, 1.5 gives 229.5 and
    // rounds to 230, and 2.5 gives 280.5 and is clamped to 255.
    EXPECT_EQ(values_of<uint8_t>(*bytes), (std::vector<uint8_t>{178, 230, 255, 255, 0, 255, 255, 0}));
    auto const words = on.image<uint16_t>(std::vector<uint16_t>(8, 7));
    EXPECT_EQ(convert_to_uint16(device_of(*source), 32, device_of(*words), 16, size, on.context()), device::success);
    // 300 now fits, while 65535.6 would round to 65536 and is held at 65535.
    EXPECT_EQ(values_of<uint16_t>(*words), (std::vector<uint16_t>{0, 2, 2, 3, 0, 300, 65535, 0}));
}

TEST(image_ops, pixel_operations_refuse_bad_arguments_before_queuing_anything) {
    pixel_images on;
    auto const source = on.image<float>({1, 2, 3, 4});
    auto const target = on.image<uint16_t>({0, 0, 0, 0});
    float* const from = device_of(*source);
    uint16_t* const to = device_of(*target);
    // The uint8_t cases borrow the uint16_t target: its 8 bytes are more than the two rows of two
    // bytes they describe.
    auto* const bytes = reinterpret_cast<uint8_t*>(to);
    // About 2^62: still a valid int64_t, but four times it, as four rows or as the bytes of so
    // many floats, is not. Wrapped to 64 bits the product would be -4 and pass for a small size.
    constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
    struct refused_case {
        char const* name;
        std::function<device::status()> call;
    };
    NppStreamContext const context = on.context();
    // The cases spoil calls on 2 × 2 images, where a row takes 8 bytes of float, 4 of uint16_t or
    // 2 of uint8_t. The name is printed on failure to tell which case it was.
    std::vector<refused_case> const cases{
        {"null source",
         [&] {
             return convert_to_uint16(nullptr, 8, to, 4, {2, 2}, context);
         }},
        {"null destination",
         [&] {
             return convert_to_uint16(from, 8, nullptr, 4, {2, 2}, context);
         }},
        {"null image",
         [&] {
             return multiply_in_place(2, nullptr, 8, {2, 2}, context);
         }},
        {"null factor",
         [&] {
             // nullptr does not convert to float, so this picks the overload that reads its factor
             // from device memory; the literal 2 in other cases picks the one that takes it by
             // value.
             return multiply_in_place(nullptr, from, 8, {2, 2}, context);
         }},
        {"null image with a factor cell",
         [&] {
             return multiply_in_place(from, nullptr, 8, {2, 2}, context);
         }},
        {"null addend",
         [&] {
             return add_in_place(nullptr, 8, from, 8, {2, 2}, context);
         }},
        {"null bytes",
         [&] {
             // The element type is spelled out because it cannot be deduced from nullptr.
             return convert_to_float<uint8_t>(nullptr, 2, from, 8, {2, 2}, context);
         }},
        {"no columns",
         [&] {
             // An image without columns or rows is an error here, not an operation with nothing to
             // do.
             return convert_to_uint16(from, 8, to, 4, {0, 2}, context);
         }},
        {"no rows",
         [&] {
             return convert_to_uint16(from, 8, to, 4, {2, 0}, context);
         }},
        {"negative width",
         [&] {
             return multiply_in_place(2, from, 8, {-2, 2}, context);
         }},
        {"source step shorter than a row",
         [&] {
             // One byte short of the 8 that two floats need.
             return convert_to_uint16(from, 7, to, 4, {2, 2}, context);
         }},
        {"destination step shorter than a row",
         [&] {
             return convert_to_uint16(from, 8, to, 3, {2, 2}, context);
         }},
        {"negative step",
         [&] {
             return add_in_place(from, -8, from, 8, {2, 2}, context);
         }},
        {"rows beyond the address range",
         [&] {
             return multiply_in_place(2, from, huge, {2, 4}, context);
         }},
        {"width beyond the address range",
         [&] {
             return multiply_in_place(2, from, huge, {huge, 1}, context);
         }},
        {"empty scale range",
         [&] {
             // Equal bounds leave a range of width zero, by which the values cannot be scaled.
             return scale_to_uint8(from, 8, bytes, 2, {2, 2}, 1, 1, context);
         }},
        {"inverted scale range",
         [&] {
             return scale_to_uint8(from, 8, bytes, 2, {2, 2}, 2, 1, context);
         }},
    };
    // Tracing spans all the cases, so one empty trace at the end shows that none of them reached
    // the stream.
    device::trace_host_calls(true);
    for (auto const& refused : cases) {
        EXPECT_EQ(refused.call(), device::error_invalid_value) << refused.name;
        EXPECT_EQ(device::get_last_error(), device::error_invalid_value) << refused.name;
    }
    device::trace_host_calls(false);
    EXPECT_TRUE(device::traced_host_calls().empty());
    // Several cases name this image as the one to write, so its values must have survived every
    // refusal.
    EXPECT_EQ(values_of<float>(*source), (std::vector<float>{1, 2, 3, 4}));
}

TEST(image_ops, pixel_operations_are_queued_on_the_context_stream_and_report_launch_failures) {
    pixel_images on;
    auto const image = on.image<float>({1, 2});
    float* const pixels = device_of(*image);
    NppStreamContext const context = on.context();
    device::trace_host_calls(true);
    EXPECT_EQ(multiply_in_place(3, pixels, 8, {2, 1}, context), device::success);
    device::trace_host_calls(false);
    // Exactly one launch and nothing else: a pixel operation neither allocates nor waits.
    EXPECT_EQ(device::traced_host_calls(), (std::vector<traced_call>{{host_call::launch, on.stream}}));
    device::fail_next_host_call(host_call::launch, device::error_launch_failure);
    EXPECT_EQ(multiply_in_place(3, pixels, 8, {2, 1}, context), device::error_launch_failure);
    EXPECT_EQ(device::get_last_error(), device::error_launch_failure);
    // The pixels are tripled once, by the call that succeeded; had the failed launch run as well
    // they would be 9 and 18.
    EXPECT_EQ(values_of<float>(*image), (std::vector<float>{3, 6}));
}

// The plain meaning of an opening of a two-valued image: a pixel keeps the high value when some k × k square
// whose anchor lies in the frame covers it and holds only high values (edge pixels replicated outwards).
std::vector<bool> union_of_fitting_squares(std::vector<bool> const& high, std::int64_t width, std::int64_t height,
                                           std::int64_t k) {
    // The square covers offsets -a to k - 1 - a around its anchor. An even k reaches one pixel
    // further back than forward: k = 4 gives -2 to 1.
    std::int64_t const a = k / 2;
    auto const at = [&](std::int64_t x, std::int64_t y) {
        // Clamping the coordinates replicates the edge: for k = 4 and an anchor in column 0, the
        // columns read are 0, 0, 0 and 1.
        return high[std::clamp<std::int64_t>(y, 0, height - 1) * width + std::clamp<std::int64_t>(x, 0, width - 1)];
    };
    std::vector<bool> kept(high.size(), false);
    for (std::int64_t ay = 0; ay < height; ++ay)
        for (std::int64_t ax = 0; ax < width; ++ax) {
            bool fits = true;
            for (std::int64_t y = ay - a; y < ay - a + k; ++y)
                for (std::int64_t x = ax - a; x < ax - a + k; ++x) fits = fits && at(x, y);
            if (!fits) continue;
            // Marks the part of the fitting square that lies inside the frame; what hangs over the
            // edge counted for the fit but has no pixel to keep.
            for (std::int64_t y = std::max<std::int64_t>(ay - a, 0); y < std::min(ay - a + k, height); ++y)
                for (std::int64_t x = std::max<std::int64_t>(ax - a, 0); x < std::min(ax - a + k, width); ++x)
                    kept[y * width + x] = true;
        }
    return kept;
}

template <class T>
class morphology_of : public ::testing::Test {};
using morphology_types = ::testing::Types<uint8_t, uint16_t, float>;
TYPED_TEST_SUITE(morphology_of, morphology_types);

// Opening thins out the high label, closing the low one, exactly to the union of the squares that fit.
TYPED_TEST(morphology_of, opening_and_closing_keep_the_union_of_fitting_squares) {
    using T = TypeParam;
    // Unequal sides, so that a mix-up of width and height changes the result.
    std::int64_t const width = 23, height = 17;
    std::mt19937 random(5);
    std::bernoulli_distribution dense(0.7);
    cudaStream_t const stream = new_stream();
    NppStreamContext const context = common::cuda::getNppContext(stream);
    // Runs over even and odd sizes, as the two place their anchor differently within the square.
    for (std::int64_t k = 2; k <= 7; ++k) {
        std::vector<bool> high(width * height);
        for (std::size_t i = 0; i < high.size(); ++i) high[i] = dense(random);
        std::vector<T> image;
        // 200 and 3 are exact in all three element types. The destination starts at zero, which is
        // neither label, so a pixel left unwritten is noticed.
        for (bool const h : high) image.push_back(h ? T(200) : T(3));
        std::vector<bool> low(high.size());
        std::transform(high.begin(), high.end(), low.begin(), [](bool h) { return !h; });
        std::vector<bool> const opened = union_of_fitting_squares(high, width, height, k);
        std::vector<bool> const closed_low = union_of_fitting_squares(low, width, height, k);
        auto const source = gpu_array<T>(height, width, 1, image, stream);
        auto const destination = gpu_array<T>(height, width, 1, std::vector<T>(image.size()), stream);
        std::size_t bytes = 0;
        ASSERT_EQ(morphology_scratch_bytes<T>({width, height}, &bytes), device::success);
        // The scratch has to hold at least one whole image of T, here 391 elements.
        EXPECT_GE(bytes, static_cast<std::size_t>(width * height) * sizeof(T));
        auto const scratch = gpu_array<uint8_t>(bytes, 1, 1, std::vector<uint8_t>(bytes), stream);
        // Every cell of the mask is set, which makes the structuring element the full k × k square
        // that union_of_fitting_squares assumes.
        auto const mask = gpu_array<uint8_t>(k, k, 1, std::vector<uint8_t>(k * k, 255), stream);
        std::int64_t const step = width * std::int64_t{sizeof(T)};
        for (bool const opening : {true, false}) {
            // Opening and closing share one signature, so a single call site serves both. The
            // second run overwrites the destination of the first, which has been compared by then.
            auto const call = opening ? morphology_open<T> : morphology_close<T>;
            // The anchor k / 2 must equal the offset a of the reference, or for even k the squares
            // would sit one pixel apart.
            ASSERT_EQ(call(device_of(*source), step, device_of(*destination), step, {width, height}, device_of(*mask),
                           {k, k}, {k / 2, k / 2}, device_of(*scratch), bytes, border_type::replicate, context),
                      device::success);
            std::vector<T> expected;
            // Closing treats the low label as opening treats the high one: a pixel stays low only
            // where a fitting low square covers it, hence the negation.
            for (std::size_t i = 0; i < high.size(); ++i)
                expected.push_back((opening ? opened[i] : !closed_low[i]) ? T(200) : T(3));
            EXPECT_EQ(values_of<T>(*destination), expected) << "k " << k << (opening ? " opening" : " closing");
        }
    }
}

TEST(image_ops, morphology_passes_over_nan_and_refuses_bad_arguments_before_queuing_anything) {
    cudaStream_t const stream = new_stream();
    NppStreamContext const context = common::cuda::getNppContext(stream);
    float const nan = std::numeric_limits<float>::quiet_NaN();
    auto const source = gpu_array<float>(1, 3, 1, {1, nan, 2}, stream);
    auto const destination = gpu_array<float>(1, 3, 1, {0, 0, 0}, stream);
    // 12 bytes are one row of three floats, the smallest scratch accepted for this image, as the
    // case with 11 shows.
    auto const scratch = gpu_array<uint8_t>(12, 1, 1, std::vector<uint8_t>(12), stream);
    auto const mask = gpu_array<uint8_t>(1, 3, 1, {255, 255, 255}, stream);
    float* const in = device_of(*source);
    float* const out = device_of(*destination);
    void* const work = device_of(*scratch);
    uint8_t* const bytes = device_of(*mask);
    // Dilation (1, 2, 2) then erosion over three pixels: the NaN never wins.
    ASSERT_EQ(morphology_close<float>(in, 12, out, 12, {3, 1}, bytes, {3, 1}, {1, 0}, work, 12, border_type::replicate,
                                      context),
              device::success);
    // The erosion sees (1, 1, 2), (1, 2, 2) and (2, 2, 2) with the edges replicated, so the minima
    // are 1, 1 and 2, and the NaN pixel itself ends up as 1.
    EXPECT_EQ(values_of<float>(*destination), (std::vector<float>{1, 1, 2}));
    struct refused_case {
        std::string name;
        std::function<device::status()> call;
    };
    // Each case changes one argument of a call that is otherwise valid, so the refusal can only
    // come from that argument.
    std::vector<refused_case> const cases{
        {"other_border",
         [&] {
             return morphology_open<float>(in, 12, out, 12, {3, 1}, bytes, {3, 1}, {1, 0}, work, 12, border_type{0},
                                           context);
         }},
        {"null_mask",
         [&] {
             return morphology_open<float>(in, 12, out, 12, {3, 1}, nullptr, {3, 1}, {1, 0}, work, 12,
                                           border_type::replicate, context);
         }},
        {"null_scratch",
         [&] {
             return morphology_open<float>(in, 12, out, 12, {3, 1}, bytes, {3, 1}, {1, 0}, nullptr, 12,
                                           border_type::replicate, context);
         }},
        {"null_source",
         [&] {
             return morphology_open<float>(nullptr, 12, out, 12, {3, 1}, bytes, {3, 1}, {1, 0}, work, 12,
                                           border_type::replicate, context);
         }},
        {"in_place",
         [&] {
             // Source and destination may not be the same image.
             return morphology_open<float>(in, 12, in, 12, {3, 1}, bytes, {3, 1}, {1, 0}, work, 12,
                                           border_type::replicate, context);
         }},
        {"small_scratch",
         [&] {
             return morphology_open<float>(in, 12, out, 12, {3, 1}, bytes, {3, 1}, {1, 0}, work, 11,
                                           border_type::replicate, context);
         }},
        {"anchor_outside",
         [&] {
             // For a mask three wide the anchor column runs from 0 to 2, so 3 is the first one
             // outside.
             return morphology_open<float>(in, 12, out, 12, {3, 1}, bytes, {3, 1}, {3, 0}, work, 12,
                                           border_type::replicate, context);
         }},
        {"empty_image",
         [&] {
             return morphology_open<float>(in, 12, out, 12, {0, 1}, bytes, {3, 1}, {1, 0}, work, 12,
                                           border_type::replicate, context);
         }},
    };
    // Created after the pointers were fetched, so that only the refused calls could be logged;
    // tracing ends when it goes out of scope.
    call_log const log;
    for (auto const& refused : cases) {
        EXPECT_EQ(refused.call(), device::error_invalid_value) << refused.name;
        EXPECT_EQ(device::get_last_error(), device::error_invalid_value) << refused.name;
    }
    EXPECT_TRUE(log.calls().empty());
    std::size_t size = 0;
    // The size query refuses an empty image itself, unlike the scratch queries of the statistics,
    // which accept a count of zero.
    EXPECT_EQ(morphology_scratch_bytes<float>({0, 1}, &size), device::error_invalid_value);
    device::get_last_error();
}

}  // namespace
}  // namespace vexlar::cuda::image_ops
