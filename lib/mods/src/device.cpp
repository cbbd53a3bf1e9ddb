/*
 * Supplies the base bodies of the device interfaces: queues of size one with nothing in use, and
 * the destructors.
 */
#include "vexlar/mods/device.hpp"

namespace vexlar::mods {

IDevice::~IDevice() = default;

int IDevice::get_driver_queue_size() const { return 1; }

int IDevice::get_hardware_queue_size() const { return 1; }

std::uint64_t IDevice::get_driver_queue_used() const { return 0; }

std::uint64_t IDevice::get_hardware_queue_used() const { return 0; }

ICam::~ICam() = default;

}  // namespace vexlar::mods
