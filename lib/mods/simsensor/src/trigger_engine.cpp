/*
 * Decides when a camera makes a frame: at a steady pace, on a software trigger or on an edge of a
 * line. untriggered() and triggered() build a setup, start() or change() puts it in force, and
 * callers then ask take_due() for paced frames or the fires_on functions about a trigger. Paced
 * frames are counted from the time of the last start, and nothing is due or fires while stopped.
 * The engine reads no clock; callers pass in the time.
 */
#include "vexlar/mods/simsensor/trigger_engine.hpp"

#include <cmath>

namespace vexlar::mods::simsensor {

trigger_setup untriggered(std::optional<double> rate, double top_rate) {
    trigger_setup setup;
    setup.kind = rate ? trigger_kind::frame_rate : trigger_kind::free_run;
    setup.frames_per_second = rate.value_or(top_rate);
    return setup;
}

trigger_setup triggered(std::string const& source, bool rising_edge) {
    trigger_setup setup;
    // A default setup already stands for the software trigger, where the edge plays no part.
    if (source == "Software") return setup;
    setup.kind = trigger_kind::line;
    setup.line = source;
    setup.rising_edge = rising_edge;
    return setup;
}

void trigger_engine::start(duration now, trigger_setup setup) {
    is_running = true;
    current = std::move(setup);
    anchor = now;
    paced_frames = 0;
}

void trigger_engine::stop() { is_running = false; }

void trigger_engine::change(duration now, trigger_setup setup) {
    // An equal setup must not restart a running engine, because a new anchor shifts the pace: at
    // 10 frames a second, a repeat at 150 ms would move the first frame from 100 ms to 250 ms.
    if (!is_running || setup == current) {
        current = std::move(setup);
        return;
    }
    start(now, std::move(setup));
}

// Must hold before due_time() is called, since the rate check here is what keeps that function
// from dividing by zero.
bool trigger_engine::paced() const {
    return is_running && (current.kind == trigger_kind::frame_rate || current.kind == trigger_kind::free_run) &&
           current.frames_per_second > 0;
}

// Each frame's time is computed from the anchor, so rounding never accumulates.
trigger_engine::duration trigger_engine::due_time(std::uint64_t frame) const {
    // Frame 1 comes one full period after the anchor. At 30 frames a second it is due after
    // 33,333,333 ns, and frame 30 after exactly one second.
    return anchor + duration(std::llround(static_cast<double>(frame) * 1e9 / current.frames_per_second));
}

// A late call returns all frames missed since the last one, oldest first. Advancing paced_frames
// makes sure that each is handed out once.
std::vector<trigger_engine::duration> trigger_engine::take_due(duration now) {
    std::vector<duration> due;
    if (!paced()) return due;
    while (due_time(paced_frames + 1) <= now) due.push_back(due_time(++paced_frames));
    return due;
}

std::optional<trigger_engine::duration> trigger_engine::next_due() const {
    if (!paced()) return std::nullopt;
    return due_time(paced_frames + 1);
}

bool trigger_engine::fires_on_software_trigger() const { return is_running && current.kind == trigger_kind::software; }

bool trigger_engine::fires_on_edge(std::string_view line, bool rising) const {
    return is_running && current.kind == trigger_kind::line && current.line == line && current.rising_edge == rising;
}

}  // namespace vexlar::mods::simsensor
