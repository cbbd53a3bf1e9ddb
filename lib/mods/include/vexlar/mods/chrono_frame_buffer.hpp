#pragma once
// The frames a camera driver has received and the acquisition has not yet taken, by frame id, each with its
// time stamp.
#include "vexlar/data/IData.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vexlar::data::tools {

// Safe to use from any thread: every operation holds the buffer's mutex (a search only while it scans). When
// held in a locked_type, that lock is taken first and the buffer's mutex second.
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
    // Searches, on a thread of its own, until `deadline` for the frame closest to `target` that deviates by less
    // than `tolerance_ms`: (id, deviation in ms, positive for a frame before the target), or (-1, 0). The buffer
    // must outlive the search.
    std::future<std::pair<std::int64_t, std::int64_t>> find(time_point target, time_point deadline,
                                                            std::uint32_t tolerance_ms) const;
    // Removes every frame stamped before `limit`.
    void dropOlderThan(time_point limit);
    void clear();
    std::uint64_t size() const;
    // Frames dropped on overflow so far.
    std::uint64_t overflow_drops() const;

    static std::string timetableEntryToString(std::uint64_t id, time_point timestamp);
    // How long a search sleeps between scans: a fiftieth of the tolerance, none below 50 us in total.
    static std::chrono::microseconds poll_interval(std::uint32_t tolerance_ms);

private:
    std::optional<std::pair<std::int64_t, std::int64_t>> scan(time_point target, std::uint32_t tolerance_ms) const;

    std::map<std::uint64_t, frame_data_map> frames;
    std::map<std::uint64_t, time_point> timetable;
    std::uint32_t capacity;
    std::string name;
    std::uint64_t dropped = 0;
    mutable std::mutex mutex;
};

}  // namespace vexlar::data::tools
