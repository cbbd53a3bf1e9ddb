#pragma once
// What the camera drivers share: device-state defaults, and the ids of device-description properties whose
// value names a settings property instead of holding the setting itself.
#include <string>
#include <string_view>

namespace vexlar::mods::baumer::defaults {
inline constexpr char pixel_format[] = "Mono8";
inline constexpr char userField[] = "";
}  // namespace vexlar::mods::baumer::defaults

namespace vexlar::mods::baumer::literals {
// The sensor whose packed 12-bit pixels put the high bits of the first pixel into the first byte; every other
// sensor puts its low bits there.
inline constexpr std::string_view packed_layout_a_sensor = "CMV20000";
}  // namespace vexlar::mods::baumer::literals

namespace vexlar::mods::vimba::defaults {
inline constexpr char pixel_format[] = "Mono8";
inline constexpr char userField[] = "";
}  // namespace vexlar::mods::vimba::defaults

namespace vexlar::factory::literals_factory_file::reference_ids {
inline constexpr char packet_delay[] = "packet_delay_ref";
inline constexpr char transmission_delay[] = "transmission_delay_ref";
inline constexpr char stream_driver_model[] = "stream_driver_model_ref";
inline constexpr char forced_packet_size[] = "forced_packet_size_ref";
inline constexpr char device_buffer_count[] = "device_buffer_count_ref";
inline constexpr char device_throughput_limit[] = "device_throughput_limit_ref";
}  // namespace vexlar::factory::literals_factory_file::reference_ids
