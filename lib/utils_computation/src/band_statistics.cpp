// The CPU per-pixel statistics over a list of bands, the CPU path of plug-in range nodes.
#include "vexlar/computation/average.hpp"
#include "vexlar/computation/median.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexlar::computation {
namespace {

// Both the bound for stored results and the starting value of the minimum and maximum searches.
constexpr float F = std::numeric_limits<float>::max();

// Rounded to float, beyond its range stored as ±F; NaN passes.
float clamped(long double value) {
    // A NaN fails both comparisons and so reaches the cast, while an infinity is caught here and
    // stored as ±F.
    if (value > F) return F;
    if (value < -F) return -F;
    return static_cast<float>(value);
}

// For every pixel p: out[p] = statistic(the pixel's first element, its channel count).
template <class Statistic>
void per_pixel(data::GenericData<float>* out, data::GenericData<float> const* source, Statistic statistic) {
    // The pixel count comes from the output and the step between pixels from the source, so the
    // source must hold at least as many pixels as the output.
    uint64_t const pixels = out->getColumns() * out->getRows();
    if (pixels == 0) return;
    uint64_t const channels = source->getChannels();
    auto const* const x = static_cast<float const*>(source->getMemory()->get_const());
    auto* const target = static_cast<float*>(out->getMemory()->get_mutable());
    // The statistic receives only the pointer to the pixel's first element; which channels it
    // reads comes from the list its caller captured.
    for (uint64_t p = 0; p < pixels; ++p) target[p] = statistic(x + p * channels);
}

// The entries are channel indices within the pixel and must lie below the source's channel count.
// They need not be adjacent, a repeated index counts again, and an empty list gives 0.
long double sum_of(float const* pixel, std::vector<std::uint32_t> const& channels) {
    long double sum = 0;
    for (auto const c : channels) sum += pixel[c];
    return sum;
}

// For every pixel p: out[p] = finish(sum_of(the pixel, channels)). Four pixels at a time, each summed in its
// own order: their independent chains of extended-precision additions overlap.
template <class Finish>
void per_pixel_sum(data::GenericData<float>* out, data::GenericData<float> const* source,
                   std::vector<std::uint32_t> const& channels, Finish finish) {
    uint64_t const pixels = out->getColumns() * out->getRows();
    if (pixels == 0) return;
    uint64_t const stride = source->getChannels();
    auto const* const x = static_cast<float const*>(source->getMemory()->get_const());
    auto* const target = static_cast<float*>(out->getMemory()->get_mutable());
    uint64_t p = 0;
    // p never passes pixels, so the unsigned difference cannot wrap. With 10 pixels, groups start
    // at 0 and 4, and the loop at the end takes pixels 8 and 9.
    for (; pixels - p >= 4; p += 4) {
        float const* const first = x + p * stride;
        long double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        // Each sum adds the channels in list order, exactly as sum_of does, so a pixel's result
        // does not depend on whether it falls in a group or in the remainder.
        for (auto const c : channels) {
            s0 += first[c];
            s1 += first[stride + c];
            s2 += first[2 * stride + c];
            s3 += first[3 * stride + c];
        }
        target[p] = finish(s0);
        target[p + 1] = finish(s1);
        target[p + 2] = finish(s2);
        target[p + 3] = finish(s3);
    }
    for (; p < pixels; ++p) target[p] = finish(sum_of(x + p * stride, channels));
}

// The sample variance in extended precision; 0 for fewer than two values.
long double variance_of(float const* pixel, std::vector<std::uint32_t> const& channels) {
    std::size_t const n = channels.size();
    // Also keeps the divisor n - 1 from being zero, or from wrapping around when the list is
    // empty.
    if (n < 2) return 0;
    long double sum = 0;
    long double squares = 0;
    for (auto const c : channels) {
        long double const value = pixel[c];
        sum += value;
        squares += value * value;
    }
    // One pass suffices because the mean is not needed beforehand: 1, 2 and 3 give sum 6 and
    // squares 14, so (14 - 36 / 3) / 2 = 1. The two terms can be large and nearly equal, which is
    // why they are kept in extended precision.
    return (squares - sum * sum / n) / (n - 1);
}

// The width at half maximum of one pixel's values v at wavelengths w (both changed).
float width_at_half_maximum(std::vector<float>& v, std::vector<std::uint32_t> const& w) {
    std::size_t const n = v.size();
    if (n < 2) return 0;
    // Falling edges are flattened so that a slope down from an end is not taken for the peak.
    for (std::size_t j = 0; j < n / 2 && v[j] > v[j + 1]; ++j) v[j] = v[j + 1];
    // Each value on such a slope takes the old value of its inner neighbour, and the walk stops at
    // the first step that does not fall. In 9, 5, 3, 8, 2 the loop from the left gives 5, 3, 3, 8,
    // 2; this one, from the right, changes nothing, since 2 is not above 8.
    for (std::size_t j = n - 1; j >= (n + 1) / 2 && v[j] > v[j - 1]; --j) v[j] = v[j - 1];
    std::size_t m = 0;
    for (std::size_t k = 1; k < n; ++k)
        if (v[k] > v[m]) m = k;
    float const peak = v[m];
    // A peak at either end has no flank on one side, so no width is defined. Leaving here also
    // guarantees that m - 1 and m + 1 exist for the searches below.
    if (m == 0 || m == n - 1 || peak == 0) return 0;
    double const half = peak * 0.5;
    // Walks left from the peak to the nearest value at or below half. The body runs before the
    // test, which is fine for the unsigned k because m is at least 1.
    std::size_t k = m;
    do --k;
    while (k > 0 && static_cast<double>(v[k]) > half);
    // The search reached the first value without falling to half, so there is no left crossing and
    // the width is reported as 0; the right side is treated alike.
    if (static_cast<double>(v[k]) > half) return 0;
    std::size_t j = m + 1;
    while (j < n - 1 && static_cast<double>(v[j]) > half) ++j;
    if (static_cast<double>(v[j]) > half) return 0;
    // The wavelengths are made signed before subtracting, so a descending list gives a negative
    // step instead of a wrapped unsigned one.
    auto const step = [&](std::size_t a) {
        return static_cast<float>(static_cast<int32_t>(w[a + 1]) - static_cast<int32_t>(w[a]));
    };
    // For a positive peak, v[k] is at or below half and v[k + 1] above it, so the difference is
    // not zero; the wavelengths of neighbouring entries must differ too, as their step is the
    // divisor.
    float const left_slope = (v[k + 1] - v[k]) / step(k);
    float const right_slope = (v[j] - v[j - 1]) / step(j - 1);
    // Solves the straight line through the two values around the crossing for the wavelength at
    // half height. Values 0, 2, 8, 2, 0 at 400 to 440 in steps of 10 have half = 4 and slopes
    // ±0.6, so the crossings are about 413.33 and 426.67 and the width about 13.33.
    double const left = (half - (v[k] - static_cast<double>(w[k]) * left_slope)) / left_slope;
    double const right = (half - (v[j - 1] - static_cast<double>(w[j - 1]) * right_slope)) / right_slope;
    return clamped(right - left);
}

}  // namespace

template <class T>
template <class U>
void GenericDataHelper<T>::math::average(data::GenericData<T>* out, data::GenericData<U> const* source,
                                         channel_list const& channels) {
    auto const count = static_cast<long double>(channels.size());
    // Clamping follows the division, so a sum beyond float's range can still give a representable
    // mean. An empty list divides 0 by 0 and stores NaN.
    per_pixel_sum(out, source, channels, [count](long double sum) { return clamped(sum / count); });
}

template <class T>
template <class U>
void GenericDataHelper<T>::math::sum(data::GenericData<T>* out, data::GenericData<U> const* source,
                                     channel_list const& channels) {
    per_pixel_sum(out, source, channels, [](long double sum) { return clamped(sum); });
}

template <class T>
template <class U>
void GenericDataHelper<T>::math::median(data::GenericData<T>* out, data::GenericData<U> const* source,
                                        channel_list const& channels) {
    // One buffer serves all pixels to avoid an allocation for each, so the pixels must be
    // processed one after another. It is refilled every time, whatever median_of does to its
    // order.
    std::vector<float> scratch;
    scratch.reserve(channels.size());
    per_pixel(out, source, [&](float const* pixel) {
        scratch.clear();
        for (auto const c : channels) scratch.push_back(pixel[c]);
        return median_of(scratch);
    });
}

template <class T>
template <class U>
void GenericDataHelper<T>::math::minval(data::GenericData<T>* out, data::GenericData<U> const* source,
                                        channel_list const& channels) {
    per_pixel(out, source, [&](float const* pixel) {
        // NaN values fail the comparison and are skipped; an empty list, or one with nothing below
        // F, yields F itself.
        float m = F;
        for (auto const c : channels)
            if (pixel[c] < m) m = pixel[c];
        return m;
    });
}

template <class T>
template <class U>
void GenericDataHelper<T>::math::maxval(data::GenericData<T>* out, data::GenericData<U> const* source,
                                        channel_list const& channels) {
    per_pixel(out, source, [&](float const* pixel) {
        // Starts from -F, not 0, so that all-negative pixels get their true maximum; an empty list
        // yields -F.
        float m = -F;
        for (auto const c : channels)
            if (pixel[c] > m) m = pixel[c];
        return m;
    });
}

template <class T>
template <class U>
void GenericDataHelper<T>::math::varval(data::GenericData<T>* out, data::GenericData<U> const* source,
                                        channel_list const& channels) {
    per_pixel(out, source, [&](float const* pixel) { return clamped(variance_of(pixel, channels)); });
}

template <class T>
template <class U>
void GenericDataHelper<T>::math::stdval(data::GenericData<T>* out, data::GenericData<U> const* source,
                                        channel_list const& channels) {
    // The root is taken in extended precision before clamping: a variance of 1e40 is too large for
    // a float, but its root 1e20 is stored correctly.
    per_pixel(out, source, [&](float const* pixel) { return clamped(std::sqrt(variance_of(pixel, channels))); });
}

template <class T>
template <class U>
void GenericDataHelper<T>::math::envelope(data::GenericData<T>* out, data::GenericData<U> const* source,
                                          channel_list const& wavelengths, channel_list const& channels) {
    per_pixel(out, source, [&](float const* pixel) {
        if (channels.empty()) return 0.0F;
        // First and last go by position in the list, not by wavelength; the channels between them
        // are not read.
        auto const first = channels.front();
        auto const last = channels.back();
        float const d = pixel[last] - pixel[first];
        // Wavelengths are looked up by channel index, not by position in the list, and converted
        // to double first so that a descending pair gives a negative width.
        double const width = channels.size() == 1
                                 ? 0.0
                                 : static_cast<double>(wavelengths[last]) - static_cast<double>(wavelengths[first]);
        // The area under the straight line joining the two ends: 2 at 400 and 6 at 500 give (4 ×
        // 0.5 + 2) × 100 = 400.
        return static_cast<float>((d * 0.5 + pixel[first]) * width);
    });
}

template <class T>
template <class U>
void GenericDataHelper<T>::math::integral(data::GenericData<T>* out, data::GenericData<U> const* source,
                                          channel_list const& wavelengths, channel_list const& channels) {
    per_pixel(out, source, [&](float const* pixel) {
        long double area = 0;
        // Adds one trapezoid per neighbouring pair in list order, so fewer than two channels give
        // 0. Values 2, 6, 4 at 400, 410, 430 give 4 × 10 + 5 × 20 = 140.
        for (std::size_t k = 1; k < channels.size(); ++k) {
            auto const a = channels[k - 1];
            auto const b = channels[k];
            float const d = pixel[b] - pixel[a];
            area += (d * 0.5 + pixel[a]) * (static_cast<double>(wavelengths[b]) - static_cast<double>(wavelengths[a]));
        }
        return static_cast<float>(area);
    });
}

template <class T>
template <class U>
void GenericDataHelper<T>::math::fwhm(data::GenericData<T>* out, data::GenericData<U> const* source,
                                      channel_list const& wavelengths, channel_list const& channels) {
    std::vector<float> values;
    std::vector<std::uint32_t> listed;
    values.reserve(channels.size());
    listed.reserve(channels.size());
    per_pixel(out, source, [&](float const* pixel) {
        if (channels.size() < 2) return 0.0F;
        values.clear();
        listed.clear();
        // Copies the chosen channels so that values[i] and listed[i] belong together. The copy is
        // also needed because the width search overwrites the values, which must not alter the
        // source.
        for (auto const c : channels) {
            values.push_back(pixel[c]);
            listed.push_back(wavelengths[c]);
        }
        return width_at_half_maximum(values, listed);
    });
}

#define HSPEX_BAND_STATISTIC(name)                                                       \
    template void GenericDataHelper<float>::math::name<float>(data::GenericData<float>*, \
                                                              data::GenericData<float> const*, channel_list const&);
#define HSPEX_SPECTRAL_STATISTIC(name)                         \
    template void GenericDataHelper<float>::math::name<float>( \
        data::GenericData<float>*, data::GenericData<float> const*, channel_list const&, channel_list const&);
// The templates are defined in this source file, so these lines emit the float versions that other
// files link against. The first group takes one channel list, the last three also take the
// wavelengths.
HSPEX_BAND_STATISTIC(average)
HSPEX_BAND_STATISTIC(median)
HSPEX_BAND_STATISTIC(sum)
HSPEX_BAND_STATISTIC(minval)
HSPEX_BAND_STATISTIC(maxval)
HSPEX_BAND_STATISTIC(stdval)
HSPEX_BAND_STATISTIC(varval)
HSPEX_SPECTRAL_STATISTIC(envelope)
HSPEX_SPECTRAL_STATISTIC(integral)
HSPEX_SPECTRAL_STATISTIC(fwhm)

}  // namespace vexlar::computation
