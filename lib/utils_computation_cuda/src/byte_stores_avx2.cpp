#include "kernels/byte_stores_avx2.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#define HSPEX_AVX2 __attribute__((target("avx2")))

namespace vexlar::cuda::computation {
namespace {

// The selects of colormap_ramps.hpp and element_store.hpp as minima and maxima: _mm256_min_ps(a, b) is
// a < b ? a : b and _mm256_max_ps(a, b) is a > b ? a : b, so a NaN in either gives b, as the selects give for
// their comparisons that fail.

// unit() of colormap_ramps.hpp, but −0 becomes +0: t ∓ 0.5 and the ramps give the same bits for both.
HSPEX_AVX2 inline __m256 unit(__m256 value) {
    return _mm256_min_ps(_mm256_set1_ps(1.0f), _mm256_max_ps(value, _mm256_setzero_ps()));  // NaN gives 0
}

// jet_ramp<float>() of colormap_ramps.hpp.
HSPEX_AVX2 inline __m256 jet_ramp(__m256 v) {
    __m256 const one = _mm256_set1_ps(1.0f);
    __m256 const up = _mm256_add_ps(v, _mm256_set1_ps(0.75f));
    __m256 const down = _mm256_sub_ps(v, _mm256_set1_ps(0.25f));
    __m256 const rising = _mm256_add_ps(up, up);
    __m256 const falling = _mm256_sub_ps(one, _mm256_add_ps(down, down));
    __m256 const nearer = _mm256_min_ps(falling, rising);
    __m256 const capped = _mm256_min_ps(one, nearer);
    return _mm256_max_ps(capped, _mm256_setzero_ps());
}

// truncate_saturated<uint8_t>() of element_store.hpp, up to the 32-bit integer: in [0, 255] from here on.
HSPEX_AVX2 inline __m256i truncated(__m256 value) {
    __m256 const positive = _mm256_max_ps(value, _mm256_setzero_ps());
    return _mm256_cvttps_epi32(_mm256_min_ps(positive, _mm256_set1_ps(255.0f)));
}

// Sixteen integers in [0, 255], in order, as bytes: the packs saturate nothing.
HSPEX_AVX2 inline __m128i bytes(__m256i low, __m256i high) {
    __m256i const words = _mm256_packs_epi32(low, high);  // per 128-bit half: four of low, four of high
    __m128i const mixed = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    return _mm_shuffle_epi8(mixed, _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15));
}

// Bytes 16 part ... 16 part + 15 of the RGB interleave of sixteen reds, greens and blues.
HSPEX_AVX2 inline __m128i interleaved(__m128i red, __m128i green, __m128i blue, int part) {
    // Byte i comes from channel i % 3 of pixel i / 3; -1 gives 0 in the other channels' shuffles.
    alignas(16) static constexpr signed char masks[3][3][16] = {
        {{0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5},
         {-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1},
         {-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1}},
        {{-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1},
         {5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10},
         {-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1}},
        {{-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1},
         {-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1},
         {10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15}}};
    auto const mask = [&](int channel) {
        return _mm_load_si128(reinterpret_cast<__m128i const*>(masks[part][channel]));
    };
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(red, mask(0)), _mm_shuffle_epi8(green, mask(1))),
                        _mm_shuffle_epi8(blue, mask(2)));
}

HSPEX_AVX2 std::size_t jet_bytes(float const* source, std::uint8_t* destination, float minimum, float range,
                                 float scale, std::size_t count) {
    __m256 const low = _mm256_set1_ps(minimum), span = _mm256_set1_ps(range), full = _mm256_set1_ps(scale);
    __m256 const half = _mm256_set1_ps(0.5f);
    std::size_t done = 0;
    for (; count - done >= 16; done += 16) {
        __m256i red[2], green[2], blue[2];
        for (int h = 0; h < 2; ++h) {
            __m256 const x = _mm256_loadu_ps(source + done + 8 * h);
            __m256 const t = unit(_mm256_div_ps(_mm256_sub_ps(x, low), span));
            red[h] = truncated(_mm256_mul_ps(jet_ramp(_mm256_sub_ps(t, half)), full));
            green[h] = truncated(_mm256_mul_ps(jet_ramp(t), full));
            blue[h] = truncated(_mm256_mul_ps(jet_ramp(_mm256_add_ps(t, half)), full));
        }
        __m128i const r = bytes(red[0], red[1]), g = bytes(green[0], green[1]), b = bytes(blue[0], blue[1]);
        auto* const to = reinterpret_cast<__m128i*>(destination + 3 * done);
        for (int part = 0; part < 3; ++part) _mm_storeu_si128(to + part, interleaved(r, g, b, part));
    }
    return done;
}

HSPEX_AVX2 std::size_t float_bytes(float const* source, std::uint8_t* destination, float const* scale,
                                   std::size_t count) {
    std::size_t done = 0;
    for (; count - done >= 16; done += 16) {
        __m256 low = _mm256_loadu_ps(source + done), high = _mm256_loadu_ps(source + done + 8);
        if (scale != nullptr) {
            low = _mm256_mul_ps(low, _mm256_set1_ps(*scale));
            high = _mm256_mul_ps(high, _mm256_set1_ps(*scale));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + done), bytes(truncated(low), truncated(high)));
    }
    return done;
}

bool has_avx2() {
    static bool const has = __builtin_cpu_supports("avx2");
    return has;
}

}  // namespace

std::size_t jet_bytes_avx2(float const* source, std::uint8_t* destination, float minimum, float range, float scale,
                           std::size_t count) {
    return has_avx2() ? jet_bytes(source, destination, minimum, range, scale, count) : 0;
}

std::size_t float_bytes_avx2(float const* source, std::uint8_t* destination, float const* scale, std::size_t count) {
    return has_avx2() ? float_bytes(source, destination, scale, count) : 0;
}

}  // namespace vexlar::cuda::computation

#else

namespace vexlar::cuda::computation {

std::size_t jet_bytes_avx2(float const*, std::uint8_t*, float, float, float, std::size_t) { return 0; }
std::size_t float_bytes_avx2(float const*, std::uint8_t*, float const*, std::size_t) { return 0; }

}  // namespace vexlar::cuda::computation

#endif
