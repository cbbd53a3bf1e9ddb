// The four modes: every cube holds the readout of the raw spectral frame; the modes differ in their mode byte,
// bit depth, the references they require and the flags those references lend.
#include "tz730_pimpl.hpp"

#include "vexlar/common/data_literals.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/StringData.h"

#include <algorithm>

namespace vexlar::mods::dunmarra {

namespace {

namespace names = data::literals;
using data::CaptureMode::CaptureMode;

// Info-layer bits: an over-illuminated spectrum, and a poor reference (white 4, dark 8, white's dark 16,
// clipped 32).
constexpr std::uint16_t overilluminated_bit = 0x1;
// 0x3C is 4 + 8 + 16 + 32, so bit 1 (over-illuminated) and bit 2 do not count towards a poor
// reference.
constexpr std::uint16_t poor_reference_bits = 0x3C;
constexpr std::uint16_t dark_bit = 8;
constexpr std::uint16_t white_dark_bit = 16;
constexpr std::uint16_t white_bit = 4;

// The samples across each spectrum: one pixel either side of it and on it.
threads::immortal<std::vector<int>> const across({-1, 0, 1});  // read while the process exits

void missing(std::string const& label) {
    log_error(format_t(translate("No valid cube found (16 bit cube needed) for {1}.")) % to_wstr(label), log_channel);
}

void unknown_format(std::string const& label) {
    log_error(format_t(translate("Unknown format for {1}.")) % to_wstr(label), log_channel);
}

// The first item of `name` in `source`; null with `present` false when there is no such name.
std::shared_ptr<data::IData const> first_item(data::Measurement const* source, std::string const& name, bool& present) {
    // Cleared first, so that both early returns report the name as absent.
    present = false;
    if (source == nullptr) return nullptr;
    auto const found = source->getData().find(name);
    if (found == source->getData().end()) return nullptr;
    present = true;
    // A name that exists but has no items gives null with `present` true; callers then report an
    // unknown format instead of a missing cube.
    return found->second.empty() ? nullptr : found->second.front();
}

// Clears only the two summary flags, not the per-pixel info layer. Each mode calls it before its
// first possible return, so a refused run cannot leave the flags of an earlier cube standing.
void remove_flags(data::Measurement& m) {
    m.del_Data(names::poor_reference_flag_name);
    m.del_Data(names::overillumination_flag_name);
}

// For a flag layer of 50 x 50 pixels with one channel this gives 2500, the number of values a
// plain loop over the data may visit.
std::uint64_t values_of(data::IGenericData const& array) {
    return array.getRows() * array.getColumns() * array.getChannels();
}

}  // namespace

// Tries the read-only array type first, then the writable one. A null item fails both casts and so
// ends in the same error line as an item of another type.
TZ730::pimpl::frame TZ730::pimpl::extract_container_ptr(data::Measurement const* source, std::string const& label,
                                                        std::string const& name) const {
    bool present = false;
    auto const item = first_item(source, name, present);
    if (!present) {
        missing(label);
        return {};
    }
    if (auto fixed = std::dynamic_pointer_cast<data::GenericData<unsigned short const> const>(item)) return fixed;
    // An array still open for writing is read through a read-only view of the same memory.
    if (auto open = std::dynamic_pointer_cast<data::GenericData<unsigned short> const>(item))
        if (auto view = std::dynamic_pointer_cast<data::GenericData<unsigned short const> const>(open->freeze()))
            return view;
    unknown_format(label);
    return {};
}

// The result owns nothing: the local shared pointers end with this method, and the array lives on
// only through the measurement that holds the cube. The modes merely test the result for null and
// take no values from it.
data::GenericData<unsigned short const> const* TZ730::pimpl::extract_data_ptr(data::Measurement const* source,
                                                                              std::string const& label,
                                                                              std::string const& name) const {
    bool present = false;
    auto const item = first_item(source, name, present);
    if (!present) {
        missing(label);
        return nullptr;
    }
    auto const* cube_item = dynamic_cast<data::ProcDataGen const*>(item.get());
    auto const cube = cube_item ? cube_item->get_const_cube() : nullptr;
    // Only the read-only array type is accepted here. A null item, an item that is not a cube, a
    // cube without data and an array of another type all end as null with one error line.
    auto const* array = cube ? dynamic_cast<data::GenericData<unsigned short const> const*>(cube->data.get()) : nullptr;
    if (array == nullptr) unknown_format(label);
    return array;
}

TZ730::pimpl::frame TZ730::pimpl::raw_frame(data::Measurement const* m) const {
    // The lookup has already logged its own error when it returns empty, so the size check below
    // applies only to a frame that was found. Larger frames pass it.
    frame raw = extract_container_ptr(m, "raw", spec_channel_id);
    // A smaller frame would be sampled beyond its edges, at values that mean nothing.
    if (raw && (raw->getColumns() < raw_size.width || raw->getRows() < raw_size.height)) {
        unknown_format("raw");
        return {};
    }
    return raw;
}

void TZ730::pimpl::add_data_element(data::Measurement* m, std::string const& name, std::string const& text) {
    m->addDataElement(name, {std::make_shared<data::StringData>(text)});
}

void TZ730::pimpl::assign_cube(measurement_ptr& m, std::string const& name, CaptureMode mode, int bit_depth,
                               std::shared_ptr<data::IGenericData> array, flags const& info) const {
    // Each cube gets its own copy of the wavelengths, so it stays complete after the module is
    // gone.
    auto const cube =
        std::make_shared<data::Cube>(std::make_shared<std::vector<std::uint32_t>>(wavelengths), array->freeze(),
                                     static_cast<std::uint8_t>(mode), static_cast<std::uint16_t>(bit_depth));
    // Both flags go before the new cube is stored; the counts below then put back just those that
    // hold for this cube.
    remove_flags(*m);
    m->addDataElement(name, {std::make_shared<data::ProcDataGen>(cube)});
    unsigned long over = 0;
    unsigned long poor = 0;
    unsigned short const* values = info->get_data();
    // Counts pixels, not bits, and one pixel may count in both sums: the value 9 (1 + 8) raises
    // each by one, while 12 (4 + 8) raises only the poor count, once.
    for (std::uint64_t i = 0, n = values_of(*info); i < n; ++i) {
        over += (values[i] & overilluminated_bit) != 0;
        poor += (values[i] & poor_reference_bits) != 0;
    }
    if (over > max_over_illuminated) add_data_element(m.get(), names::overillumination_flag_name, std::to_string(over));
    if (poor > max_over_illuminated) add_data_element(m.get(), names::poor_reference_flag_name, std::to_string(poor));
}

// Works on the readout's own layer in place, so it has to run before assign_cube counts the flags.
// The measured frame's own over-illumination stays as bit 1, because the merge only adds bits and
// never brings in a reference's bit 1 as such.
void TZ730::pimpl::merge_flags(data::Measurement const* reference, std::string const& label, std::uint16_t bit,
                               flags const& info) const {
    frame const layer = extract_container_ptr(reference, label, names::cube_info_name);
    if (!layer) return;
    unsigned short const* from = layer->get_data();
    unsigned short* to = info->get_data();
    // Values are paired by index, and the smaller count bounds the loop, so layers of different
    // sizes are never read or written past their end.
    std::uint64_t const n = std::min(values_of(*layer), values_of(*info));
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint16_t const f = from[i];
        // With `bit` 8, a reference value of 1 becomes 8, 2 stays 2, and 3 becomes 2 + 8 = 10. The
        // result is ORed in, so the order in which several references are merged does not matter.
        to[i] |= (f & overilluminated_bit) ? static_cast<std::uint16_t>((f & ~overilluminated_bit) | bit) : f;
    }
}

std::optional<TZ730::pimpl::readout_type::cubalize_return> TZ730::pimpl::read_out(frame const& raw) const {
    if (!readout) {
        log_error(translate("Sensor readout not initialized"), log_channel);
        return std::nullopt;
    }
    return readout->cubalize(raw, *across);
}

namespace {

// The flag layer as the measurement's, replacing an earlier one.
void store_flags(data::Measurement& m, std::shared_ptr<data::GenericData<unsigned short>> const& info) {
    m.addDataElement(names::cube_info_name, {info->freeze()});
}

}  // namespace

void TZ730::pimpl::cubalize_raw(measurement_ptr& m) const {
    // Comes before the frame lookup, as the returns below would otherwise keep flags that describe
    // an older cube.
    remove_flags(*m);
    frame const raw = raw_frame(m.get());
    if (!raw) return;
    auto const result = read_out(raw);
    if (!result) return;
    // The layer is counted while it is still the writable one, and only then frozen and stored.
    assign_cube(m, names::cube_name, data::CaptureMode::Cube_Raw, exposed_bit_depth, result->cube_data,
                result->info_layer);
    store_flags(*m, result->info_layer);
}

void TZ730::pimpl::cubalize_ds(measurement_ptr& m, data::Measurement const* dark) const {
    remove_flags(*m);
    auto const* dark_cube = extract_data_ptr(dark, "dark", names::cube_name);
    frame const raw = raw_frame(m.get());
    // Both items are looked up before this test, so one run logs every missing input. The readout
    // starts only when both are there.
    if (dark_cube == nullptr || !raw) return;
    auto const result = read_out(raw);
    if (!result) return;
    // A dark without an info layer costs only an error line here; the cube is still made.
    merge_flags(dark, "dark's info layer", dark_bit, result->info_layer);
    assign_cube(m, names::cube_name, data::CaptureMode::Cube_DarkSubtract, exposed_bit_depth, result->cube_data,
                result->info_layer);
    store_flags(*m, result->info_layer);
}

// Looks up all four inputs, reads the frame out once, merges the references' flags into the fresh
// layer, and only then stores cube and layer. A refusal before the readout leaves an existing cube
// in place.
void TZ730::pimpl::cubalize_ref(measurement_ptr& m, data::Measurement const* dark, data::Measurement const* white,
                                data::Measurement const* white_dark) const {
    log_debug(std::string("using white's dark: ") + (white_dark != nullptr ? "1" : "0"));
    remove_flags(*m);
    log_debug("start cubalize ref");
    auto const* dark_cube = extract_data_ptr(dark, "dark", names::cube_name);
    // Without a dark of its own, the white shares the measurement's dark.
    auto const* white_dark_cube =
        extract_data_ptr(white_dark != nullptr ? white_dark : dark, "white's dark", names::cube_name);
    auto const* white_cube = extract_data_ptr(white, "white", names::cube_name);
    frame const raw = raw_frame(m.get());
    // When white has no dark of its own, a missing dark is reported twice, once as "dark" and once
    // as "white's dark".
    if (dark_cube == nullptr || white_dark_cube == nullptr || white_cube == nullptr || !raw) return;
    auto const result = read_out(raw);
    if (!result) return;
    // The shared dark passes 8 | 16 = 24, so its over-illuminated pixel with value 1 becomes 24
    // and counts as one poor pixel, not two.
    merge_flags(dark, "dark's info layer", white_dark != nullptr ? dark_bit : dark_bit | white_dark_bit,
                result->info_layer);
    if (white_dark != nullptr) merge_flags(white_dark, "whitedark's info layer", white_dark_bit, result->info_layer);
    merge_flags(white, "white's info layer", white_bit, result->info_layer);
    assign_cube(m, names::cube_name, data::CaptureMode::Cube_Reflectance, 16, result->cube_data, result->info_layer);
    store_flags(*m, result->info_layer);
    log_debug("end cubalize ref");
}

void TZ730::pimpl::cubalize_sprad(measurement_ptr& m, data::Measurement const* dark, data::Measurement const* white,
                                  data::Measurement const* sprad) const {
    remove_flags(*m);
    log_debug("start cubalize sprad");
    frame const raw = raw_frame(m.get());
    auto const* dark_cube = extract_data_ptr(dark, "dark", names::cube_name);
    auto const* white_cube = extract_data_ptr(white, "white", names::cube_name);
    // Returns before the radiance reference is examined, so errors in that reference show up only
    // once dark and white are in order.
    if (dark_cube == nullptr || white_cube == nullptr) return;
    auto const* radiance = extract_data_ptr(sprad, "sprad", names::spectral_radiance_name);
    auto const* radiance_dark = extract_data_ptr(sprad, "sprad's dark", names::spectral_radiance_dark_name);

    bool present = false;
    auto const item = first_item(sprad, names::spectral_radiance_cal_name, present);
    if (!present) {
        missing("sprad spectrum");
        return;
    }
    // The cast of a null item is null too, so an empty item list is reported as an unknown format.
    auto const* spectrum = dynamic_cast<data::PointSpectrumData const*>(item.get());
    if (spectrum == nullptr) {
        unknown_format("sprad spectrum");
        return;
    }
    // The spectrum needs exactly one value per cube channel: with 125 channels, 124 values are
    // refused. A missing raw frame also ends here, after its own error line.
    if (spectrum->get_values().size() != cube_size.channels || radiance == nullptr || radiance_dark == nullptr ||
        !raw) {
        log_error(translate("Corrupted spectral radiance."), log_channel);
        return;
    }
    auto const result = read_out(raw);
    if (!result) return;
    // In this mode the merged flags serve only the two counts in assign_cube; the layer itself is
    // not stored with the measurement.
    merge_flags(dark, "dark's info layer", dark_bit, result->info_layer);
    merge_flags(white, "white's info layer", white_bit, result->info_layer);
    // A uint16 cube: bit depth 16, so that views scale it like the reflectance cube.
    assign_cube(m, names::cube_name, data::CaptureMode::Cube_SpectralRadiance, 16, result->cube_data,
                result->info_layer);
    log_debug(translate("end cubalize sprad"), log_channel);
}

// Takes the same path to the frame as the modes but stores nothing and drops the info layer, so
// the caller gets the bare cube array.
std::shared_ptr<data::GenericData<unsigned short>> TZ730::pimpl::performSensorReadout(measurement_ptr& m) const {
    frame const raw = raw_frame(m.get());
    if (!readout) {
        log_error(translate("Sensor readout not initialized"), log_channel);
        return {};
    }
    if (!raw) return {};
    return readout->cubalize(raw, *across).cube_data;
}

}  // namespace vexlar::mods::dunmarra
