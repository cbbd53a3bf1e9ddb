#pragma once
// Synthetic calibrations of the Kestrelon family, written from the product format alone: the `product`
// element with its assigned-pixel and dispersion tables as property text, raw spectral and pan frames, and
// the cube that extracting a frame gives, computed with the generator's own forward geometry. Deterministic:
// the same parameters give the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace hspex_test::kestrelon {

// One point spectrum: its streak starts at (start_column, start_row) of the raw frame and ends at the position
// minus (1, 1) (in absolute values); channel j lies stretch × offset_j along it. The position is a column and
// a row, as the table stores it, before the calibration's rotation turns it.
struct point_spectrum {
    double start_column = 0, start_row = 0;
    double stretch = 1;
    double position_column = 0, position_row = 0;
};

// One row of the dispersion table: the wavelength in micrometres and the offset along the streak.
struct channel {
    double wavelength = 0;
    double offset = 0;
};

struct calibration {
    std::string display_name = "K3", serial_number = "S-1", calibration_date = "2021-03-15";
    std::string pan_device_id = "pan", spec_device_id = "spectral";
    std::string pan_channel_id = "pan_ch", spec_channel_id = "spec_ch";
    unsigned raw_columns = 64, raw_rows = 64;  // "resolution_raw_y", "resolution_raw_x"
    bool resolution_properties = true;         // off: both left out, the frame is the module's default
    unsigned grid_x = 3, grid_y = 3;           // "SpecResolutionX", "SpecResolutionY"
    double step = 8;
    unsigned shift_x = 16, shift_y = 16;
    unsigned max_distance = 2, max_points = 1, width = 1;
    double rotation = 0;
    std::optional<bool> do_sum = false;  // "DoSum", left out when empty
    unsigned bit_depth = 12;
    unsigned max_over_illuminated = 4, max_mean_dark = 100, calib_exceptions_count = 1;
    double max_std_white = 10;
    std::optional<unsigned> dark_oi_count;  // "DarkOIcnt", left out when empty
    std::string cube_rotation = "rot0";
    bool flip_x = false, flip_y = false;
    unsigned pan_shift_x = 0, pan_shift_y = 0, pan_size_x = 8, pan_size_y = 8;
    std::optional<unsigned> pan_size_z;  // "PanSizeZ", left out when empty (one channel)
    unsigned pan_bit_depth = 8;          // of the pan frames: 8 or 16
    // "disp_readout_offset", "x_offset" (rows), "y_offset" (columns); each left out when 0.
    double readout_offset = 0, row_offset = 0, column_offset = 0;
    std::vector<channel> channels;
    std::vector<point_spectrum> points;  // the first and the last are sentinels
};

// 64 × 64 raw frame; a 3 × 3 grid with step 8 and shift 16 (grid point (u, v) at column 16 + 8u, row 16 + 8v);
// four channels at 500 … 800 nm with offsets 0 … 3; eleven point spectra: sentinels 0 and 10, and point
// 1 + 3u + v whose streak runs along row 15 + 8v from column 12 + 8u, placed at distance 1 from its grid point.
// Channel j of grid point (u, v) reads exactly the pixel at row 15 + 8v, column 12 + 8u + j.
calibration k3();
// K3's layout over another grid and raw frame: one point spectrum per grid point, as in K3, between the two
// sentinels.
calibration regular(unsigned side, double step, unsigned shift_x, unsigned shift_y, unsigned raw_columns,
                    unsigned raw_rows);
// The realistic form: the module's default frame (1040 rows of 1392 values, no resolution properties); a 50 × 50
// grid with step 20 and shift (40, 30); 100 channels at 450 … 846 nm with offsets 0 … 22.77 along streaks of 24
// pixels at a slant of 2°; SpecWidth 3, SpecMaxPoints 4, SpecMaxDist 24; a SpecRotation of 0.5°; rot90 with
// CubeFlipX. Point 1 + 50u + v is stored where the turn brings it 0.3 … 0.63 pixels beside grid point (u, v), so
// that it and the first of its neighbours 20 pixels away feed that grid point; its streak ends at the stored
// position minus (1, 1).
calibration realistic();
// The grid point's column and row, and the index of its own point spectrum in a regular layout.
cv::Point2d grid_point(calibration const& c, unsigned u, unsigned v);
std::size_t point_of(calibration const& c, unsigned u, unsigned v);
// Adds a point spectrum before the last sentinel; returns its index.
std::size_t add_point(calibration& c, point_spectrum const& point);

// The tables as the product element carries them: rows of ";"-separated numbers, one line each.
std::string assigned_pixel_table(calibration const& c);
std::string dispersion_table(calibration const& c);

// The `product` element (plugin "QMT730") with every property the module reads, and an `init.xml` around it
// carrying the caller's device elements and the children of its `operation` element.
std::string product_xml(calibration const& c);
std::string init_xml(calibration const& c, std::string const& devices = "", std::string const& operation = "");

// Raw spectral frames: raw_rows rows of raw_columns uint16 values.
cv::Mat raw_frame(calibration const& c, std::uint16_t value = 0);
cv::Mat raw_frame_f(calibration const& c);       // 10r + c at row r, column c
cv::Mat raw_frame_linear(calibration const& c);  // 100 + 2c + r: below 4064 on the default frame
// What channel j of K3's grid point (u, v) reads in raw_frame_f: row 15 + 8v, column 12 + 8u + j.
inline std::uint16_t k3_f(unsigned u, unsigned v, std::size_t j) {
    return static_cast<std::uint16_t>(162 + 80 * v + 8 * u + j);
}
// Pan frames covering the pan window, of pan_bit_depth bits and the window's channel count.
cv::Mat pan_frame(calibration const& c, unsigned value = 0);
cv::Mat pan_frame_f(calibration const& c);  // 10r + c, saturated

struct pixel {
    int row = 0, column = 0;
    double value = 0;
};
// A copy of `frame` with the chosen pixels set.
cv::Mat with_pixels(cv::Mat const& frame, std::vector<pixel> const& pixels);
// A copy of `frame` in which every pixel that point spectrum k reads (all four around each sample) holds
// `value`, so that each of its samples reads `value`.
cv::Mat with_streak(calibration const& c, cv::Mat const& frame, std::size_t k, double value);

// The turn in radians that the calibration's rotation adds up to: the angle converted to radians anew before each
// of the grid side's turns, summed.
double effective_turn(calibration const& c);
// The point's position after the calibration's rotation: the angle converted to radians anew before each of
// the grid side's turns.
cv::Point2d turned_position(calibration const& c, std::size_t k);
// The cube (grid point p = u × side + v, channel j at p × channels + j) that extracting `frame` with this
// threshold gives, with the extraction settings at their defaults.
std::vector<double> expected_cube(calibration const& c, cv::Mat const& frame, std::uint16_t threshold);
// A cube in grid order, as expected_cube gives it, with each grid point moved to the place that the calibration's
// cube rotation and flips give it: rot90 turns (u, v) to (side − 1 − v, u), and a flip mirrors that axis.
std::vector<double> placed_cube(calibration const& c, std::vector<double> const& grid_order);
// The positions (column, row) of the samples that extracting a frame reads: for every point spectrum but the last,
// every channel in order, across the streak.
std::vector<cv::Point2f> sample_positions(calibration const& c);

}  // namespace hspex_test::kestrelon
