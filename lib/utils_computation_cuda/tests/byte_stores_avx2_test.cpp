#include "kernels/byte_stores_avx2.h"

#include "kernels/colormap.h"
#include "kernels/convertTo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace vexlar::cuda::computation {
namespace {

// Floats of every bit pattern, a block at a time.
constexpr uint64_t patterns = uint64_t{1} << 32;
constexpr std::size_t block = std::size_t{1} << 16;

// The first pattern whose bytes differ between the AVX2 loop and the kernel's operator() (in the host back
// end's own loop, which runs every index on a CPU without AVX2), or `patterns` for none. The pattern space is split
// among threads; `run(source, avx2, reference, count)` fills both outputs and gives how many the AVX2 loop took.
template <class Run>
uint64_t first_difference(std::size_t bytes_per_value, Run run) {
    unsigned const threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::atomic<uint64_t> next = 0, first = patterns;
    auto const work = [&] {
        std::vector<float> source(block);
        std::vector<uint8_t> avx2(block * bytes_per_value), reference(block * bytes_per_value);
        for (uint64_t start; (start = next.fetch_add(block)) < patterns && start < first.load();) {
            for (std::size_t i = 0; i < block; ++i) source[i] = std::bit_cast<float>(static_cast<uint32_t>(start + i));
            std::size_t const taken = run(source.data(), avx2.data(), reference.data(), block);
            // Values the AVX2 loop left to the kernel's count as differences.
            std::size_t const compared = taken * bytes_per_value;
            if (taken == block && std::memcmp(avx2.data(), reference.data(), compared) == 0) continue;
            auto const differing = std::mismatch(avx2.begin(), avx2.begin() + compared, reference.begin()).first;
            uint64_t const pattern = start + static_cast<std::size_t>(differing - avx2.begin()) / bytes_per_value;
            for (uint64_t seen = first.load(); pattern < seen && !first.compare_exchange_weak(seen, pattern);) {}
        }
    };
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    pool.clear();
    return first.load();
}

bool has_avx2() { return __builtin_cpu_supports("avx2"); }

// The window [0, 1] makes a value its own place in it, so every float reaches the ramps as itself.
TEST(jet_bytes_avx2, gives_the_bytes_of_the_kernel_for_every_float) {
    if (!has_avx2()) GTEST_SKIP() << "no AVX2";
    uint64_t const first =
        first_difference(3, [](float const* source, uint8_t* avx2, uint8_t* reference, std::size_t count) {
            device::detail::run_on_host_plain(kernel_jet_cm<float, uint8_t>{{source, reference, 1.0f, 0.0f, 255.0f}}, 0,
                                              count);
            return jet_bytes_avx2(source, avx2, 0.0f, 1.0f, 255.0f, count);
        });
    EXPECT_EQ(first, patterns) << "bit pattern " << std::hex << first;
}

TEST(float_bytes_avx2, gives_the_bytes_of_the_conversion_for_every_float) {
    if (!has_avx2()) GTEST_SKIP() << "no AVX2";
    uint64_t const first = first_difference(1, [](float const* source, uint8_t* avx2, uint8_t* reference,
                                                  std::size_t count) {
        device::detail::run_on_host_plain(convertToKernel<float, uint8_t, false>{source, reference, 1.0f}, 0, count);
        return float_bytes_avx2(source, avx2, nullptr, count);
    });
    EXPECT_EQ(first, patterns) << "bit pattern " << std::hex << first;
}

}  // namespace
}  // namespace vexlar::cuda::computation
