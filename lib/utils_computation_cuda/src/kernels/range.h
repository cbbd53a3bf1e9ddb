#pragma once
// The per-pixel range statistics over a list of channels: one functor per statistic, each writing its pixel
// once. Comparisons (minimum, maximum, median) run in the source's type, everything else in single precision
// with the fused multiply-adds written out, so that host and device give the same bits. Indices are 64-bit.
#include "kernels/element_arithmetic.h"

#include <cstdint>

namespace vexlar::cuda::computation {

// How a statistic finds its channels: through a device copy of the list, or, for a list that counts up from
// its first channel, by counting (one load less per value, and loops the host can unroll).
struct listed_channels {
    unsigned const* channels;
    HSPEX_HOST_DEVICE unsigned operator[](std::uint64_t position) const { return channels[position]; }
};
struct channel_run {
    unsigned first;
    HSPEX_HOST_DEVICE std::uint64_t operator[](std::uint64_t position) const { return first + position; }
};

// The listed channels of one pixel; `count` is the list's length (at least 1).
template <class S, class Listing = listed_channels>
struct range_input {
    S const* source;
    Listing channels;
    std::uint64_t source_channels;
    std::uint64_t count;

    HSPEX_HOST_DEVICE S value(std::size_t pixel, std::uint64_t position) const {
        return source[pixel * source_channels + channels[position]];
    }
    HSPEX_HOST_DEVICE float sum(std::size_t pixel) const {
        float total = to_single(value(pixel, 0));
        // Unrolled on the host, the loop's own work leaves room for the next pixels' additions.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__CUDACC__)
#pragma GCC unroll 8
#endif
        for (std::uint64_t i = 1; i < count; ++i) total = total + to_single(value(pixel, i));
        return total;
    }
    HSPEX_HOST_DEVICE float mean(std::size_t pixel) const { return sum(pixel) / static_cast<float>(count); }
    // The unbiased variance; 0 for one value.
    HSPEX_HOST_DEVICE float variance(std::size_t pixel) const {
        if (count < 2) return 0.0f;
        float const average = mean(pixel);
        float squares = 0.0f;
        for (std::uint64_t i = 0; i < count; ++i) {
            float const deviation = average - to_single(value(pixel, i));
            squares = fmaf(deviation, deviation, squares);
        }
        return squares / static_cast<float>(count - 1);
    }
};

template <class S, class D, class Listing = listed_channels>
struct kernel_range_sum {
    range_input<S, Listing> input;
    D* destination;
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const { destination[pixel] = store<D>(input.sum(pixel)); }
};

template <class S, class D, class Listing = listed_channels>
struct kernel_range_average {
    range_input<S, Listing> input;
    D* destination;
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const { destination[pixel] = store<D>(input.mean(pixel)); }
};

template <class S, class D>
struct kernel_range_variance {
    range_input<S> input;
    D* destination;
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const { destination[pixel] = store<D>(input.variance(pixel)); }
};

template <class S, class D>
struct kernel_range_stddev {
    range_input<S> input;
    D* destination;
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        destination[pixel] = store<D>(sqrtf(input.variance(pixel)));
    }
};

// A NaN in the first listed channel stays; later NaNs never replace the value kept; among equals the first.
template <class S, class D>
struct kernel_range_minval {
    range_input<S> input;
    D* destination;
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        S kept = input.value(pixel, 0);
        for (std::uint64_t i = 1; i < input.count; ++i) {
            S const next = input.value(pixel, i);
            kept = next < kept ? next : kept;
        }
        destination[pixel] = convert_element<D>(kept);
    }
};

template <class S, class D>
struct kernel_range_maxval {
    range_input<S> input;
    D* destination;
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        S kept = input.value(pixel, 0);
        for (std::uint64_t i = 1; i < input.count; ++i) {
            S const next = input.value(pixel, i);
            kept = next > kept ? next : kept;
        }
        destination[pixel] = convert_element<D>(kept);
    }
};

// Trapezoids over consecutive list positions; `wavelengths` holds the wavelength of each list position (may
// be null for one channel, whose area is 0). A step to a lower wavelength adds a negative area.
template <class S, class D>
struct kernel_range_integral {
    range_input<S> input;
    D* destination;
    float const* wavelengths;
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        float area = 0.0f;
        for (std::uint64_t i = 1; i < input.count; ++i) {
            float const y0 = to_single(input.value(pixel, i - 1));
            float const y1 = to_single(input.value(pixel, i));
            float const middle = fmaf(y1 - y0, 0.5f, y0);
            area = fmaf(wavelengths[i] - wavelengths[i - 1], middle, area);
        }
        destination[pixel] = store<D>(area);
    }
};

// The area under the straight line from the first to the last listed channel over `width`; 0 for one channel.
template <class S, class D>
struct kernel_range_envelope {
    range_input<S> input;
    D* destination;
    float width;
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        float area = 0.0f;
        if (input.count > 1) {
            float const y0 = to_single(input.value(pixel, 0));
            float const y1 = to_single(input.value(pixel, input.count - 1));
            area = (y0 + (y1 - y0) * 0.5f) * width;
        }
        destination[pixel] = store<D>(area);
    }
};

// At most `median_capacity` channels. The result is that of an ascending bubble sort (exchanging only when
// the left value compares greater), run until the central positions are final: without NaN that sort is
// stable, so the central values are the order statistics of the values, found by a selection in linear time,
// except that of equal zeros the one at the rank's place in list order is meant; with a NaN, whose
// comparisons are all false, the passes themselves run.
inline constexpr std::uint64_t median_capacity = 256;

template <class S, class D>
struct kernel_range_median {
    range_input<S> input;
    D* destination;

    // The bubble passes that make positions (count - 1) / 2 up to count - 1 final; a NaN is never exchanged.
    HSPEX_HOST_DEVICE static void bubble_upper_half(S* held, std::uint64_t count) {
        for (std::uint64_t pass = 0; pass < (count + 2) / 2; ++pass) {
            S carried = held[0];
            for (std::uint64_t j = 0; j + pass + 1 < count; ++j) {
                S const next = held[j + 1];
                bool const exchange = carried > next;
                held[j] = exchange ? next : carried;
                carried = exchange ? carried : next;
            }
            held[count - pass - 1] = carried;
        }
    }

    // Moves the value of rank `rank` to that position, no greater values before it (Hoare's selection).
    HSPEX_HOST_DEVICE static void select(S* held, std::uint64_t count, std::uint64_t rank) {
        std::int32_t low = 0, high = static_cast<std::int32_t>(count) - 1;
        auto const target = static_cast<std::int32_t>(rank);
        while (low < high) {
            S const pivot = held[low + (high - low) / 2];
            std::int32_t i = low, j = high;
            while (i <= j) {
                while (held[i] < pivot) ++i;
                while (pivot < held[j]) --j;
                if (i <= j) {
                    S const value = held[i];
                    held[i] = held[j];
                    held[j] = value;
                    ++i;
                    --j;
                }
            }
            if (target <= j)
                high = j;
            else if (target >= i)
                low = i;
            else
                return;
        }
    }

    // The zero of rank `rank` in a stable sort of the pixel's values (no NaN): the zeros keep their list order.
    HSPEX_HOST_DEVICE S zero_of_rank(std::size_t pixel, std::uint64_t rank) const {
        std::uint64_t below = 0;
        for (std::uint64_t i = 0; i < input.count; ++i) below += input.value(pixel, i) < S{0} ? 1u : 0u;
        std::uint64_t seen = below;
        for (std::uint64_t i = 0;; ++i) {
            S const value = input.value(pixel, i);
            if (value == S{0} && seen++ == rank) return value;
        }
    }

    // The value of rank `rank` once the selection has found it as `value`.
    HSPEX_HOST_DEVICE S stable(S value, std::size_t pixel, std::uint64_t rank) const {
        if constexpr (std::is_floating_point_v<S>)
            if (value == S{0}) return zero_of_rank(pixel, rank);
        return value;
    }

    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        S held[median_capacity];
        std::uint64_t const count = input.count;
        if (count == 0) return;  // never launched so; keeps the compiler sure that `held` is filled
        bool unordered = false;
        for (std::uint64_t i = 0; i < count; ++i) {
            held[i] = input.value(pixel, i);
            unordered = unordered || held[i] != held[i];
        }
        std::uint64_t const upper = count / 2;
        if (unordered)
            bubble_upper_half(held, count);
        else
            select(held, count, upper);
        S const central = unordered ? held[upper] : stable(held[upper], pixel, upper);
        if (count % 2 == 1) {
            destination[pixel] = convert_element<D>(central);
            return;
        }
        S below = held[upper - 1];
        if (!unordered) {
            // The largest value below the selected one.
            for (std::uint64_t i = 0; i + 1 < upper; ++i) below = held[i] > below ? held[i] : below;
            below = stable(below, pixel, upper - 1);
        }
        destination[pixel] = store<D>(to_single(below) * 0.5f + to_single(central) * 0.5f);
    }
};

}  // namespace vexlar::cuda::computation
