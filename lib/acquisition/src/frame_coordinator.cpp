// The frame coordinator of the live context: it turns each trigger of the primary device into a frame set of
// all devices, groups the sets for averaging, numbers them and hands complete groups to the assembly. Every
// frame it loses is counted, raised as an event and, at averaging 1, left as a gap in the sequence numbers.
#include "live_acquisition_context_impl.hpp"
#include "session_counters.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/event_queue.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/tools.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/mods/device.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

namespace vexlar::acquisition {

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::system_clock;
using drop_cause = AcquisitionContext::drop_cause;

// Read at the first start of a coordinator; later changes are not seen.
bool drop_partial_measurements() {
    static bool const value = common::settings_file::instance("").get<bool>("drop_partial_measurements", true);
    return value;
}

// Frame sets per measurement: the averaging count, 1 when it is not above 0.
int group_size(unsigned averaging) {
    auto const count = static_cast<std::int32_t>(averaging);
    return count > 0 ? count : 1;
}

// Losses before a measurement was numbered; the others already hold their number.
bool gapped(drop_cause cause) {
    return cause == drop_cause::trigger_queue_full || cause == drop_cause::frame_set_incomplete;
}

// One trigger's pass over the devices: the frames fetched so far and what they tell of time and statistics.
class frame_set {
public:
    frame_set(AcquisitionContext::pimpl& context, data::shot_data_map frames, TimeSynchronizer::trigger_bases_t bases,
              std::uint64_t relative_frame)
        : context(context),
          working_frames(std::move(frames)),
          next_trigger_ids(std::move(bases)),
          relative_frame(relative_frame) {
        // One lock at a time: the script runner takes these two in the other order.
        fps = context.state->get_accessor()->fps.value.value;
        deadline = clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(std::floor(1000000 / fps)));
        mode = context.operation_mode->get_accessor()->value;
    }

    // Fetches the device's frame for this trigger into the working frames; true when it delivered data.
    bool fetch_device_frame(std::string const& id, bool reference) {
        try {
            return fetch(id, reference);
        } catch (std::exception const&) {
            common::exception_handler(translate("Error in acquisition control while retrieving data from device."),
                                      common::level::error, false, "hspex_libs");
            return false;
        }
    }

    // Lets every camera drop the buffers older than the reference time, once one is known.
    void drop_old_buffers() const {
        if (!reference_time) return;
        for (std::size_t index = 0; index < context.devices.size(); ++index)
            if (auto* const cam = dynamic_cast<mods::ICam*>(context.devices.at(index)))
                cam->dropOldBuffers(*reference_time);
    }

    AcquisitionContext::pimpl& context;
    data::shot_data_map working_frames;
    TimeSynchronizer::trigger_bases_t next_trigger_ids;  // this cycle's copy
    TimeSynchronizer::timestamps_t timestamps;
    std::optional<clock::time_point> reference_time;
    int frames_requested = 0;
    double frames_delivered = 0;
    bool delivered = false;

private:
    bool fetch(std::string const& id, bool reference) {
        double tolerance = mode == data::OperatingMode::Internal ? 1000 / fps : 100;
        if (tolerance == 0) tolerance = 100;
        auto const device = context.devices.get(id).device;
        auto* const cam = dynamic_cast<mods::ICam*>(device.get());
        data::frame_data_map data;
        if (!reference && reference_time && cam) {
            auto const [frame_id, deviation] = cam->findClosestTriggerToTimestamp(*reference_time, deadline);
            if (frame_id == 0) {
                log_debug("Frame missing on " + id);
                return false;
            }
            if (std::abs(static_cast<double>(deviation)) > tolerance && drop_partial_measurements()) {
                log_debug("Too much deviation from primary device timestamp: " + std::to_string(deviation) +
                          "ms! Dropping frame.");
                return false;
            }
            data = device->getData(frame_id, 0);
        } else {
            auto const expected = next_trigger_ids[id];
            auto const frame_id = expected != 0 ? expected + relative_frame : 0;
            if (reference)
                data = device->getData(0, 0);
            else
                data = device->getData(frame_id,
                                       static_cast<int>(tolerance) + static_cast<int>(context.frame_wait_margin_ms));
            for (auto const& [name, item] : data) {
                auto const info = std::dynamic_pointer_cast<data::CamDataInfo const>(item);
                if (info && context.synchronizer.get_timestamp(info, timestamps, id))
                    reference_time = timestamps.at(id);
            }
        }
        ++frames_requested;
        if (data.empty()) return false;
        for (auto& [name, item] : data) working_frames[name].push_back(std::move(item));
        delivered = true;
        frames_delivered += 1.0;
        return true;
    }

    std::uint64_t const relative_frame;  // the trigger's frame id past the primary's base
    double fps = 1;
    clock::time_point deadline;
    data::OperatingMode::OperatingMode mode{};
};

// The device's entry, or null for an id the map does not hold.
factory::device_ptr const* entry_of(device_map const& devices, std::string const& id) {
    for (auto const& [known, entry] : devices)
        if (known == id) return &entry;
    return nullptr;
}

// The device whose buffer is shortest gives the reference frame: its most recent one.
std::string choose_reference(device_map const& devices) {
    auto const primary = devices.get_primary().device;
    auto reference = primary->get_ID();
    if (devices.size() < 2) return reference;
    auto const* const primary_cam = dynamic_cast<mods::ICam const*>(primary.get());
    std::uint64_t least = primary_cam ? primary_cam->get_availableFramesCount() : 4294967295u;
    for (auto const& [id, entry] : devices) {
        auto const* const cam = dynamic_cast<mods::ICam const*>(entry.device.get());
        if (!cam) continue;
        auto const count = cam->get_availableFramesCount();
        if (count != 0 && count < least) {
            reference = id;
            least = count;
        }
    }
    return reference;
}

}  // namespace

void AcquisitionContext::pimpl::datahandler2_async() {
    common::setOwnThreadCoreAffinity(thread_role::high_priority_processing().cores);
    common::setOwnThreadName("AcquisitionCoordinator");
    log_debug("Starting AcquisitionControl data handler thread");
    drop_partial_measurements();
    coordinator_records records;
    while (!stop) {
        try {
            coordinate_one(records);
        } catch (...) {
            // A failing cycle loses its frame set only; the acquisition goes on.
            common::exception_handler(translate("Error in acquisition control while coordinating frames."),
                                      common::level::error, false, "hspex_libs");
        }
    }
}

void AcquisitionContext::pimpl::coordinate_one(coordinator_records& records) {
    for (auto const lost : intake->take_lost(records.taken)) {
        if (lost == 0) {
            ++drops[static_cast<std::size_t>(drop_cause::trigger_queue_full)];
            lost_primary_frame();
        } else
            account_dropped_frame(drop_cause::trigger_queue_full, lost);
    }
    // The time-out lets the lost triggers above fall due on an idle queue; the shut-down closes the queue.
    auto const trigger = intake->trigger_queue.pop_until(std::chrono::steady_clock::now() + 100ms);
    if (!trigger) return;
    ++records.taken;
    auto const arrival = clock::now();
    // The group this trigger joins; a reset to 0 from here on discards it (see the advance below).
    int index = averaging_index.load();
    if (index == 0) {
        records.accumulated_frames.clear();
        records.group_frame_id = no_group;
    }
    auto const frame_id = trigger->frame_id;
    if (frame_id == 0) {
        lost_primary_frame();
        return;
    }
    TimeSynchronizer::trigger_bases_t bases;
    std::uint64_t base = 0;
    {
        threads::callback_safe_lock<threads::mutex> const lock(trigger_ids_mutex);
        bases = next_trigger_ids;
        base = base_trigger_id;
    }
    frame_set set(*this, records.accumulated_frames, std::move(bases), frame_id - base);
    auto const reference = choose_reference(devices);
    if (!set.fetch_device_frame(reference, true)) {
        set.drop_old_buffers();
        log_debug("Empty or unfinished - dropping the frame");
        account_dropped_frame(drop_cause::frame_set_incomplete, frame_id);
        return;
    }
    bool drop = false;
    auto const ids = set.next_trigger_ids;
    for (auto const& [id, expected] : ids) {
        if (id == reference) continue;
        if (set.fetch_device_frame(id, false)) continue;
        auto const* const entry = entry_of(devices, id);
        if (drop_partial_measurements() && entry && (entry->required || entry->primary))
            drop = true;
        else
            log_debug(id + " not dropping frame, component's data is not required (optional)");
    }
    set.drop_old_buffers();
    if (drop || !set.delivered) {
        log_debug("Empty or unfinished - dropping the frame");
        account_dropped_frame(drop_cause::frame_set_incomplete, frame_id);
        return;
    }
    synchronizer.synchronize(set.timestamps, set.next_trigger_ids, devices, false);

    auto const averaging = state->get_accessor()->averaging.value;
    auto const next_index = (index + 1) % group_size(averaging);
    // One read-modify-write: a reset to 0 since the trigger was taken wins, and this frame set goes with the
    // discarded group.
    if (!averaging_index.compare_exchange_strong(index, next_index)) return;
    if (index == 0) records.group_frame_id = frame_id;
    records.accumulated_frames = std::move(set.working_frames);
    if (next_index != 0) {
        log_debug("Averaging mode: Collecting frames... " + std::to_string(next_index));
        return;
    }
    auto const numbered = advance_sequence();
    bool const ok = process_raw_data(records.group_frame_id, numbered, records.accumulated_frames,
                                     trigger->integration_time, arrival);
    auto const count = state->get_accessor()->averaging.value;
    intake->statistics.display_fps(ok && set.frames_requested > 0 ? set.frames_delivered / set.frames_requested : 0.0,
                                   count);
    records.accumulated_frames.clear();
}

void AcquisitionContext::pimpl::lost_primary_frame() {
    auto const averaging = state->get_accessor()->averaging.value;
    intake->statistics.display_fps(0.0, averaging);
    log_debug(
        "datahandler_async was informed about a lost frame in the primary device. updating trigger sequence on "
        "secondary devices.");
    {
        threads::callback_safe_lock<threads::mutex> const lock(trigger_ids_mutex);
        for (auto& [id, expected] : next_trigger_ids) {
            auto const* const entry = entry_of(devices, id);
            if (!(entry && entry->primary) && expected != 0) ++expected;
        }
    }
    fail_pending_capture(0);
    if (averaging == 1) advance_sequence();
}

AcquisitionContext::pimpl::file_credentials AcquisitionContext::pimpl::advance_sequence() {
    auto written = credentials->get_mutable_accessor();
    acquisition::advance_sequence(written->session_no, written->sequence_no);
    return *written;
}

void AcquisitionContext::pimpl::fail_pending_capture(std::uint64_t frame_id) {
    std::optional<pending_capture> failed;
    {
        std::scoped_lock const lock(pending_captures_mutex);
        auto const found = pending_captures.find(pending_capture_key);
        if (found == pending_captures.end()) return;
        if (frame_id != 0 && frame_id < found->second.expected_frame_id) return;
        failed.emplace(std::move(found->second));
        pending_captures.erase(found);
    }
    failed->promise.set_exception(
        std::make_exception_ptr(common::exception_invalid_state(translate("The frame of the capture was lost."), 1)));
}

void AcquisitionContext::pimpl::account_dropped_frame(drop_cause cause, std::uint64_t frame_id) {
    auto const primary = devices.get_primary().device->get_ID();
    log_debug("dropped frame " + std::to_string(frame_id) + " of " + primary);
    // A measurement that met a full queue was no capture's: none was pending, or the capture had it already.
    if (gapped(cause)) {
        fail_pending_capture(frame_id);
        if (state->get_accessor()->averaging.value == 1) advance_sequence();
    }
    // Counted and announced last: whoever reads the count or gets the event finds the gap already there.
    ++drops[static_cast<std::size_t>(cause)];
    common::dropped_frame_event event(primary, frame_id);
    event.acquisition_context = owner.get();
    get_event_queue().raise<common::dropped_frame_event>(std::move(event));
}

std::uint64_t AcquisitionContext::pimpl::dropped_frames(drop_cause cause) const {
    return drops[static_cast<std::size_t>(cause)].load();
}

std::uint64_t AcquisitionContext::get_dropped_frames(drop_cause cause) const { return impl->dropped_frames(cause); }

}  // namespace vexlar::acquisition
