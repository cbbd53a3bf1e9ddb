#pragma once
// The camera information of one frame, filled once by the driver that made the frame and then only read.
#include "vexlar/data/DateTimeTable.h"
#include "vexlar/data/IMetaData.h"

#include <memory>

namespace vexlar::data {

class CamDataInfo : public IMetaData {
public:
    time_point timestamp{};
    double integration_time = 0.0;  // ms
    double gain = 0.0;
    uint8_t bit_depth = 0;
    double temperature = 0.0;  // °C
    int32_t width = 0;
    int32_t height = 0;
    std::string sensor_info;
    std::string driver;
    std::string user_field;
    uint8_t averages = 1;
    int64_t raw_frame_id = 0;
    std::string pixel_format;
    bool binning = false;

    flatbuffers::Offset<fb::DataVectorElement> write(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                                     std::string suffix, std::string prefix) const override;
    int getDataPersistancy() const override { return 0; }

    static std::shared_ptr<CamDataInfo> load(fb::CamDataInfo const* table, std::string const& path);
};

}  // namespace vexlar::data
