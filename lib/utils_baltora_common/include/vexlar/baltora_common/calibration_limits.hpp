#pragma once
// Sizes that a calibration may give, checked before anything is allocated from them.
#include <cstdint>

namespace vexlar::baltora_common {

// No width, height or count of a Baltora calibration is larger.
constexpr std::uint64_t largest_calibration_extent = 65535;

// Raises exception_corrupted_calibration "corrupted calibration".
[[noreturn]] void refuse_calibration();

}  // namespace vexlar::baltora_common
