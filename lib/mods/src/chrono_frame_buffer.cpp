#include "vexlar/mods/chrono_frame_buffer.hpp"

#include "vexlar/common/callback_safe_lock.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/string.hpp"
#include "vexlar/data/ProfileData.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace vexlar::data::tools {

namespace {
using guard = common::callback_safe_lock<std::mutex>;
}  // namespace

ChronoFrameBuffer::ChronoFrameBuffer(std::string name, std::uint32_t capacity)
    : capacity(capacity), name(std::move(name)) {}

void ChronoFrameBuffer::insert(std::uint64_t id, time_point timestamp, frame_data_map& data) {
    // The map is not shared yet: no lock needed.
    addProfilingPointToDatamap("enter_FramebufferRaw", std::chrono::system_clock::now(), data);
    guard const lock(mutex);
    frames.insert_or_assign(id, std::move(data));
    timetable.insert_or_assign(id, timestamp);
    if (frames.size() <= capacity) return;
    auto const oldest = std::ranges::min_element(timetable, [](auto const& a, auto const& b) {
        return std::pair(a.second, a.first) < std::pair(b.second, b.first);
    });
    log_debug("Datalist overflow -> Dropping oldest buffer! " + timetableEntryToString(oldest->first, oldest->second));
    frames.erase(oldest->first);
    timetable.erase(oldest);
    ++dropped;
}

std::optional<frame_data_map> ChronoFrameBuffer::extract(std::uint64_t id) {
    guard const lock(mutex);
    std::optional<frame_data_map> taken;
    if (id == 0) {
        auto const first_with_data = std::ranges::find_if(frames, [](auto const& frame) { return !frame.second.empty(); });
        if (first_with_data == frames.end()) return taken;
        taken = std::move(first_with_data->second);
        frames.clear();
        timetable.clear();
    } else {
        // Both limits as 32-bit numbers: below a capacity of 2 the first wraps, and the second is what counts.
        std::uint32_t const nearly_full = std::min<std::uint32_t>(capacity - 2, static_cast<std::uint32_t>(capacity * 0.75));
        if (frames.size() == capacity)
            log_error(format_t(translate("Read buffer full on device {1}.")) % to_wstr(name), "hspex_libs");
        else if (frames.size() >= nearly_full)
            log_warning(format_t(translate("Read buffer nearly full on device {1}.")) % to_wstr(name), "hspex_libs");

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

std::chrono::microseconds ChronoFrameBuffer::poll_interval(std::uint32_t tolerance_ms) {
    // In 64 bits: a 32-bit product of a large tolerance would wrap into a short or no sleep.
    std::uint64_t const total_us = std::uint64_t{tolerance_ms} * 1000;
    if (total_us < 50) return std::chrono::microseconds(0);
    return std::chrono::microseconds(total_us / 50);
}

std::optional<std::pair<std::int64_t, std::int64_t>> ChronoFrameBuffer::scan(time_point target,
                                                                             std::uint32_t tolerance_ms) const {
    bool frame_after_target = false;
    bool missed = false;
    std::optional<std::pair<std::int64_t, std::int64_t>> result;
    {
        std::lock_guard const lock(mutex);
        if (timetable.empty()) return result;
        std::int64_t best_id = 0;
        std::int64_t best_us = std::numeric_limits<std::int64_t>::max();
        for (auto const& [id, timestamp] : timetable) {
            std::int64_t const deviation_us =
                std::chrono::duration_cast<std::chrono::nanoseconds>(target - timestamp).count() / 1000;
            frame_after_target |= timestamp > target;
            if (std::abs(deviation_us) <= std::abs(best_us)) {
                best_us = deviation_us;
                best_id = static_cast<std::int64_t>(id);
            }
        }
        std::int64_t const deviation_ms = std::llround(static_cast<double>(best_us) / 1000.0);
        if (std::abs(deviation_ms) < std::int64_t{tolerance_ms})
            result = {best_id, deviation_ms};
        else if (frame_after_target)
            missed = true;
    }
    if (missed) {
        log_debug("It seems that the matching frame is missing, marking as dropped!");
        result = {-1, 0};
    }
    return result;
}

std::future<std::pair<std::int64_t, std::int64_t>> ChronoFrameBuffer::find(time_point target, time_point deadline,
                                                                            std::uint32_t tolerance_ms) const {
    return std::async(std::launch::async, [this, target, deadline, tolerance_ms] {
        auto const pause = poll_interval(tolerance_ms);
        while (true) {
            if (std::chrono::system_clock::now() >= deadline) {
                log_debug("no suitable frame found, timeout in framebuffer!");
                return std::pair<std::int64_t, std::int64_t>(-1, 0);
            }
            if (auto const found = scan(target, tolerance_ms)) return *found;
            std::this_thread::yield();
            // Never past the deadline: a long frame period makes a long pause.
            if (pause.count() > 0)
                std::this_thread::sleep_until(std::min(deadline, std::chrono::system_clock::now() + pause));
        }
    });
}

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
