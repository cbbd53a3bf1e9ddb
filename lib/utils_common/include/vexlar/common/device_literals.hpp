#pragma once
// What the camera drivers share: device-state defaults, and the ids of device-description properties whose
// value names a settings property instead of holding the setting itself.
#include <string>

namespace vexlar::mods::baumer::defaults {
inline std::string const pixel_format = "Mono8";
inline std::string const userField = "";
}  // namespace vexlar::mods::baumer::defaults

namespace vexlar::mods::vimba::defaults {
inline std::string const pixel_format = "Mono8";
inline std::string const userField = "";
}  // namespace vexlar::mods::vimba::defaults

namespace vexlar::factory::literals_factory_file::reference_ids {
inline std::string const packet_delay = "packet_delay_ref";
inline std::string const transmission_delay = "transmission_delay_ref";
inline std::string const stream_driver_model = "stream_driver_model_ref";
inline std::string const forced_packet_size = "forced_packet_size_ref";
inline std::string const device_buffer_count = "device_buffer_count_ref";
inline std::string const device_throughput_limit = "device_throughput_limit_ref";
}  // namespace vexlar::factory::literals_factory_file::reference_ids
