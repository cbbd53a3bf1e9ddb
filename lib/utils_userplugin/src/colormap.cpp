/*
 * Turns a one-channel float image into three colour bytes per pixel, red first. make_colormap
 * picks a class by name; its calc passes a stateless rule struct to IColormap::render, which runs
 * the loops here or hands the work to the GPU with those loops as fallback. The CPU path either
 * feeds a pixel's place between min and max to the rule's colour, or, when discretised, compares
 * the raw value with one threshold. The constructor fixes window, threshold and mode; calc and
 * render, both const, only read them.
 */
#include "vexlar/userplugin/colormap.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/cuda/computation/colormap.h"
#include "vexlar/cuda/computation/colormap_ramps.hpp"
#include "vexlar/cuda/computation/element_store.hpp"
#include "vexlar/device/launch.hpp"
#include "vexlar/userplugin/computation_target.hpp"
#include "vexlar/userplugin/gpu_fallback.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace vexlar::userplugin {
namespace {

using cuda::computation::ColorMapType;
using cuda::computation::jet_ramp;
using cuda::computation::truncate_saturated;
using cuda::computation::unit;

constexpr float maxmax = 255.0f;

// For values the rules keep in 0 .. 255 (never NaN).
inline std::uint8_t byte(double value) { return static_cast<std::uint8_t>(static_cast<std::int32_t>(value)); }
inline std::uint8_t byte(float value) { return static_cast<std::uint8_t>(static_cast<std::int32_t>(value)); }

inline void put(std::uint8_t* to, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    to[0] = red;
    to[1] = green;
    to[2] = blue;
}

// Each rule colours one pixel from its place t in the window (x − min) / (max − min), NaN included; the
// discretised mode marks in yellow on red where `yellow_marks`, else in green on black.
struct gray_rule {
    static constexpr ColorMapType type = ColorMapType::gray;
    static constexpr bool yellow_marks = false;
    static void colour(float t, std::uint8_t* to) {
        // Truncates instead of rounding: t = 0.5 gives 127.5 and so 127. A place outside 0 .. 1
        // leaves the byte range here, so the saturating conversion does the clamping.
        std::uint8_t const value = truncate_saturated<std::uint8_t>(t * maxmax);
        put(to, value, value, value);
    }
};

struct gray_inverted_rule {
    static constexpr ColorMapType type = ColorMapType::gray_inverted;
    static constexpr bool yellow_marks = false;
    static void colour(float t, std::uint8_t* to) {
        std::uint8_t const value = truncate_saturated<std::uint8_t>((1.0f - t) * maxmax);
        put(to, value, value, value);
    }
};

struct hot_rule {
    static constexpr ColorMapType type = ColorMapType::hot;
    static constexpr bool yellow_marks = false;
    static constexpr double n = 0.375;  // the width of one band
    static void colour(float t, std::uint8_t* to) {
        // NaN becomes pure green, which no other t gives, since green rises only once red is full.
        if (t != t) return put(to, 0, 255, 0);
        double const l = unit(t);
        // The channels fill in turn over 0 .. 0.375, 0.375 .. 0.75 and 0.75 .. 1, from black
        // through red and yellow to white. For t = 0.5 red is 255, green is 255 × 0.125 / 0.375 =
        // 85 and blue is 0. The plateau tests keep every product within 0 .. 255, as byte needs.
        put(to, l > n ? 255 : byte(255.0 * l / n), l < n ? 0 : (l >= 2 * n ? 255 : byte(255.0 * (l - n) / n)),
            l < 2 * n ? 0 : byte(255.0 * (l - 2 * n) / (1 - 2 * n)));
    }
};

struct red_yellow_rule {
    static constexpr ColorMapType type = ColorMapType::red_yellow;
    static constexpr bool yellow_marks = true;
    static void colour(float t, std::uint8_t* to) { put(to, 255, byte(maxmax * unit(t)), 0); }
};

// Jet in double precision; whole images mostly in single precision (see paint).
struct jet_rule {
    static constexpr ColorMapType type = ColorMapType::jet;
    static constexpr bool yellow_marks = false;
    static void colour(float t, std::uint8_t* to) {
        // One ramp serves all three channels, shifted by half a window between them. paint sends
        // its doubtful pixels here, so a change to this arithmetic also calls for a new check of
        // jet_margin.
        double const s = window(t);
        put(to, byte(255.0 * jet_ramp(s - 0.5)), byte(255.0 * jet_ramp(s)), byte(255.0 * jet_ramp(s + 0.5)));
    }
    static void paint(float const* in, std::uint8_t* out, std::size_t pixels, float min, float range);

    // t clamped to [0, 1], NaN kept: the ramp makes it black.
    static float window(float t) { return unit(t, std::numeric_limits<float>::quiet_NaN()); }
};

struct hsv_rule {
    static constexpr ColorMapType type = ColorMapType::hsv;
    static constexpr bool yellow_marks = true;
    static void colour(float t, std::uint8_t* to) {
        float const h = t * 360.0f;
        // The negated test also catches NaN, which turns red like every place outside the window.
        // The test for 360 is needed because sector 6 would reach the default case with f = 0 and
        // come out magenta instead of red.
        if (!(t >= 0.0f && t <= 1.0f) || h == 360.0f) return put(to, 255, 0, 0);
        // Six sectors of 60 degrees, with f the place within one: t = 0.25 gives h = 90 and u =
        // 1.5, so sector 1 with f = 0.5 and the colour (127, 255, 0).
        double const u = h / 60.0;
        int const i = static_cast<int>(u);
        double const f = u - i;
        auto const paint = [to](double red, double green, double blue) {
            put(to, byte(255.0 * red), byte(255.0 * green), byte(255.0 * blue));
        };
        switch (i) {
        case 0: return paint(1, f, 0);
        case 1: return paint(1 - f, 1, 0);
        case 2: return paint(0, 1, f);
        case 3: return paint(0, 1 - f, 1);
        case 4: return paint(f, 0, 1);
        default: return paint(1, 0, 1 - f);
        }
    }
};

// Black, dark red, red, yellow, green, dark green over l = 2t − 1.
struct ndvi_rule {
    static constexpr ColorMapType type = ColorMapType::ndvi;
    static constexpr bool yellow_marks = false;
    static void colour(float t, std::uint8_t* to) {
        double const l = 2.0 * (static_cast<double>(t) - 0.5);
        if (l < -1.0 || l != l) return put(to, 0, 0, 0);
        // The pieces meet at their borders: red climbs to 255 × 0.4125, byte 105, at l = 0, where
        // the next piece starts, and yellow is reached at l = 0.5, which is t = 0.75.
        if (l < 0.0) return put(to, byte(255.0 * 0.4125 * (l + 1.0)), 0, 0);
        if (l <= 0.1875) return put(to, byte(255.0 * (0.4125 + 0.5875 * l / 0.1875)), 0, 0);
        if (l <= 0.5) return put(to, 255, byte(255.0 * (1.0 - (0.5 - l) / 0.3125)), 0);
        if (l <= 0.8125) return put(to, byte(255.0 * (1.0 - (l - 0.5) / 0.3125)), 255, 0);
        if (l <= 1.0) return put(to, 0, byte(255.0 * (0.4125 + 0.5875 * (1.0 - l) / 0.1875)), 0);
        put(to, 0, 105, 0);
    }
};

// With a range of 0 the division gives NaN for a pixel equal to min and ±infinity for other finite
// ones, so a rule must cope with these as well as with places outside 0 .. 1.
template <class Rule>
HSPEX_HOST_LOOP void paint_each(float const* in, std::uint8_t* out, std::size_t pixels, float min, float range) {
    for (std::size_t p = 0; p < pixels; ++p) Rule::colour((in[p] - min) / range, out + 3 * p);
}

template <class Rule>
void paint_continuous(float const* in, std::uint8_t* out, std::size_t pixels, float min, float range) {
    // Takes the rule's own painter if a call with these arguments compiles, which here holds for
    // jet_rule. A painter with an unsuitable parameter list would be passed over silently in
    // favour of the pixel loop.
    if constexpr (requires { Rule::paint(in, out, pixels, min, range); })
        Rule::paint(in, out, pixels, min, range);
    else
        paint_each<Rule>(in, out, pixels, min, range);
}

// Jet in single precision gives the bytes of the double-precision rule except near the values of t where a
// channel crosses an integer or a plateau's edge (0.25, 0.75). Every channel runs with slope ±510 through an
// integer-and-a-half at t = 0, so it crosses an integer where 510 t + 0.5 does. Pixels whose 510 t + 0.5 lies
// within `jet_margin` of an integer, or whose t lies within it of an edge, are flagged for the double rule
// (checked for every float t in [0, 1], with margins down to 2.5e-4).
constexpr float jet_margin = 5.0e-4f;

inline float smaller(float a, float b) { return a < b ? a : b; }

// Float selects and one comparison only, so that the loop vectorises.
HSPEX_HOST_LOOP void paint_jet_single(float const* in, std::uint8_t* out, std::uint8_t* doubtful, std::size_t pixels,
                                      float min, float range) {
    for (std::size_t p = 0; p < pixels; ++p) {
        float const t = jet_rule::window((in[p] - min) / range);
        put(out + 3 * p, byte(jet_ramp(t - 0.5f) * maxmax), byte(jet_ramp(t) * maxmax),
            byte(jet_ramp(t + 0.5f) * maxmax));
        // For t = 0.05 the crossing is 25.5 + 0.5 = 26, an integer, so the pixel is flagged. For t
        // = 0.1 it is 51.5 and the closest edge is 0.15 away, so the single-precision bytes stand.
        // NaN fails the final comparison and is not flagged.
        float const crossing = t * 510.0f + 0.5f;
        float const nearest =
            smaller(std::fabs(crossing - std::rint(crossing)), smaller(std::fabs(t - 0.25f), std::fabs(t - 0.75f)));
        doubtful[p] = nearest < jet_margin ? 1 : 0;
    }
}

// Paints a block in single precision, then repaints its flagged pixels from the input, which must
// therefore not overlap the output. The blocks keep the flags in a small stack buffer: 2500 pixels
// run as 1024, 1024 and 452.
void jet_rule::paint(float const* in, std::uint8_t* out, std::size_t pixels, float min, float range) {
    constexpr std::size_t block = 1024;
    std::uint8_t doubtful[block];
    for (std::size_t first = 0; first < pixels; first += block) {
        std::size_t const count = std::min(block, pixels - first);
        paint_jet_single(in + first, out + 3 * first, doubtful, count, min, range);
        // memchr looks for the exact byte 1, so paint_jet_single may use no other value as a flag.
        // After a hit on the block's last pixel the remaining length is 0, memchr returns null and
        // the loop ends.
        for (auto* flagged = doubtful;
             (flagged = static_cast<std::uint8_t*>(std::memchr(flagged, 1, count - (flagged - doubtful)))) != nullptr;
             ++flagged) {
            std::size_t const p = first + (flagged - doubtful);
            colour((in[p] - min) / range, out + 3 * p);
        }
    }
}

// A pixel is marked unless threshold > x, so NaN is marked.
template <bool yellow_marks>
HSPEX_HOST_LOOP void paint_discretised(float const* in, std::uint8_t* out, std::size_t pixels, float threshold) {
    for (std::size_t p = 0; p < pixels; ++p) {
        bool const marked = !(threshold > in[p]);
        if constexpr (yellow_marks)
            put(out + 3 * p, 255, marked ? 255 : 0, 0);
        else
            put(out + 3 * p, 0, marked ? 255 : 0, 0);
    }
}

// min + range truncated to an integer (saturated; NaN giving 0), then its low eight bits.
float threshold_of(float min, float range) {
    // A sum of 300 keeps 300 − 256 = 44, −1.5 truncates to −1 and becomes 255, and 1e10 saturates
    // at 2147483647, which also gives 255. The clamp has to precede the conversion, because
    // converting an out-of-range double to an integer is undefined.
    double const top = static_cast<double>(min + range);
    double const limited = std::clamp(top, double{std::numeric_limits<std::int32_t>::min()},
                                      double{std::numeric_limits<std::int32_t>::max()});
    return static_cast<float>(static_cast<std::uint8_t>(top == top ? static_cast<std::int32_t>(limited) : 0));
}

// The type must occur in the table, as the search result is dereferenced directly.
std::string name_of(ColorMapType type) {
    auto const named =
        std::ranges::find(*cuda::computation::c_colormapNames, type, [](auto const& entry) { return entry.second; });
    return named->first;
}

[[noreturn]] void refuse(char const* text) { throw common::exception_xml_error(translate(text), 1); }

}  // namespace

// The initialisers read the parameters, which hide the members of the same names, so the result
// does not depend on the order in which the members are declared.
template <class OutT, class InT>
IColormap<OutT, InT>::IColormap(float min, float max, bool discretize)
    : min(min), max(max), range(max - min), threshold(threshold_of(min, max - min)), discretize(discretize) {}

template <class OutT, class InT>
template <class Rule>
void IColormap<OutT, InT>::render(std::shared_ptr<data::GenericData<InT>> const& in,
                                  std::shared_ptr<data::GenericData<OutT>> const& out) const {
    auto const cpu = [&] {
        if (in->getChannels() != 1 || out->getChannels() != 3) refuse("Invalid output format.");
        // Only the pixel counts have to agree, so a 4 × 6 input may fill a 6 × 4 output; the loops
        // see both as flat runs of pixels.
        if (in->getColumns() * in->getRows() != out->getColumns() * out->getRows()) refuse("Input / output mismatch.");
        auto* const to = static_cast<OutT*>(out->getMemory()->get_mutable());
        auto const* const from = static_cast<InT const*>(in->getMemory()->get_const());
        std::size_t const pixels = out->length() / 3;
        if (discretize)
            paint_discretised<Rule::yellow_marks>(from, to, pixels, threshold);
        else
            paint_continuous<Rule>(from, to, pixels, min, range);
    };
    if (!userpluginsUseCUDA()) return cpu();
    // The name is passed as a function, so the table is searched only if the name is asked for.
    run_with_cpu_fallback(
        gpu_work::colormap, [&] { cuda::computation::apply_colormap(in, out, min, max, Rule::type); },
        [] { return name_of(Rule::type); }, cpu);
}

// Defines calc for one class and instantiates that class for float input and byte output. The
// explicit instantiation is needed because the template bodies exist only in this source file. A
// new colour map needs a rule, a line below and a case in make_colormap.
#define HSPEX_COLORMAP_CALC(name, rule)                                              \
    template <class OutT, class InT>                                                 \
    void name<OutT, InT>::calc(std::shared_ptr<data::GenericData<InT>> in,           \
                               std::shared_ptr<data::GenericData<OutT>> out) const { \
        this->template render<rule>(in, out);                                        \
    }                                                                                \
    template class name<std::uint8_t, float>;
HSPEX_COLORMAP_CALC(GrayColormap, gray_rule)
HSPEX_COLORMAP_CALC(GrayColormapInverted, gray_inverted_rule)
HSPEX_COLORMAP_CALC(HotColormap, hot_rule)
HSPEX_COLORMAP_CALC(RedYellowColormap, red_yellow_rule)
HSPEX_COLORMAP_CALC(JetColormap, jet_rule)
HSPEX_COLORMAP_CALC(HSVColormap, hsv_rule)
HSPEX_COLORMAP_CALC(NDVIColormap, ndvi_rule)
#undef HSPEX_COLORMAP_CALC

template class IColormap<std::uint8_t, float>;

std::unique_ptr<IColormap<std::uint8_t, float>> make_colormap(std::string const& name, float min, float max,
                                                              bool discretize) {
    auto const named = cuda::computation::c_colormapNames->find(name);
    // An unknown name is no error but selects the gray map.
    ColorMapType const type = named == cuda::computation::c_colormapNames->end() ? ColorMapType::gray : named->second;
    using std::uint8_t;
    switch (type) {
    case ColorMapType::gray_inverted:
        return std::make_unique<GrayColormapInverted<uint8_t, float>>(min, max, discretize);
    case ColorMapType::hot: return std::make_unique<HotColormap<uint8_t, float>>(min, max, discretize);
    case ColorMapType::red_yellow: return std::make_unique<RedYellowColormap<uint8_t, float>>(min, max, discretize);
    case ColorMapType::jet: return std::make_unique<JetColormap<uint8_t, float>>(min, max, discretize);
    case ColorMapType::hsv: return std::make_unique<HSVColormap<uint8_t, float>>(min, max, discretize);
    case ColorMapType::ndvi: return std::make_unique<NDVIColormap<uint8_t, float>>(min, max, discretize);
    case ColorMapType::gray: break;
    }
    return std::make_unique<GrayColormap<uint8_t, float>>(min, max, discretize);
}

}  // namespace vexlar::userplugin
