#pragma once
// Keeps the clocks of clock-synchronised devices in step with the primary device's: records the frames' time
// stamps while a frame set is fetched, then asks each secondary to shift its clock by its offset's opposite.
#include "vexlar/data/DateTimeTable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vexlar::data {
class CamDataInfo;
}

namespace vexlar::acquisition {

class device_map;

// Built once from the devices; then used by one thread only (the frame coordinator).
class TimeSynchronizer {
public:
    // The latest camera-info time stamp of each device in one frame set.
    using timestamps_t = std::map<std::string, data::time_point>;
    // The frame id each device is expected to give after the last reset; 0: not matched by frame number.
    using trigger_bases_t = std::map<std::string, std::uint64_t>;

    explicit TimeSynchronizer(device_map const& devices);
    ~TimeSynchronizer();
    TimeSynchronizer(TimeSynchronizer const&) = delete;
    TimeSynchronizer& operator=(TimeSynchronizer const&) = delete;

    // True when the device is clock-synchronised; its entry in `timestamps` then holds the latest of the
    // time stamps seen. std::out_of_range for an id the synchroniser was not built with.
    bool get_timestamp(std::shared_ptr<data::CamDataInfo const> info, timestamps_t& timestamps, std::string const& id);
    // Corrects the clock of every secondary whose stamp differs from the primary's by a whole millisecond or
    // more. exception_invalid_state without a primary device; std::out_of_range for a stamped id without a
    // trigger base. A device that cannot be adjusted is logged and skipped.
    void synchronize(timestamps_t const& timestamps, trigger_bases_t const& trigger_bases, device_map const& devices,
                     bool suppress_adjust);

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::acquisition
