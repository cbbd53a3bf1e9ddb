// Construction of the Kestrelon module: its properties, settings and tables, the worker and a first blank run.
#include "optional_setting.hpp"
#include "qmt730_pimpl.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/numeric.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/string_to.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Measurement.h"

#include <cmath>
#include <ctime>
#include <sstream>

namespace vexlar::mods::kestrelon {
namespace {

using common::pugixml::evaluate_attribute;
using common::pugixml::evaluate_id;
using common::pugixml::evaluate_id_optional;

// A table of a property, as the worker reads it: row-major doubles.
struct table {
    // Shared because the constructor passes this pointer on to the worker, while the table itself
    // is a local that ends with the constructor.
    std::shared_ptr<double> values;
    // Negative until the text is loaded, so a size that was never set fails the minimum checks
    // below.
    int columns = -1, rows = -1;

    // Loads in the body, not in the initializer list: values is declared first, so there the -1
    // defaults would overwrite the sizes that the load had just stored.
    explicit table(std::string const& text) { values = common::loadCSV<double>(text, columns, rows, ';'); }
    // Indices count from 0 and are not checked, so the table's shape must have been verified
    // before.
    double at(int row, int column) const { return values.get()[row * columns + column]; }
};

[[noreturn]] void refuse_table(char const* text) { throw common::exception_corrupted_calibration(translate(text), 1); }

// The worker reads three values of two rows per point spectrum, and a wavelength and an offset per channel.
void check_assigned_pixels(table const& assigned) {
    if (assigned.columns < 3 || assigned.rows < 2)
        refuse_table("The assigned-pixel table of the calibration needs 3 columns and 2 rows.");
}

void check_dispersion(table const& dispersion) {
    if (dispersion.columns < 2 || dispersion.rows < 1)
        refuse_table("The dispersion table of the calibration needs 2 columns and a row.");
}

// The camera's bits per value: 1 to 16.
std::uint8_t exposed_bit_depth_of(pugi::xml_node const& product) {
    // Read as 32 bits and narrowed only after the range check; narrowed first, a depth of 257
    // would pass as 1.
    auto const depth = evaluate_id<std::uint32_t>(product, "ExposedBitDepth");
    if (depth < 1 || depth > 16)
        throw common::exception_corrupted_calibration(
            to_wmsg(get_msgid(
                format_t(translate("The ExposedBitDepth {1} of the product element is not a depth of 1 to 16 bits.")) %
                depth)),
            1);
    return static_cast<std::uint8_t>(depth);
}

// The integer part of a non-negative number, kept in 16 bits.
std::uint16_t low_16_bits(double value) { return static_cast<std::uint16_t>(std::fmod(std::trunc(value), 65536.0)); }

// What an all-zero broken-down time converts to as local time: 31 December 1899, midnight.
IProduct::time_point unparsed_date() {
    // tm_year 0 stands for 1900 and tm_mday 0 for the day before the 1st, which mktime normalizes
    // to the last day of 1899.
    std::tm date{};
    return std::chrono::system_clock::time_point(std::chrono::seconds(std::mktime(&date)));
}

// A date that does not parse costs a warning, not the module: loading goes on with the date of
// unparsed_date(). An absent attribute reads as an empty string in pugixml, so text is never built
// from null.
IProduct::time_point calibration_date_of(pugi::xml_node const& product, std::string const& name) {
    std::string const text = product.attribute("calibration_date").value();
    if (auto const date = common::zzz_impl_string_to::string_to_optional<IProduct::time_point>(text)) return *date;
    log_warning(format_t(translate("The calibration date '{2}' of product {1} does not parse.")) % to_valid_wstr(name) %
                    to_valid_wstr(text),
                log_channel);
    return unparsed_date();
}

}  // namespace

// Replaces a dispersion table by 125 evenly spaced rows that keep only the last offset of the
// given one. The result is text again, so the constructor parses and checks it like a table from
// the product. With a last offset of 62 and factor 1 the offsets run from 0 in row 1 over 31 in
// row 63 to 62 in row 125.
std::string linear_dispersion(std::string const& text, std::string const& name) {
    table const given(text);
    if (given.columns != 2) log_debug("Disp file missing / malformed");
    // Has to precede the access to the last row, which does not exist in an empty table.
    check_dispersion(given);
    double const last_offset = given.at(given.rows - 1, 1);
    // at() throws std::out_of_range on an empty name, so the linear table needs a product with a
    // displayName. For a name starting with V the last offset of 62 shrinks to about 57.96.
    double const factor = name.at(0) == 'V' ? 0.9347826086956521 : 1.0;
    std::ostringstream linear;
    for (int k = 1; k <= 125; ++k)
        linear << static_cast<double>(k) / 1000 << ';' << (k - 1) * factor / (124 / last_offset) << '\n';
    return linear.str();
}

// The order matters: the default thresholds need the bit depth, the tables are checked before the
// worker receives them, and the buffers get their sizes before the blank run writes into them. An
// exception at any step abandons the whole module.
QMT730::pimpl::pimpl(pugi::xml_node const& product) {
    log_debug("loading QMT730");
    // The axes are crossed: the raw y resolution counts columns and the raw x resolution rows. The
    // offsets below follow the same pattern, x_offset going to the rows and y_offset to the
    // columns.
    raw_columns = evaluate_id<std::uint32_t>(product, "resolution_raw_y", 1392);
    raw_rows = evaluate_id<std::uint32_t>(product, "resolution_raw_x", 1040);
    double const readout_offset = evaluate_id<double>(product, "disp_readout_offset", 0.0);
    double const row_offset = evaluate_id<double>(product, "x_offset", 0.0);
    double const column_offset = evaluate_id<double>(product, "y_offset", 0.0);

    std::string const name = evaluate_attribute<std::string>(product.attribute("displayName"), "");
    std::string const serial = evaluate_id<std::string>(product, "serialNumber");
    log_info(format_t(translate("Loading product {1}, serial number is '{2}'.")) % to_valid_wstr(name) %
                 to_valid_wstr(serial),
             log_channel);
    product_data = std::make_shared<data::ProductData>(data::ProductData{name, serial});
    calibration_date = calibration_date_of(product, name);

    pan_device_id = evaluate_id<std::string>(product, "PanDeviceID");
    // Must be set before dark_oi_count and overillumination_threshold, whose defaults are derived
    // from it.
    exposed_bit_depth = exposed_bit_depth_of(product);
    pan_channel_id = evaluate_id<std::string>(product, "PanChannelID");
    spec_device_id = evaluate_id<std::string>(product, "SpecDeviceID");
    spec_channel_id = evaluate_id<std::string>(product, "SpecChannelID");
    // Without the property the default is 2 to the bit depth minus 2, for example 4094 at 12 bits
    // and 65534 at 16.
    dark_oi_count = static_cast<std::uint16_t>(evaluate_id_optional<std::uint32_t>(product, "DarkOIcnt")
                                                   .value_or(low_16_bits(std::pow(2.0, exposed_bit_depth) - 2)));

    pan_shift_x = evaluate_id<std::uint32_t>(product, "PanShiftX");
    pan_shift_y = evaluate_id<std::uint32_t>(product, "PanShiftY");
    spec_shift_x = evaluate_id<std::uint32_t>(product, "SpecShiftX");
    spec_shift_y = evaluate_id<std::uint32_t>(product, "SpecShiftY");
    pan_size_x = evaluate_id<std::uint32_t>(product, "PanSizeX");
    pan_size_y = evaluate_id<std::uint32_t>(product, "PanSizeY");
    pan_size_z = evaluate_id<std::uint32_t>(product, "PanSizeZ", 1);
    spec_resolution_x = evaluate_id<std::uint32_t>(product, "SpecResolutionX");
    spec_resolution_y = evaluate_id<std::uint32_t>(product, "SpecResolutionY");
    auto const max_distance = static_cast<double>(evaluate_id<std::uint32_t>(product, "SpecMaxDist"));
    auto const max_points = static_cast<double>(evaluate_id<std::uint32_t>(product, "SpecMaxPoints"));
    double const step_size = evaluate_id<double>(product, "SpecStepSize");
    double const rotation = evaluate_id<double>(product, "SpecRotation");
    cube_flip_x = evaluate_id<bool>(product, "CubeFlipX");
    cube_flip_y = evaluate_id<bool>(product, "CubeFlipY");
    cube_rotation = cube_rotation_of(product);

    std::uint32_t const width = evaluate_id<std::uint32_t>(product, "SpecWidth");
    std::string const assigned_text = evaluate_id<std::string>(product, "Asspix");
    auto const& settings = common::settings_file::instance("");
    bool const linear = settings.get<bool>("kestrelon_force_nodisp", false);
    std::string dispersion_text = evaluate_id<std::string>(product, "Disp");
    // Swaps the text before it is parsed, so the channel count, the wavelengths and the worker all
    // follow the linear table.
    if (linear) dispersion_text = linear_dispersion(dispersion_text, name);

    max_std_white = evaluate_id<double>(product, "MaxStdWhite");
    max_mean_dark = static_cast<std::uint16_t>(evaluate_id<std::uint32_t>(product, "MaxMeanDark"));
    calib_exceptions_count = static_cast<std::uint8_t>(evaluate_id<std::uint32_t>(product, "CalibExceptionsCount"));
    max_over_illuminated = evaluate_id<std::uint32_t>(product, "MaxOverIlluminated");

    // The process-wide setting wins. Otherwise 254 is scaled from 8 bits to the camera's depth:
    // 254 at 8 bits, 4064 at 12 and 65024 at 16. At depths below 8 the power is a fraction, so the
    // result is truncated.
    overillumination_threshold = static_cast<std::uint16_t>(
        optional_setting<unsigned int>(settings, "overillumination_threshold")
            .value_or(low_16_bits(254 * std::pow(2.0, static_cast<int>(exposed_bit_depth) - 8))));
    auto const pan_threshold = optional_setting<unsigned int>(settings, "pan_overillumination_threshold");
    // A setting above 255 is replaced by the default instead of being cut to 8 bits: 300 gives
    // 252, not 44.
    pan_overillumination_threshold =
        static_cast<std::uint8_t>(pan_threshold && *pan_threshold <= 255 ? *pan_threshold : 252);

    table const assigned(assigned_text);
    // Two rows make one point spectrum, so an odd last row is dropped: 1001 rows count as 1000 and
    // give 500 spectra. The lower bound of 0 keeps a negative size from turning into a huge
    // unsigned one.
    std::uint32_t const assigned_rows = static_cast<std::uint32_t>(std::max(assigned.rows, 0)) / 2 * 2;
    // Only logged. What stops the loading is the check that follows, so a table of fewer than 1000
    // rows is accepted.
    if (assigned.columns != 3 || assigned_rows < 1000) log_debug("Asspix file missing / malformed");
    check_assigned_pixels(assigned);
    table const dispersion(dispersion_text);
    if (dispersion.columns != 2) log_debug("Disp file missing / malformed");
    check_dispersion(dispersion);
    // Each dispersion row is one channel, and this count sizes the spectra buffers and the cubes.
    // The check above guarantees at least 1.
    channel_count = static_cast<std::uint32_t>(dispersion.rows);

    // The product's own property takes precedence; the process-wide setting applies only where the
    // product has none.
    sum_mode =
        evaluate_id_optional<bool>(product, "DoSum").value_or(settings.get<bool>("kestrelon_force_sum_spec", false));
    if (sum_mode) log_debug("kestrelon sum mode enabled");

    worker = std::make_shared<Worker730>(spec_resolution_x, spec_resolution_y, max_distance, max_points,
                                         assigned.values, assigned_rows, dispersion.values, channel_count, raw_columns,
                                         raw_rows, step_size, rotation, spec_shift_x, spec_shift_y, width,
                                         readout_offset, row_offset, column_offset, sum_mode);

    // Widened first, so that the buffer sizes are computed in std::size_t.
    std::size_t const grid = std::size_t{spec_resolution_x} * spec_resolution_y;
    // One spectrum per pair of rows: 1000 rows and 125 channels make 500 * 125 = 62500 values. The
    // worker writes through raw pointers, so these sizes must agree with the counts passed to its
    // constructor.
    point_spectra.assign(std::size_t{assigned_rows / 2} * channel_count, 0.0);
    cube_spectra.assign(grid * channel_count, 0.0);
    point_info.assign(assigned_rows / 2, 0);
    pixel_info.assign(grid, 0);
    // Gets one entry per dispersion row, so its index is the channel index of the spectra.
    wavelengths = std::make_shared<std::vector<std::uint32_t>>();
    wavelengths->reserve(channel_count);
    // Read as pairs, as the worker reads the table whatever its columns.
    for (int row = 0; row < dispersion.rows; ++row)
        wavelengths->push_back(table_wavelength_nm(dispersion.values.get()[2 * row]));

    // A blank frame first, so that the buffers hold what a dark frame gives before the first measurement, and
    // the worker reads its process-wide settings here when it is the first of the process.
    std::vector<std::uint16_t> const blank(std::size_t{raw_rows} * raw_columns, 0);
    log_debug("maxval (oi) = " + std::to_string(overillumination_threshold));
    // calc needs somewhere to put its count, but the count of the blank frame is not used.
    std::uint32_t count = 0;
    worker->calc(blank.data(), cube_spectra.data(), point_spectra.data(), &count, overillumination_threshold,
                 point_info.data(), pixel_info.data(), false);
}

}  // namespace vexlar::mods::kestrelon
