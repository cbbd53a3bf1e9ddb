#pragma once
// The state of the Kestrelon module: its properties, the extraction worker and the buffers it fills.
#include "vexlar/mods/kestrelon/qmt730.hpp"
#include "vexlar/mods/kestrelon/worker730.hpp"

#include "vexlar/common/data_enums.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexlar::data {
struct ProductData;
}

namespace vexlar::mods::kestrelon {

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

    // Held from the extraction until its buffers are read: the worker runs one frame at a time.
    mutable std::mutex processing_mutex;
    mutable std::vector<double> point_spectra, cube_spectra;
    mutable std::vector<std::uint16_t> point_info, pixel_info;

    // One per channel, in nanometres, in dispersion-table order.
    std::shared_ptr<std::vector<std::uint32_t>> wavelengths;
};

}  // namespace vexlar::mods::kestrelon
