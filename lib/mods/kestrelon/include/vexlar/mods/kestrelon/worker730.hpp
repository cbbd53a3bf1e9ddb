#pragma once
// The spectral extraction of the Kestrelon family: a raw frame of the spectral sensor carries many short
// dispersed streaks (point spectra); the worker reads each along its streak, one value per channel, marks the
// over-illuminated ones and spreads them onto a square grid of cube pixels by inverse-distance weighting.
#include <cstdint>
#include <memory>
#include <vector>

namespace vexlar::mods::kestrelon {

// Geometry, neighbour lists and tables are fixed at construction. Calls on one worker must not overlap (every
// extraction writes the worker's own copy of the spectra); distinct workers may extract at the same time.
//
// The assigned-pixel table holds two rows of three values per point spectrum: streak start column + 1, start
// row + 1, stretch; then the point's position (column, row), unused. The dispersion table holds rows of
// (wavelength, offset along the streak). Grid point p = u × N + v lies at column step × u + shift_x, row
// step × v + shift_y.
//
// Point positions are turned by rotation × π/180 × (1 + π/180 + … + (π/180)^(N−1)), about 1.0178 times the
// configured angle for N ≥ 2, not by the angle itself: factory calibrations were tuned against that turn, made
// as N successive turns, each converting the angle to radians again. Here the effective angle is computed once
// and each position turned once by it.
//
// Point spectrum 0 never reaches the cube (its value and flag count as 0, and unfilled neighbour entries
// point to it), and the last one is never extracted: calibrations carry sentinel rows there.
//
// Extraction settings, read once per process at the first extraction: "kestrelon_fintune_offset_x" and
// "kestrelon_fintune_offset_y" (added to every sample's column and row; beyond ±2.01 or not finite every
// extraction fails), "il_pos_min" and "il_pos_max" (the channels in which a bright pixel marks its point),
// "overillumination_threshold" (the bright level; without it, the threshold of this worker's first
// extraction), "kestrelon_select_spec" (one offset across the streak instead of all) and
// "kestrelon_truncate_spec" (in sum mode, cap a channel at the call's threshold; default true).
class Worker730 {
public:
    // Refuses with exception_corrupted_calibration a grid whose sides differ, a missing table, a table without
    // point spectra, a width of 0 outside sum mode, a neighbour count that is negative, not a number or beyond
    // 32 bits, and sizes whose buffers cannot be addressed.
    Worker730(std::uint32_t resolution_x, std::uint32_t resolution_y, double max_distance, double max_points,
              std::shared_ptr<double> assigned_pixels, std::uint32_t assigned_pixel_rows,
              std::shared_ptr<double> dispersion, std::uint32_t channel_count, std::uint32_t raw_columns,
              std::uint32_t raw_rows, double step_size, double rotation, std::uint32_t shift_x, std::uint32_t shift_y,
              std::uint32_t width, double readout_offset, double row_offset, double column_offset, bool sum_mode);
    ~Worker730();
    Worker730(Worker730 const&) = delete;
    Worker730& operator=(Worker730 const&) = delete;

    // Turns a raw frame (raw_rows × raw_columns values, row after row) into `cube` (N × N × D, grid point p,
    // channel c at p × D + c), `points` (M × D, point k, channel c at c × M + k), point and pixel flags (M and
    // N × N) and `count`, the number of flagged grid points. A null frame leaves `points` as it is and rebuilds
    // the cube from it. `preview` raises exception_not_implemented before anything is written. The caller sizes
    // the buffers.
    void calc(std::uint16_t const* frame, double* cube, double* points, std::uint32_t* count, std::uint16_t threshold,
              std::uint16_t* point_flags, std::uint16_t* pixel_flags, bool preview) const;
    // True when a frame of this many columns and rows is smaller than the raw frame.
    [[nodiscard]] bool check_preview(std::uint64_t columns, std::uint64_t rows) const;

    // Extracts point spectra 0 … M − 2 into `points` and their flags; `count` gains the flagged ones. Nothing
    // for a null frame or fewer than two point spectra.
    void Im2Frame(std::uint16_t const* frame, std::uint32_t* count, double* points, std::uint16_t threshold,
                  std::uint16_t* point_flags) const;
    // Extracts point spectrum `point` into `spectrum` (D values); a flagged point increments `count` and, for
    // the first 99 of a count, logs its first table line. Always true; a null frame or a point beyond the table
    // raises exception_invalid_argument.
    bool Frame2Spec(std::uint16_t const* frame, std::uint32_t point, std::uint32_t* count,
                    std::vector<double>& spectrum, std::uint16_t threshold) const;
    // Adds each grid point's weighted point values (M in) to `output` (N × N, not cleared). Always true.
    bool DeScatter(std::vector<double> const& input, std::vector<double>& output) const;
    // ORs each grid point's point flags (M in; unfilled entries read point 0) into `output`. Always true.
    bool DeScatter_info(std::vector<std::uint16_t> const& input, std::vector<std::uint16_t>& output) const;

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::mods::kestrelon
