// The averaging of the frames of one shot, on the CPU path (host memory) and on the GPU path (every frame in
// CUDA-optimised memory, run by the device layer's host back end).
#include "vexlar/computation/average.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/GPSData.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace vexlar::computation {
namespace {

using namespace hspex_test;
using data::IData;
using item_list = std::vector<std::shared_ptr<IData>>;

// Takes ownership of an object made with new and releases it through the data library's own
// function instead of a plain delete.
template <class T>
std::shared_ptr<T> item(T* made) {
    return std::shared_ptr<T>(made, &data::ForeignDelete::static_release);
}

// The one item that `name` holds after averaging, as U.
template <class U>
std::shared_ptr<U> single(data::shot_data_map const& averaged, std::string const& name) {
    // A missing name raises here. An empty list or an item of another type gives null, which
    // callers have to check before use.
    auto const& items = averaged.at(name);
    EXPECT_EQ(items.size(), 1u) << name;
    return items.empty() ? nullptr : std::dynamic_pointer_cast<U>(items.front());
}

// The mean of one-element frames holding `values`, in memory of `kind`.
template <class T>
T mean_of(std::vector<T> const& values, int32_t kind = host_memory) {
    // Each value becomes a frame of its own with one pixel and one channel, so the result shows
    // the rounding of a single mean.
    item_list frames;
    for (T const value : values) frames.push_back(array_of<T>({value}, 1, 1, kind));
    auto const [count, averaged] = average_by_type({{"cam", frames}}, false);
    // The count returned for a list that is averaged is its number of frames.
    EXPECT_EQ(count, values.size());
    auto const result = single<GenericData<T>>(averaged, "cam");
    // Without a result the value is zero, so that the caller's comparison fails instead of the
    // test crashing on a null pointer.
    return result ? values_of<T>(*result).front() : T{};
}

TEST(average_by_type, averages_into_a_new_item_and_leaves_the_callers_map_alone) {
    auto const ones = array_of<uint8_t>({1, 1, 1, 1}, 2);
    auto const twos = array_of<uint8_t>({2, 2, 2, 2}, 2);
    data::shot_data_map const shot{{"cam", {ones, twos}}};
    auto const [count, averaged] = average_by_type(shot, false);
    EXPECT_EQ(count, 2u);
    auto const result = single<GenericData<uint8_t>>(averaged, "cam");
    ASSERT_NE(result, nullptr);
    // The mean of 1 and 2 is 1.5, which the CPU path rounds up to 2.
    EXPECT_EQ(values_of<uint8_t>(*result), (std::vector<uint8_t>{2, 2, 2, 2}));
    // The lists hold shared pointers, so equality means the same two objects, not merely equal
    // pixels.
    EXPECT_EQ(shot.at("cam"), (item_list{ones, twos}));

    auto const info = item(new data::CamDataInfo);
    // Lists with a single item have nothing to average: the count is 0 and the very same items
    // come back.
    data::shot_data_map const singles{{"cam", {ones}}, {"cam_info", {info}}};
    auto const [single_count, unchanged] = average_by_type(singles, false);
    EXPECT_EQ(single_count, 0u);
    EXPECT_EQ(unchanged, singles);
}

// The cases sit at the edges of the rounding: 1.5 gives 2, 0.5 gives 1, and 43 / 4 = 10.75 gives
// 11.
TEST(average_by_type, the_cpu_path_rounds_half_up_and_clamps_from_a_double_mean) {
    EXPECT_EQ(mean_of<uint8_t>({1, 2}), 2);
    EXPECT_EQ(mean_of<uint8_t>({0, 1}), 1);
    // The sum 196604 divided by 3 is about 65534.67; it rounds up to the largest uint16 value and
    // must not wrap to 0.
    EXPECT_EQ(mean_of<uint16_t>({65535, 65535, 65534}), 65535);
    EXPECT_EQ(mean_of<uint16_t>({10, 11, 11, 11}), 11);
    EXPECT_EQ(mean_of<float>({1, 2}), 1.5f);
    // The sum of 6.0e38 is beyond the range of float but not of double, so the mean survives only
    // with a double sum.
    EXPECT_EQ(mean_of<float>({3.0e38f, 3.0e38f}), 3.0e38f);
    EXPECT_EQ(mean_of<double>({1, 2, 4}), 2.3333333333333335);
}

// The same inputs as on the CPU path give other results here in some cases, so which path a list
// takes is visible in the pixels.
TEST(average_by_type, the_gpu_path_sums_in_float_and_rounds_ties_to_even) {
    // 2.5 is a tie and goes to the even 2; the next line shows the CPU path giving 3 for the same
    // frames.
    EXPECT_EQ(mean_of<uint16_t>({2, 3}, optimised_memory), 2);
    EXPECT_EQ(mean_of<uint16_t>({2, 3}, host_memory), 3);
    // The float sum overflows to infinity before the division, unlike the double sum of the CPU
    // path.
    EXPECT_EQ(mean_of<float>({3.0e38f, 3.0e38f}, optimised_memory), std::numeric_limits<float>::infinity());
    EXPECT_EQ(mean_of<uint8_t>({1, 2}, optimised_memory), 2);
    // 0.5 goes to the even 0, where the CPU path gives 1.
    EXPECT_EQ(mean_of<uint8_t>({0, 1}, optimised_memory), 0);
    EXPECT_EQ(mean_of<uint16_t>({10, 11, 11, 11}, optimised_memory), 11);
    EXPECT_EQ(mean_of<float>({1, 2}, optimised_memory), 1.5f);
}

// The second frame is the first plus 2, so each mean is the first plus 1. All values of a frame
// differ, so a swapped row, column or channel would show.
TEST(average_by_type, the_gpu_path_averages_every_channel_of_multi_row_frames) {
    auto const first = array_of<uint16_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 2, 3, optimised_memory);
    auto const second = array_of<uint16_t>({3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 2, 3, optimised_memory);
    auto const [count, averaged] = average_by_type({{"cam", {first, second}}}, false);
    auto const result = single<GenericData<uint16_t>>(averaged, "cam");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ((std::vector<uint64_t>{result->getColumns(), result->getRows(), result->getChannels()}),
              (std::vector<uint64_t>{2, 2, 3}));
    EXPECT_EQ(values_of<uint16_t>(*result), (std::vector<uint16_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
}

// A list whose frames are all in optimised memory takes the GPU path, which has no averaging for
// double and raises.
TEST(average_by_type, double_frames_go_to_the_gpu_only_to_be_refused) {
    std::vector<double> const values{1, 2, 4};
    try {
        mean_of<double>(values, optimised_memory);
        ADD_FAILURE() << "double frames were averaged on the GPU";
    } catch (common::exception_implementation_error const& error) {
        EXPECT_EQ(get_msgid(error.message), "Invalid data type for CUDA averaging");
    }
    // One frame in host memory is enough to send the whole list to the CPU path, which does
    // average doubles: 7 / 3.
    item_list const mixed{array_of<double>({1}, 1, 1, optimised_memory), array_of<double>({2}, 1, 1, host_memory),
                          array_of<double>({4}, 1, 1, optimised_memory)};
    auto const result = single<GenericData<double>>(average_by_type({{"cam", mixed}}, false).second, "cam");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(values_of<double>(*result).front(), 2.3333333333333335);
}

TEST(average_by_type, a_failing_device_call_of_the_gpu_path_raises_instead_of_leaving_its_result) {
    using device::host_call;
    // Each kind of device call is made to fail in turn, for integer and for float frames, since
    // the two do not make the same calls.
    for (host_call const failing : {host_call::launch, host_call::memset, host_call::malloc_async}) {
        for (bool const floats : {false, true}) {
            if (floats && failing == host_call::malloc_async) continue;  // the float path allocates nothing
            item_list frames;
            for (int value : {1, 2}) {
                if (floats)
                    frames.push_back(array_of<float>({float(value)}, 1, 1, optimised_memory));
                else
                    frames.push_back(array_of<uint8_t>({uint8_t(value)}, 1, 1, optimised_memory));
                // Uploaded before the failure is armed, so that only the averaging meets it.
                std::dynamic_pointer_cast<data::IGenericData>(frames.back())->getMemory()->get_const_device();
            }
            // Armed only now, after both frames have been built and uploaded.
            device::fail_next_host_call(failing, device::error_launch_failure);
            EXPECT_THROW(average_by_type({{"cam", frames}}, false), common::exception_cuda_general_failure)
                << static_cast<int>(failing) << " " << floats;
            // Disarms the failure in case it was not used up, so that it cannot reach the next
            // round.
            device::fail_next_host_call(failing, device::success);
        }
    }
    // Averaging must work again after the failures: 1.5 goes to the even 2.
    EXPECT_EQ(mean_of<uint8_t>({1, 2}, optimised_memory), 2);
}

// Each list fails for a reason of its own: an element type that is not averaged, unequal lengths,
// items of different classes, and a null first item. Such lists come back with all their items
// instead of raising.
TEST(average_by_type, lists_that_do_not_qualify_are_kept_whole) {
    auto const now = std::chrono::system_clock::now();
    item_list const integers{array_of<uint32_t>({1}), array_of<uint32_t>({2}), array_of<uint32_t>({3})};
    item_list const uneven{array_of<uint8_t>({1, 2}, 2), array_of<uint8_t>({1, 2, 3}, 3)};
    item_list const gps{item(new data::GPSData(1, 2, 3, now)), item(new data::CamDataInfo)};
    item_list const headless{nullptr, array_of<uint8_t>({1})};
    data::shot_data_map const shot{{"integers", integers}, {"uneven", uneven}, {"gps", gps}, {"headless", headless}};
    auto const [count, averaged] = average_by_type(shot, false);
    // Three is the length of the longest list, `integers`, although nothing was averaged.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(averaged, shot);
}

TEST(average_by_type, camera_infos_keep_the_first_with_the_frame_count) {
    auto const first = item(new data::CamDataInfo);
    first->gain = 7.5;
    first->pixel_format = "Mono12";
    // 300 frames exceed what is recorded and are reported as 255; 2 are reported as they are.
    for (std::size_t const frames : {300u, 2u}) {
        item_list infos{first};
        // The others keep their defaults, so a gain of 7.5 in the result can only come from the
        // first.
        for (std::size_t i = 1; i < frames; ++i) infos.push_back(item(new data::CamDataInfo));
        auto const info = single<data::CamDataInfo>(average_by_type({{"cam_info", infos}}, false).second, "cam_info");
        ASSERT_NE(info, nullptr);
        // The result is a new object; the caller's first info must keep its own count, as the last
        // check of this test shows.
        EXPECT_NE(info, first);
        EXPECT_EQ(info->averages, std::min<std::size_t>(frames, 255));
        EXPECT_EQ(info->gain, 7.5);
        EXPECT_EQ(info->pixel_format, "Mono12");
    }
    EXPECT_EQ(first->averages, 1);
}

// Only the values are averaged: (1 + 3) / 2 = 2 and (2 + 5) / 2 = 3.5. Wavelengths, exposure time
// and load level come from the first spectrum; the 9s of the second would show if they were mixed
// in.
TEST(average_by_type, point_spectra_are_averaged_value_by_value) {
    item_list const spectra{item(new data::PointSpectrumData({500, 600}, {1, 2}, 0.5, 0.7)),
                            item(new data::PointSpectrumData({500, 600}, {3, 5}, 9, 9))};
    auto const mean =
        single<data::PointSpectrumData>(average_by_type({{"spectrum", spectra}}, false).second, "spectrum");
    ASSERT_NE(mean, nullptr);
    EXPECT_EQ(mean->get_wavelengths(), (std::vector<uint32_t>{500, 600}));
    EXPECT_EQ(mean->get_values(), (std::vector<float>{2, 3.5}));
    EXPECT_EQ(mean->get_exposure_time(), 0.5);
    EXPECT_EQ(mean->get_load_level(), 0.7);
}

TEST(average_by_type, gps_fixes_are_combined_with_the_callers_choice_of_rule) {
    // Cut to whole seconds, so that the times compared below are exact.
    auto const t = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    using std::chrono::seconds;
    // The fixes are unevenly spaced in time and position, so that the two rules have a chance to
    // differ.
    std::vector<std::shared_ptr<data::GPSData>> const fixes{item(new data::GPSData(10, 20, 300, t)),
                                                            item(new data::GPSData(11, 21, 303, t - seconds(1))),
                                                            item(new data::GPSData(15, 25, 330, t - seconds(3)))};
    item_list const items(fixes.begin(), fixes.end());
    for (bool const advanced : {false, true}) {
        auto const fix = single<data::GPSData>(average_by_type({{"gps", items}}, advanced).second, "gps");
        ASSERT_NE(fix, nullptr);
        // The expected fix comes from the same rule called directly, so this checks that the flag
        // and the items are passed on, not the rule itself.
        auto const expected = data::GPSData::average(fixes, advanced);
        EXPECT_EQ(fix->get_latitude(), expected->get_latitude()) << advanced;
        EXPECT_EQ(fix->get_longitude(), expected->get_longitude()) << advanced;
        EXPECT_EQ(fix->get_altitude(), expected->get_altitude()) << advanced;
        EXPECT_EQ(fix->get_time(), expected->get_time()) << advanced;
    }
    // The two rules differ on this track, so the flag is seen to reach the combination.
    EXPECT_NE(data::GPSData::average(fixes, false)->get_latitude(),
              data::GPSData::average(fixes, true)->get_latitude());

    // On an evenly spaced track the simple rule has a result that can be checked by hand: the
    // middle fix, in position as well as in time.
    item_list const even{item(new data::GPSData(10, 20, 300, t)), item(new data::GPSData(11, 21, 303, t - seconds(1))),
                         item(new data::GPSData(12, 22, 306, t - seconds(2)))};
    auto const fix = single<data::GPSData>(average_by_type({{"gps", even}}, false).second, "gps");
    ASSERT_NE(fix, nullptr);
    EXPECT_EQ(fix->get_latitude(), 11);
    EXPECT_EQ(fix->get_longitude(), 21);
    EXPECT_EQ(fix->get_altitude(), 303);
    EXPECT_EQ(fix->get_time(), t - seconds(1));
}

// ---- the CPU mean against the element-wise double mean it replaced ----

// The element-wise loop the CPU path ran before it summed frame by frame: a double sum over the frames per
// element, divided by their count, rounded half up and clamped for integers, clamped to its range for float.
template <class T>
std::vector<T> reference_mean(std::vector<std::vector<T>> const& frames) {
    // The first frame sets the length, so there must be at least one frame and none may be shorter
    // than the first.
    std::vector<T> means(frames.front().size());
    auto const n = static_cast<double>(frames.size());
    for (std::size_t i = 0; i < means.size(); ++i) {
        double sum = 0.0;
        // Added in the order of the frames: floating-point sums depend on the order, and the
        // results are compared bit by bit.
        for (auto const& frame : frames) sum += static_cast<double>(frame[i]);
        double const mean = sum / n;
        if constexpr (std::is_integral_v<T>) {
            // Adding 0.5 and cutting the fraction rounds halves up, so 1.5 becomes 2. The clamps
            // come first because converting a value outside the type's range is undefined.
            constexpr double largest = std::numeric_limits<T>::max();
            if (mean < 0.0)
                means[i] = 0;
            else if (mean > largest)
                means[i] = std::numeric_limits<T>::max();
            else
                means[i] = static_cast<T>(mean + 0.5);
        } else if constexpr (std::is_same_v<T, float>) {
            // An infinite mean therefore becomes the largest finite float of its sign; the double
            // branch below has no such clamp.
            constexpr double largest = std::numeric_limits<float>::max();
            means[i] = static_cast<float>(std::clamp(mean, -largest, largest));
        } else {
            means[i] = mean;
        }
    }
    return means;
}

// Values that meet the roundings' and clamps' edges: extremes, and for floating point both zeros,
// infinities, NaNs with their own payloads, subnormals and neighbours of halves.
template <class T>
std::vector<T> edge_values() {
    using limits = std::numeric_limits<T>;
    if constexpr (std::is_integral_v<T>) {
        return {0, 1, 2, limits::max(), static_cast<T>(limits::max() - 1), static_cast<T>(limits::max() / 2)};
    } else {
        // Changing bits in the first byte, which on a little-endian machine holds the low end of
        // the mantissa, gives a NaN that differs from the usual one only in its payload. The bytes
        // are moved by memcpy to avoid aliasing the value through another type.
        T const payload_nan = [] {
            T value = limits::quiet_NaN();
            unsigned char bytes[sizeof(T)];
            std::memcpy(bytes, &value, sizeof(T));
            bytes[0] ^= 0x5a;
            std::memcpy(&value, bytes, sizeof(T));
            return value;
        }();
        return {T(0),
                -T(0),
                limits::infinity(),
                -limits::infinity(),
                limits::quiet_NaN(),
                -limits::quiet_NaN(),
                payload_nan,
                limits::max(),
                -limits::max(),
                limits::lowest(),
                limits::denorm_min(),
                -limits::denorm_min(),
                limits::min(),
                T(0.5),
                std::nextafter(T(0.5), T(1)),
                T(1) / T(3),
                T(65535.5),
                T(-1)};
    }
}

template <class T>
std::vector<T> random_values(std::size_t count, std::mt19937& random) {
    std::vector<T> values(count);
    if constexpr (std::is_integral_v<T>) {
        // Drawn as unsigned and then cast, because the standard does not allow 8-bit types for
        // this distribution.
        std::uniform_int_distribution<unsigned> draw(0, std::numeric_limits<T>::max());
        for (T& value : values) value = static_cast<T>(draw(random));
    } else {
        std::uniform_real_distribution<T> draw(-1000, 1000);
        for (T& value : values) value = draw(random);
    }
    return values;
}

// `count` frames of `size` elements: random values, with edge values strewn over the last ones and the last
// column given the largest value.
template <class T>
std::vector<std::vector<T>> frames_for(std::size_t count, std::size_t size, std::mt19937& random) {
    auto const edges = edge_values<T>();
    std::vector<std::vector<T>> frames;
    for (std::size_t k = 0; k < count; ++k) {
        auto values = random_values<T>(size, random);
        std::uniform_int_distribution<std::size_t> pick(0, edges.size() - 1);
        // Every third element from the middle on gets an edge value: with 7 elements these are
        // indices 3 and 6, and 6 is then replaced by the largest value.
        for (std::size_t i = size / 2; i < size; i += 3) values[i] = edges[pick(random)];
        // All frames get this value in the same place, so the sum of the last column is the
        // largest that integer frames can reach. The size must be at least 1.
        values.back() = std::numeric_limits<T>::max();
        frames.push_back(std::move(values));
    }
    return frames;
}

// Calls the averaging of one element type directly, past average_by_type and its choice of path;
// the arrays are made with the default kind of memory.
template <class T>
std::vector<T> library_mean(std::vector<std::vector<T>> const& frames) {
    std::vector<std::shared_ptr<GenericData<T>>> arrays;
    for (auto const& frame : frames) arrays.push_back(array_of<T>(frame));
    return values_of<T>(*GenericDataHelper<T>::math::average(arrays));
}

// Compares bytes instead of values, since == would take the two zeros as equal and no NaN as equal
// to itself.
template <class T>
void expect_same_bits(std::vector<std::vector<T>> const& frames, std::string const& what) {
    auto const expected = reference_mean(frames);
    auto const actual = library_mean(frames);
    ASSERT_EQ(actual.size(), expected.size()) << what;
    if (std::memcmp(actual.data(), expected.data(), expected.size() * sizeof(T)) == 0) return;
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (std::memcmp(&actual[i], &expected[i], sizeof(T)) != 0) {
            // Reports just the first element that differs. The unary plus makes uint8 values print
            // as numbers instead of characters.
            ADD_FAILURE() << what << ": element " << i << " is " << +actual[i] << ", was " << +expected[i];
            return;
        }
}

// An empty fixture that serves to run the tests below once per element type.
template <class T>
class cpu_mean : public testing::Test {};
using element_types = testing::Types<uint8_t, uint16_t, float, double>;
TYPED_TEST_SUITE(cpu_mean, element_types);

// The sizes cover part of a block, one block less and plus one element, and 12295 = 3 × 4096 + 7,
// that is several whole blocks with a tail.
TYPED_TEST(cpu_mean, matches_the_element_wise_double_mean_bit_for_bit) {
    using T = TypeParam;
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(48);
    // Sizes around the summing block of 4096 elements; counts from one frame to many.
    for (std::size_t const size : {1u, 7u, 4095u, 4096u, 4097u, 12295u})
        for (std::size_t const count : {1u, 2u, 3u, 7u, 8u, 33u})
            expect_same_bits(frames_for<T>(count, size, random),
                             std::to_string(count) + " frames of " + std::to_string(size));
}

TYPED_TEST(cpu_mean, every_pair_of_edge_values_matches_the_element_wise_double_mean) {
    using T = TypeParam;
    auto const edges = edge_values<T>();
    std::vector<std::vector<T>> frames(3);
    // Builds one element per ordered triple of edge values, 216 for integers and 5832 for floating
    // point, so that each value also meets the others in each frame position.
    for (T const a : edges)
        for (T const b : edges)
            for (T const c : edges) {
                frames[0].push_back(a);
                frames[1].push_back(b);
                frames[2].push_back(c);
            }
    expect_same_bits(frames, "three frames");
    // Without the third frame the first two still hold all ordered pairs, each repeated.
    frames.pop_back();
    expect_same_bits(frames, "two frames");
}

TYPED_TEST(cpu_mean, many_frames_of_the_largest_value_match_the_element_wise_double_mean) {
    using T = TypeParam;
    std::mt19937 random(4);
    // 256 and 257 uint8 frames lie on either side of the 16-bit sums, 16383 and 16384 uint16 frames on either
    // side of the 31-bit ones.
    for (std::size_t const count : {255u, 256u, 257u, 16383u, 16384u, 16385u}) {
        auto frames = frames_for<T>(count, 5, random);
        // Every second frame holds nothing but the largest value. In the last column the others do
        // too, so with 257 uint8 frames its sum is 257 × 255 = 65535, exactly the largest 16-bit
        // value.
        for (std::size_t k = 0; k < count; k += 2) frames[k] = std::vector<T>(5, std::numeric_limits<T>::max());
        expect_same_bits(frames, std::to_string(count) + " frames");
    }
}

TEST(GenericDataHelper, the_result_is_flagged_when_any_input_is) {
    std::vector<std::shared_ptr<GenericData<uint8_t>>> const frames{array_of<uint8_t>({1}), array_of<uint8_t>({2}),
                                                                    array_of<uint8_t>({3})};
    // Only the last frame is flagged, so looking at the first one alone would not be enough.
    frames.back()->set_forceNoFragment(true);
    auto const averaged = GenericDataHelper<uint8_t>::math::average(frames);
    EXPECT_TRUE(averaged->get_forceNoFragment());
    // The first two frames are not flagged, so the flag must not be set regardless of the inputs.
    EXPECT_FALSE(GenericDataHelper<uint8_t>::math::average({frames[0], frames[1]})->get_forceNoFragment());
}

TEST(GenericDataHelper, unequal_lengths_are_reported_at_debug_level) {
    auto const previous = get_global_loglevel();
    // The message has debug level, so the global level is lowered for the calls and put back
    // before the checks.
    set_global_loglevel(common::level::debug);
    scoped_capture capture;
    GenericDataHelper<float>::internals::verify_datas_length(
        {array_of<float>({1, 2, 3, 4}), array_of<float>({1, 2, 3, 4, 5, 6})});
    // Equal lengths must not be reported; the count of one below covers this call as well.
    GenericDataHelper<float>::internals::verify_datas_length({array_of<float>({1, 2}), array_of<float>({3, 4})});
    set_global_loglevel(previous);
    auto const reports = std::ranges::count_if(capture.entries(), [](capturing_sink::entry const& entry) {
        return entry.text.find("expects equal lengths") != std::string::npos;
    });
    EXPECT_EQ(reports, 1);
    // Checks the exact entry, including its level and the line for each input with its length.
    EXPECT_EQ(std::ranges::count(capture.entries(),
                                 capturing_sink::entry{common::level::debug,
                                                       "vexlar::data::GenericData<...>::average(..) expects equal "
                                                       "lengths in input vector but lengths are\nlength of "
                                                       "input[0]=4\nlength of input[1]=6",
                                                       ""}),
              1);
}

// A slice of 4 rows × 5 columns of T from a three-channel source of element type S in memory of `kind`.
template <class T, class S>
void expect_a_slice(int32_t kind) {
    SCOPED_TRACE(::testing::Message() << sizeof(T) << "-byte slice of a " << sizeof(S) << "-byte source in " << kind);
    // Rows come first when creating, whereas the checks below list the columns first.
    auto const source = GenericData<S>::create(4, 5, 3, {kind, true, std::nullopt, false});
    auto const slice = GenericDataHelper<T>::allocation::allocate_slice(source.get());
    EXPECT_EQ((std::vector<uint64_t>{slice->getColumns(), slice->getRows(), slice->getChannels()}),
              (std::vector<uint64_t>{5, 4, 1}));
    EXPECT_EQ(slice->length(), 20U);
    // bytes() is the size of one element, not of the whole array of 20.
    EXPECT_EQ(slice->bytes(), sizeof(T));
    EXPECT_EQ(slice->getMemoryType(), kind);
}

TEST(GenericDataHelper, a_slice_is_one_channel_of_the_sources_size_in_its_kind_of_memory) {
    for (int32_t const kind : {host_memory, optimised_memory}) {
        // The slice's element type is narrower than, equal to and, in the last case, wider than
        // that of the source, so a size taken from the source's type would show.
        expect_a_slice<uint8_t, float>(kind);
        expect_a_slice<float, float>(kind);
        expect_a_slice<float, uint16_t>(kind);
    }
}

TEST(GenericDataHelper, an_rgb_frame_is_three_uint8_channels_of_the_sources_size_in_its_kind_of_memory) {
    for (int32_t const kind : {host_memory, optimised_memory}) {
        // The source has one float channel, so neither the three channels nor the element type of
        // the frame can come from it.
        auto const source = GenericData<float>::create(4, 5, 1, {kind, true, std::nullopt, false});
        auto const frame = GenericDataHelper<uint8_t>::allocation::allocate_RGB(source.get(), true);
        EXPECT_EQ((std::vector<uint64_t>{frame->getColumns(), frame->getRows(), frame->getChannels()}),
                  (std::vector<uint64_t>{5, 4, 3}));
        EXPECT_EQ(frame->getMemoryType(), kind);
        auto const* bytes = static_cast<uint8_t const*>(frame->get_const_anonymous());
        // All 5 × 4 × 3 = 60 bytes must read as zero, in both kinds of memory.
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + frame->length()), std::vector<uint8_t>(60, 0)) << kind;
    }
}

}  // namespace
}  // namespace vexlar::computation
