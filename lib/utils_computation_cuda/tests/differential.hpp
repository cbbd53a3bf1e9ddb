#pragma once
// Inputs for the tests that hold a kernel to a copy of the arithmetic it replaced: random values and the edges
// where rounding, clamping and comparisons turn, compared bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

namespace hspex_test {

// NaN (quiet, signalling, negative, with payloads), ±inf, ±0, denormals, the extremes of float and each of
// `around` with its neighbours one step either side.
inline std::vector<float> edge_floats(std::vector<float> const& around = {}) {
    using limits = std::numeric_limits<float>;
    std::vector<float> edges{limits::quiet_NaN(),
                             -limits::quiet_NaN(),
                             std::bit_cast<float>(0x7fa0'0001u),
                             std::bit_cast<float>(0xffc0'beefu),
                             limits::infinity(),
                             -limits::infinity(),
                             0.0f,
                             -0.0f,
                             limits::denorm_min(),
                             -limits::denorm_min(),
                             1e-40f,
                             -1e-40f,
                             limits::min(),
                             limits::max(),
                             -limits::max(),
                             limits::lowest()};
    for (float const value : around) {
        edges.push_back(value);
        edges.push_back(std::nextafter(value, limits::infinity()));
        edges.push_back(std::nextafter(value, -limits::infinity()));
    }
    return edges;
}

// `count` elements (at least twice the edges): the edges at the start and again at the end, so that the last
// elements, past any whole vector, meet them too; between them, alternately, random bit patterns (every class of
// float, or every integer) and values uniform in [low, high].
template <class T>
std::vector<T> random_values(std::size_t count, T low, T high, std::vector<T> const& edges, unsigned seed = 48) {
    std::mt19937_64 random(seed);
    std::vector<T> values(edges);
    using uniform = std::conditional_t<std::is_floating_point_v<T>, std::uniform_real_distribution<T>,
                                       std::uniform_int_distribution<std::uint64_t>>;
    uniform within(low, high);
    using bits =
        std::conditional_t<sizeof(T) == 8, std::uint64_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                              std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>;
    while (values.size() + edges.size() < count) {
        if (values.size() % 2 == 0)
            values.push_back(std::bit_cast<T>(static_cast<bits>(random())));
        else
            values.push_back(static_cast<T>(within(random)));
    }
    values.insert(values.end(), edges.begin(), edges.end());
    return values;
}

inline std::vector<float> random_floats(std::size_t count, float low, float high, std::vector<float> const& around = {},
                                        unsigned seed = 48) {
    return random_values<float>(count, low, high, edge_floats(around), seed);
}

// Equal as bytes: NaNs by their payload, zeros by their sign.
template <class T>
::testing::AssertionResult same_bits(std::vector<T> const& ours, std::vector<T> const& reference) {
    if (ours.size() != reference.size())
        return ::testing::AssertionFailure() << ours.size() << " elements, expected " << reference.size();
    for (std::size_t i = 0; i < ours.size(); ++i)
        if (std::memcmp(&ours[i], &reference[i], sizeof(T)) != 0)
            return ::testing::AssertionFailure()
                   << "element " << i << " is " << +ours[i] << ", expected " << +reference[i];
    return ::testing::AssertionSuccess();
}

}  // namespace hspex_test
