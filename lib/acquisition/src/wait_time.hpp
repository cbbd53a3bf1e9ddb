#pragma once
// The wait-time settings, read when a live context is built, and the pause they give between the trigger
// passes of a capture.
#include <cstdint>

namespace vexlar::acquisition {

struct wait_time {
    double integration_time_factor;
    double integration_time_offset;  // milliseconds
    double average_count_offset;
    double debug_offset;  // milliseconds

    // Reads the four settings; a missing or unreadable one keeps its default. A negative factor is logged
    // as an error and used all the same.
    wait_time();
    wait_time(double factor, double offset, double average_offset, double debug)
        : integration_time_factor(factor),
          integration_time_offset(offset),
          average_count_offset(average_offset),
          debug_offset(debug) {}

    // Milliseconds between two trigger passes of a capture at this integration time: 100 plus the wait
    // time; a negative wait time is warned about and may leave no pause at all (0 or less).
    std::int64_t trigger_spacing_ms(double integration_time_ms) const;
};

}  // namespace vexlar::acquisition
