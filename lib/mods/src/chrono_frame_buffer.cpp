/*
 * Keeps a bounded set of frames by id, with a timetable of their stamps beside it, and lets
 * readers take a frame by id or look one up by time. One mutex guards both maps and they change
 * together, so an id is in one exactly when it is in the other. An insert wakes the waiting
 * readers in wait_extract and find, which re-check under the mutex until a deadline on the steady
 * clock. find only names an id: the frame itself stays stored and may be dropped before the caller
 * extracts it.
 */
#include "vexlar/mods/chrono_frame_buffer.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/string.hpp"
#include "vexlar/data/ProfileData.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexlar::data::tools {

namespace {
using guard = threads::callback_safe_lock<threads::mutex>;
using waiting_guard = threads::callback_safe_lock<threads::mutex, std::unique_lock>;
using steady = std::chrono::steady_clock;

// The wall-time deadline as a steady one, taken once so that a clock step cannot move it; a deadline
// centuries ahead is held at a century so that the sum cannot overflow.
steady::time_point steady_deadline(ChronoFrameBuffer::time_point deadline) {
    auto const wall_now = std::chrono::system_clock::now();
    auto const steady_now = steady::now();
    // Compared before subtracting, so that a deadline far in the past, such as time_point::min(),
    // cannot overflow the difference.
    if (deadline <= wall_now) return steady_now;
    auto const remaining = std::chrono::duration_cast<steady::duration>(deadline - wall_now);
    return steady_now + std::min<steady::duration>(remaining, std::chrono::years(100));
}
}  // namespace

ChronoFrameBuffer::ChronoFrameBuffer(std::string name, std::uint32_t capacity)
    : capacity(capacity), name(std::move(name)) {}

// Moves the content out of data, so the caller must not rely on it afterwards. Storing an id again
// replaces its frame and stamp and does not raise the count.
void ChronoFrameBuffer::insert(std::uint64_t id, time_point timestamp, frame_data_map& data) {
    // The map is not shared yet: no lock needed.
    addProfilingPointToDatamap("enter_FramebufferRaw", std::chrono::system_clock::now(), data);
    guard const lock(mutex);
    frames.insert_or_assign(id, std::move(data));
    timetable.insert_or_assign(id, timestamp);
    // Waiters re-check once the overflow below is settled and the mutex is free.
    inserted.notify_all();
    // One insert adds at most one frame, so dropping one is enough. With a capacity of 0 the frame
    // just stored is the one dropped.
    if (frames.size() <= capacity) return;
    // Oldest means the earliest stamp, not the first insert, and equal stamps fall to the lower
    // id: with ids 5 and 3 at 0 ms and 9 at 1 ms, id 3 goes.
    auto const oldest = std::ranges::min_element(timetable, [](auto const& a, auto const& b) {
        return std::pair(a.second, a.first) < std::pair(b.second, b.first);
    });
    log_debug("Datalist overflow -> Dropping oldest buffer! " + timetableEntryToString(oldest->first, oldest->second));
    // The timetable entry is erased last, because oldest points into it and its id is still needed
    // here.
    frames.erase(oldest->first);
    timetable.erase(oldest);
    ++dropped;
}

std::optional<frame_data_map> ChronoFrameBuffer::extract(std::uint64_t id) {
    guard const lock(mutex);
    return extract_locked(id);
}

// The deadline is fixed once, so wake-ups for other ids do not lengthen the wait. A negative
// timeout counts as 0, and the first look still takes a frame that is already stored.
std::optional<frame_data_map> ChronoFrameBuffer::wait_extract(std::uint64_t id, std::chrono::milliseconds timeout) {
    auto const deadline = steady::now() + std::max(timeout, std::chrono::milliseconds(0));
    waiting_guard lock(mutex);
    while (true) {
        // A frame stored empty is taken out and the wait goes on: the id may still be stored again.
        if (auto taken = extract_locked(id)) return taken;
        // The predicate only looks and does not log; calling extract_locked on each wake-up would
        // repeat its fill-level messages.
        if (!inserted.wait_until(lock, deadline, [&] { return can_extract_locked(id); })) return std::nullopt;
    }
}

// Has to agree with extract_locked: a given id counts even if its frame is empty, so that it gets
// removed, while id 0 needs a frame with data.
bool ChronoFrameBuffer::can_extract_locked(std::uint64_t id) const {
    if (id != 0) return frames.contains(id);
    return std::ranges::any_of(frames, [](auto const& frame) { return !frame.second.empty(); });
}

// The caller holds the mutex. Id 0 takes the first frame with data in map order and discards all
// others; another id touches only its own entry.
std::optional<frame_data_map> ChronoFrameBuffer::extract_locked(std::uint64_t id) {
    std::optional<frame_data_map> taken;
    if (id == 0) {
        auto const first_with_data =
            std::ranges::find_if(frames, [](auto const& frame) { return !frame.second.empty(); });
        // Returns before the clearing below, so frames stored empty stay when none has data.
        if (first_with_data == frames.end()) return taken;
        taken = std::move(first_with_data->second);
        frames.clear();
        timetable.clear();
    } else {
        // Both limits as 32-bit numbers: below a capacity of 2 the first wraps, and the second is what counts.
        std::uint32_t const nearly_full =
            std::min<std::uint32_t>(capacity - 2, static_cast<std::uint32_t>(capacity * 0.75));
        // Judged before the removal, and also for an id that is not stored. A capacity of 10 gives
        // min(8, 7) = 7, so 7 to 9 frames warn and 10 are an error.
        if (frames.size() == capacity)
            log_error(format_t(translate("Read buffer full on device {1}.")) % to_valid_wstr(name), "hspex_libs");
        else if (frames.size() >= nearly_full)
            log_warning(format_t(translate("Read buffer nearly full on device {1}.")) % to_valid_wstr(name),
                        "hspex_libs");

        auto const found = frames.find(id);
        if (found == frames.end()) return taken;
        timetable.erase(id);
        if (found->second.empty())
            log_debug(name + ": Frame ID " + std::to_string(id) + " empty / lost. Remove entry.");
        else
            taken = std::move(found->second);
        frames.erase(found);
        if (!taken) return taken;
    }
    addProfilingPointToDatamap("leave_FramebufferRaw", std::chrono::system_clock::now(), *taken);
    return taken;
}

// The caller holds the mutex. An empty result means that waiting may still help; {-1, 0} means
// that the frame was missed. The deviation is target minus stamp, so it is negative for a frame
// after the target.
std::optional<std::pair<std::int64_t, std::int64_t>> ChronoFrameBuffer::scan_locked(time_point target,
                                                                                    std::uint32_t tolerance_ms) const {
    std::optional<std::pair<std::int64_t, std::int64_t>> result;
    if (timetable.empty()) return result;
    bool frame_after_target = false;
    std::int64_t best_id = 0;
    std::int64_t best_us = std::numeric_limits<std::int64_t>::max();
    for (auto const& [id, timestamp] : timetable) {
        std::int64_t const deviation_us =
            std::chrono::duration_cast<std::chrono::nanoseconds>(target - timestamp).count() / 1000;
        frame_after_target |= timestamp > target;
        // With <= the later entry wins a tie: ids 8 and 9 at 2 ms before and after the target give
        // 9 with -2.
        if (std::abs(deviation_us) <= std::abs(best_us)) {
            best_us = deviation_us;
            best_id = static_cast<std::int64_t>(id);
        }
    }
    // Rounds halves away from zero, 2500 us to 3 ms. As the comparison below is strict, a
    // tolerance of 100 accepts 99400 us (99 ms) but not 100 ms, and a tolerance of 0 accepts
    // nothing.
    std::int64_t const deviation_ms = std::llround(static_cast<double>(best_us) / 1000.0);
    if (std::abs(deviation_ms) < std::int64_t{tolerance_ms}) {
        result = {best_id, deviation_ms};
    } else if (frame_after_target) {
        // Logged when the caller lets go of the mutex.
        log_debug("It seems that the matching frame is missing, marking as dropped!");
        result = {-1, 0};
    }
    return result;
}

std::pair<std::int64_t, std::int64_t> ChronoFrameBuffer::find(time_point target, time_point deadline,
                                                              std::uint32_t tolerance_ms) const {
    auto const until = steady_deadline(deadline);
    waiting_guard lock(mutex);
    while (true) {
        // The deadline first: a search whose time is up does not scan.
        if (steady::now() >= until) {
            log_debug("no suitable frame found, timeout in framebuffer!");
            return {-1, 0};
        }
        if (auto const found = scan_locked(target, tolerance_ms)) return *found;
        // May return for an insert, the deadline or no reason at all; the loop sorts that out by
        // checking the time and the timetable again.
        inserted.wait_until(lock, until);
    }
}

// A frame stamped exactly at the limit stays. Frames removed here do not count in overflow_drops.
void ChronoFrameBuffer::dropOlderThan(time_point limit) {
    guard const lock(mutex);
    for (auto entry = timetable.begin(); entry != timetable.end();) {
        if (entry->second < limit) {
            log_debug("Dropping old buffer: " + timetableEntryToString(entry->first, entry->second));
            frames.erase(entry->first);
            entry = timetable.erase(entry);
        } else {
            ++entry;
        }
    }
}

// Keeps the drop count and wakes nobody: waiting readers go on until an insert or their deadline.
void ChronoFrameBuffer::clear() {
    std::lock_guard const lock(mutex);
    frames.clear();
    timetable.clear();
}

std::uint64_t ChronoFrameBuffer::size() const {
    std::lock_guard const lock(mutex);
    return frames.size();
}

std::uint64_t ChronoFrameBuffer::overflow_drops() const {
    std::lock_guard const lock(mutex);
    return dropped;
}

std::string ChronoFrameBuffer::timetableEntryToString(std::uint64_t id, time_point timestamp) {
    return "ID: " + std::to_string(id) + " at: " + common::timestamp_to_string(timestamp);
}

}  // namespace vexlar::data::tools
