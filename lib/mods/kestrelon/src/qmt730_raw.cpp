// The raw cube: the spectral frame extracted into one spectrum per grid point, placed by the cube geometry and
// stored with its flag layer, quality flags, raw sensor metrics and dark reference values.
#include "qmt730_pimpl.hpp"

#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/ForeignDelete.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MemoryFactory.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/mods/kestrelon/data_items.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace vexlar::mods::kestrelon {
namespace {

namespace names = data::literals;
using frame_t = data::GenericData<std::uint16_t const>;

// The format must fit the type of the value, because it goes through C varargs unchecked. Text is
// cut after 63 characters, which the counts and averages printed here do not reach.
std::string printed(char const* format, auto value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A spectrum value as a raw count: truncated toward zero and held within 0 … 65535 (not a number gives 0).
std::uint16_t raw_count(double value) {
    // The negated comparison also catches a value that is not a number, which `value <= 0` would
    // let through to the cast.
    if (!(value > 0)) return 0;
    // Capped before the cast, since converting a double outside the target's range is undefined.
    // So 70000.0 becomes 65535 and 12.9 becomes 12.
    if (value >= 65535) return 65535;
    return static_cast<std::uint16_t>(value);
}

// The mean of the 30 × 30 block from (first_row, first_column) of channel 0, read through the frame's layout.
std::uint64_t block_mean(frame_t const& frame, std::uint64_t first_row, std::uint64_t first_column) {
    std::uint64_t sum = 0;
    for (std::uint64_t row = first_row; row < first_row + 30; ++row)
        for (std::uint64_t column = first_column; column < first_column + 30; ++column) sum += frame.at(row, column, 0);
    // The sum is at most 900 × 65535, far inside 64 bits, and the division drops the fraction. The
    // caller has to make sure that the whole block lies in the frame.
    return sum / 900;
}

// The mean levels of the top-left, bottom-left and bottom-right 30 × 30 corners, each 0 when the frame does not
// hold it (the bottom corners also when they would be the top ones), as a 2 × 2 map with (1, 0) always 0.
void add_dark_reference_values(data::Measurement& measurement, frame_t const& frame) {
    std::uint64_t const rows = frame.getRows(), columns = frame.getColumns();
    std::uint64_t const top_left = rows >= 30 && columns >= 30 ? block_mean(frame, 0, 0) : 0;
    // The strict comparison also keeps `rows - 30` from wrapping around. A frame of 100 rows and
    // 30 columns gives the top-left block and the bottom-left one from row 70, while the
    // bottom-right one stays 0 because it would be the bottom-left one again.
    std::uint64_t const bottom_left = rows > 30 && columns >= 30 ? block_mean(frame, rows - 30, 0) : 0;
    std::uint64_t const bottom_right = rows > 30 && columns > 30 ? block_mean(frame, rows - 30, columns - 30) : 0;
    // The labels count column/row, whereas `at` takes row before column: the value logged as 0/1
    // is the one stored at (1, 0, 0).
    log_debug("Dark Ref Value 0/0 " + std::to_string(top_left));
    log_debug("Dark Ref Value 0/1 " + std::to_string(bottom_left));
    log_debug("Dark Ref Value 1/0 0");
    log_debug("Dark Ref Value 1/1 " + std::to_string(bottom_right));

    // The memory is not zero filled, so all four elements have to be written below, the constant 0
    // included.
    auto const memory = data::MemoryFactory::create(4 * sizeof(std::uint16_t), memory_kind(0));
    auto* const map =
        new data::GenericData<std::uint16_t>(2, 2, 1, memory, false, data::MemoryLayout::rows_columns_channels);
    std::shared_ptr<data::GenericData<std::uint16_t>> const owned(map, &data::ForeignDelete::static_release);
    // The casts lose nothing: a mean of 16-bit values is itself within 16 bits.
    map->at(0, 0, 0) = static_cast<std::uint16_t>(top_left);
    map->at(1, 0, 0) = static_cast<std::uint16_t>(bottom_left);
    map->at(0, 1, 0) = 0;
    map->at(1, 1, 0) = static_cast<std::uint16_t>(bottom_right);
    measurement.addDataElement(names::dark_ref_value_map, {owned->freeze()});
}

}  // namespace

// The reference is ignored. Dark references go through the same assembly, but with `dark_oi_count`
// as the threshold.
void QMT730::cubalize_raw(measurement_ptr& measurement, reference) const {
    cubalize_raw_internal(measurement, impl->overillumination_threshold);
}

// Without a usable raw frame this returns without an error and without storing a cube, so callers
// have to look for the cube afterwards.
void QMT730::cubalize_raw_internal(measurement_ptr& measurement, std::uint16_t threshold) const {
    pimpl const& m = *impl;
    calcPan(measurement, true);
    std::uint64_t const columns = m.spec_resolution_x, rows = m.spec_resolution_y, channels = m.channel_count;
    // Neither array is zero filled; their contents come entirely from the loop over the grid
    // points below.
    auto const cube = data::GenericData<std::uint16_t>::create(rows, columns, channels, memory_kind(2));
    auto const info = data::GenericData<std::uint16_t>::create(rows, columns, 1, memory_kind(0));
    auto const frame = m.spectral_frame(*measurement);
    if (!frame) return;
    std::uint32_t count = 0;
    {
        // The lock ends with this block: everything after it works on `cube` and `info`, which
        // belong to this call alone, and no longer on the module's shared buffers.
        pimpl::processing_lock const lock(m.processing_mutex);
        count = m.extract(*frame, threshold);
        std::uint16_t* const values = cube->get_data();
        std::uint16_t* const words = info->get_data();
        for_each_grid_point(*this, m, [&](std::uint64_t q, std::uint64_t s) {
            // q counts cube elements and the flag layer has one word per pixel, so q is divided by
            // the channels: with 125 channels, q = 250 is pixel 2. The worker's buffers are read
            // at s, its own order.
            words[q / channels] = m.pixel_info[s];
            for (std::uint64_t k = 0; k < channels; ++k) values[q + k] = raw_count(m.cube_spectra[s * channels + k]);
        });
    }
    // This has to come before `store_flags`: it clears the flags of an earlier cube, and a flag
    // stored ahead of it would be exposed to that clearing.
    assign_cube(measurement, names::cube_name, data::CaptureMode::Cube_Raw, m.exposed_bit_depth, cube, info);
    m.store_flags(*measurement, *info, count);
    add_dark_reference_values(*measurement, *frame);
}

std::shared_ptr<QMT730::pimpl::grid_array const> QMT730::pimpl::spectral_frame(
    data::Measurement const& measurement) const {
    auto frame = extract_container_ptr<grid_array>(&measurement, "raw", spec_channel_id);
    // Only longer rows are refused here. With 1000 raw columns, a frame of 500 columns × 3
    // channels fails, while one of 500 × 1 passes and is then turned down by the worker as a
    // preview.
    if (frame && frame->getColumns() * frame->getChannels() > raw_columns) {
        log_unknown_format("raw");
        return nullptr;
    }
    return frame;
}

QMT730::pimpl::grid_array const* QMT730::pimpl::reference_array(data::Measurement const* reference,
                                                                std::string const& label,
                                                                std::string const& key) const {
    if (reference == nullptr) return nullptr;
    // The result is a plain pointer without a share of the array, so it may be used only while the
    // reference keeps that array.
    auto const* const array = extract_data_ptr(reference, label, key);
    // Read at the grid's own positions, a cube of other extents would be read out of bounds or out of step.
    if (array && (array->getColumns() != spec_resolution_x || array->getRows() != spec_resolution_y ||
                  array->getChannels() != channel_count || !array->get_data())) {
        log_unknown_format(label);
        return nullptr;
    }
    return array;
}

std::uint32_t QMT730::pimpl::extract(grid_array const& frame, std::uint16_t threshold) const {
    std::uint32_t count = 0;
    // A frame with fewer columns or rows than the calibration counts as a preview, for which
    // `calc` raises an exception before it touches the buffers.
    bool const preview = worker->check_preview(frame.getColumns(), frame.getRows());
    // The worker writes through plain pointers without checking sizes: the cube buffer needs one
    // value per grid point and channel, the point buffer one per point spectrum and channel, and
    // the flag buffers one word per point spectrum and per grid point.
    worker->calc(frame.get_data(), cube_spectra.data(), point_spectra.data(), &count, threshold, point_info.data(),
                 pixel_info.data(), preview);
    return count;
}

void QMT730::pimpl::merge_flags(QMT730 const& module, data::Measurement const* reference, std::uint16_t bits) const {
    if (reference == nullptr) return;
    auto const found = reference->getData().find(names::cube_info_name);
    if (found == reference->getData().end() || found->second.size() != 1) return;
    auto const layer = std::dynamic_pointer_cast<grid_array const>(found->second.front());
    if (!layer || layer->getColumns() != spec_resolution_x || layer->getRows() != spec_resolution_y ||
        layer->getChannels() != 1 || !layer->get_data())
        return;
    std::uint16_t const* const words = layer->get_data();
    std::uint64_t const channels = channel_count;
    for_each_grid_point(module, *this, [&](std::uint64_t q, std::uint64_t s) {
        // The reference's words lie in cube order, `pixel_info` in extraction order, hence the two
        // indices.
        std::uint16_t const word = words[q / channels];
        // A reference word 0x5 with `bits` 0x8 adds 0xC. Unless `bits` contains bit 0, that bit in
        // `pixel_info` therefore keeps telling of the current frame alone.
        pixel_info[s] |= (word & 1) != 0 ? static_cast<std::uint16_t>((word & ~1u) | bits) : word;
    });
}

void QMT730::pimpl::store_flags(data::Measurement& measurement, data::GenericData<std::uint16_t> const& info,
                                std::uint32_t count) const {
    measurement.addDataElement(names::cube_info_name, {info.freeze()});
    if (count > max_over_illuminated) {
        log_warning(format_t(translate("Cube is over-illuminated at {1} spectra")) % count, log_channel);
        // The text has to stay a plain decimal number: `calcExposureMetrics` parses it back into a
        // count.
        add_string_data(&measurement, names::overillumination_flag_name, printed("%u", count));
    }
}

void QMT730::assign_cube(measurement_ptr& measurement, std::string const& name, data::CaptureMode::CaptureMode mode,
                         int bitDepth, std::shared_ptr<data::IGenericData> data,
                         std::shared_ptr<data::GenericData<std::uint16_t>> info) const {
    // The cube gets its own copy of the wavelengths, so the module's list is not shared with the
    // measurement.
    auto const cube =
        std::make_shared<data::Cube>(std::make_shared<std::vector<std::uint32_t>>(*impl->wavelengths), data->freeze(),
                                     static_cast<std::uint8_t>(mode), static_cast<std::uint16_t>(bitDepth));
    data::Measurement::data_list const items{std::make_shared<data::ProcDataGen>(cube)};
    remove_flags_on_cube_assignment(measurement);
    measurement->addDataElement(name, items);
    std::uint64_t over = 0, poor = 0;
    std::uint16_t const* const words = info->get_data();
    for (std::uint64_t p = 0; p < info->length(); ++p) {
        // Each pixel counts at most once per kind, however many of bits 2 to 5 it has: 0x14 adds
        // one to `poor`, 0x03 adds one to `over` only.
        over += (words[p] & 1) != 0;
        poor += (words[p] & 0x3C) != 0;
    }
    if (over > impl->max_over_illuminated)
        add_string_data(measurement.get(), names::overillumination_flag_name, printed("%lu", over));
    if (poor > impl->max_over_illuminated)
        add_string_data(measurement.get(), names::poor_reference_flag_name, printed("%lu", poor));
    addRawSensorMetrics(measurement);
}

void QMT730::addRawSensorMetrics(measurement_ptr& measurement) const {
    auto const frame = extract_container_ptr<frame_t>(measurement.get(), "raw", impl->spec_channel_id);
    if (!frame) {
        log_error(translate("Raw sensor image not available, can't compute metrics."), log_channel);
        return;
    }
    std::uint64_t const n = frame->length();
    std::uint16_t const* const values = frame->get_data();
    // This is the calibration's general threshold even when the cube was made with the dark one. A
    // value equal to it counts as over.
    std::uint16_t const threshold = impl->overillumination_threshold;
    std::uint64_t sum = 0, over = 0;
    // Whole blocks of a fixed length go through a loop the compiler vectorises, their sums in 32 bits
    // (4096 × 65535 < 2^32); the rest one by one.
    constexpr std::uint64_t block = 4096;
    // For 10000 values, 8192 go through the blocks and the remaining 1808 through the last loop.
    std::uint64_t const whole = n - n % block;
    for (std::uint64_t first = 0; first < whole; first += block) {
        std::uint16_t const* const part = values + first;
        std::uint32_t part_sum = 0, part_over = 0;
        for (std::uint64_t i = 0; i < block; ++i) {
            part_sum += part[i];
            part_over += part[i] >= threshold;
        }
        sum += part_sum;
        over += part_over;
    }
    for (std::uint64_t i = whole; i < n; ++i) {
        sum += values[i];
        over += values[i] >= threshold;
    }
    add_string_data(measurement.get(), names::spec_raw_avg, printed("%f", static_cast<double>(sum) / n));
    add_string_data(measurement.get(), names::spec_raw_oi_cnt, printed("%lu", over));
    add_string_data(measurement.get(), names::spec_raw_oi_frac, printed("%f", static_cast<double>(over) / n));
}

}  // namespace vexlar::mods::kestrelon
