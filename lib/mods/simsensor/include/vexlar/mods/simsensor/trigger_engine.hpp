#pragma once
// When a running simulated camera makes frames: on a software trigger, paced at a frame rate, free-running at
// its top rate, or on an edge of its trigger line. Paced frames follow the world clock.
#include "vexlar/mods/simsensor/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlar::mods::simsensor {

enum class trigger_kind { software, frame_rate, free_run, line };

struct trigger_setup {
    trigger_kind kind = trigger_kind::software;
    double frames_per_second = 0;  // frame_rate and free_run
    std::string line;              // line
    bool rising_edge = true;       // line: the edge that triggers

    bool operator==(trigger_setup const&) const = default;
};

// A camera whose frames no trigger starts: paced at `rate` when a rate is enabled, else free-running at
// `top_rate`.
trigger_setup untriggered(std::optional<double> rate, double top_rate);
// A camera whose frames a trigger starts: on `source` ("Software", or the name of a line) at the given edge.
trigger_setup triggered(std::string const& source, bool rising_edge);

// Not locked: its owner guards it.
class trigger_engine {
public:
    using duration = world_clock::duration;

    // Paced frames are due at `now` + k / rate for k = 1, 2, ...
    void start(duration now, trigger_setup setup);
    void stop();
    bool running() const { return is_running; }

    // A different setup while running starts the pacing again from `now`; the same setup changes nothing.
    void change(duration now, trigger_setup setup);

    // The times of the paced frames due by `now`, oldest first, each given once.
    std::vector<duration> take_due(duration now);
    // When the next paced frame is due; none while stopped or not paced.
    std::optional<duration> next_due() const;

    bool fires_on_software_trigger() const;
    bool fires_on_edge(std::string_view line, bool rising) const;

private:
    bool paced() const;
    duration due_time(std::uint64_t frame) const;

    bool is_running = false;
    trigger_setup current;
    duration anchor{};
    std::uint64_t paced_frames = 0;
};

}  // namespace vexlar::mods::simsensor
