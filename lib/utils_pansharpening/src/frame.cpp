/*
 * Sizes, allocates and fills the output of a sharpening call. Control runs through dispatch,
 * make_plan, prepare, readable_cube, make_output and resample, then ends in finish or blend. The
 * plan settles channels and target size, and later steps rely on its checks without repeating
 * them. Because the resampled cube may lie in the output's own memory, the fills have to choose
 * their direction of travel with care. Switches on the cube's element type pick the typed helpers.
 */
#include "frame.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/MemoryFactory.h"

#include <opencv2/imgproc.hpp>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace vexlar::pansharpening::frame {

namespace {

using data::GenericData;
using data::IGenericData;

// The cast matches only the read-only element type, and the layout is tested separately because
// the element type says nothing about the order of the axes.
template <class T>
bool is_readable(IGenericData const& array) {
    return dynamic_cast<GenericData<T const> const*>(&array) != nullptr &&
           array.getMemoryLayout() == data::MemoryLayout::rows_columns_channels;
}

std::size_t bytes_of(element type) {
    switch (type) {
    case element::u8: return 1;
    case element::u16: return 2;
    case element::u32:
    case element::f32: return 4;
    }
    return 0;
}

[[noreturn]] void refuse_scale() {
    throw common::exception_invalid_argument(translate("The pan scale does not give an output size that can be made."),
                                             1);
}

std::string wavelength_name(std::uint32_t wavelength) { return std::to_string(wavelength) + "nm"; }

// The target size and whether it fits OpenCV and 64-bit byte counts; see make_plan.
cv::Size target_size(IGenericData const& pan, IGenericData const& cube, double pan_scale, std::size_t channels,
                     std::size_t element_bytes) {
    // The largest int is exactly representable as a double, so the comparisons below lose nothing
    // to rounding.
    constexpr double largest_side = std::numeric_limits<int>::max();
    // NaN has to be refused here: it would fail the threshold test below and quietly give the
    // cube's size.
    if (!std::isfinite(pan_scale)) refuse_scale();
    std::uint64_t columns = cube.getColumns();
    std::uint64_t rows = cube.getRows();
    if (pan_scale >= 1e-5) {
        double const scaled_columns = std::round(static_cast<double>(pan.getColumns()) * pan_scale);
        double const scaled_rows = std::round(static_cast<double>(pan.getRows()) * pan_scale);
        // Checked before the casts, because converting a double that is out of the integer's range
        // is undefined behaviour.
        if (scaled_columns > largest_side || scaled_rows > largest_side) refuse_scale();
        // Both sides must reach the cube's, otherwise both fall back together. With a 1000 × 1000
        // pan and a 100 × 100 cube, a scale of 0.5 gives 500 × 500, while 0.05 would give 50 × 50
        // and so yields 100 × 100.
        if (scaled_columns >= static_cast<double>(columns) && scaled_rows >= static_cast<double>(rows)) {
            columns = static_cast<std::uint64_t>(scaled_columns);
            rows = static_cast<std::uint64_t>(scaled_rows);
        }
    }
    // The running product is checked at each multiplication, and the chain stops at the first
    // overflow. new_output later repeats this product unchecked and depends on it having passed
    // here.
    std::uint64_t bytes = element_bytes;
    if (columns > largest_side || rows > largest_side || __builtin_mul_overflow(bytes, columns, &bytes) ||
        __builtin_mul_overflow(bytes, rows, &bytes) || __builtin_mul_overflow(bytes, channels, &bytes))
        refuse_scale();
    return {static_cast<int>(columns), static_cast<int>(rows)};
}

// Into uint32: rounded half to even and clamped to its range, NaN giving 0.
template <class Value>
std::uint32_t clamped_unsigned(Value value) {
    // Written as a negated comparison so that NaN, which compares false with everything, is caught
    // together with zero and negative values.
    if (!(value > 0)) return 0;
    // As a float this limit becomes 4294967296, so the test must include equality; the next float
    // below, 4294967040, still fits. The rounding after it uses the default mode, where 2.5 gives
    // 2 and 3.5 gives 4.
    if (value >= static_cast<Value>(4294967295.0)) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(std::nearbyint(static_cast<double>(value)));
}

// One value into the output type: float unchanged, 8 and 16 bits as OpenCV saturates, uint32 clamped.
template <class Out, class Value>
Out store(Value value) {
    if constexpr (std::is_same_v<Out, Value>)
        return value;
    else if constexpr (std::is_same_v<Out, std::uint32_t>)
        return clamped_unsigned(value);
    else if constexpr (std::is_same_v<Out, float>)
        return static_cast<float>(value);
    else
        return cv::saturate_cast<Out>(value);
}

// The pan value (when given) and then the pixel's spectral values, pixel after pixel; `write(pixel, first
// value of the pixel, output)` writes the spectral values and returns the next output.
template <class Out, class Source, class Write>
void walk(Out* out, std::size_t out_channels, cv::Mat const& cube, Out const* pan, Write&& write) {
    // Pixels are addressed as one unbroken run from the first row's pointer, so the matrix must
    // have no padding between rows.
    std::size_t const pixels = cube.total();
    std::size_t const stride = static_cast<std::size_t>(cube.channels());
    Source const* const first = cube.ptr<Source>();
    if (static_cast<void const*>(first) != static_cast<void const*>(out)) {
        Source const* from = first;
        for (std::size_t pixel = 0; pixel < pixels; ++pixel, from += stride) {
            if (pan != nullptr) *out++ = pan[pixel];
            out = write(pixel, from, out);
        }
        return;
    }
    // The cube was resampled into the front of the output, whose pixels are at least as wide: spread out from
    // the last pixel back, each pixel's values taken aside first, nothing is overwritten before it is read.
    std::vector<Source> values(stride);
    // With three cube channels and a pan in front, pixel 2 writes elements 8 to 11 while pixels 0
    // and 1 still wait in 0 to 5. Pixel 1 reads 3 to 5 and writes 4 to 7, overlapping itself,
    // which is why its values are set aside first.
    for (std::size_t pixel = pixels; pixel-- > 0;) {
        std::copy_n(first + pixel * stride, stride, values.data());
        Out* to = out + pixel * out_channels;
        if (pan != nullptr) *to++ = pan[pixel];
        write(pixel, values.data(), to);
    }
}

// store<uint16_t>(float(v) × weight) of `count` adjacent values: the same single-precision products, rounded to
// nearest even and saturated as cv::saturate_cast does (a product beyond the 32-bit range rounds to INT_MIN and
// stores 0 there too), eight at a time with AVX2.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void weigh_run_wide(std::uint16_t const* from, std::uint16_t* to, int count,
                                                    float weight) {
    __m256 const factor = _mm256_set1_ps(weight);
    int k = 0;
    // Each round widens eight values to 32-bit integers, multiplies them as floats, rounds, and
    // packs with unsigned saturation, so 70000 stores 65535 and −5 stores 0. Packing the two
    // 128-bit halves keeps the values in order, which a 256-bit pack would not, as it works within
    // each half.
    for (; k + 8 <= count; k += 8) {
        __m256i const values = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(from + k)));
        __m256i const rounded = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(values), factor));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k),
                         _mm_packus_epi32(_mm256_castsi256_si128(rounded), _mm256_extracti128_si256(rounded, 1)));
    }
    // The remainder of fewer than eight values: a count of 20 leaves the last 4 to this loop. It
    // must give the same results as the wide path, or a channel's value would depend on its
    // position in the run.
    for (; k < count; ++k) to[k] = store<std::uint16_t>(static_cast<float>(from[k]) * weight);
}
#endif

void weigh_run(std::uint16_t const* from, std::uint16_t* to, int count, float weight) {
#if defined(__x86_64__) && defined(__GNUC__)
    // The processor is asked once and the answer kept. The test must guard the call, because the
    // wide version contains instructions that a processor without AVX2 cannot execute.
    static bool const wide = __builtin_cpu_supports("avx2");
    if (wide) return weigh_run_wide(from, to, count, weight);
#endif
    for (int k = 0; k < count; ++k) to[k] = store<std::uint16_t>(static_cast<float>(from[k]) * weight);
}

// Has two main paths: copying, with shortcuts for adjacent channels, and weighting. The block
// shortcuts identify a run from its first and last channel alone, which works only while the
// planned channels ascend without duplicates: 3, 4, 5 spans 2, one less than its count, while 3,
// 4, 6 spans 3.
template <class Out, class Source>
void fill(Out* out, cv::Mat const& cube, Out const* pan, std::vector<int> const& channels, weighting const& weights) {
    int const count = static_cast<int>(channels.size());
    std::size_t const out_channels = channels.size() + (pan != nullptr ? 1 : 0);
    // A run of adjacent channels (every channel, a band) is copied or weighted as one block.
    bool const adjacent = count > 0 && channels.back() - channels.front() == count - 1;
    int const first = count > 0 ? channels.front() : 0;
    if (weights.how == weighting::kind::copy) {
        // Sharing the address also means that source and output have the same element type, since
        // make_output gives uint32 cubes a separate matrix. That lets the values be moved as raw
        // bytes.
        if (adjacent && static_cast<void const*>(cube.data) == static_cast<void const*>(out)) {
            // Every channel resampled in place without a pan: the output is complete.
            if (first == 0 && count == cube.channels() && pan == nullptr) return;
            // Spread out from the last pixel back, the values moved before the pan value goes in front of them,
            // so that nothing is overwritten before it is read.
            std::size_t const stride = static_cast<std::size_t>(cube.channels());
            for (std::size_t pixel = cube.total(); pixel-- > 0;) {
                Out* const to = out + pixel * out_channels;
                // The ranges can overlap, so this must be memmove. Taking channels 0 and 1 of
                // three with a pan shifts each pixel's pair up by one element, freeing the front
                // slot for the pan value.
                std::memmove(to + (pan != nullptr ? 1 : 0), out + pixel * stride + first, count * sizeof(Out));
                if (pan != nullptr) *to = pan[pixel];
            }
            return;
        }
        walk<Out, Source>(out, out_channels, cube, pan, [&](std::size_t, Source const* from, Out* to) {
            if (adjacent) return std::transform(from + first, from + first + count, to, store<Out, Source>);
            for (int const channel : channels) *to++ = store<Out>(from[channel]);
            return to;
        });
        return;
    }
    float const* const per_pixel = weights.weights.empty() ? nullptr : weights.weights.ptr<float>();
    bool const by_factor = weights.how == weighting::kind::factor;
    walk<Out, Source>(out, out_channels, cube, pan, [&](std::size_t pixel, Source const* from, Out* to) {
        // Without a weight matrix the constant serves each pixel in both modes. With one, factor
        // mode multiplies the two, while product mode uses the pixel's weight alone and ignores
        // the constant.
        float const weight = per_pixel == nullptr ? weights.constant
                             : by_factor          ? weights.constant * per_pixel[pixel]
                                                  : per_pixel[pixel];
        // In product mode a NaN or infinite weight, as a division by zero gives, blanks the whole
        // pixel. In factor mode it goes on into the product, and the store decides what the output
        // type makes of it.
        if (!by_factor && !std::isfinite(weight)) return std::fill_n(to, count, Out{});
        if constexpr (std::is_same_v<Out, std::uint16_t> && std::is_same_v<Source, std::uint16_t>) {
            if (adjacent) {
                weigh_run(from + first, to, count, weight);
                return to + count;
            }
        }
        // The product is formed in single precision even for uint32 cubes resampled as doubles, so
        // values above 2^24 lose low bits: 16777217 is weighted as 16777216.
        for (int const channel : channels) *to++ = store<Out>(static_cast<float>(from[channel]) * weight);
        return to;
    });
}

// uint32 cubes are resampled as doubles; the others in their own type.
template <class Out>
using source_of = std::conditional_t<std::is_same_v<Out, std::uint32_t>, double, Out>;

// See blend. Every channel in order is blended element by element (also in place, each element read before it
// is written); other plans go through walk.
template <class Out, class Source>
void blend_fill(Out* out, cv::Mat const& cube, Out const* pan, std::vector<int> const& channels, float cube_weight,
                float pan_weight) {
    // The resampled value first as the output type holds it (uint32 resamples in double precision).
    auto const mixed = [cube_weight](Source value, float pan_part) {
        // For uint32 a resampled 10.5 is first stored as 10 and only then weighted; for the other
        // types the inner store changes nothing. With weights 0.75 and 0.25, a cube value of 100
        // and a pan value of 200 give 75 + 50 = 125.
        return store<Out>(cube_weight * static_cast<float>(store<Out>(value)) + pan_part);
    };
    std::size_t const stride = static_cast<std::size_t>(cube.channels());
    bool const every_channel =
        channels.size() == stride && channels.front() == 0 && channels.back() == static_cast<int>(stride) - 1;
    if (every_channel) {
        Source const* from = cube.ptr<Source>();
        for (std::size_t pixel = 0, pixels = cube.total(); pixel < pixels; ++pixel) {
            float const pan_part = pan_weight * static_cast<float>(pan[pixel]);
            for (std::size_t channel = 0; channel < stride; ++channel) *out++ = mixed(*from++, pan_part);
        }
        return;
    }
    // No pan is passed to walk, since that would put it in front as a channel; the blend reads the
    // pan itself, by pixel index.
    walk<Out, Source>(out, channels.size(), cube, nullptr, [&](std::size_t pixel, Source const* from, Out* to) {
        float const pan_part = pan_weight * static_cast<float>(pan[pixel]);
        for (int const channel : channels) *to++ = mixed(from[channel], pan_part);
        return to;
    });
}

// Host outputs come from the pool of host blocks: made at the same size for frame after frame, they reuse pages
// already touched (first touching tens of megabytes would cost more than filling them).
template <class Out>
std::shared_ptr<IGenericData> new_output(plan const& planned, std::int32_t memory_kind) {
    auto const columns = static_cast<std::uint64_t>(planned.target.width);
    auto const rows = static_cast<std::uint64_t>(planned.target.height);
    std::uint64_t const channels = planned.channels.size() + (planned.add_pan ? 1u : 0u);
    data::MemoryFactory::FactoryArgs const args{memory_kind, true, {}, false};
    // The multiplication cannot overflow, as target_size has already checked the same product of
    // sides, channels and element bytes. The sides were widened to 64 bits above for the same
    // reason.
    auto memory = data::MemoryFactory::create_reused(rows * columns * channels * sizeof(Out), args);
    return GenericData<Out>::create(rows, columns, channels, std::move(memory), false,
                                    data::MemoryLayout::rows_columns_channels);
}

template <class Out>
void fill_output(IGenericData& output, cv::Mat const& cube, cv::Mat const* pan, plan const& planned,
                 weighting const& weights) {
    // The cast throws if the output's element type differs from Out, so the callers must switch on
    // the same cube type that make_output used.
    fill<Out, source_of<Out>>(dynamic_cast<GenericData<Out>&>(output).get_data(), cube,
                              pan != nullptr ? pan->ptr<Out>() : nullptr, planned.channels, weights);
}

// The prepared pan in the output's element type, times 2^(8 × (output bytes − pan bytes)), a float counting
// as four bytes. uint32 takes the exact products, clamped.
cv::Mat pan_channel(cv::Mat const& prepared, inputs const& arrays) {
    // Scales by whole bytes to line up the two value ranges. An 8-bit pan value of 200 becomes
    // 51200 for a 16-bit cube (times 256), and a 16-bit 51200 becomes 200 for an 8-bit cube
    // (divided by 256).
    double const factor = std::ldexp(
        1.0, 8 * (static_cast<int>(bytes_of(arrays.cube_type)) - static_cast<int>(bytes_of(arrays.pan_type))));
    cv::Mat converted;
    switch (arrays.cube_type) {
    case element::u8: prepared.convertTo(converted, common::get_mat_datatype<std::uint8_t>(1), factor); break;
    case element::u16: prepared.convertTo(converted, common::get_mat_datatype<std::uint16_t>(1), factor); break;
    case element::f32: prepared.convertTo(converted, common::get_mat_datatype<float>(1), factor); break;
    case element::u32: {
        cv::Mat wide;
        // Goes through doubles because the products can exceed the signed 32-bit range: an 8-bit
        // 200 times 2^24 is 3355443200, beyond 2147483647. The clamp then writes the unsigned bits
        // directly into the matrix's memory.
        prepared.convertTo(wide, CV_64F, factor);
        converted.create(prepared.size(), common::get_mat_datatype<std::uint32_t>(1));
        auto const* const from = wide.ptr<double>();
        std::transform(from, from + wide.total(), reinterpret_cast<std::uint32_t*>(converted.data),
                       clamped_unsigned<double>);
        break;
    }
    }
    return converted;
}

}  // namespace

bool plan::target_is_cube_size(IGenericData const& cube) const {
    return static_cast<std::uint64_t>(target.width) == cube.getColumns() &&
           static_cast<std::uint64_t>(target.height) == cube.getRows();
}

return_t empty_result() { return {nullptr, nullptr, 1.0, 1.0, {}, {}, {}}; }

return_t no_pan_result(std::vector<std::uint32_t> const& wavelengths, IGenericData const& cube) {
    std::vector<std::string> names;
    names.reserve(wavelengths.size());
    for (std::uint32_t const wavelength : wavelengths) names.push_back(wavelength_name(wavelength));
    return {&cube, nullptr, 1.0, 1.0, {}, {}, std::move(names)};
}

void refuse_pan() {
    throw common::exception_invalid_argument(translate("Panchromatic image format not supported."), 1);
}

inputs dispatch(IGenericData const& cube, IGenericData const& pan) {
    element cube_type;
    if (is_readable<std::uint8_t>(cube))
        cube_type = element::u8;
    else if (is_readable<std::uint16_t>(cube))
        cube_type = element::u16;
    else if (is_readable<std::uint32_t>(cube))
        cube_type = element::u32;
    else if (is_readable<float>(cube))
        cube_type = element::f32;
    else
        throw common::exception_invalid_argument(translate("Spectral image format not supported."), 1);
    element pan_type;
    if (is_readable<std::uint8_t>(pan))
        pan_type = element::u8;
    else if (is_readable<std::uint16_t>(pan))
        pan_type = element::u16;
    else
        refuse_pan();
    // Both types are set by now, since each branch that does not assign one throws.
    return {cube, pan, cube_type, pan_type};
}

std::optional<plan> make_plan(inputs const& arrays, std::vector<std::uint32_t> const& wavelengths,
                              std::string const& selection, double pan_scale, float spectra_multiplier, bool add_pan) {
    return make_plan(arrays, wavelengths, parseSelection(selection, wavelengths), pan_scale, spectra_multiplier,
                     add_pan);
}

std::optional<plan> make_plan(inputs const& arrays, std::vector<std::uint32_t> const& wavelengths,
                              std::vector<std::uint32_t> const& indices, double pan_scale, float spectra_multiplier,
                              bool add_pan) {
    plan planned;
    planned.add_pan = add_pan;
    planned.selected = indices.size();
    // The pan's name goes first because its channel does. The indices were made from this same
    // wavelength list, so looking them up below stays within its bounds.
    if (add_pan) planned.names.emplace_back("PAN");
    for (std::uint32_t const index : indices) planned.names.push_back(wavelength_name(wavelengths[index]));
    // A NaN multiplier is not 0.
    if ((indices.empty() || spectra_multiplier == 0.0f) && !add_pan) return std::nullopt;
    // The fill reads one pan value per pixel.
    if (arrays.pan.getChannels() != 1) refuse_pan();

    // A cube with fewer channels than wavelengths (a rendered image) gives all its channels, whatever the names.
    std::uint64_t const cube_channels = arrays.cube.getChannels();
    // This also keeps channel numbers within the cube. In the other branch the cube has at least
    // as many channels as there are wavelengths, so any index into the wavelengths is a valid
    // channel. Here a 3-channel image with 10 wavelengths gives channels 0, 1 and 2, whichever
    // indices were selected.
    if (cube_channels < wavelengths.size()) {
        for (std::uint64_t channel = 0; channel < cube_channels; ++channel)
            planned.channels.push_back(static_cast<int>(channel));
    } else {
        planned.channels.assign(indices.begin(), indices.end());
    }

    // Comes after the channel list is complete, because the byte check needs the final channel
    // count, pan included.
    planned.target = target_size(arrays.pan, arrays.cube, pan_scale, planned.channels.size() + (add_pan ? 1 : 0),
                                 bytes_of(arrays.cube_type));
    // Both factors compare widths only. A cube 100 wide and a pan 1000 wide with a target 500 wide
    // give a cube scale of 5 and a pan shrink of 2.
    planned.cube_scale = static_cast<double>(planned.target.width) / static_cast<double>(arrays.cube.getColumns());
    planned.pan_shrink = static_cast<double>(arrays.pan.getColumns()) / static_cast<double>(planned.target.width);
    return planned;
}

cv::Mat prepare(cv::Mat const& image, cv::Size target, int interpolation) {
    if (image.size() == target) return image;
    cv::Mat resized;
    cv::resize(image, resized, target, 0, 0, interpolation);
    return resized;
}

cv::Mat readable_cube(inputs const& arrays) {
    cv::Mat const header = arrays.cube.to_mat_const();
    if (arrays.cube_type != element::u32) return header;
    cv::Mat wide(header.size(), CV_MAKETYPE(CV_64F, header.channels()));
    // The elements are read through an unsigned pointer in one run, so 2^31 and above keep their
    // value; this relies on the header having no row padding.
    auto const* from = reinterpret_cast<std::uint32_t const*>(header.data);
    std::copy(from, from + header.total() * static_cast<std::size_t>(header.channels()), wide.ptr<double>());
    return wide;
}

output make_output(inputs const& arrays, plan const& planned, cv::Mat const& readable, std::int32_t memory_kind) {
    output made;
    switch (arrays.cube_type) {
    case element::u8: made.array = new_output<std::uint8_t>(planned, memory_kind); break;
    case element::u16: made.array = new_output<std::uint16_t>(planned, memory_kind); break;
    case element::u32: made.array = new_output<std::uint32_t>(planned, memory_kind); break;
    case element::f32: made.array = new_output<float>(planned, memory_kind); break;
    }
    std::size_t const output_channels = planned.channels.size() + (planned.add_pan ? 1 : 0);
    // uint32 is excluded because its resampled values are 8-byte doubles and the output's are 4
    // bytes wide. Otherwise channel counts decide: three cube channels fit into an output of pan
    // plus three, but ten do not fit when two are selected.
    bool const fits =
        arrays.cube_type != element::u32 && output_channels >= static_cast<std::size_t>(readable.channels());
    // The shared header does not own its memory, so the output array must outlive it; returning
    // both in one object keeps them together.
    if (fits)
        made.resampled = cv::Mat(planned.target, readable.type(), made.array->getMemory()->get_mutable());
    else
        made.resampled.create(planned.target, readable.type());
    return made;
}

void resample(cv::Mat const& readable, cv::Mat& into, int interpolation) {
    // The destination already has the requested size and the cube's type, so OpenCV writes into
    // its existing buffer. A mismatch would make it allocate a new one, and the output's memory
    // would stay unfilled.
    cv::resize(readable, into, into.size(), 0, 0, interpolation);
}

return_t finish(inputs const& arrays, plan&& planned, output&& made, cv::Mat prepared_pan, weighting const& weights) {
    // Only a pan that becomes a channel is converted, so without add_pan the returned pan keeps
    // its own element type and range.
    if (planned.add_pan) prepared_pan = pan_channel(prepared_pan, arrays);
    // The fill and the pan's conversion both index by pixel number, so a pan with gaps between its
    // rows is first copied into one block.
    if (!prepared_pan.isContinuous()) prepared_pan = prepared_pan.clone();
    cv::Mat const& resampled = made.resampled;
    cv::Mat const* const front = planned.add_pan ? &prepared_pan : nullptr;
    IGenericData& output = *made.array;
    switch (arrays.cube_type) {
    case element::u8: fill_output<std::uint8_t>(output, resampled, front, planned, weights); break;
    case element::u16: fill_output<std::uint16_t>(output, resampled, front, planned, weights); break;
    case element::u32: fill_output<std::uint32_t>(output, resampled, front, planned, weights); break;
    case element::f32: fill_output<float>(output, resampled, front, planned, weights); break;
    }
    auto pan = pan_result(prepared_pan);
    auto frozen = output.freeze();
    // The raw pointers are taken from the shared owners returned beside them, so they remain valid
    // while the result, or a copy of its owners, lives.
    return {frozen.get(), pan.get(), planned.cube_scale, planned.pan_shrink, frozen, pan, std::move(planned.names)};
}

return_t blend(inputs const& arrays, plan&& planned, output&& made, cv::Mat const& prepared_pan, float cube_weight,
               float pan_weight) {
    // Converted whatever the plan says, because the blend needs the pan in the cube's value range.
    // The conversion makes a fresh matrix without row gaps, so the contiguity step of finish is
    // not needed.
    cv::Mat const pan = pan_channel(prepared_pan, arrays);
    IGenericData& output = *made.array;
    // The argument exists only to let the compiler deduce the output type; its value is ignored.
    auto const into = [&]<class Out>(Out) {
        blend_fill<Out, source_of<Out>>(dynamic_cast<GenericData<Out>&>(output).get_data(), made.resampled,
                                        pan.ptr<Out>(), planned.channels, cube_weight, pan_weight);
    };
    switch (arrays.cube_type) {
    case element::u8: into(std::uint8_t{}); break;
    case element::u16: into(std::uint16_t{}); break;
    case element::u32: into(std::uint32_t{}); break;
    case element::f32: into(float{}); break;
    }
    auto returned = pan_result(pan);
    auto frozen = output.freeze();
    return {frozen.get(), returned.get(), planned.cube_scale,      planned.pan_shrink,
            frozen,       returned,       std::move(planned.names)};
}

std::shared_ptr<IGenericData const> pan_result(cv::Mat const& prepared) {
    // This depth is signed, but the matrix holds the unsigned values that pan_channel wrote, so
    // the element type is named outright instead of being derived from the depth.
    if (prepared.depth() == CV_32S)
        return GenericData<std::uint32_t>::create(prepared, data::MemoryFactory::host_args());
    return data::genericdata_from_mat(prepared);
}

}  // namespace vexlar::pansharpening::frame
