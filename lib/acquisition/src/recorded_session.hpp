#pragma once
// What both contexts built from a session file take from it: the stored calibration and the recorded
// operating mode.
#include "vexlar/common/data_enums.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace vexlar::data {
class SessionFile;
}
namespace vexlar::factory {
class Calibration;
}

namespace vexlar::acquisition {

// The calibration stored in the file, through the process-wide calibration cache. exception_invalid_argument
// for a null file, and "Haven't saved calibration file." for a file without one.
std::shared_ptr<factory::Calibration> stored_calibration(data::SessionFile const* file);

// The recorded operating mode when it has a name; a mode without one is logged and left out, as applying it
// would make every later capabilities query fail.
std::optional<data::OperatingMode::OperatingMode> named_operating_mode(std::uint8_t recorded);

}  // namespace vexlar::acquisition
