#pragma once
// Capability sets of operating modes as the bitmask of the C enum hspex_capabilities_t.
#include "vexlar/common/data_enums.hpp"

#include <cstdint>
#include <set>

namespace vexlar::sdk {

using capability_set = std::set<data::OperatingModeCapabilities::OperatingModeCapabilities>;

// The bits of the capabilities in the set; values without a bit contribute nothing.
std::int32_t capability2bitmap(capability_set const& capabilities);

}  // namespace vexlar::sdk
