#pragma once
// The parallax correction in effect for one object distance: where each channel is placed on the common
// grid, the pan image's offset, the zoom of the cube assembly, the distance it holds for, and the info layers
// computed for it. Every processed cube records the offsets it used in its measurement.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace vexlar::data {
class Measurement;
}

namespace vexlar::baltora_common {

// A value: no lock; copies share the info layers' pixels (cv::Mat headers).
class offsets {
public:
    offsets() = default;
    offsets(std::optional<std::vector<cv::Point_<float>>> const& cube_offsets,
            std::optional<cv::Point_<float>> const& pan_offset, double zoom, bool factory,
            std::optional<double> pan_dist_zoom, double distance);
    // Read from the items of `measurement` (may be null) with these names; never fails, items of the wrong
    // type or shape are ignored. The info layers are copies, independent of the items.
    offsets(vexlar::data::Measurement const* measurement, std::string const& cube_offsets_name,
            std::string const& zoom_name, std::string const& pan_offset_name, std::string const& factory_name,
            std::string const& pan_dist_zoom_name, std::string const& distance_name, std::string const& info_name,
            std::string const& pan_info_name);

    // Writes the offsets as items; an empty name stores nothing for its field (the cube offsets and zoom
    // names are never empty). The pan distance zoom and info items are only ever added or replaced.
    void saveToMeasurement(std::shared_ptr<vexlar::data::Measurement> const& measurement,
                           std::string const& cube_offsets_name, std::string const& zoom_name,
                           std::string const& pan_offset_name, std::string const& factory_name,
                           std::string const& pan_dist_zoom_name, std::string const& distance_name,
                           std::string const& info_name, std::string const& pan_info_name) const;

    std::optional<std::vector<cv::Point_<float>>> const& get_cube_offsets() const { return cube_offsets; }
    std::optional<cv::Point_<float>> const& get_pan_offset() const { return pan_offset; }
    double get_zoom() const { return zoom; }
    double get_distance() const { return distance; }
    bool is_distance_infinite() const { return distance < 0.0; }
    bool is_factory() const { return factory; }
    std::optional<double> const& get_pan_dist_zoom() const { return pan_dist_zoom; }
    std::optional<cv::Mat> const& get_info() const { return info; }
    std::optional<cv::Mat> const& get_pan_info() const { return pan_info; }
    explicit operator bool() const { return cube_offsets.has_value() || pan_offset.has_value(); }

    void add_info(cv::Mat layer) { info = std::move(layer); }
    void add_pan_info(cv::Mat layer) { pan_info = std::move(layer); }

    // Within 0.001 per value (a NaN is never a difference); the distance, the factory flag, the pan distance
    // zoom and the info layers take no part. Not transitive: key no ordered container with it.
    bool operator==(offsets const& other) const;
    bool operator!=(offsets const& other) const { return !(*this == other); }

    struct compare_less {
        // Whether `a` orders before `b`, with the tolerance of operator==; not a strict weak ordering.
        static bool compare(offsets const& a, offsets const& b);
    };

private:
    std::optional<std::vector<cv::Point_<float>>> cube_offsets;
    std::optional<cv::Point_<float>> pan_offset;
    double zoom = 1.0;
    double distance = -1.0;
    bool factory = false;
    std::optional<double> pan_dist_zoom;
    std::optional<cv::Mat> info;
    std::optional<cv::Mat> pan_info;
};

}  // namespace vexlar::baltora_common
