#pragma once
// Time points as the C interface gives them: milliseconds since 1970-01-01 UTC, rounded toward zero.
#include <chrono>
#include <cstdint>

namespace vexlar::sdk {

inline std::int64_t milliseconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace vexlar::sdk
