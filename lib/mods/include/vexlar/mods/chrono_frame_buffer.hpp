#pragma once
// The frames a camera driver has received and the acquisition has not yet taken, by frame id, each with its
// time stamp.
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/data/IData.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vexlar::data::tools {

// Safe to use from any thread: every operation holds the buffer's mutex, and the waits release it while they
// wait, so that an insert from another thread can wake them. Keep it out of any outer lock that insert would
// need (a locked_type around it would hold an inserter back for the whole wait).
// Overflow policy: an insert beyond the capacity drops the frame with the oldest time stamp (the lower id on
// equal stamps), counted by overflow_drops().
class ChronoFrameBuffer {
public:
    using time_point = std::chrono::system_clock::time_point;

    ChronoFrameBuffer(std::string name, std::uint32_t capacity);

    // Stores the frame, moved out of `data`, replacing a frame stored under the same id.
    void insert(std::uint64_t id, time_point timestamp, frame_data_map& data);
    // Takes the frame out; nothing when it is not stored or was stored empty (lost). Id 0 takes the frame with
    // data and the lowest id and discards every other frame.
    std::optional<frame_data_map> extract(std::uint64_t id);
    // As extract, waiting on the calling thread until the frame arrives or `timeout` has passed (nothing then).
    std::optional<frame_data_map> wait_extract(std::uint64_t id, std::chrono::milliseconds timeout);
    // Waits on the calling thread until `deadline` for the frame closest to `target` that deviates by less than
    // `tolerance_ms`: (id, deviation in ms, positive for a frame before the target), or (-1, 0) once a frame
    // after the target shows the match missing, or at the deadline. The deadline is wall time, as frame stamps
    // are: what remains of it is measured once on the steady clock.
    std::pair<std::int64_t, std::int64_t> find(time_point target, time_point deadline,
                                               std::uint32_t tolerance_ms) const;
    // Removes every frame stamped before `limit`.
    void dropOlderThan(time_point limit);
    void clear();
    std::uint64_t size() const;
    // Frames dropped on overflow so far.
    std::uint64_t overflow_drops() const;

    static std::string timetableEntryToString(std::uint64_t id, time_point timestamp);

private:
    // Each expects `mutex` held by the caller.
    std::optional<frame_data_map> extract_locked(std::uint64_t id);
    bool can_extract_locked(std::uint64_t id) const;
    std::optional<std::pair<std::int64_t, std::int64_t>> scan_locked(time_point target,
                                                                     std::uint32_t tolerance_ms) const;

    std::map<std::uint64_t, frame_data_map> frames;
    std::map<std::uint64_t, time_point> timetable;
    std::uint32_t capacity;
    std::string name;
    std::uint64_t dropped = 0;
    mutable threads::mutex mutex;
    // Notified by insert: the only change that can end a wait.
    mutable threads::condition_variable inserted;
};

}  // namespace vexlar::data::tools
