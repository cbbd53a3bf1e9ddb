#pragma once
// The alternative to lens correction and homography: per channel a triangle mesh pairing points of the cube
// grid with points of the raw frame, affine inside each triangle.
#include <string>
#include <vector>

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

namespace pugi {
class xml_node;
}

namespace vexlar::baltora_common {

// Plain data, immutable after construction.
class latticeCalib {
public:
    struct MeshVertex {
        cv::Point_<float> cube_point;    // x = column, y = row of the cube grid
        cv::Point_<float> sensor_point;  // relative to the origin of the channel's roi
    };

    struct ChannelData {
        cv::Rect roi;
        std::vector<MeshVertex> meshVertices;
        std::vector<cv::Vec<int, 3>> meshTriangles;  // indices into meshVertices
    };

    class data {
    public:
        data() = default;
        // A chunk of another version gives no channels (after a fatal log). Raises
        // exception_corrupted_calibration for a vertex of fewer than four numbers or a triangle whose index is
        // not one of its channel's vertices.
        explicit data(pugi::xml_node const& node);
        // "latticeCalib.xml.gz" in `directory`, with the same rules.
        explicit data(std::string const& directory);
        void save(std::string const& directory) const;

        std::vector<ChannelData> channels;
        cv::Size target_roi;  // width × height of the cube grid
    };

    explicit latticeCalib(data const& d);
    ~latticeCalib();

    std::vector<ChannelData> const channels;
    cv::Size const target_roi;
};

}  // namespace vexlar::baltora_common
