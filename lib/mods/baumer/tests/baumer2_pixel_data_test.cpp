/*
 * Checks unpack_pairs, which turns three packed bytes into two 12-bit pixels, and bin_image, which
 * sums blocks of pixels into a 16-bit image. Inputs are small arrays built in memory, so no camera
 * or simulated world takes part. The unpacking tests vary the sensor name, pixel count, thread
 * count and pool size. The binning tests cover leftover columns and rows, sums at and above 65535,
 * and an element type that is refused.
 */
#include "baumer2_pixel_data.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/GenericData.h"

#include <atomic>
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::mods::baumer {
namespace {

std::shared_ptr<common::VexlarThreadPool> pool_of(int workers) {
    return std::make_shared<common::VexlarThreadPool>(workers, 0, "SCHED_OTHER", std::vector<unsigned int>{},
                                                      "BaumerTest");
}

template <class T>
std::shared_ptr<data::GenericData<T>> image(std::uint64_t columns, std::uint64_t rows, std::vector<T> const& values) {
    // The copy below has no bounds check, so `values` must not hold more than columns * rows
    // elements.
    std::uint64_t const dims[3] = {columns, rows, 1};
    auto made = data::GenericData<T>::create(dims, data::MemoryFactory::host_args());
    std::copy(values.begin(), values.end(), made->get_data());
    return made;
}

TEST(BaumerPixels, PackedPairsFollowTheSensorsLayout) {
    struct layout_case {
        char const* sensor;
        std::uint16_t first;
        std::uint16_t second;
    };
    auto const pool = pool_of(2);
    // With bytes AB CD EF, "CMV20000" takes the low nibble of the middle byte as the lowest bits
    // of the first pixel (AB, D), while the other names, the empty one included, take it as the
    // highest (D, AB). The second pixel is EF followed by C in both layouts.
    for (auto const& [sensor, first, second] :
         {layout_case{"CMV20000", 0xABD, 0xEFC}, layout_case{"SimSensor", 0xDAB, 0xEFC},
          layout_case{"", 0xDAB, 0xEFC}}) {
        std::uint8_t const bytes[] = {0xAB, 0xCD, 0xEF};
        std::uint16_t pixels[2] = {};
        unpack_pairs(bytes, pixels, 2, sensor, 1, pool);
        EXPECT_EQ(pixels[0], first) << sensor;
        EXPECT_EQ(pixels[1], second) << sensor;
    }
}

TEST(BaumerPixels, ChunksCoverEveryPairAndAnOddLastPixelStaysUnwritten) {
    struct chunk_case {
        std::uint64_t pixels;
        int threads;
    };
    auto const pool = pool_of(3);
    // The 4 pairs of 8 pixels do not divide evenly among 3 threads, and neither do the 500 pairs
    // of 1001 pixels among 7. A thread count of 0 must still convert everything.
    for (auto const& [pixels, threads] :
         {chunk_case{8, 3}, chunk_case{8, 1}, chunk_case{9, 4}, chunk_case{7, 0}, chunk_case{1001, 7}}) {
        // Only full pairs have input: 9 pixels get 12 bytes, so reading a fifth pair would run
        // past the end.
        std::vector<std::uint8_t> bytes(pixels / 2 * 3);
        std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
        // A 12-bit result is at most 0x0FFF, so 0xFFFF marks a pixel that was never written.
        std::vector<std::uint16_t> converted(pixels, 0xFFFF);
        unpack_pairs(bytes.data(), converted.data(), pixels, "other", threads, pool);
        for (std::uint64_t pair = 0; pair < pixels / 2; ++pair) {
            auto const* b = &bytes[3 * pair];
            // For pair 0 the bytes are 1, 2, 3: the first pixel is 1 + 2 * 256 = 513, the second 3
            // * 16 + 0 = 48.
            EXPECT_EQ(converted[2 * pair], b[0] + (b[1] & 0x0F) * 256) << pixels << " pixels, pair " << pair;
            EXPECT_EQ(converted[2 * pair + 1], b[2] * 16 + (b[1] >> 4)) << pixels << " pixels, pair " << pair;
        }
        if (pixels % 2 == 1) {
            EXPECT_EQ(converted.back(), 0xFFFF) << pixels << " pixels";
        }
    }
}

// Regression: unpacking waited for chunks queued behind the frame jobs that occupied every worker.
TEST(BaumerPixels, UnpackingFromEveryWorkerOfItsPoolFinishes) {
    // With a single worker, the thread that unpacks is the only one the pool has, so no other
    // could run a queued chunk.
    for (int workers : {1, 4}) {
        auto const pool = pool_of(workers);
        std::vector<int> frames(static_cast<std::size_t>(workers));
        std::atomic<int> finished{0};
        common::runOnThreadPool(
            frames,
            [&](int) {
                std::vector<std::uint8_t> bytes(3 * 64, 0x11);
                std::vector<std::uint16_t> converted(128);
                unpack_pairs(bytes.data(), converted.data(), 128, "other", 3, pool);
                unpack_pairs(bytes.data(), converted.data(), 128, "other", 1, pool);
                // Bytes of 0x11 give 0x11 * 16 + 1 = 0x111 for the second pixel of a pair, here
                // the last one of the buffer.
                if (converted.back() == 0x111) ++finished;
            },
            pool, true);
        EXPECT_EQ(finished, workers);
    }
}

TEST(BaumerPixels, BinningSumsBlocksAndDropsTheRest) {
    // Blocks of 2 x 2 fit twice across 5 columns and once down 3 rows; the fifth column and third
    // row are dropped. Each sum is 4 * 255 = 1020, which needs more than the 8 bits of the input.
    auto const all_255 = image<std::uint8_t>(5, 3, std::vector<std::uint8_t>(15, 255));
    auto const binned = bin_image(*all_255, 2, 2);
    auto const& words = dynamic_cast<data::GenericData<std::uint16_t> const&>(*binned);
    ASSERT_EQ(words.getColumns(), 2u);
    ASSERT_EQ(words.getRows(), 1u);
    EXPECT_EQ(words.get_data()[0], 1020);
    EXPECT_EQ(words.get_data()[1], 1020);

    auto const rows = image<std::uint8_t>(5, 2, {0, 1, 2, 3, 4, 10, 11, 12, 13, 14});
    auto const pairs = bin_image(*rows, 2, 1);
    auto const& summed = dynamic_cast<data::GenericData<std::uint16_t> const&>(*pairs);
    ASSERT_EQ(summed.getColumns(), 2u);
    ASSERT_EQ(summed.getRows(), 2u);
    // 0+1, 2+3, 10+11 and 12+13; the 4 and 14 in the odd column belong to no block.
    EXPECT_EQ(std::vector<std::uint16_t>(summed.get_data(), summed.get_data() + 4),
              (std::vector<std::uint16_t>{1, 5, 21, 25}));
}

// Regression: sums above 65535 wrapped to small values.
TEST(BaumerPixels, BinningSaturatesInsteadOfWrapping) {
    // The sum is 80003, which would wrap to 14467 in 16 bits.
    auto const bright = image<std::uint16_t>(2, 2, {40000, 40000, 1, 2});
    auto const binned = bin_image(*bright, 2, 2);
    EXPECT_EQ(dynamic_cast<data::GenericData<std::uint16_t> const&>(*binned).get_data()[0], 65535);
    // 65000 + 535 is exactly 65535, the largest sum that fits without clamping.
    auto const just = image<std::uint16_t>(2, 1, {65000, 535});
    EXPECT_EQ(dynamic_cast<data::GenericData<std::uint16_t> const&>(*bin_image(*just, 2, 1)).get_data()[0], 65535);
}

TEST(BaumerPixels, BinningOtherElementTypesIsNotImplemented) {
    auto const floats = image<float>(2, 2, {1, 2, 3, 4});
    EXPECT_THROW(bin_image(*floats, 2, 2), common::exception_not_implemented);
}

}  // namespace
}  // namespace vexlar::mods::baumer
