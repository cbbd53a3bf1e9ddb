/*
 * Brings the clocks of the other devices in line with the primary's by comparing frame time
 * stamps. get_timestamp gathers the newest stamp of each device in a map the caller owns;
 * synchronize then measures each stamp in that map against the primary's and asks a deviating
 * device to shift its clock the opposite way. Which devices get_timestamp accepts is fixed at
 * construction.
 */
#include "vexlar/acquisition/time_synchronizer.hpp"

#include "vexlar/acquisition/device_map.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/mods/device.hpp"

#include <chrono>
#include <exception>

namespace vexlar::acquisition {

struct TimeSynchronizer::pimpl {
    std::map<std::string, bool> clock_sync;

    void synchronize(timestamps_t const& timestamps, trigger_bases_t const& trigger_bases, device_map const& devices,
                     bool suppress_adjust) const;
};

TimeSynchronizer::TimeSynchronizer(device_map const& devices) : impl(std::make_unique<pimpl>()) {
    for (auto const& [id, entry] : devices) impl->clock_sync.emplace(id, entry.clock_sync);
}

TimeSynchronizer::~TimeSynchronizer() = default;

bool TimeSynchronizer::get_timestamp(std::shared_ptr<data::CamDataInfo const> info, timestamps_t& timestamps,
                                     std::string const& id) {
    if (!info) return false;
    // An id that was not in the device map at construction makes at() throw std::out_of_range.
    if (!impl->clock_sync.at(id)) return false;
    // A new entry starts at the default stamp and is then only raised, so a frame that arrives out
    // of order cannot move it back.
    auto& latest = timestamps.try_emplace(id).first->second;
    if (info->timestamp > latest) latest = info->timestamp;
    return true;
}

void TimeSynchronizer::synchronize(timestamps_t const& timestamps, trigger_bases_t const& trigger_bases,
                                   device_map const& devices, bool suppress_adjust) {
    impl->synchronize(timestamps, trigger_bases, devices, suppress_adjust);
}

// Every non-zero offset is corrected: a clock left a few milliseconds off drifts on, and matching by time
// stamp (with its own tolerance) needs the clocks as close as they can be.
void TimeSynchronizer::pimpl::synchronize(timestamps_t const& timestamps, trigger_bases_t const& trigger_bases,
                                          device_map const& devices, bool suppress_adjust) const {
    auto const primary_id = devices.get_primary().device->get_ID();
    auto const primary = timestamps.find(primary_id);
    // Without a stamp from the primary there is no reference, so no clock is touched.
    if (primary == timestamps.end()) return;
    for (auto const& [id, stamp] : timestamps) {
        // The primary is ruled out first and needs no trigger base; any other id must have one, or
        // at() throws. A base of 0 leaves the device out.
        if (id == primary_id || trigger_bases.at(id) == 0) continue;
        // Cut to whole milliseconds, so less than 1 ms either way counts as 0. A stamp 250 ms
        // ahead of the primary's gives 250, and the clock is moved by -250.
        auto const offset = std::chrono::duration_cast<std::chrono::milliseconds>(stamp - primary->second).count();
        if (offset == 0 || suppress_adjust) continue;
        log_debug("re-syncing clock on " + id + ", offset was: " + std::to_string(offset) + " ms");
        // Caught per device, so one that fails is logged and the rest are still corrected.
        try {
            auto const device = devices.get(id).device;
            log_debug(id + ": Adjusting clock by " + std::to_string(-offset) + " ms");
            // The driver applies the correction on its own thread; the frames that follow show it.
            static_cast<void>(device->adjust_internalClock(static_cast<int>(-offset)));
        } catch (std::exception const&) {
            log_error(translate("Failed to re-synchronize clock."), "hspex_libs");
        }
    }
}

}  // namespace vexlar::acquisition
