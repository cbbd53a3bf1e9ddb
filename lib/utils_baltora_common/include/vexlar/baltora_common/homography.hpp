#pragma once
// The projection of every lens-corrected channel onto the cube's common grid, with the distance-calibration
// values and the target's square size that travel in the same chunk.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace pugi {
class xml_node;
}

namespace vexlar::baltora_common {

// One channel after lens correction: the size of its ROI, the raw frame's type.
struct distortion_corrected_channel {
    cv::Mat image;
    std::uint64_t index = 0;
};

// One channel on the common grid: the size of the target ROI.
struct projected_channel {
    cv::Mat image;
    std::uint64_t index = 0;
};

struct distance_params {
    double calib_distance = 0;
    double chn_distance = 0;
    double displacement_fact = 0;
    double displacement_offset = 0;
    double calib_distanceY = 0;
    double chn_distanceY = 0;
    double displacement_factY = 0;
    double displacement_offsetY = 0;
};

// Immutable after construction; every const operation may run on several threads at once.
class homography {
public:
    class data {
    public:
        data() = default;
        // The chunk carried by a property node; a chunk of another version leaves the data as new.
        explicit data(pugi::xml_node const& node);
        // "homography.xml.gz" in `dir`.
        explicit data(std::string const& dir);
        void save(std::string const& dir) const;

        cv::Rect target_roi;
        std::vector<cv::Mat> homographies;
        double square_size = 0;  // negative: not set (legacy chunk)
        double calib_distance = 0;
        double chn_distance = 0;
        double displacement_fact = 0;
        double displacement_offset = 0;
        double calib_distanceY = 0;
        double chn_distanceY = 0;
        double displacement_factY = 0;
        double displacement_offsetY = 0;
    };

    explicit homography(data const& d);
    ~homography();
    homography(homography const&) = delete;
    homography& operator=(homography const&) = delete;

    // The channel warped onto the common plane, shifted by `offset` (a positive offset moves the picture
    // right and down) and zoomed about the target ROI's centre, cut to the target ROI. Raises
    // exception_invalid_argument for a channel index without a homography.
    projected_channel project(distortion_corrected_channel const& channel, cv::Point_<double> const& offset,
                              double zoom) const;
    // {columns, rows, channels}: the target ROI's size and the number of homographies.
    std::array<std::uint64_t, 3> get_projected_size() const;
    distance_params getDistanceParams() const;
    // Raises exception_invalid_value for a legacy chunk that carries no square size.
    double get_squreSize() const;

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::baltora_common
