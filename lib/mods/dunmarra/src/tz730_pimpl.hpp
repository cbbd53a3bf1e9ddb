#pragma once
// The state of one Dunmarra module and the steps its modes share. Private to the module's sources.
#include "vexlar/common/data_enums.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/dunmarra_common/sensor_readout.hpp"
#include "vexlar/dunmarra_common/utility.hpp"
#include "vexlar/mods/dunmarra/tz730.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace vexlar::data {
class IGenericData;
}  // namespace vexlar::data

namespace vexlar::mods::dunmarra {

// The library's log channel, on which the module's translated messages go.
inline constexpr char log_channel[] = "hspex_libs";

struct TZ730::pimpl {
    using frame = std::shared_ptr<data::GenericData<unsigned short const> const>;
    using flags = std::shared_ptr<data::GenericData<unsigned short>>;
    using readout_type = dunmarra_common::sensor_readout::sensor_readout<std::uint16_t>;

    // Reads the product node in the order the members are listed; raises what the readers raise.
    explicit pimpl(pugi::xml_node const& product);

    std::vector<std::uint32_t> wavelengths;         // one per cube channel, nm
    dunmarra_common::utility::data_size cube_size;  // channels: the dispersion table's size
    dunmarra_common::utility::data_size raw_size;
    dunmarra_common::utility::data_size pan_size;
    dunmarra_common::utility::sensor_orientation orientation{false, false, 0, true};
    std::string pan_device_id;
    std::string spec_device_id;
    std::string pan_channel_id;
    std::string spec_channel_id;  // the measurement's item holding the raw spectral frame
    std::uint8_t exposed_bit_depth = 0;
    std::uint32_t max_over_illuminated = 10;
    std::uint32_t pan_shift_x = 0;
    std::uint32_t pan_shift_y = 0;
    double spec_rotation = 0;
    double readout_offset = 0;
    std::optional<readout_type> readout;
    time_point calibration_date;
    std::shared_ptr<data::ProductData> product_data;

    // The 16-bit array item `name` of `source` (null: no items); empty, with an error line naming `label`,
    // when it is missing or of another kind.
    frame extract_container_ptr(data::Measurement const* source, std::string const& label,
                                std::string const& name) const;
    // The 16-bit array of the cube item `name` of `source`; null, with an error line, as above. Valid while
    // `source` lives.
    data::GenericData<unsigned short const> const* extract_data_ptr(data::Measurement const* source,
                                                                    std::string const& label,
                                                                    std::string const& name) const;
    // The raw spectral frame of `m`: also refused as of an unknown format when it is smaller than the
    // frame the readout samples.
    frame raw_frame(data::Measurement const* m) const;
    static void add_data_element(data::Measurement* m, std::string const& name, std::string const& text);
    void assign_cube(measurement_ptr& m, std::string const& name, data::CaptureMode::CaptureMode mode, int bit_depth,
                     std::shared_ptr<data::IGenericData> array, flags const& info) const;
    // Carries a reference's flag layer into `info`: its over-illuminated pixels as `bit`, its other bits as
    // they are. Without a layer only the lookup's error line.
    void merge_flags(data::Measurement const* reference, std::string const& label, std::uint16_t bit,
                     flags const& info) const;
    // The readout of `raw`, or nothing (and the error line) without a readout.
    std::optional<readout_type::cubalize_return> read_out(frame const& raw) const;

    void cubalize_raw(measurement_ptr& m) const;
    void cubalize_ds(measurement_ptr& m, data::Measurement const* dark) const;
    void cubalize_ref(measurement_ptr& m, data::Measurement const* dark, data::Measurement const* white,
                      data::Measurement const* white_dark) const;
    void cubalize_sprad(measurement_ptr& m, data::Measurement const* dark, data::Measurement const* white,
                        data::Measurement const* sprad) const;
    std::shared_ptr<data::GenericData<unsigned short>> performSensorReadout(measurement_ptr& m) const;
};

}  // namespace vexlar::mods::dunmarra
