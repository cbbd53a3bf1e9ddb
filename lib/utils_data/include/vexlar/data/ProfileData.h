#pragma once
// The profiling record of one frame: named time stamps in the order they were taken. Steps may be added
// from any thread; every access to the list holds the item's own mutex.
#include "vexlar/data/DateTimeTable.h"
#include "vexlar/data/IData.h"
#include "vexlar/data/IMetaData.h"
#include "vexlar/threads/mutex.hpp"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vexlar::data {

class ProfileData : public IMetaData {
public:
    using step = std::pair<std::string, time_point>;

    // One first step, "sensorReadoutTime_" + device name, at `time`.
    ProfileData(uint64_t raw_frame_id, time_point const& time, std::string device_name);
    // No steps yet.
    explicit ProfileData(uint64_t raw_frame_id);

    void addProcessingStep(std::string name, time_point time) const;
    std::deque<step> get_steps() const;
    uint64_t get_raw_frame_id() const { return raw_frame_id; }

    std::shared_ptr<ProfileData> copy() const;
    // A table without steps reads as an empty step list.
    static std::shared_ptr<ProfileData> load(fb::ProfileData const* table);

    flatbuffers::Offset<fb::DataVectorElement> write(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                                     std::string suffix, std::string prefix) const override;
    int getDataPersistancy() const override { return 0; }

    static constexpr char readout_prefix[] = "sensorReadoutTime";

private:
    mutable threads::mutex steps_mutex;
    mutable std::deque<step> steps;
    uint64_t raw_frame_id;
};

// Adds the step (name, time) to the ProfileData item under the profiling key of the frame's data map; a map
// without one is left unchanged.
void addProfilingPointToDatamap(std::string name, time_point time, frame_data_map& data);

// Gives a measurement's data map a profiling item, without steps and with `start` as its raw frame id, unless
// it already has an entry under the profiling key (that entry is left as it is).
void insertProfileDataToDatamap(uint64_t start, std::map<std::string, std::vector<std::shared_ptr<IData const>>>& data);

}  // namespace vexlar::data
