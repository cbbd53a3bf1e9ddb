/*
 * Keeps the offsets and zooms found for a cube and a pan image, and moves them between an object
 * and named items of a measurement. The reading constructor and saveToMeasurement mirror each
 * other: numbers travel as float arrays, image layers as matrices, and an item that is missing or
 * of the wrong type leaves its member unset or at its initial value. Equality and ordering share
 * one absolute tolerance, so values that went through float storage still compare as equal.
 */
#include "vexlar/baltora_common/offsets.hpp"

#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"

namespace vexlar::baltora_common {

namespace {

// An absolute bound, whatever the size of the values: 1.0005 and 1 count as equal, 1.002 and 1 do
// not.
constexpr float tolerance = 0.001f;

bool differ(float a, float b) { return std::abs(a - b) > tolerance; }

// -1, 0 or 1 as a orders before, with or after b within the tolerance.
int order(float a, float b) {
    float const d = a - b;
    if (d < -tolerance) return -1;
    if (d > tolerance) return 1;
    return 0;
}

// The float array's elements, when the first item under `name` is one.
std::shared_ptr<data::GenericData<float const> const> float_item(data::Measurement const* measurement,
                                                                 std::string const& name) {
    // The cast gives null for an item of another element type, so callers treat a wrong type like
    // a missing item.
    return std::dynamic_pointer_cast<data::GenericData<float const> const>(
        data::genericdata_from_measurement(measurement, name));
}

void store(data::Measurement& measurement, std::string const& name, std::shared_ptr<data::IGenericData> item) {
    measurement.addDataElement(name, {std::move(item)});
}

}  // namespace

offsets::offsets(std::optional<std::vector<cv::Point_<float>>> const& cube_offsets,
                 std::optional<cv::Point_<float>> const& pan_offset, double zoom, bool factory,
                 std::optional<double> pan_dist_zoom, double distance)
    : cube_offsets(cube_offsets),
      pan_offset(pan_offset),
      zoom(zoom),
      distance(distance),
      factory(factory),
      pan_dist_zoom(pan_dist_zoom) {}

offsets::offsets(data::Measurement const* measurement, std::string const& cube_offsets_name,
                 std::string const& zoom_name, std::string const& pan_offset_name, std::string const& factory_name,
                 std::string const& pan_dist_zoom_name, std::string const& distance_name, std::string const& info_name,
                 std::string const& pan_info_name)
    : zoom(1.0811) {
    // A float item of the wrong shape gives an engaged but empty list. That is not the same as no
    // list: operator== and compare_less tell the two apart.
    if (auto const item = float_item(measurement, cube_offsets_name)) {
        cube_offsets.emplace();
        if (item->getColumns() > 0 && item->getRows() == 2 && item->getChannels() == 1) {
            float const* v = item->get_data();
            // x and y of a point lie side by side, so the values 1, 2, 3, 4 in two columns become
            // the points (1, 2) and (3, 4).
            for (std::uint64_t i = 0; i < item->getColumns(); ++i) cube_offsets->emplace_back(v[2 * i], v[2 * i + 1]);
        }
    }
    // Just the total length counts here, so a row and a column of two values are both accepted.
    if (auto const item = float_item(measurement, pan_offset_name); item && item->length() == 2)
        pan_offset.emplace(item->get_data()[0], item->get_data()[1]);
    // Stricter than the length tests around it: exactly one element in each dimension, widened
    // from float to double.
    auto const scalar = [&](std::string const& name) -> std::optional<double> {
        auto const item = float_item(measurement, name);
        if (!item || item->getColumns() != 1 || item->getRows() != 1 || item->getChannels() != 1) return std::nullopt;
        return item->get_data()[0];
    };
    // Zoom keeps its initial 1.0811 when no scalar is found, while pan_dist_zoom becomes nullopt,
    // because its absence has a meaning in the ordering.
    if (auto const value = scalar(zoom_name)) zoom = *value;
    pan_dist_zoom = scalar(pan_dist_zoom_name);
    // The flag is stored as 1 or 0 in a float, and the middle value separates the two. An absent
    // item leaves the initial value.
    if (auto const item = float_item(measurement, factory_name); item && item->length() > 0)
        factory = item->get_data()[0] > 0.5f;
    if (auto const item = float_item(measurement, distance_name); item && item->length() > 0)
        distance = item->get_data()[0];
    // Copies: the measurement may drop its items while these offsets live on.
    if (auto const layer = data::mat_from_measurement(measurement, info_name)) info = layer->clone();
    if (auto const layer = data::mat_from_measurement(measurement, pan_info_name)) pan_info = layer->clone();
}

void offsets::saveToMeasurement(std::shared_ptr<data::Measurement> const& measurement,
                                std::string const& cube_offsets_name, std::string const& zoom_name,
                                std::string const& pan_offset_name, std::string const& factory_name,
                                std::string const& pan_dist_zoom_name, std::string const& distance_name,
                                std::string const& info_name, std::string const& pan_info_name) const {
    auto& target = *measurement;
    // Old items go before anything is stored, so a pan offset that is no longer set does not
    // survive from an earlier save.
    for (auto const* name : {&cube_offsets_name, &zoom_name, &pan_offset_name, &factory_name, &distance_name})
        target.del_Data(*name);
    if (cube_offsets) store(target, cube_offsets_name, data::genericdata_from_point_list(*cube_offsets));
    // An empty name means that the caller does not want this entry; the optional entries below
    // follow the same rule.
    if (pan_offset && !pan_offset_name.empty())
        store(target, pan_offset_name, data::genericdata_from_point(*pan_offset));
    if (pan_dist_zoom && !pan_dist_zoom_name.empty())
        store(target, pan_dist_zoom_name, data::genericdata_from_scalar(static_cast<float>(*pan_dist_zoom)));
    if (!factory_name.empty()) store(target, factory_name, data::genericdata_from_scalar(factory ? 1.0f : 0.0f));
    if (!distance_name.empty())
        store(target, distance_name, data::genericdata_from_scalar(static_cast<float>(distance)));
    if (info && !info_name.empty()) store(target, info_name, data::genericdata_from_mat(*info));
    if (pan_info && !pan_info_name.empty()) store(target, pan_info_name, data::genericdata_from_mat(*pan_info));
    // Zoom has no unset state and its name is not tested, so it is written on every call. The
    // narrowing to float changes 1.0811 by far less than the tolerance.
    store(target, zoom_name, data::genericdata_from_scalar(static_cast<float>(zoom)));
}

// Compares zoom, pan offset and cube offsets. Distance, factory flag, pan_dist_zoom and the info
// layers have no influence on the result.
bool offsets::operator==(offsets const& other) const {
    if (std::abs(zoom - other.zoom) > static_cast<double>(tolerance)) return false;
    // When neither side has cube offsets, matching zooms settle the result and the pan offsets are
    // not consulted.
    if (!cube_offsets) return !other.cube_offsets;
    if (!other.cube_offsets) return false;
    if (pan_offset.has_value() != other.pan_offset.has_value()) return false;
    // The line above made sure that both sides have a pan offset or neither has, so testing one
    // side is enough before reading both.
    if (pan_offset && (differ(pan_offset->x, other.pan_offset->x) || differ(pan_offset->y, other.pan_offset->y)))
        return false;
    if (cube_offsets->size() != other.cube_offsets->size()) return false;
    for (std::size_t i = 0; i < cube_offsets->size(); ++i)
        if (differ((*cube_offsets)[i].x, (*other.cube_offsets)[i].x) ||
            differ((*cube_offsets)[i].y, (*other.cube_offsets)[i].y))
            return false;
    return true;
}

// Returns true when a goes before b. The criteria run from zoom over presence and list length to
// the single points, and the first one that differs decides.
bool offsets::compare_less::compare(offsets const& a, offsets const& b) {
    double const d = a.zoom - b.zoom;
    if (d < -static_cast<double>(tolerance)) return true;
    if (d > static_cast<double>(tolerance)) return false;
    // Present orders first.
    if (a.cube_offsets.has_value() != b.cube_offsets.has_value()) return a.cube_offsets.has_value();
    if (a.pan_dist_zoom.has_value() != b.pan_dist_zoom.has_value()) return a.pan_dist_zoom.has_value();
    if (a.pan_offset.has_value() != b.pan_offset.has_value()) return a.pan_offset.has_value();
    // Presence is equal at this point, so this covers both sides lacking a list and guards the
    // dereferences below.
    if (!a.cube_offsets) return false;
    if (a.cube_offsets->size() != b.cube_offsets->size()) return a.cube_offsets->size() < b.cube_offsets->size();
    for (std::size_t i = 0; i < a.cube_offsets->size(); ++i) {
        auto const& p = (*a.cube_offsets)[i];
        auto const& q = (*b.cube_offsets)[i];
        // A zero from order means a tie and passes on to y, then to the next point. For (1, 5)
        // against (1.0005, 3) x ties and y decides, so the result is false.
        if (int const x = order(p.x, q.x)) return x < 0;
        if (int const y = order(p.y, q.y)) return y < 0;
    }
    // The larger value goes first here, without a tolerance: 1.2 is placed before 1.1.
    if (a.pan_dist_zoom && b.pan_dist_zoom) return *a.pan_dist_zoom > *b.pan_dist_zoom;
    return false;
}

}  // namespace vexlar::baltora_common
