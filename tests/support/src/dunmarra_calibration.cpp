/*
 * Builds DUNMARRA calibration documents and raw frames from a form, and works out the cube
 * expected from such a frame. grid_points() lays down the grid, and segments() derives one readout
 * segment from each point, in the same order. The document writes those segments out as text,
 * while expected_cube() reads spectra along them and blends them by distance. A change to the
 * segments therefore moves the document and the expectation together.
 */
#include "hspex_test/dunmarra_calibration.hpp"

#include "hspex_test/calibration_document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <sstream>

namespace hspex_test::dunmarra {

namespace {

// The shortest text that reads back as the same double.
std::string number(double value) {
    // The shortest form of a double takes at most 24 characters, so to_chars can't run out of room
    // and its error code needn't be checked.
    char buffer[32];
    auto const end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return {buffer, end};
}

bool quarter_turn(form const& f) { return f.rotation == "rot90" || f.rotation == "rot270"; }

// Mirrors first, then turns: in whole-number form on a width × height area.
cv::Point2d turned(form const& f, cv::Point2d p, double width, double height) {
    if (f.flip_x) p.x = width - 1 - p.x;
    if (f.flip_y) p.y = height - 1 - p.y;
    // The extents are those before the turn: on a 4 × 3 area rot90 sends (0, 0) to (2, 0). A
    // rotation text other than the three named leaves the point unturned.
    if (f.rotation == "rot90") return {height - 1 - p.y, p.x};
    if (f.rotation == "rot180") return {width - 1 - p.x, height - 1 - p.y};
    if (f.rotation == "rot270") return {p.y, width - 1 - p.x};
    return p;
}

// The readout's frame extents: the raw size, exchanged by a quarter turn.
cv::Size2d turned_size(form const& f) {
    return quarter_turn(f) ? cv::Size2d(f.raw_y, f.raw_x) : cv::Size2d(f.raw_x, f.raw_y);
}

double bilinear(cv::Mat const& frame, double x, double y) {
    // Positions past the border take the border pixel's value. Clamping first also keeps the casts
    // below non-negative, so they round down.
    x = std::clamp(x, 0.0, frame.cols - 1.0);
    y = std::clamp(y, 0.0, frame.rows - 1.0);
    int const x0 = static_cast<int>(x);
    int const y0 = static_cast<int>(y);
    int const x1 = std::min(x0 + 1, frame.cols - 1);
    int const y1 = std::min(y0 + 1, frame.rows - 1);
    double const fx = x - x0;
    double const fy = y - y0;
    auto const v = [&](int c, int r) { return static_cast<double>(frame.at<std::uint16_t>(r, c)); };
    return v(x0, y0) * (1 - fx) * (1 - fy) + v(x1, y0) * fx * (1 - fy) + v(x0, y1) * (1 - fx) * fy +
           v(x1, y1) * fx * fy;
}

// The spectrum read along one segment: at offset c + readout offset from its start, the mean of the samples
// one pixel either side of it and on it, each truncated.
std::vector<double> spectrum(form const& f, segment const& s, cv::Mat const& frame) {
    cv::Size2d const size = turned_size(f);
    double const dx = s.end_x - s.start_x;
    double const dy = s.end_y - s.start_y;
    double const length = std::hypot(dx, dy);
    cv::Point2d const along(dx / length, dy / length);
    cv::Point2d const normal(-along.y, along.x);
    std::vector<double> values;
    for (std::size_t c = 0; c < f.entries; ++c) {
        // The scale stretches the channel's offset but not the readout offset: with
        // d50_realistic's numbers and scale 1, channel 10 is read 10 * 0.3 + 1.5 = 4.5 pixels from
        // the start.
        double const position = s.scale * static_cast<double>(c) * f.offset_step + f.readout_offset.value_or(0);
        cv::Point2d const on_line = cv::Point2d(s.start_x, s.start_y) + position * along;
        double sum = 0;
        for (int const o : {-1, 0, 1}) {
            cv::Point2d q = turned(f, on_line + o * normal, size.width, size.height);
            q.x = std::clamp(q.x, 0.0, size.width - 1);
            q.y = std::clamp(q.y, 0.0, size.height - 1);
            sum += std::trunc(bilinear(frame, q.x, q.y));
        }
        values.push_back(std::trunc(sum / 3));
    }
    return values;
}

}  // namespace

form d50() { return {}; }

form d50_realistic() {
    form f;
    f.raw_x = f.raw_y = 1024;
    f.step = 16;
    f.offset_step = 0.3;
    double const slant = 10 * std::numbers::pi / 180;
    // The two extents keep the segment 40 long at 10 degrees: about 39.39 in x and 6.95 in y.
    f.length = 40 * std::cos(slant);
    f.slant = 40 * std::sin(slant);
    f.readout_offset = 1.5;
    return f;
}

// The y index runs fastest. segments() and expected_cube() walk the points in this order, so it
// fixes the row order of the Asspix text and the place of each spectrum in the cube.
std::vector<cv::Point2d> grid_points(form const& f) {
    std::vector<cv::Point2d> points;
    for (std::uint32_t i = 0; i < f.grid_x; ++i)
        for (std::uint32_t j = 0; j < f.grid_y; ++j)
            points.push_back(turned(f, {f.shift_x + i * f.step, f.shift_y + j * f.step}, f.raw_x, f.raw_y));
    return points;
}

std::vector<segment> segments(form const& f) {
    std::vector<segment> result;
    for (cv::Point2d const& p : grid_points(f)) {
        // The axes are exchanged here, and expected_cube() exchanges them back. Point (16, 24)
        // ends its segment at (23, 14.5); measured against end_y + 1 = 15.5 and end_x + 1 = 24, it
        // lies 0.5 away. That half pixel keeps the distance to its own segment above zero, which 1
        // / d needs.
        double const end_x = p.y - 1;
        double const end_y = p.x - 1.5;
        result.push_back({end_x - f.length, end_y - f.slant, end_x, end_y, 1.0});
    }
    return result;
}

std::string dispersion_text(form const& f) {
    std::string text;
    for (std::size_t i = 0; i < f.entries; ++i) {
        if (i > 0) text += "\n";
        // With an offset step of 0.3 the second row reads 0.402;0.3. Line feeds stand between
        // rows, so none trails.
        text += number((400.0 + 2.0 * static_cast<double>(i)) / 1000) + ";" +
                number(static_cast<double>(i) * f.offset_step);
    }
    return text;
}

std::string asspix_text(form const& f) {
    // The readout moves every coordinate by the written offset less 1.
    double const move_x = f.x_offset - 1;
    double const move_y = f.y_offset - 1;
    std::string text;
    for (segment const& s : segments(f)) {
        if (!text.empty()) text += "\n";
        // Each segment takes two rows, start then end, with y before x; an x_offset of 3 writes
        // every x 2 lower.
        text += number(s.start_y - move_y) + ";" + number(s.start_x - move_x) + ";" + number(s.scale) + "\n" +
                number(s.end_y - move_y) + ";" + number(s.end_x - move_x) + ";0";
    }
    return text;
}

std::string product_xml(form const& f) {
    std::vector<std::pair<std::string, std::string>> properties{
        {"x_offset", number(f.x_offset)},
        {"y_offset", number(f.y_offset)},
        {"SpecStepSize", number(f.step)},
        {"SpecShiftY", std::to_string(f.shift_y)},
        {"SpecShiftX", std::to_string(f.shift_x)},
        {"SpecResolutionY", std::to_string(f.grid_y)},
        {"SpecResolutionX", std::to_string(f.grid_x)},
        {"PanDeviceID", "pan"},
        {"PanChannelID", "pan_image"},
        {"SpecDeviceID", "spectral"},
        {"SpecChannelID", f.spec_channel_id},
        {"ExposedBitDepth", "12"},
        {"PanShiftX", "0"},
        {"PanShiftY", "0"},
        {"SpecRotation", "0"},
        {"SpecWidth", std::to_string(std::lround(f.length))},
        {"SpecMaxDist", std::to_string(f.max_dist)},
        {"PanSizeX", std::to_string(f.raw_x)},
        {"PanSizeY", std::to_string(f.raw_y)},
        {"resolution_raw_x", std::to_string(f.raw_x)},
        {"resolution_raw_y", std::to_string(f.raw_y)},
        {"CubeRotation", f.rotation},
        {"CubeFlipX", f.flip_x ? "true" : "false"},
        {"CubeFlipY", f.flip_y ? "true" : "false"},
    };
    // Left out when unset; spectrum() then counts it as 0.
    if (f.readout_offset) properties.emplace_back("disp_readout_offset", number(*f.readout_offset));
    properties.emplace_back("serialNumber", f.serial);

    std::ostringstream xml;
    xml << "\t<product plugin=\"DUNMARRA\" displayName=\"" << xml_escape(f.display_name) << "\" calibration_date=\""
        << xml_escape(f.calibration_date) << "\">\r\n";
    xml << "\t\t<property id=\"Disp\" value=\"" << xml_escape(dispersion_text(f)) << "\"/>\r\n";
    xml << "\t\t<property id=\"Asspix\" value=\"" << xml_escape(asspix_text(f)) << "\"/>\r\n";
    for (auto const& [id, value] : properties)
        xml << "\t\t<property id=\"" << xml_escape(id) << "\" value=\"" << xml_escape(value) << "\"/>\r\n";
    xml << "\t</product>\r\n";
    return xml.str();
}

std::string init_xml(form const& f) { return hspex_test::init_xml(product_xml(f)); }

cv::Mat raw_frame(form const& f, scene const& values) {
    // Rows follow raw_y and columns raw_x, while the scene is asked for (x, y); results outside 16
    // bits are clamped to 0 or 65535.
    cv::Mat frame(static_cast<int>(f.raw_y), static_cast<int>(f.raw_x), CV_16UC1);
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x)
            frame.at<std::uint16_t>(y, x) = cv::saturate_cast<std::uint16_t>(values(x, y));
    return frame;
}

std::vector<std::uint16_t> expected_cube(form const& f, cv::Mat const& frame) {
    std::vector<segment> const all = segments(f);
    std::vector<std::vector<double>> spectra;
    for (segment const& s : all) spectra.push_back(spectrum(f, s, frame));
    cv::Size2d const size = turned_size(f);
    // A segment that leaves the turned frame at either end gets no weight at all, though an end
    // may lie exactly on the far border.
    auto const inside = [&](segment const& s) {
        return std::min({s.start_x, s.end_x, s.start_y, s.end_y}) >= 0 && std::max(s.start_x, s.end_x) <= size.width &&
               std::max(s.start_y, s.end_y) <= size.height;
    };

    std::vector<std::uint16_t> cube;
    for (cv::Point2d const& p : grid_points(f)) {
        // Legacy weights: the grid point's x against a segment end's y + 1 and its y against the end's x + 1.
        std::vector<std::pair<std::size_t, double>> near;
        for (std::size_t i = 0; i < all.size(); ++i) {
            double const d = std::hypot(p.x - (all[i].end_y + 1), p.y - (all[i].end_x + 1));
            if (d < f.max_dist && inside(all[i])) near.emplace_back(i, d);
        }
        double inverse_sum = 0;
        for (auto const& [i, d] : near) inverse_sum += 1 / d;
        for (std::size_t c = 0; c < f.entries; ++c) {
            // Each share is truncated before it is added, so the sum can fall short of the
            // weighted mean: distances 0.5 and 1.5 weigh 0.75 and 0.25, and values 10 and 11 then
            // give 7 + 2 = 9, not 10.25. With no segment near, the value stays 0.
            std::uint16_t value = 0;
            for (auto const& [i, d] : near)
                value = static_cast<std::uint16_t>(value + std::trunc((1 / d) / inverse_sum * spectra[i][c]));
            cube.push_back(value);
        }
    }
    return cube;
}

}  // namespace hspex_test::dunmarra
