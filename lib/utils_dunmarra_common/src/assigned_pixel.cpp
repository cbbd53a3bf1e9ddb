/*
 * Turns semicolon-separated tables into line segments with one scale apiece and moves segment ends
 * along their own line. Both loaders run read_table and may follow it with shift_all: for a file
 * the caller chooses axis order and shift, for an XML node the axes are swapped and the shift
 * comes from the node and the process-wide settings. Lines and scales grow in step, so one index
 * serves both.
 */
#include "vexlar/dunmarra_common/assigned_pixel.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/numeric.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace vexlar::dunmarra_common::assigned_pixel {

namespace {

using geometry::base::line;

// A segment takes two rows of three values. The third value of the start row is the scale, that of
// the end row must be present but is not used. Reading stops quietly at a start row of another
// size, while a start row without a proper end row throws. With y_first, 10;20;1.5 and 30;40;0
// give (20, 10) to (40, 30) with scale 1.5.
asspix_calib read_table(std::istream& text, bool y_first) {
    asspix_calib calibration;
    common::csv_row<double> row(';');
    auto const row_of_three = [&] {
        row.read_next_row(text);
        return text && row.values.size() == 3;
    };
    while (row_of_three()) {
        // Copied, because the same row object is read again for the end point.
        std::vector<double> const start = row.values;
        if (!row_of_three()) {
            log_debug("malformated asspix property");
            throw common::exception_corrupted_calibration(translate("corrupted calibration"), 1);
        }
        std::vector<double> const& end = row.values;
        calibration.lines.push_back(y_first ? line<double>{start[1], start[0], end[1], end[0]}
                                            : line<double>{start[0], start[1], end[0], end[1]});
        calibration.scales.push_back(start[2]);
    }
    return calibration;
}

void shift_all(asspix_calib& calibration, double x, double y) {
    log_debug("asspix complete offset x=" + std::to_string(x) + " y=" + std::to_string(y));
    for (auto& segment : calibration.lines)
        segment = {segment.start_x + x, segment.start_y + y, segment.end_x + x, segment.end_y + y};
}

struct fine_offsets {
    double x;
    double y;
};

// Fixed at the first use for the rest of the process: a calibration loaded later must not move.
fine_offsets const& fine_offsets_of_process() {
    static fine_offsets const offsets = [] {
        auto const& settings = common::settings_file::instance("");
        double const y = settings.get<double>("kestrelon_fintune_offset_y", 0.0);
        double const x = settings.get<double>("kestrelon_fintune_offset_x", 0.0);
        return fine_offsets{x, y};
    }();
    return offsets;
}

}  // namespace

asspix_calib asspix_calib::load_from_file(std::filesystem::path const& path, bool swap_xy, bool minus_one) {
    std::error_code error;
    auto const type = std::filesystem::status(path, error).type();
    if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none)
        throw common::exception_file_not_found(to_wmsg("could not find asspix file " + path.string()), 1);
    std::ifstream file(path);
    asspix_calib calibration = read_table(file, swap_xy);
    // Takes positions counted from 1 to positions counted from 0.
    if (minus_one) shift_all(calibration, -1.0, -1.0);
    return calibration;
}

asspix_calib asspix_calib::load_from_node(pugi::xml_node node) {
    pugi::xpath_node const product(node);
    std::istringstream text(common::pugixml::evaluate_id<std::string>(product, "Asspix"));
    asspix_calib calibration = read_table(text, true);
    double const x_offset = common::pugixml::evaluate_id<double>(product, "x_offset");
    double const y_offset = common::pugixml::evaluate_id<double>(product, "y_offset");
    fine_offsets const& fine = fine_offsets_of_process();
    // The step from counting at 1 to counting at 0 is not optional here: x_offset 3 with a fine
    // offset of 0.5 moves x by 2.5.
    shift_all(calibration, x_offset + fine.x - 1.0, y_offset + fine.y - 1.0);
    return calibration;
}

// Both shifts run in the direction from start to end, so a positive first value shortens the line
// and a positive second one lengthens it: (0, 0) to (10, 0) with (2, 3) becomes (2, 0) to (13, 0).
line<double> adjust_pixel_line(line<double> const& segment, std::pair<double, double> const& shift) {
    auto const start = geometry::base::point_along(segment, shift.first);
    auto const end = geometry::base::point_along(segment, geometry::base::length(segment) + shift.second);
    return {start.x, start.y, end.x, end.y};
}

}  // namespace vexlar::dunmarra_common::assigned_pixel
