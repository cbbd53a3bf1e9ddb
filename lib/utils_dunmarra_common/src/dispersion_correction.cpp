/*
 * Converts between wavelengths and pixel offsets in two ways over the same table of pairs.
 * dispersion_lookup answers with entries of the table, found by binary search or by index, whereas
 * dispersion_curve fits one spline per direction and gives values in between. The loaders do not
 * check the order or number of the pairs they read, so an empty table is refused only when a value
 * is asked of it or a curve is built from it.
 */
#include "vexlar/dunmarra_common/dispersion_correction.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/pugixml.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <Eigen/Core>

namespace vexlar::dunmarra_common::dispersion_correction {

namespace {

[[noreturn]] void refuse(std::string const& text) { throw common::exception_invalid_argument(to_wmsg(text), 1); }

// Checked access for the getters below. Index 0 of an empty list is refused like an index past the
// end.
double entry(std::vector<double> const& list, std::uint64_t index, char const* what) {
    if (index >= list.size())
        refuse(std::string("dispersion table has no ") + what + " at index " + std::to_string(index) + " of " +
               std::to_string(list.size()));
    return list[index];
}

// The index of the first value not below `value`, the last index when every value is below it.
std::uint64_t search(std::vector<double> const& ascending, double value) {
    // An empty list must stop here, since size() - 1 below would wrap around.
    if (ascending.empty()) refuse("dispersion table is empty");
    // Binary search needs ascending values. In 500, 510, 520 the value 505 gives index 1, 510 also
    // gives 1, and 600 gives the last index, 2.
    auto const found = std::lower_bound(ascending.begin(), ascending.end(), value);
    return std::min<std::uint64_t>(found - ascending.begin(), ascending.size() - 1);
}

// "wavelength;offset" lines up to the first line that is not exactly a pair.
dispersion_lookup read_table(std::istream& text) {
    std::vector<double> wavelengths;
    std::vector<double> offsets;
    common::csv_row<double> row(';');
    // The row is read before it is tested, so a failed read at the end of the text adds no pair.
    for (row.read_next_row(text); text && row.values.size() == 2; row.read_next_row(text)) {
        wavelengths.push_back(row.values[0]);
        offsets.push_back(row.values[1]);
    }
    return {std::move(wavelengths), std::move(offsets)};
}

Eigen::VectorXd to_vector(std::vector<double> const& values) {
    // The map only views the vector's memory; returning it as a VectorXd copies the values, so the
    // result does not depend on the argument's lifetime.
    return Eigen::Map<Eigen::VectorXd const>(values.data(), static_cast<Eigen::Index>(values.size()));
}

// A spline through the points; the abscissae must be at least two and all different.
common::SplineFunction fitted(std::vector<double> const& x, std::vector<double> const& y, char const* abscissa) {
    if (x.size() < 2 || x.size() != y.size())
        refuse("a dispersion curve needs at least two table entries, has " + std::to_string(x.size()));
    // Sorting a copy brings equal abscissae next to one another, where adjacent_find sees them.
    // The spline still receives the points in table order.
    std::vector<double> sorted = x;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        refuse(std::string("a dispersion curve needs distinct ") + abscissa);
    return {to_vector(x), to_vector(y)};
}

// The accessor picks the column, so one loop serves both directions of the curve.
std::vector<double> column(dispersion_lookup const& table, double (dispersion_lookup::*accessor)(std::uint64_t) const) {
    std::vector<double> values;
    for (std::uint64_t i = 0; i < table.size(); ++i) values.push_back((table.*accessor)(i));
    return values;
}

}  // namespace

dispersion_lookup::dispersion_lookup(std::vector<double> wavelengths, std::vector<double> pixel_offsets)
    : wavelengths(std::move(wavelengths)), pixel_offsets(std::move(pixel_offsets)) {}

// Nothing is interpolated: with the pairs 500;0 and 510;4 a wavelength of 503 gives 4, the offset
// of the next entry up.
double dispersion_lookup::get_pix_offset(double wavelength) const {
    return entry(pixel_offsets, search(wavelengths, wavelength), "offset");
}

// Searches the offsets, so these have to ascend as well for a meaningful answer.
double dispersion_lookup::get_wl(double pixel_offset) const {
    return entry(wavelengths, search(pixel_offsets, pixel_offset), "wavelength");
}

double dispersion_lookup::get_pix_offset_by_index(std::uint64_t index) const {
    return entry(pixel_offsets, index, "offset");
}

double dispersion_lookup::get_wl_by_index(std::uint64_t index) const { return entry(wavelengths, index, "wavelength"); }

// The first entry is the smallest wavelength only if the table ascends; max_wl and max_pixel rely
// on the same order at the other end.
double dispersion_lookup::min_wl() const { return entry(wavelengths, 0, "wavelength"); }

double dispersion_lookup::max_wl() const {
    // For an empty table index 0 is passed instead of a wrapped size() - 1, and entry then refuses
    // it.
    return entry(wavelengths, wavelengths.empty() ? 0 : wavelengths.size() - 1, "wavelength");
}

double dispersion_lookup::max_pixel() const {
    return entry(pixel_offsets, pixel_offsets.empty() ? 0 : pixel_offsets.size() - 1, "offset");
}

// A negative factor would turn ascending offsets into descending ones and break the search in
// get_wl.
dispersion_lookup dispersion_lookup::scale(double factor) const {
    std::vector<double> scaled = pixel_offsets;
    for (double& offset : scaled) offset *= factor;
    return {wavelengths, std::move(scaled)};
}

dispersion_lookup dispersion_lookup::load_from_file(std::filesystem::path path) {
    std::error_code error;
    auto const type = std::filesystem::status(path, error).type();
    if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none)
        throw common::exception_file_not_found(to_wmsg("could not find dispersion file " + path.string()), 1);
    std::ifstream file(path);
    return read_table(file);
}

dispersion_lookup dispersion_lookup::load_from_node(pugi::xml_node node) {
    std::istringstream text(common::pugixml::evaluate_id<std::string>(pugi::xpath_node(node), "Disp"));
    return read_table(text);
}

// The initialisers read this->table because the parameter has been moved from, which requires the
// member table to be declared before both splines. Each column serves once as abscissa, so neither
// wavelengths nor offsets may repeat.
dispersion_curve::dispersion_curve(dispersion_lookup table)
    : table(std::move(table)),
      offset_to_wavelength(fitted(column(this->table, &dispersion_lookup::get_pix_offset_by_index),
                                  column(this->table, &dispersion_lookup::get_wl_by_index), "offsets")),
      wavelength_to_offset(fitted(column(this->table, &dispersion_lookup::get_wl_by_index),
                                  column(this->table, &dispersion_lookup::get_pix_offset_by_index), "wavelengths")) {}

// The argument is taken by value and doubles as the result, which keeps its length and order.
std::vector<double> dispersion_curve::interpolate_wls(std::vector<double> pixel_offsets) const {
    for (double& value : pixel_offsets) value = offset_to_wavelength(value);
    return pixel_offsets;
}

std::vector<double> dispersion_curve::interpolate_offsets(std::vector<double> wavelengths) const {
    for (double& value : wavelengths) value = wavelength_to_offset(value);
    return wavelengths;
}

}  // namespace vexlar::dunmarra_common::dispersion_correction
