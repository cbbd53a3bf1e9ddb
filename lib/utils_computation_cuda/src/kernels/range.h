#pragma once
// The per-pixel range statistics over a list of channels: one functor per statistic, each writing its pixel
// once. Comparisons (minimum, maximum, median) run in the source's type, everything else in single precision
// with the fused multiply-adds written out, so that host and device give the same bits. Indices are 64-bit.
#include "kernels/element_arithmetic.h"

#include <cstdint>

namespace vexlar::cuda::computation {

// The listed channels of one pixel; `channels` is a device copy of the list, `count` its length (at least 1).
template <class S>
struct range_input {
    S const* source;
    unsigned const* channels;
    std::uint64_t source_channels;
    std::uint32_t count;

    HSPEX_HOST_DEVICE S value(std::size_t pixel, std::uint32_t position) const {
        return source[pixel * source_channels + channels[position]];
    }
    HSPEX_HOST_DEVICE float sum(std::size_t pixel) const {
        float total = to_single(value(pixel, 0));
        for (std::uint32_t i = 1; i < count; ++i) total = total + to_single(value(pixel, i));
        return total;
    }
    HSPEX_HOST_DEVICE float mean(std::size_t pixel) const { return sum(pixel) / static_cast<float>(count); }
    // The unbiased variance; 0 for one value.
    HSPEX_HOST_DEVICE float variance(std::size_t pixel) const {
        if (count < 2) return 0.0f;
        float const average = mean(pixel);
        float squares = 0.0f;
        for (std::uint32_t i = 0; i < count; ++i) {
            float const deviation = average - to_single(value(pixel, i));
            squares = fmaf(deviation, deviation, squares);
        }
        return squares / static_cast<float>(count - 1);
    }
};

template <class S, class D>
struct kernel_range_sum {
    range_input<S> input;
    D* destination;
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const { destination[pixel] = store<D>(input.sum(pixel)); }
};

template <class S, class D>
struct kernel_range_average {
    range_input<S> input;
    D* destination;
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const { destination[pixel] = store<D>(input.mean(pixel)); }
};

template <class S, class D>
struct kernel_range_variance {
    range_input<S> input;
    D* destination;
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        destination[pixel] = store<D>(input.variance(pixel));
    }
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
        for (std::uint32_t i = 1; i < input.count; ++i) {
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
        for (std::uint32_t i = 1; i < input.count; ++i) {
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
        for (std::uint32_t i = 1; i < input.count; ++i) {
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
// stable, so the central values are the order statistics of the values keyed by (value, list position), which
// a selection finds in linear time; with a NaN, whose comparisons are all false, the passes themselves run.
inline constexpr std::uint32_t median_capacity = 256;

template <class S, class D>
struct kernel_range_median {
    range_input<S> input;
    D* destination;

    // Ascending by value, equal values by list position.
    HSPEX_HOST_DEVICE static bool before(S a, std::uint8_t at_a, S b, std::uint8_t at_b) {
        return a < b || (a == b && at_a < at_b);
    }

    // The bubble passes that make positions (count - 1) / 2 up to count - 1 final; a NaN is never exchanged.
    HSPEX_HOST_DEVICE static void bubble_upper_half(S* held, std::uint32_t count) {
        for (std::uint32_t pass = 0; pass < (count + 2) / 2; ++pass) {
            S carried = held[0];
            for (std::uint32_t j = 0; j + pass + 1 < count; ++j) {
                S const next = held[j + 1];
                bool const exchange = carried > next;
                held[j] = exchange ? next : carried;
                carried = exchange ? carried : next;
            }
            held[count - pass - 1] = carried;
        }
    }

    // Moves the key of rank `rank` to that position, lower keys before it (Hoare's selection; keys distinct).
    HSPEX_HOST_DEVICE static void select(S* held, std::uint8_t* at, std::uint32_t count, std::uint32_t rank) {
        std::int32_t low = 0, high = static_cast<std::int32_t>(count) - 1;
        auto const target = static_cast<std::int32_t>(rank);
        while (low < high) {
            std::int32_t const middle = low + (high - low) / 2;
            S const pivot = held[middle];
            std::uint8_t const pivot_at = at[middle];
            std::int32_t i = low, j = high;
            while (i <= j) {
                while (before(held[i], at[i], pivot, pivot_at)) ++i;
                while (before(pivot, pivot_at, held[j], at[j])) --j;
                if (i <= j) {
                    S const value = held[i];
                    held[i] = held[j];
                    held[j] = value;
                    std::uint8_t const position = at[i];
                    at[i] = at[j];
                    at[j] = position;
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

    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        S held[median_capacity];
        std::uint8_t at[median_capacity];
        std::uint32_t const count = input.count;
        if (count == 0) return;  // never launched so; keeps the compiler sure that `held` is filled
        bool unordered = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            held[i] = input.value(pixel, i);
            at[i] = static_cast<std::uint8_t>(i);
            unordered = unordered || held[i] != held[i];
        }
        std::uint32_t const upper = count / 2;
        if (unordered)
            bubble_upper_half(held, count);
        else
            select(held, at, count, upper);
        if (count % 2 == 1) {
            destination[pixel] = convert_element<D>(held[upper]);
            return;
        }
        S below = held[upper - 1];
        if (!unordered) {
            // The largest key below the selected one.
            std::uint8_t below_at = at[upper - 1];
            for (std::uint32_t i = 0; i + 1 < upper; ++i)
                if (before(below, below_at, held[i], at[i])) {
                    below = held[i];
                    below_at = at[i];
                }
        }
        destination[pixel] = store<D>(to_single(below) * 0.5f + to_single(held[upper]) * 0.5f);
    }
};

}  // namespace vexlar::cuda::computation
