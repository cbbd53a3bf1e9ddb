#pragma once
// The state of the Kestrelon module: its properties, the extraction worker and the buffers it fills.
#include "vexlar/mods/kestrelon/qmt730.hpp"
#include "vexlar/mods/kestrelon/worker730.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/data_enums.hpp"
#include "vexlar/data/MemoryFactory.h"
#include "vexlar/threads/mutex.hpp"

#include <array>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexlar::data {
struct ProductData;
class Measurement;
template <class T>
class GenericData;
}  // namespace vexlar::data

namespace vexlar::mods::kestrelon {

// The library's log channel, on which the module's translated messages go.
inline constexpr char log_channel[] = "hspex_libs";

// Memory of the given kind (0 host, 1 managed, 2 mirrored) with a pinned host copy and no stream, zero filled
// when asked.
inline data::MemoryFactory::FactoryArgs memory_kind(std::int32_t kind, bool zero = false) {
    data::MemoryFactory::FactoryArgs args;
    args.type = kind;
    args.pinned = true;
    args.zero = zero;
    return args;
}

// The dispersion table that "kestrelon_force_nodisp" puts in place of the calibration's `text`: 125 channels at
// 1 … 125 nm whose offsets rise evenly to the last offset of `text` (scaled by 43/46 for a product name that
// begins with 'V'). Raises std::out_of_range for an empty name, exception_corrupted_calibration for a table
// without a last offset.
std::string linear_dispersion(std::string const& text, std::string const& name);

// Everything but the lock and the four buffers is set by the constructor and never changes afterwards.
struct QMT730::pimpl {
    explicit pimpl(pugi::xml_node const& product);

    std::shared_ptr<data::ProductData> product_data;
    time_point calibration_date;
    std::uint32_t max_over_illuminated = 0;
    std::uint16_t overillumination_threshold = 0;
    std::uint8_t pan_overillumination_threshold = 0;
    std::uint16_t max_mean_dark = 0;
    double max_std_white = 0;
    std::uint8_t calib_exceptions_count = 0;
    std::string pan_device_id, spec_device_id, pan_channel_id, spec_channel_id;
    std::uint32_t pan_size_x = 0, pan_size_y = 0, pan_size_z = 1;
    std::uint32_t pan_shift_x = 0, pan_shift_y = 0;
    std::uint32_t spec_resolution_x = 0, spec_resolution_y = 0;
    std::uint32_t spec_shift_x = 0, spec_shift_y = 0;
    std::uint16_t dark_oi_count = 0;
    std::uint32_t channel_count = 0;
    std::uint8_t exposed_bit_depth = 0;
    // The raw spectral frame the worker reads: values per row ("resolution_raw_y") and rows.
    std::uint32_t raw_columns = 0, raw_rows = 0;
    bool sum_mode = false;
    std::shared_ptr<Worker730> worker;
    bool cube_flip_x = false, cube_flip_y = false;
    data::Orientation::Orientation cube_rotation = data::Orientation::rot0;

    // Held from the extraction until its buffers are read: the worker runs one frame at a time. The worker
    // logs while it is held, and the application's callback may process with this module again.
    using processing_lock = threads::callback_safe_lock<threads::mutex>;
    mutable threads::mutex processing_mutex;
    mutable std::vector<double> point_spectra, cube_spectra;
    mutable std::vector<std::uint16_t> point_info, pixel_info;
    // The last spectral-radiance correction and the dark, white and sprad arrays it was made from. Weak shares:
    // an array freed since, or one that was never shared, cannot match, whatever address a new one gets.
    mutable std::array<std::weak_ptr<data::GenericData<std::uint16_t const> const>, 3> correction_keys;
    mutable std::shared_ptr<data::GenericData<double>> correction;

    // One per channel, in nanometres, in dispersion-table order.
    std::shared_ptr<std::vector<std::uint32_t>> wavelengths;

    using grid_array = data::GenericData<std::uint16_t const>;

    // The raw spectral frame; null, with the lookup's debug line, when there is none, it is of another kind or
    // its rows are longer than the calibration's (read with the calibration's row length they would shear).
    std::shared_ptr<grid_array const> spectral_frame(data::Measurement const& measurement) const;
    // A reference's 16-bit cube array under `key` when it spans the grid (X × Y × C); null otherwise, with the
    // lookup's debug line ("Unknown format for <label>." for other extents). Null for a null reference.
    grid_array const* reference_array(data::Measurement const* reference, std::string const& label,
                                      std::string const& key) const;
    // Runs the worker over the frame into the buffers and returns the count of over-illuminated grid points.
    // The caller holds `processing_mutex` until it has read the buffers.
    std::uint32_t extract(grid_array const& frame, std::uint16_t threshold) const;
    // ORs the reference's flag layer into `pixel_info`, a word with bit 0 as (word without bit 0) | bits. Nothing
    // without a reference or a single 16-bit layer of X × Y × 1. Under `processing_mutex`, after `extract`.
    void merge_flags(QMT730 const& module, data::Measurement const* reference, std::uint16_t bits) const;
    // Stores the flag layer as "cube_info_layer" and reports more over-illuminated grid points than allowed.
    void store_flags(data::Measurement& measurement, data::GenericData<std::uint16_t> const& info,
                     std::uint32_t count) const;
};

// Calls visit(q, s) for every grid point: q its channel-0 element in the cube, s its number in extraction order.
template <class Visit>
void for_each_grid_point(QMT730 const& module, QMT730::pimpl const& m, Visit&& visit) {
    for (std::uint32_t i = 0; i < m.spec_resolution_x; ++i)
        for (std::uint32_t j = 0; j < m.spec_resolution_y; ++j)
            visit(std::uint64_t{module.calculateTransformedSpecArrayIndexXY(i, j)},
                  std::uint64_t{i} * m.spec_resolution_y + j);
}

}  // namespace vexlar::mods::kestrelon
