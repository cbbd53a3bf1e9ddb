#pragma once
// Where each wavelength of a point spectrum lands along its line on the sensor: a table of wavelengths and
// pixel offsets, read from a product node or a text file ("wavelength;offset" lines), and smooth curves through
// it. Tables and curves do not change after construction; their const operations may run on any number of
// threads at once.
#include "vexlar/common/numeric.hpp"
#include "vexlar/dunmarra_common/geometry.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

#include <pugixml.hpp>

namespace vexlar::dunmarra_common::dispersion_correction {

class dispersion_lookup {
public:
    dispersion_lookup() = default;
    // Taken as given; the searches need both lists ascending.
    dispersion_lookup(std::vector<double> wavelengths, std::vector<double> pixel_offsets);

    // The offset of the first entry whose wavelength is not below `wavelength`, the last entry above the
    // table; exception_invalid_argument for an empty table.
    [[nodiscard]] double get_pix_offset(double wavelength) const;
    // The wavelength of the first entry whose offset is not below `pixel_offset`, the last entry above the
    // table; exception_invalid_argument for an empty table.
    [[nodiscard]] double get_wl(double pixel_offset) const;
    // Entry `index`; exception_invalid_argument at or beyond the end.
    [[nodiscard]] double get_pix_offset_by_index(std::uint64_t index) const;
    [[nodiscard]] double get_wl_by_index(std::uint64_t index) const;
    // The first or last stored entry (the extremes of an ascending table); exception_invalid_argument when
    // the table is empty.
    [[nodiscard]] double min_wl() const;
    [[nodiscard]] double max_wl() const;
    [[nodiscard]] double max_pixel() const;
    // The number of wavelengths.
    [[nodiscard]] std::uint64_t size() const { return wavelengths.size(); }
    // The same wavelengths with every offset multiplied by `factor`.
    [[nodiscard]] dispersion_lookup scale(double factor) const;

    // The table ends silently at the first line that is not a pair ("460;" is the pair (460, 0)). A missing
    // file raises exception_file_not_found; a file that cannot be read gives an empty table.
    static dispersion_lookup load_from_file(std::filesystem::path path);
    // The text of the node's property "Disp"; a missing one raises the property reader's error.
    static dispersion_lookup load_from_node(pugi::xml_node node);

private:
    std::vector<double> wavelengths;
    std::vector<double> pixel_offsets;
};

// Interpolating splines through a table, offsets to wavelengths and back.
class dispersion_curve {
public:
    // A table of fewer than two entries, or with a repeated wavelength or offset, cannot carry a curve:
    // exception_invalid_argument.
    explicit dispersion_curve(dispersion_lookup table);

    [[nodiscard]] std::vector<double> interpolate_wls(std::vector<double> pixel_offsets) const;
    [[nodiscard]] std::vector<double> interpolate_offsets(std::vector<double> wavelengths) const;

private:
    dispersion_lookup table;
    common::SplineFunction offset_to_wavelength;
    common::SplineFunction wavelength_to_offset;
};

// One spectrum's segment on the sensor: entry i of the table lies offset_scale × (its offset) +
// position_offset pixels from the segment's start.
struct spectra_line {
    geometry::base::line<double> segment;
    double offset_scale = 1.0;
    double position_offset = 0.0;
};

}  // namespace vexlar::dunmarra_common::dispersion_correction
