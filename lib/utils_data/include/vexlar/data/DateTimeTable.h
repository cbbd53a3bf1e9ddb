#pragma once
// Time points (system clock, nanoseconds) as the measurement format's DateTime tables (UTC, milliseconds).
#include "vexlar/data/fb/measurement_generated.h"

#include <chrono>

namespace vexlar::data {

using time_point = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

flatbuffers::Offset<fb::DateTime> write_date_time(flatbuffers::FlatBufferBuilder& builder, time_point time);
// Absent fields take their defaults; out-of-range fields carry over as calendar normalisation does.
time_point read_date_time(fb::DateTime const* table);

}  // namespace vexlar::data
