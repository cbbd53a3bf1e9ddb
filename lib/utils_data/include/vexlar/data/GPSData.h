#pragma once
// One GPS fix (WGS-84 degrees, metres above sea level) and the averaging of the fixes of one shot.
// Immutable after construction: safe to read from any thread.
#include "vexlar/data/DateTimeTable.h"
#include "vexlar/data/IData.h"

#include <memory>
#include <vector>

namespace vexlar::data {

class GPSData : public IData {
public:
    GPSData(double latitude, double longitude, double altitude, time_point const& time);

    std::shared_ptr<GPSData> clone() const;
    // Raises exception_corrupted_data for a fix without its time.
    static std::shared_ptr<GPSData> load(fb::GPSData const* table, std::string const& path);

    double get_latitude() const { return latitude; }
    double get_longitude() const { return longitude; }
    double get_altitude() const { return altitude; }
    time_point get_time() const { return time; }
    int32_t get_mode() const { return mode; }

    flatbuffers::Offset<fb::DataVectorElement> write(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                                     std::string suffix, std::string prefix) const override;
    int getDataPersistancy() const override { return 0; }

    // Each takes its own copy of the list; an empty list raises exception_invalid_argument.
    // Mean position, time = first fix + mean offset in whole seconds.
    static std::shared_ptr<GPSData> average_basic(std::vector<std::shared_ptr<GPSData>> fixes);
    // Time-weighted mean of the track's segments; the basic rule when the track spans under a millisecond.
    static std::shared_ptr<GPSData> average_advanced(std::vector<std::shared_ptr<GPSData>> fixes);
    // Sorts newest first, then applies one of the two rules.
    static std::shared_ptr<GPSData> average(std::vector<std::shared_ptr<GPSData>> fixes, bool advanced);

private:
    double latitude;
    double longitude;
    double altitude;
    time_point time;
    int32_t mode = 0;  // no source sets it
};

}  // namespace vexlar::data
