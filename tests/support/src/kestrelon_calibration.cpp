/*
 * Makes QMT730 calibrations, the documents and frames that go with them, and the cubes expected
 * from those frames. A calibration holds grid points between two sentinels, and each point
 * describes a streak on the raw frame. expected_cube(), with_streak() and sample_positions() all
 * find their frame positions through for_each_sample(), so they agree on where a spectrum lies.
 * expected_cube() works in grid order, and placed_cube() then moves the spectra to where rotation
 * and flips put them. Both index by grid_x alone, so the grid must be square.
 */
#include "hspex_test/kestrelon_calibration.hpp"

#include "hspex_test/calibration_document.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cmath>
#include <numbers>
#include <sstream>
#include <utility>

namespace hspex_test::kestrelon {
namespace {

// The shortest text that reads back as the same double.
std::string number(double value) {
    char text[32];
    auto const end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// A sentinel: far from every grid point, its streak far outside every frame.
point_spectrum sentinel(double at) { return {at, at, 1, at + 1001, at + 1001}; }

// Where point k's streak lies and runs.
struct streak {
    double start_row, start_column, row_step, column_step;
};

streak streak_of(point_spectrum const& p) {
    // The stored position is one above the streak's end on both axes. The first grid point of k3()
    // starts at column 12, row 15 and has its position at column 17, row 16, so its streak ends at
    // column 16, row 15.
    double const end_column = std::abs(p.position_column - 1), end_row = std::abs(p.position_row - 1);
    double const rows = end_row - p.start_row, columns = end_column - p.start_column;
    double const length = std::hypot(rows, columns);
    // Without a length there is no direction; zero steps put every sample on the start instead of
    // dividing by zero.
    if (length == 0) return {p.start_row, p.start_column, 0, 0};
    return {p.start_row, p.start_column, rows / length, columns / length};
}

// Calls visit(row, column) for the sample points of channel j of point k, across the streak.
template <class Visit>
void for_each_sample(calibration const& c, std::size_t k, std::size_t j, Visit visit) {
    point_spectrum const& p = c.points[k];
    streak const s = streak_of(p);
    // Stretch acts on the channel's offset only; the readout offset is added in pixels along the
    // streak, and the row and column offsets move it as a whole.
    double const along = p.stretch * c.channels[j].offset + c.readout_offset;
    double const row = s.start_row + along * s.row_step + c.row_offset;
    double const column = s.start_column + along * s.column_step + c.column_offset;
    // The division drops the remainder: width 3 samples at -1, 0 and 1, width 1 on the streak
    // alone. The visits step along (-column_step, row_step), at right angles to the streak.
    int const half = static_cast<int>(c.width / 2);
    for (int across = -half; across <= half; ++across)
        visit(row - across * s.column_step, column + across * s.row_step);
}

bool inside(cv::Mat const& frame, double row, double column) {
    return row >= 0 && row < frame.rows && column >= 0 && column < frame.cols;
}

// The frame bilinearly interpolated at (row, column); pixels outside add nothing.
double interpolated(cv::Mat const& frame, double row, double column) {
    // A row of 2.25 gives row 2 the weight 0.75 and row 3 the weight 0.25. Weights aren't rescaled
    // at the border, so a sample partly outside the frame loses that part.
    double const r0 = std::floor(row), c0 = std::floor(column);
    double value = 0;
    for (double const r : {r0, r0 + 1}) {
        for (double const col : {c0, c0 + 1}) {
            if (inside(frame, r, col))
                value += frame.at<std::uint16_t>(static_cast<int>(r), static_cast<int>(col)) * (1 - std::abs(row - r)) *
                         (1 - std::abs(column - col));
        }
    }
    return value;
}

}  // namespace

calibration regular(unsigned side, double step, unsigned shift_x, unsigned shift_y, unsigned raw_columns,
                    unsigned raw_rows) {
    calibration c;
    c.raw_columns = raw_columns;
    c.raw_rows = raw_rows;
    c.grid_x = c.grid_y = side;
    c.step = step;
    c.shift_x = shift_x;
    c.shift_y = shift_y;
    c.channels = {{0.5, 0}, {0.6, 1}, {0.7, 2}, {0.8, 3}};
    // point_of() depends on this order: a sentinel, then the grid with v running fastest, then a
    // closing sentinel.
    c.points.push_back(sentinel(4000));
    for (unsigned u = 0; u < side; ++u) {
        for (unsigned v = 0; v < side; ++v) {
            cv::Point2d const g = grid_point(c, u, v);
            // A horizontal streak of length 4, one row above the grid point. The position lies one
            // column beside the point, so without rotation the distance between them is 1, not 0.
            c.points.push_back({g.x - 4, g.y - 1, 1, g.x + 1, g.y});
        }
    }
    c.points.push_back(sentinel(6000));
    return c;
}

calibration k3() { return regular(3, 8, 16, 16, 64, 64); }

calibration realistic() {
    calibration c;
    c.raw_columns = 1392;
    c.raw_rows = 1040;
    c.resolution_properties = false;
    c.grid_x = c.grid_y = 50;
    c.step = 20;
    c.shift_x = 40;
    c.shift_y = 30;
    c.max_distance = 24;
    c.max_points = 4;
    c.width = 3;
    c.rotation = 0.5;
    c.cube_rotation = "rot90";
    c.flip_x = true;
    for (unsigned j = 0; j < 100; ++j) c.channels.push_back({(450 + 4 * j) / 1000.0, 0.23 * j});
    // effective_turn() reads rotation and grid_x, so both must be set by now.
    double const turn = effective_turn(c), slant = 2 * std::numbers::pi / 180;
    c.points.push_back(sentinel(4000));
    for (unsigned u = 0; u < c.grid_x; ++u) {
        for (unsigned v = 0; v < c.grid_x; ++v) {
            // Columns are 0.3 to 0.6 off and rows -0.2 to 0.2, so no position falls on its own
            // grid point and the blend by inverse distance is used.
            cv::Point2d const beside = grid_point(c, u, v) + cv::Point2d(0.3 + 0.1 * (u % 4), -0.2 + 0.1 * (v % 5));
            // Turned back here, so that the module's turn brings it beside its grid point.
            cv::Point2d const stored(beside.x * std::cos(turn) + beside.y * std::sin(turn),
                                     -beside.x * std::sin(turn) + beside.y * std::cos(turn));
            double const end_column = stored.x - 1, end_row = stored.y - 1;
            c.points.push_back(
                {end_column - 24 * std::cos(slant), end_row - 24 * std::sin(slant), 1, stored.x, stored.y});
        }
    }
    c.points.push_back(sentinel(6000));
    return c;
}

cv::Point2d grid_point(calibration const& c, unsigned u, unsigned v) {
    return {c.step * u + c.shift_x, c.step * v + c.shift_y};
}

// The 1 skips the opening sentinel: in k3(), u = 1 and v = 2 give 1 + 3 + 2 = 6.
std::size_t point_of(calibration const& c, unsigned u, unsigned v) { return 1 + std::size_t{u} * c.grid_x + v; }

std::size_t add_point(calibration& c, point_spectrum const& point) {
    // Placing it before the closing sentinel leaves the grid's indices as point_of() gives them.
    // k3() holds 11 points, so a first addition gets index 10. The list must not be empty.
    c.points.insert(c.points.end() - 1, point);
    return c.points.size() - 2;
}

std::string assigned_pixel_table(calibration const& c) {
    std::string table;
    for (point_spectrum const& p : c.points) {
        // Starts are written one higher than they are held, positions unchanged, column before
        // row. The first grid point of k3() becomes 13;16;1 and 17;16;0.
        table += number(p.start_column + 1) + ";" + number(p.start_row + 1) + ";" + number(p.stretch) + "\n";
        table += number(p.position_column) + ";" + number(p.position_row) + ";0\n";
    }
    return table;
}

std::string dispersion_table(calibration const& c) {
    std::string table;
    for (channel const& ch : c.channels) table += number(ch.wavelength) + ";" + number(ch.offset) + "\n";
    return table;
}

std::string product_xml(calibration const& c) {
    std::vector<std::pair<std::string, std::string>> properties;
    if (c.resolution_properties) {
        properties.emplace_back("resolution_raw_y", std::to_string(c.raw_columns));
        properties.emplace_back("resolution_raw_x", std::to_string(c.raw_rows));
    }
    auto const optional_number = [&](char const* id, double value) {
        // A zero is left out of the document, so these properties can't be written explicitly as
        // 0.
        if (value != 0) properties.emplace_back(id, number(value));
    };
    auto const flag = [](bool value) { return std::string(value ? "true" : "false"); };
    optional_number("disp_readout_offset", c.readout_offset);
    // x goes with rows and y with columns here, as in the resolution properties above.
    optional_number("x_offset", c.row_offset);
    optional_number("y_offset", c.column_offset);
    properties.insert(properties.end(), {{"serialNumber", c.serial_number},
                                         {"PanDeviceID", c.pan_device_id},
                                         {"ExposedBitDepth", std::to_string(c.bit_depth)},
                                         {"PanChannelID", c.pan_channel_id},
                                         {"SpecDeviceID", c.spec_device_id},
                                         {"SpecChannelID", c.spec_channel_id}});
    if (c.dark_oi_count) properties.emplace_back("DarkOIcnt", std::to_string(*c.dark_oi_count));
    properties.insert(properties.end(), {{"PanShiftX", std::to_string(c.pan_shift_x)},
                                         {"PanShiftY", std::to_string(c.pan_shift_y)},
                                         {"SpecShiftX", std::to_string(c.shift_x)},
                                         {"SpecShiftY", std::to_string(c.shift_y)},
                                         {"PanSizeX", std::to_string(c.pan_size_x)},
                                         {"PanSizeY", std::to_string(c.pan_size_y)}});
    if (c.pan_size_z) properties.emplace_back("PanSizeZ", std::to_string(*c.pan_size_z));
    properties.insert(properties.end(), {{"SpecResolutionX", std::to_string(c.grid_x)},
                                         {"SpecResolutionY", std::to_string(c.grid_y)},
                                         {"SpecMaxDist", std::to_string(c.max_distance)},
                                         {"SpecMaxPoints", std::to_string(c.max_points)},
                                         {"SpecStepSize", number(c.step)},
                                         {"SpecRotation", number(c.rotation)},
                                         {"CubeFlipX", flag(c.flip_x)},
                                         {"CubeFlipY", flag(c.flip_y)},
                                         {"CubeRotation", c.cube_rotation},
                                         {"SpecWidth", std::to_string(c.width)},
                                         {"Asspix", assigned_pixel_table(c)},
                                         {"Disp", dispersion_table(c)},
                                         {"MaxStdWhite", number(c.max_std_white)},
                                         {"MaxMeanDark", std::to_string(c.max_mean_dark)},
                                         {"CalibExceptionsCount", std::to_string(c.calib_exceptions_count)},
                                         {"MaxOverIlluminated", std::to_string(c.max_over_illuminated)}});
    // Unset and false give different documents, though expected_cube() treats both as false.
    if (c.do_sum) properties.emplace_back("DoSum", flag(*c.do_sum));

    std::ostringstream xml;
    xml << "\t<product plugin=\"QMT730\" displayName=\"" << xml_escape(c.display_name) << "\" calibration_date=\""
        << xml_escape(c.calibration_date) << "\">\r\n";
    for (auto const& [id, value] : properties)
        xml << "\t\t<property id=\"" << id << "\" value=\"" << xml_escape(value) << "\"/>\r\n";
    xml << "\t</product>\r\n";
    return xml.str();
}

std::string init_xml(calibration const& c, std::string const& devices, std::string const& operation) {
    return hspex_test::init_xml(product_xml(c), devices, operation);
}

cv::Mat raw_frame(calibration const& c, std::uint16_t value) {
    return cv::Mat(static_cast<int>(c.raw_rows), static_cast<int>(c.raw_columns), CV_16UC1, cv::Scalar(value));
}

cv::Mat raw_frame_f(calibration const& c) {
    cv::Mat frame = raw_frame(c);
    // Row 3, column 7 holds 37 and row 7, column 3 holds 73, so exchanged axes show.
    for (int r = 0; r < frame.rows; ++r)
        for (int col = 0; col < frame.cols; ++col)
            frame.at<std::uint16_t>(r, col) = cv::saturate_cast<std::uint16_t>(10 * r + col);
    return frame;
}

cv::Mat raw_frame_linear(calibration const& c) {
    cv::Mat frame = raw_frame(c);
    // Bilinear interpolation reproduces a linear pattern exactly: halfway between rows 2 and 3 in
    // column 3 it gives 108.5. This holds as long as the neighbouring pixels lie within the frame.
    for (int r = 0; r < frame.rows; ++r)
        for (int col = 0; col < frame.cols; ++col)
            frame.at<std::uint16_t>(r, col) = cv::saturate_cast<std::uint16_t>(100 + 2 * col + r);
    return frame;
}

cv::Mat pan_frame(calibration const& c, unsigned value) {
    int const channels = static_cast<int>(c.pan_size_z.value_or(1));
    int const type = c.pan_bit_depth == 8 ? CV_MAKETYPE(CV_8U, channels) : CV_MAKETYPE(CV_16U, channels);
    // The frame spans shift plus size, so an area of the pan size still fits at the shift.
    return cv::Mat(static_cast<int>(c.pan_shift_y + c.pan_size_y), static_cast<int>(c.pan_shift_x + c.pan_size_x), type,
                   cv::Scalar::all(value));
}

cv::Mat pan_frame_f(calibration const& c) {
    cv::Mat frame = pan_frame(c);
    // 32-bit values hold the pattern unclipped, so clamping happens once, at the conversion: in an
    // 8-bit frame, row 30 has 300 in column 0 and becomes 255.
    cv::Mat pattern(frame.rows, frame.cols, CV_32SC1);
    for (int r = 0; r < frame.rows; ++r)
        for (int col = 0; col < frame.cols; ++col) pattern.at<std::int32_t>(r, col) = 10 * r + col;
    std::vector<cv::Mat> planes(static_cast<std::size_t>(frame.channels()), pattern);
    cv::Mat merged;
    cv::merge(planes, merged);
    merged.convertTo(frame, frame.type());  // saturates
    return frame;
}

cv::Mat with_pixels(cv::Mat const& frame, std::vector<pixel> const& pixels) {
    // Copying a cv::Mat shares its pixels, so without clone() the caller's frame would change too.
    // The pixels must lie within a single-channel 16-bit frame.
    cv::Mat changed = frame.clone();
    for (pixel const& p : pixels)
        changed.at<std::uint16_t>(p.row, p.column) = cv::saturate_cast<std::uint16_t>(p.value);
    return changed;
}

cv::Mat with_streak(calibration const& c, cv::Mat const& frame, std::size_t k, double value) {
    cv::Mat changed = frame.clone();
    for (std::size_t j = 0; j < c.channels.size(); ++j) {
        for_each_sample(c, k, j, [&](double row, double column) {
            // All four pixels that interpolated() can draw on are set, so a sample with all of
            // them in the frame reads back the stored value, wherever it falls between pixels.
            double const r0 = std::floor(row), c0 = std::floor(column);
            for (double const r : {r0, r0 + 1})
                for (double const col : {c0, c0 + 1})
                    if (inside(changed, r, col))
                        changed.at<std::uint16_t>(static_cast<int>(r), static_cast<int>(col)) =
                            cv::saturate_cast<std::uint16_t>(value);
        });
    }
    return changed;
}

double effective_turn(calibration const& c) {
    double turn = 0, term = c.rotation;
    // Each round converts from degrees again, on a term already converted, so 0.5 gives 0.0087266,
    // then 0.0001523 and quickly vanishing terms, about 0.0088816 in all. Turns about one origin
    // add up, which makes this sum the angle that turned_position() applies step by step.
    for (unsigned k = 0; k < c.grid_x; ++k) {
        term *= std::numbers::pi / 180;
        turn += term;
    }
    return turn;
}

cv::Point2d turned_position(calibration const& c, std::size_t k) {
    cv::Point2d position(c.points[k].position_column, c.points[k].position_row);
    if (c.rotation == 0) return position;
    double angle = c.rotation;
    for (unsigned turn = 0; turn < c.grid_x; ++turn) {
        angle *= std::numbers::pi / 180;
        position = {position.x * std::cos(angle) - position.y * std::sin(angle),
                    position.x * std::sin(angle) + position.y * std::cos(angle)};
    }
    return position;
}

std::vector<double> expected_cube(calibration const& c, cv::Mat const& frame, std::uint16_t threshold) {
    std::size_t const channels = c.channels.size(), points = c.points.size();
    bool const sum_mode = c.do_sum.value_or(false);
    // Every point's spectrum; the first and the last never reach the cube.
    std::vector<std::vector<double>> spectra(points, std::vector<double>(channels, 0.0));
    for (std::size_t k = 1; k + 1 < points; ++k) {
        for (std::size_t j = 0; j < channels; ++j) {
            double sum = 0;
            for_each_sample(c, k, j, [&](double row, double column) { sum += interpolated(frame, row, column); });
            // Sum mode caps at the threshold; mean mode ignores it.
            spectra[k][j] = sum_mode ? std::min(sum, static_cast<double>(threshold)) : sum / c.width;
        }
    }
    std::vector<cv::Point2d> turned(points);
    for (std::size_t k = 0; k < points; ++k) turned[k] = turned_position(c, k);
    std::vector<double> cube(std::size_t{c.grid_x} * c.grid_x * channels, 0.0);
    for (unsigned u = 0; u < c.grid_x; ++u) {
        for (unsigned v = 0; v < c.grid_x; ++v) {
            cv::Point2d const g = grid_point(c, u, v);
            std::vector<std::pair<std::size_t, double>> near;  // point, distance
            // Points are taken in index order, not by distance, so once max_points are found a
            // closer one later in the list is passed over. This matters for points from
            // add_point(), which come after the grid.
            for (std::size_t k = 0; k < points && near.size() < c.max_points; ++k) {
                double const distance = cv::norm(turned[k] - g);
                if (distance < c.max_distance) near.emplace_back(k, distance);
            }
            // A point at distance 0 takes the whole weight, shared if there are several, because 1
            // / 0 would spoil the total. Otherwise distances 1 and 3 weigh 1 and 1/3, which gives
            // shares of 0.75 and 0.25.
            bool const on_point = std::any_of(near.begin(), near.end(), [](auto const& n) { return n.second == 0; });
            double total = 0;
            std::vector<double> weights;
            for (auto const& [k, distance] : near) {
                weights.push_back(on_point ? (distance == 0 ? 1.0 : 0.0) : 1 / distance);
                total += weights.back();
            }
            // Channels run fastest, then v. With no point near, the spectrum keeps its zeros and
            // nothing is divided by total.
            double* spectrum = cube.data() + (std::size_t{u} * c.grid_x + v) * channels;
            for (std::size_t i = 0; i < near.size(); ++i)
                for (std::size_t j = 0; j < channels; ++j)
                    spectrum[j] += spectra[near[i].first][j] * weights[i] / total;
        }
    }
    return cube;
}

std::vector<double> placed_cube(calibration const& c, std::vector<double> const& grid_order) {
    unsigned const side = c.grid_x;
    std::size_t const channels = c.channels.size();
    std::vector<double> placed(grid_order.size(), 0.0);
    for (unsigned u = 0; u < side; ++u) {
        for (unsigned v = 0; v < side; ++v) {
            unsigned row = u, column = v;
            // Rotation comes first and the flips act on its result. With side 3 and rot90, u = 0,
            // v = 0 goes to row 2, column 0, and flip_x then moves it to row 0.
            if (c.cube_rotation == "rot90") {
                row = side - 1 - v;
                column = u;
            } else if (c.cube_rotation == "rot180") {
                row = side - 1 - u;
                column = side - 1 - v;
            } else if (c.cube_rotation == "rot270") {
                row = v;
                column = side - 1 - u;
            }
            if (c.flip_x) row = side - 1 - row;
            if (c.flip_y) column = side - 1 - column;
            auto const from = grid_order.begin() + static_cast<std::ptrdiff_t>((std::size_t{u} * side + v) * channels);
            std::copy(from, from + static_cast<std::ptrdiff_t>(channels),
                      placed.begin() + static_cast<std::ptrdiff_t>((std::size_t{row} * side + column) * channels));
        }
    }
    return placed;
}

std::vector<cv::Point2f> sample_positions(calibration const& c) {
    std::vector<cv::Point2f> positions;
    // Starts at the opening sentinel and stops before the closing one, unlike expected_cube(),
    // which reads neither. For realistic() that is 2501 points of 100 channels and 3 samples,
    // 750300 positions.
    for (std::size_t k = 0; k + 1 < c.points.size(); ++k)
        for (std::size_t j = 0; j < c.channels.size(); ++j)
            for_each_sample(c, k, j, [&](double row, double column) {
                // cv::Point2f takes x first, so row and column change places.
                positions.emplace_back(static_cast<float>(column), static_cast<float>(row));
            });
    return positions;
}

}  // namespace hspex_test::kestrelon
