// The pan image and the geometry that pan images and cubes share: an optional flip per axis after a rotation by
// a multiple of 90 degrees about the centre of the window or grid.
#include "qmt730_pimpl.hpp"

#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/mods/kestrelon/data_items.hpp"

#include <array>
#include <cstdint>

namespace vexlar::mods::kestrelon {
namespace {

namespace names = data::literals;

// Only these two rotations swap the sides of a window or grid; a half turn keeps them.
bool quarter_turn(data::Orientation::Orientation rotation) {
    return rotation == data::Orientation::rot90 || rotation == data::Orientation::rot270;
}

// Signed and wide, because a rotated or flipped position can lie below 0; the callers test the
// range after forming the index.
struct position {
    std::int64_t u, v;
};

// Where (x, y) of a width × height grid goes, as row u and column v of the transformed grid (tx rows, ty
// columns); truncated toward zero, so that for width ≠ height a quarter turn may land outside.
position transformed(std::uint32_t width, std::uint32_t height, std::uint32_t tx, std::uint32_t ty, std::uint32_t x,
                     std::uint32_t y, data::Orientation::Orientation rotation, bool flip_x, bool flip_y) {
    // Indexed by the rotation's numeric value. Integer entries keep the quarter turns exact, where
    // computed sines would leave rounding errors for the truncation below to amplify.
    constexpr std::array<int, 4> cosine{1, 0, -1, 0};
    constexpr std::array<int, 4> sine{0, 1, 0, -1};
    // For a rotation value of 4 or more both factors are 0, so every point maps to the centre.
    int const cos = rotation < 4 ? cosine[rotation] : 0;
    int const sin = rotation < 4 ? sine[rotation] : 0;
    // The centre of the indices, not of the size: 1.5 for a width of 4, whose indices run from 0
    // to 3.
    double const cx = 0.5 * static_cast<double>(width - 1u);
    double const cy = 0.5 * static_cast<double>(height - 1u);
    double const dx = static_cast<double>(x) - cx, dy = static_cast<double>(y) - cy;
    // In a 4 × 4 grid at rot90, (1, 0) lies at (-0.5, -1.5) from the centre, so u = 1.5 + 1.5 = 3
    // and v = 1.5 - 0.5 = 1.
    auto u = static_cast<std::int64_t>(static_cast<std::int32_t>(cx + dx * cos - dy * sin));
    auto v = static_cast<std::int64_t>(static_cast<std::int32_t>(cy + dx * sin + dy * cos));
    // Mirrors after the rotation and therefore with the transformed size: with tx = 4, row 3
    // becomes row 0.
    if (flip_x) u = std::int64_t{tx} - u - 1;
    if (flip_y) v = std::int64_t{ty} - v - 1;
    return {u, v};
}

}  // namespace

// A quarter turn swaps the sides, so a 640 × 480 window reports 480 here and 640 from the Y
// counterpart. The index calculation relies on both using the same rotation.
std::uint32_t QMT730::get_panTransformedSizeX() const {
    return quarter_turn(impl->cube_rotation) ? impl->pan_size_y : impl->pan_size_x;
}

std::uint32_t QMT730::get_panTransformedSizeY() const {
    return quarter_turn(impl->cube_rotation) ? impl->pan_size_x : impl->pan_size_y;
}

// Same swap for the spectral grid, counted in grid points and not in elements.
std::uint32_t QMT730::get_specTransformedSizeX() const {
    return quarter_turn(impl->cube_rotation) ? impl->spec_resolution_y : impl->spec_resolution_x;
}

std::uint32_t QMT730::get_specTransformedSizeY() const {
    return quarter_turn(impl->cube_rotation) ? impl->spec_resolution_x : impl->spec_resolution_y;
}

std::uint32_t QMT730::calculateTransformedPanArrayIndex(std::uint32_t x, std::uint32_t y) const {
    std::uint32_t const tx = get_panTransformedSizeX(), ty = get_panTransformedSizeY();
    auto const [u, v] = transformed(impl->pan_size_x, impl->pan_size_y, tx, ty, x, y, impl->cube_rotation,
                                    impl->cube_flip_x, impl->cube_flip_y);
    // The stride is ty, so x advances by whole rows of the transformed grid: in an unrotated 640 ×
    // 480 window (2, 5) gives 2 * 480 + 5 = 965.
    std::int64_t const index = u * ty + v;
    // An index outside the array becomes 0, which keeps writes in bounds but lets such a pixel
    // land on the first element.
    return index >= 0 && index < std::int64_t{tx} * ty ? static_cast<std::uint32_t>(index) : 0;
}

// Returns the element offset of the point's first channel, not a point number; divide by the
// channel count for the latter. In an unrotated 50 × 40 grid with 125 channels (1, 2) gives (1 *
// 40 + 2) * 125 = 5250.
std::uint32_t QMT730::calculateTransformedSpecArrayIndexXY(std::uint32_t x, std::uint32_t y) const {
    std::uint32_t const tx = get_specTransformedSizeX(), ty = get_specTransformedSizeY();
    auto const [u, v] = transformed(impl->spec_resolution_x, impl->spec_resolution_y, tx, ty, x, y, impl->cube_rotation,
                                    impl->cube_flip_x, impl->cube_flip_y);
    std::int64_t const channels = impl->channel_count;
    std::int64_t const index = (u * ty + v) * channels;
    // Tests the end of the spectrum as well as its start, so a caller may access all channels from
    // the returned offset.
    return index >= 0 && index + channels <= std::int64_t{tx} * ty * channels ? static_cast<std::uint32_t>(index) : 0;
}

// Cuts the pan window out of the frame, divides each value, stores it at its rotated and flipped
// place, and adds the image to the measurement under name. Pixels at or above threshold, compared
// after the division, set bit 1 in the caller's flag words.
template <class Out, class In>
void QMT730::calc_and_add_pan(data::Measurement* measurement, In const* frame, data::GenericData<std::uint16_t>* flags,
                              std::string const& name, std::uint32_t divisor,
                              typename Out::value_type threshold) const {
    using out_t = typename Out::value_type;
    pimpl const& m = *impl;
    // A window of several channels yields no image and no error; this comes before the frame is
    // examined.
    if (m.pan_size_z > 1) return;
    // Zero-filled: a quarter turn of a window whose sides differ by an odd number reaches some positions twice
    // and others never.
    auto const image = Out::create(m.pan_size_y, m.pan_size_x, m.pan_size_z, memory_kind(2, true));
    std::uint64_t const columns = frame->getColumns(), channels = frame->getChannels();
    // The sums are formed in 64 bits and cannot wrap. Together with the channel test they keep
    // every source index of the loops inside the frame.
    if (columns < std::uint64_t{m.pan_shift_x} + m.pan_size_x ||
        frame->getRows() < std::uint64_t{m.pan_shift_y} + m.pan_size_y || channels != m.pan_size_z)
        throw common::exception_not_implemented(translate("preview mode not implemented for this camera model"), 1);
    auto const* source = frame->get_data();
    out_t* const target = image->get_data();
    std::uint16_t* const words = flags->get_data();
    for (std::uint32_t x = 0; x < m.pan_size_x; ++x) {
        for (std::uint32_t y = 0; y < m.pan_size_y; ++y) {
            // The frame is read in its own row and column order and only the target position is
            // transformed, so the flag word and the pixel share p.
            std::uint64_t const p = calculateTransformedPanArrayIndex(x, y);
            for (std::uint64_t k = 0; k < channels; ++k) {
                auto const a =
                    source[((y + std::uint64_t{m.pan_shift_y}) * columns + x + m.pan_shift_x) * channels + k];
                // Integer division: with divisor 4 a value of 1010 becomes 252 and reaches a
                // threshold of 252, while 1007 becomes 251 and does not.
                auto const value = static_cast<out_t>(a / divisor);
                target[p * channels + k] = value;
                // Bits are only added, so two passes over the same flag words combine their
                // results.
                if (value >= threshold) words[p] |= 1;
            }
        }
    }
    measurement->addDataElement(name, {image->freeze()});
}

// The template is defined in this source file, so other translation units can link only the type
// pairs instantiated here.
template void QMT730::calc_and_add_pan<data::GenericData<std::uint8_t>, data::GenericData<std::uint8_t const>>(
    data::Measurement*, data::GenericData<std::uint8_t const> const*, data::GenericData<std::uint16_t>*,
    std::string const&, std::uint32_t, std::uint8_t) const;
template void QMT730::calc_and_add_pan<data::GenericData<std::uint8_t>, data::GenericData<std::uint16_t const>>(
    data::Measurement*, data::GenericData<std::uint16_t const> const*, data::GenericData<std::uint16_t>*,
    std::string const&, std::uint32_t, std::uint8_t) const;
template void QMT730::calc_and_add_pan<data::GenericData<std::uint16_t>, data::GenericData<std::uint16_t const>>(
    data::Measurement*, data::GenericData<std::uint16_t const> const*, data::GenericData<std::uint16_t>*,
    std::string const&, std::uint32_t, std::uint16_t) const;

// Adds the pan image, and for full the undivided 16-bit one as well, followed by one shared flag
// layer. The cube methods call it with full, calcPreview without.
void QMT730::calcPan(measurement_ptr& measurement, bool full) const {
    using u8 = data::GenericData<std::uint8_t>;
    using u16 = data::GenericData<std::uint16_t>;
    pimpl const& m = *impl;
    log_debug("start calc pan");
    auto const flags = u16::create(m.pan_size_y, m.pan_size_x, 1, memory_kind(0, true));
    // Makes a repeated call do nothing once the full image exists. A preview is stored under
    // another name and does not block a later full run.
    if (measurement->has_tag(names::pan_name)) return;
    auto const frame8 = extract_container_ptr<data::GenericData<std::uint8_t const>>(
        measurement.get(), "pan channel 8-bit", m.pan_channel_id);
    auto const frame16 = extract_container_ptr<data::GenericData<std::uint16_t const>>(
        measurement.get(), "pan channel 16-bit", m.pan_channel_id);
    std::string const& eight_bit_name = full ? names::pan_name : names::preview_name;
    // The 8-bit frame is preferred if both are present; its values need no scaling.
    if (frame8) {
        calc_and_add_pan<u8>(measurement.get(), frame8.get(), flags.get(), eight_bit_name, 1,
                             m.pan_overillumination_threshold);
    } else if (frame16) {
        // Divides by 4 to bring 10-bit values to 8 bits, 1023 becoming 255, so the same threshold
        // serves both kinds of frame.
        calc_and_add_pan<u8>(measurement.get(), frame16.get(), flags.get(), eight_bit_name, 4,
                             m.pan_overillumination_threshold);
        // The second image keeps the frame's values, so the threshold is multiplied by 4 to match:
        // 252 becomes 1008.
        if (full)
            calc_and_add_pan<u16>(measurement.get(), frame16.get(), flags.get(), names::pan_name16, 1,
                                  static_cast<std::uint16_t>(m.pan_overillumination_threshold * 4));
    } else {
        // Without a pan frame the measurement gets neither an image nor a flag layer.
        return;
    }
    // Added after the last pass, so the layer holds the bits of both images.
    measurement->addDataElement(names::pan_info_name, {flags->freeze()});
}

void QMT730::calcPreview(measurement_ptr& measurement, reference) const { calcPan(measurement, false); }

}  // namespace vexlar::mods::kestrelon
