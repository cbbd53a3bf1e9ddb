#include "vexlar/mods/device.hpp"

namespace vexlar::mods {

IDevice::~IDevice() = default;

}  // namespace vexlar::mods
