#pragma once
// The operation that copies one frame of a shot, cropped, reduced to one channel, resized, rotated,
// converted and scaled as its element says, into a rectangle of another frame of the shot.
#include "vexlar/computation/preproc_operation.hpp"
#include "vexlar/data/IGenericData.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pugi {
class xml_node;
}

namespace vexlar::computation::preprocessing {

// Reads the first item under the source id and writes only pixels of the first item under the destination
// id; both must be uint8, uint16 or float arrays, others are passed over. Neither inserts nor erases entries
// and takes no lock, so copies with distinct destinations that read no destination may run at the same time.
class CopyFrame : public IPreprocOperation {
public:
    // Reads the `copy_frame` element; checks nothing, every check happens when the copy is applied.
    explicit CopyFrame(pugi::xml_node const& element);

    // Raises exception_invalid_value for an id missing from the shot, a rotation other than 0, 90, 180 or
    // 270 degrees and a target rectangle outside the destination; what OpenCV refuses passes as cv::Exception.
    // The source is never written; a failure before the final copy leaves the destination unchanged.
    void apply(data::shot_data_map& shot) const override;
    std::string getName() const override { return "copy_frame"; }
    std::string toString() const override;

    std::string const& source_id() const { return from_id; }
    std::string const& destination_id() const { return to_id; }

private:
    template <class S>
    void apply_src_specific(data::shot_data_map& shot, std::shared_ptr<data::IGenericData> source) const;
    template <class S, class D>
    void apply_full_specific(std::shared_ptr<data::IGenericData> source,
                             std::shared_ptr<data::IGenericData> destination) const;

    std::string from_id;
    std::string to_id;
    std::int32_t to_x_pos = 0;
    std::int32_t to_y_pos = 0;
    std::int32_t from_channel = 0;
    bool crop = false;
    bool resize = false;
    bool rotate = false;
    bool value_scale = false;
    std::int32_t crop_width = 0;
    std::int32_t crop_height = 0;
    std::int32_t crop_x_pos = 0;
    std::int32_t crop_y_pos = 0;
    std::int32_t resize_height = 0;
    std::int32_t resize_width = 0;
    double factor = 0.0;
    std::int32_t degrees = 0;
};

}  // namespace vexlar::computation::preprocessing
