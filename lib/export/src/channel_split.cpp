/*
 * Rearranges pixel-interleaved samples into one contiguous run per channel. split_interleaved
 * chooses an unsigned integer type by sample width, since values are only moved and not computed
 * with, and passes on to split_channels, which goes tile by tile. With SSE2, 16-bit samples take a
 * specialization that transposes blocks of eight pixels by eight channels. No state is kept
 * between calls, and source and target must not overlap, because runs are written while later
 * pixels are still to be read.
 */
#include "channel_split.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vexlar::processing {
namespace {

// Splitting interleaved pixels into one run per channel: run c starts at target + c x stride samples. Tiles of a few
// pixels keep the strided reads within the first-level cache, and the next tile is fetched ahead.
constexpr std::size_t split_tile = 128;

// Requests the next tile one 64-byte step at a time: ten channels of 16-bit samples make 128 x 10
// x 2 = 2560 bytes, hence 40 prefetches.
template <class T>
void prefetch_tile(T const* in, std::size_t first, std::size_t pixels, std::size_t channels) {
    // Only a full next tile is fetched, which keeps the addresses inside the image: of 300 pixels,
    // the tile at 0 fetches ahead (256 <= 300), the one at 128 does not (384 > 300).
    if (first + 2 * split_tile > pixels) return;
    auto const* next = reinterpret_cast<char const*>(in + (first + split_tile) * channels);
    for (std::size_t byte = 0; byte < split_tile * channels * sizeof(T); byte += 64) __builtin_prefetch(next + byte);
}

template <class T>
void split_channels(T const* in, std::size_t pixels, std::size_t channels, T* out, std::size_t stride) {
    for (std::size_t first = 0; first < pixels; first += split_tile) {
        prefetch_tile(in, first, pixels, channels);
        // The last tile may be short: 300 pixels give tiles of 128, 128 and 44.
        std::size_t const count = std::min(split_tile, pixels - first);
        for (std::size_t channel = 0; channel < channels; ++channel) {
            T const* from = in + first * channels + channel;
            T* to = out + channel * stride + first;
            for (std::size_t k = 0; k < count; ++k) to[k] = from[k * channels];
        }
    }
}

#if defined(__SSE2__)
// Eight channels of eight pixels (rows of `channels` samples) transposed into eight runs of eight samples.
inline void transpose_8x8(std::uint16_t const* in, std::size_t channels, std::uint16_t* out, std::size_t stride) {
    __m128i a[8];
    // Register j takes eight neighbouring channels of pixel j; the loads are unaligned because a
    // row may start at any sample.
    for (std::size_t j = 0; j < 8; ++j) a[j] = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + j * channels));
    __m128i b[8];
    // Pairs of pixels are interleaved: b[0] holds channels 0 to 3 of pixels 0 and 1, b[4] channels
    // 4 to 7 of the same two.
    for (std::size_t j = 0; j < 4; ++j) {
        b[j] = _mm_unpacklo_epi16(a[2 * j], a[2 * j + 1]);
        b[j + 4] = _mm_unpackhi_epi16(a[2 * j], a[2 * j + 1]);
    }
    // Now four pixels are together: c0 holds channels 0 and 1 of pixels 0 to 3, c2 the same
    // channels of pixels 4 to 7.
    __m128i const c0 = _mm_unpacklo_epi32(b[0], b[1]), c1 = _mm_unpackhi_epi32(b[0], b[1]);
    __m128i const c2 = _mm_unpacklo_epi32(b[2], b[3]), c3 = _mm_unpackhi_epi32(b[2], b[3]);
    __m128i const c4 = _mm_unpacklo_epi32(b[4], b[5]), c5 = _mm_unpackhi_epi32(b[4], b[5]);
    __m128i const c6 = _mm_unpacklo_epi32(b[6], b[7]), c7 = _mm_unpackhi_epi32(b[6], b[7]);
    // Joining the halves makes d[j] channel j of all eight pixels, so the order of this list must
    // match the runs.
    __m128i const d[8] = {_mm_unpacklo_epi64(c0, c2), _mm_unpackhi_epi64(c0, c2), _mm_unpacklo_epi64(c1, c3),
                          _mm_unpackhi_epi64(c1, c3), _mm_unpacklo_epi64(c4, c6), _mm_unpackhi_epi64(c4, c6),
                          _mm_unpacklo_epi64(c5, c7), _mm_unpackhi_epi64(c5, c7)};
    for (std::size_t j = 0; j < 8; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j * stride), d[j]);
}

// 16-bit samples, the common case of cubes, in blocks of eight by eight.
template <>
void split_channels<std::uint16_t>(std::uint16_t const* in, std::size_t pixels, std::size_t channels,
                                   std::uint16_t* out, std::size_t stride) {
    // Channels beyond the last multiple of eight are copied singly: 20 channels give 16 by blocks
    // and 4 by the plain loop.
    std::size_t const vector_channels = channels / 8 * 8;
    std::size_t first = 0;
    // Only full tiles enter here; as 128 is a multiple of eight, no block reaches past its tile.
    for (; first + split_tile <= pixels; first += split_tile) {
        prefetch_tile(in, first, pixels, channels);
        for (std::size_t channel = 0; channel < vector_channels; channel += 8)
            for (std::size_t k = first; k < first + split_tile; k += 8)
                transpose_8x8(in + k * channels + channel, channels, out + channel * stride + k, stride);
        for (std::size_t channel = vector_channels; channel < channels; ++channel)
            for (std::size_t k = first; k < first + split_tile; ++k)
                out[channel * stride + k] = in[k * channels + channel];
    }
    // Fewer than 128 pixels are left, copied one by one for all channels.
    for (std::size_t k = first; k < pixels; ++k)
        for (std::size_t channel = 0; channel < channels; ++channel)
            out[channel * stride + k] = in[k * channels + channel];
}
#endif

}  // namespace

void split_interleaved(void const* source, std::size_t pixels, std::size_t channels, std::size_t bytes, void* target,
                       std::size_t stride) {
    switch (bytes) {
    case 1:
        return split_channels(static_cast<std::uint8_t const*>(source), pixels, channels,
                              static_cast<std::uint8_t*>(target), stride);
    case 2:
        return split_channels(static_cast<std::uint16_t const*>(source), pixels, channels,
                              static_cast<std::uint16_t*>(target), stride);
    case 4:
        return split_channels(static_cast<std::uint32_t const*>(source), pixels, channels,
                              static_cast<std::uint32_t*>(target), stride);
    case 8:
        return split_channels(static_cast<std::uint64_t const*>(source), pixels, channels,
                              static_cast<std::uint64_t*>(target), stride);
    // Any other width is copied bytewise with offsets scaled by `bytes`: at 3 bytes and 4
    // channels, channel 1 of pixel 2 is read at (2 x 4 + 1) x 3 = 27.
    default: {
        auto const* in = static_cast<std::uint8_t const*>(source);
        auto* out = static_cast<std::uint8_t*>(target);
        for (std::size_t k = 0; k < pixels; ++k)
            for (std::size_t channel = 0; channel < channels; ++channel)
                std::memcpy(out + (channel * stride + k) * bytes, in + (k * channels + channel) * bytes, bytes);
    }
    }
}

}  // namespace vexlar::processing
