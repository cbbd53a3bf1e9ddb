#pragma once
// The settings keys: the `id` a property must carry in a settings file, and for most keys the typed default
// that applies when the property is missing or unreadable. Read them through settings_file::get.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace vexlar::common {

// Whether a key's value may appear in logs and printed settings; credentials are masked.
enum class key_visibility { shown, masked };

// A key without a default, read by its text.
template <class K>
struct key {
    K name;
    key_visibility visibility = key_visibility::shown;
};

// A key with the typed default its readers fall back on.
template <class K, class T>
struct key_default {
    K name;
    T default_value;

    key_default(K const& name, T default_value) : name(name), default_value(std::move(default_value)) {}
};

// Header constants with internal linkage: every including unit builds its own, equal copy.
namespace literals_settings_file {

key_default<std::string, int> const gsoap_port{"soap_port", 9392};
key<std::string> const overwrite_home{"measurement_dir"};
key<std::string> const gps_port{"gps_port"};
key<std::string> const gps_baud{"gps_baud"};
key<std::string> const gps_databits{"gps_databits"};
key<std::string> const gps_stopbits{"gps_stopbits"};
key<std::string> const gps_parity{"gps_parity"};
key_default<std::string, double> const gpio_raw_fps{"max_raw_fps", 120.0};
key_default<std::string, double> const gpio_ref_fps{"max_ref_fps", 120.0};
key_default<std::string, double> const auto_max_fps{"auto_exp_max_fps", 3.0};
key<std::string> const simdata_directory{"simdata_directory"};
key<std::string> const no_valid_init{"no_valid_init"};
key_default<std::string, int> const max_sensor_desync{"max_sensor_desync", 100};
key_default<std::string, double> const slow_fps{"view_fps", 25.1};
key_default<std::string, bool> const apply_auto_exposure_exposure_limit{"apply_auto_exposure_exposure_limit", true};
key_default<std::string, double> const auto_exposure_exposure_limit{"auto_exposure_exposure_limit", 500.0};
key_default<std::string, double> const wait_time_integration_time_factor{"wait_time_integration_time_factor", 1.0};
key_default<std::string, double> const wait_time_integration_time_offset{"wait_time_integration_time_offset", 300.0};
key_default<std::string, double> const wait_time_average_count_offset{"wait_time_average_count_offset", 0.0};
key_default<std::string, double> const wait_time_debug_offset{"wait_time_debug_offset", 0.0};
key<std::string> const vimba_throughputlimit{"vimba_throughputlimit"};
// Vimba frame times from the camera's clock (true) or from the host's clock at arrival.
key_default<std::string, bool> const use_internal_timestamp_vimba{"use_internal_timestamp_vimba", true};
key<std::string> const force_cubalize_algorithm{"force_cubalize_algorithm"};
key<std::string> const force_gpu_mode{"force_gpu_mode"};

// Thread set-up of each role: priority, scheduler name, core selection ("" binds to no cores).
key_default<std::string, int> const driver_thread_prio{"camera_driver_thread_priority", 5};
key_default<std::string, int> const critical_thread_prio{"frame_time_critical_thread_priority", 5};
key_default<std::string, int> const high_prio_thread_prio{"high_priority_processing_thread_priority", 4};
key_default<std::string, int> const processing_thread_prio{"processing_thread_priority", 3};
key_default<std::string, int> const viewer_thread_prio{"viewer_thread_priority", 2};
key_default<std::string, int> const other_thread_prio{"other_thread_priority", 2};
key_default<std::string, int> const device_thread_prio{"device_communication_thread_priority", 1};
key_default<std::string, int> const export_thread_prio{"exporter_thread_priority", 4};

key_default<std::string, std::string> const driver_thread_sched{"camera_driver_thread_scheduler", "SCHED_RR"};
key_default<std::string, std::string> const critical_thread_sched{"frame_time_critical_thread_scheduler", "SCHED_RR"};
key_default<std::string, std::string> const high_prio_thread_sched{"high_priority_processing_thread_scheduler",
                                                                   "SCHED_RR"};
key_default<std::string, std::string> const processing_thread_sched{"processing_thread_scheduler", "SCHED_OTHER"};
key_default<std::string, std::string> const viewer_thread_sched{"viewer_thread_scheduler", "SCHED_OTHER"};
key_default<std::string, std::string> const other_thread_sched{"other_thread_scheduler", "SCHED_OTHER"};
key_default<std::string, std::string> const device_thread_sched{"device_communication_thread_scheduler", "SCHED_OTHER"};
key_default<std::string, std::string> const export_thread_sched{"exporter_thread_scheduler", "SCHED_RR"};

key_default<std::string, int> const global_worker_thread_count{"background_workers_thread_count", 4};
key_default<std::string, int> const processing_worker_thread_count{"processing_thread_count", 8};
key_default<std::string, int> const baumer_worker_thread_count{"device_acquisition_thread_count", 4};
key_default<std::string, int> const userplugin_worker_thread_count{"viewer_thread_count", 4};

key_default<std::string, std::string> const driver_thread_core_affinity{"camera_driver_thread_core_affinity", ""};
key_default<std::string, std::string> const critical_thread_core_affinity{"frame_time_critical_thread_core_affinity",
                                                                          ""};
key_default<std::string, std::string> const high_prio_thread_core_affinity{
    "high_priority_processing_thread_core_affinity", ""};
key_default<std::string, std::string> const processing_thread_core_affinity{"processing_thread_core_affinity", ""};
key_default<std::string, std::string> const viewer_thread_core_affinity{"viewer_thread_core_affinity", ""};
key_default<std::string, std::string> const other_thread_core_affinity{"other_thread_core_affinity", ""};
key_default<std::string, std::string> const device_thread_core_affinity{"device_communication_thread_core_affinity",
                                                                        ""};
key_default<std::string, std::string> const export_thread_core_affinity{"exporter_thread_core_affinity", ""};

key_default<std::string, int> const worker_statistics_interval{"worker_statistics_interval", 10};
key_default<std::string, int> const sequence_number_overflow{"sequence_number_overflow", 10000};
key_default<std::string, float> const normalization_adjustment_factor{"normalization_adjustment_factor", 0.5F};
key_default<std::string, std::string> const userplugins_computation_target_device{
    "userplugins_computation_target_device", "cuda"};
key_default<std::string, bool> const enable_cube_prefetching{"enable_cube_prefetching", false};
key_default<std::string, bool> const sdk_safe_log_callbacks{"sdk_safe_log_callbacks", false};

// CUDA memory pool sizes in gigabytes and ratios as fractions.
key_default<std::string, double> const cuda_device_memory_minimum_gb{"cuda_device_memory_minimum_gb", 1.5};
key_default<std::string, double> const cuda_device_memory_maximum_gb{"cuda_device_memory_maximum_gb", 7.5};
key_default<std::string, double> const cuda_device_memory_auto_ratio{"cuda_device_memory_auto_ratio", 0.8};
key_default<std::string, double> const cuda_host_memory_minimum_gb{"cuda_host_memory_minimum_gb", 4.0};
key_default<std::string, double> const cuda_host_memory_maximum_gb{"cuda_host_memory_maximum_gb", 12.0};
key_default<std::string, double> const cuda_host_memory_auto_ratio{"cuda_host_memory_auto_ratio", 0.6};

key_default<std::string, unsigned long> const worker_mandatory_cache_size{"worker_mandatory_cache_size", 40};
key_default<std::string, unsigned long> const worker_mandatory_buffer_size{"worker_mandatory_buffer_size", 20};
key_default<std::string, unsigned long> const worker_mandatory_buffer_max_time_ms{"worker_mandatory_buffer_max_time_ms",
                                                                                  1000};

// Keeps the frames that the preprocessing's deletions would remove, unless a deletion forbids it.
key_default<std::string, bool> const overwrite_raw_frame_deletion{"overwrite_raw_frame_deletion", false};

// Adds the named time points of each frame and measurement ("enter_" / "leave_" steps).
key_default<std::string, bool> const enable_measurement_profiling{"enable_measurement_profiling", false};
// The worker writes the profiling trace; false: the processing context writes it, into a file named
// "./" + profiling_path + UTC time + ".csv".
key_default<std::string, bool> const measurement_profiling_use_worker{"measurement_profiling_use_worker", true};
key_default<std::string, std::string> const profiling_path{"profiling_path", "hspex_performance_trace_"};

// Reference caches hold at most this many entries plus one per link kind; a negative value never evicts.
key_default<std::string, int> const measurement_cache_size{"measurement_cache_size", 20};
// Scales ratios against a reference by the reference's integration time over the measurement's.
key_default<std::string, bool> const correct_ref_integration_time{"correct_ref_integration_time", false};
// A dark subtraction that falls further than this below 0 flags its pixel.
key_default<std::string, int> const dark_underflow_tolerance_counts{"dark_underflow_tolerance_counts", 5};
// How far a reference's integration time (relative) and device temperature (absolute, degrees) may be from
// the measurement's before the measurement is flagged.
key_default<std::string, double> const max_rel_time_diff{"max_rel_time_diff", 0.01};
key_default<std::string, double> const abs_temperature_diff{"abs_temperature_diff", 5.0};

// Shared secrets (base32) of the one-time codes that unlock service options. The deployment configures them;
// the library carries none, and their values never appear in logs or printed settings.
key<std::string> const special_settings_otp_secret{"special_settings_otp_secret", key_visibility::masked};
key<std::string> const processing_force_otp_secret{"processing_force_otp_secret", key_visibility::masked};
key<std::string> const acquisition_force_otp_secret{"acquisition_force_otp_secret", key_visibility::masked};
key<std::string> const generic_data_otp_secret{"generic_data_otp_secret", key_visibility::masked};

// Key material of encrypted calibrations, supplied by the deployment: the private key file (PKCS#8 DER) and
// the four derivation labels, which are secrets. No defaults: the library carries no key.
key<std::string> const calibration_private_key_file{"calibration_private_key_file"};
key<std::string> const calibration_master_key_label{"calibration_master_key_label", key_visibility::masked};
key<std::string> const calibration_encryption_key_label{"calibration_encryption_key_label", key_visibility::masked};
key<std::string> const calibration_initialization_vector_label{"calibration_initialization_vector_label",
                                                               key_visibility::masked};
key<std::string> const calibration_authentication_key_label{"calibration_authentication_key_label",
                                                            key_visibility::masked};

// Every masked key; a new secret key belongs here too.
std::array<key<std::string>, 8> const masked_keys{special_settings_otp_secret,
                                                  processing_force_otp_secret,
                                                  acquisition_force_otp_secret,
                                                  generic_data_otp_secret,
                                                  calibration_master_key_label,
                                                  calibration_encryption_key_label,
                                                  calibration_initialization_vector_label,
                                                  calibration_authentication_key_label};

// Whether the value of the property with this id must be masked.
inline bool is_masked(std::string_view id) {
    return std::ranges::any_of(masked_keys, [id](auto const& masked) { return masked.name == id; });
}

}  // namespace literals_settings_file

}  // namespace vexlar::common
