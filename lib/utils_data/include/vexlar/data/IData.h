#pragma once
// Base of every data item of a measurement: it writes itself into a measurement buffer and tells how
// far it is exported.
#include "vexlar/data/ForeignDelete.h"
#include "vexlar/data/fb/measurement_generated.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vexlar::data {

class IData : public ForeignDelete {
public:
    // Writes the item's table and its DataVectorElement; `suffix` ("_" + key) and `prefix` (folder + name)
    // name the TIFF side file of fragmented arrays.
    virtual flatbuffers::Offset<fb::DataVectorElement> write(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                                             std::string suffix, std::string prefix) const = 0;
    // 0 always exported, 1 only with a full export, 2 never.
    virtual int getDataPersistancy() const = 0;
};

// The data items of one camera frame by name: its image, its camera info and, when profiling, its profile.
using frame_data_map = std::map<std::string const, std::shared_ptr<IData>>;

// The data items of one shot by name, one per frame of the shot until they are averaged into one.
using shot_data_map = std::map<std::string const, std::vector<std::shared_ptr<IData>>>;

}  // namespace vexlar::data
