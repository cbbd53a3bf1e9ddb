#pragma once
// From a raw Dunmarra frame to the cube: the grid of spatial points (`sensor_layout`), bilinear samples of a
// frame, and the readout that reads one spectrum along every assigned-pixel segment and mixes the spectra into
// the grid points with the weights of a distance criterion. A readout is read-only after construction: any
// number of threads may call `spectra` and `cubalize` on it at once.
#include "vexlar/common/relayed.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/dunmarra_common/assigned_pixel.hpp"
#include "vexlar/dunmarra_common/dispersion_correction.hpp"
#include "vexlar/dunmarra_common/distance_criterion.hpp"
#include "vexlar/dunmarra_common/utility.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>
#include <pugixml.hpp>

namespace vexlar::dunmarra_common::sensor_readout {

// resolution_x × resolution_y grid points from (shift_x, shift_y), step_size apart in both directions.
class sensor_layout {
public:
    sensor_layout(std::uint32_t resolution_x, std::uint32_t resolution_y, std::uint32_t shift_x, std::uint32_t shift_y,
                  double step_size);
    sensor_layout(sensor_layout const& other);
    sensor_layout& operator=(sensor_layout const& other);
    ~sensor_layout();

    // The properties "SpecStepSize", "SpecShiftY", "SpecShiftX", "SpecResolutionY", "SpecResolutionX".
    static sensor_layout load_from_node(pugi::xml_node node);

    [[nodiscard]] std::uint32_t resolution_x() const;  // the outer index of the grid points
    [[nodiscard]] std::uint32_t resolution_y() const;

    // Point i × resolution_y + j is the point (shift_x + i × step, shift_y + j × step) oriented on `size`.
    [[nodiscard]] std::vector<cv::Point_<double>> get_coordinates(utility::sensor_orientation const& orientation,
                                                                  utility::data_size const& size) const;

private:
    struct record;
    std::unique_ptr<record> layout;
};

// The frame's first width × height elements read as a width × height image, sampled bilinearly at (x, y).
// Beyond the last column or row the fractions extrapolate; the result is clamped into the range of T.
// A size the frame does not hold, or a coordinate that is not a number, raises exception_invalid_argument.
template <class T>
[[nodiscard]] T generic_data_at_antialiased(std::shared_ptr<data::GenericData<T const> const> data, double x, double y,
                                            int width, int height);

template <class T>
class sensor_readout {
public:
    using frame_type = std::shared_ptr<data::GenericData<T const> const>;

    struct spec_and_overill {
        std::vector<T> spectrum;  // one value per dispersion entry, in table order
        std::int32_t overillumination = 0;
    };
    struct cubalize_return {
        std::shared_ptr<data::GenericData<T>> cube_data;
        std::shared_ptr<data::GenericData<T>> info_layer;
    };

    // Computes the weights of every grid point once. A frame size of width or height 0 or 1, or a frame,
    // layout or cube too large to address, raises exception_invalid_value; weights naming a segment that does
    // not exist, or scales and lines of different counts, raise exception_invalid_value as well.
    sensor_readout(dispersion_correction::dispersion_lookup lookup, assigned_pixel::asspix_calib asspix,
                   sensor_layout layout, distance_criterion criterion, utility::data_size frame_size,
                   utility::sensor_orientation orientation, double readout_offset);

    // The mean of the samples at `offsets` pixels along the segment's normal, at every dispersion entry. An
    // empty offset list, or a missing or empty frame, raises exception_invalid_argument.
    [[nodiscard]] spec_and_overill spectra(frame_type const& frame, dispersion_correction::spectra_line const& line,
                                           std::vector<int> const& offsets) const;

    // A cube of resolution_x rows, resolution_y columns and one channel per dispersion entry, and an info layer
    // of zeros; grid points without segments stay 0. With the offsets −1, 0, 1 that the product modules read
    // with, the sample positions come from the plan made at construction.
    [[nodiscard]] cubalize_return cubalize(frame_type const& frame, std::vector<int> const& offsets) const;

private:
    // Where `spectra` samples `line`, clamped into the frame: for every entry, at each of `offsets` pixels
    // across the line.
    [[nodiscard]] std::vector<cv::Point_<double>> sample_positions(dispersion_correction::spectra_line const& line,
                                                                   std::vector<int> const& offsets) const;

    dispersion_correction::dispersion_lookup lookup;
    std::vector<cv::Point_<double>> coordinates;
    std::vector<segment_weights> weights;
    assigned_pixel::asspix_calib asspix;
    distance_criterion criterion;
    utility::data_size frame_size;
    utility::sensor_orientation orientation;
    double readout_offset;
    common::clampy<double> clamp_x;
    common::clampy<double> clamp_y;
    std::uint32_t cube_rows;     // the layout's resolution_x
    std::uint32_t cube_columns;  // the layout's resolution_y
    // One bilinear sample of a frame of the planned extents, in 12 bytes since every call streams them all: its
    // top-left element in the low 30 bits of `where`, in bit 30 whether the right neighbour is the next element
    // and in bit 31 whether the lower one is the next row (neither at the last column or row), and the weights
    // of the left column and the upper row.
    struct planned_sample {
        std::uint32_t where;
        float left;
        float upper;
    };
    // Every segment's samples at the planned offsets (segment, then entry, then offset) in a frame of the raw
    // extents; empty when such a frame has more elements than 30 bits address.
    std::vector<int> planned_offsets{-1, 0, 1};
    std::uint32_t planned_columns = 0;
    std::uint32_t planned_rows = 0;
    std::vector<planned_sample> planned_samples;
};

extern template class sensor_readout<std::uint16_t>;

}  // namespace vexlar::dunmarra_common::sensor_readout
