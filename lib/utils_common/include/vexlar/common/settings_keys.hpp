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

    constexpr key_default(K const& name, T default_value) : name(name), default_value(std::move(default_value)) {}
};

// Header constants, made at compile time: library threads read them while the process exits.
namespace literals_settings_file {

constexpr key_default<std::string_view, int> gsoap_port{"soap_port", 9392};
constexpr key<std::string_view> overwrite_home{"measurement_dir"};
constexpr key<std::string_view> gps_port{"gps_port"};
constexpr key<std::string_view> gps_baud{"gps_baud"};
constexpr key<std::string_view> gps_databits{"gps_databits"};
constexpr key<std::string_view> gps_stopbits{"gps_stopbits"};
constexpr key<std::string_view> gps_parity{"gps_parity"};
constexpr key_default<std::string_view, double> gpio_raw_fps{"max_raw_fps", 120.0};
constexpr key_default<std::string_view, double> gpio_ref_fps{"max_ref_fps", 120.0};
constexpr key_default<std::string_view, double> auto_max_fps{"auto_exp_max_fps", 3.0};
constexpr key<std::string_view> simdata_directory{"simdata_directory"};
constexpr key<std::string_view> no_valid_init{"no_valid_init"};
constexpr key_default<std::string_view, int> max_sensor_desync{"max_sensor_desync", 100};
constexpr key_default<std::string_view, double> slow_fps{"view_fps", 25.1};
constexpr key_default<std::string_view, bool> apply_auto_exposure_exposure_limit{"apply_auto_exposure_exposure_limit",
                                                                                 true};
constexpr key_default<std::string_view, double> auto_exposure_exposure_limit{"auto_exposure_exposure_limit", 500.0};
constexpr key_default<std::string_view, double> wait_time_integration_time_factor{"wait_time_integration_time_factor",
                                                                                  1.0};
constexpr key_default<std::string_view, double> wait_time_integration_time_offset{"wait_time_integration_time_offset",
                                                                                  300.0};
constexpr key_default<std::string_view, double> wait_time_average_count_offset{"wait_time_average_count_offset", 0.0};
constexpr key_default<std::string_view, double> wait_time_debug_offset{"wait_time_debug_offset", 0.0};
constexpr key<std::string_view> vimba_throughputlimit{"vimba_throughputlimit"};
// Vimba frame times from the camera's clock (true) or from the host's clock at arrival.
constexpr key_default<std::string_view, bool> use_internal_timestamp_vimba{"use_internal_timestamp_vimba", true};
constexpr key<std::string_view> force_cubalize_algorithm{"force_cubalize_algorithm"};
constexpr key<std::string_view> force_gpu_mode{"force_gpu_mode"};

// Thread set-up of each role: priority, scheduler name, core selection ("" binds to no cores).
constexpr key_default<std::string_view, int> driver_thread_prio{"camera_driver_thread_priority", 5};
constexpr key_default<std::string_view, int> critical_thread_prio{"frame_time_critical_thread_priority", 5};
constexpr key_default<std::string_view, int> high_prio_thread_prio{"high_priority_processing_thread_priority", 4};
constexpr key_default<std::string_view, int> processing_thread_prio{"processing_thread_priority", 3};
constexpr key_default<std::string_view, int> viewer_thread_prio{"viewer_thread_priority", 2};
constexpr key_default<std::string_view, int> other_thread_prio{"other_thread_priority", 2};
constexpr key_default<std::string_view, int> device_thread_prio{"device_communication_thread_priority", 1};
constexpr key_default<std::string_view, int> export_thread_prio{"exporter_thread_priority", 4};

constexpr key_default<std::string_view, std::string_view> driver_thread_sched{"camera_driver_thread_scheduler",
                                                                              "SCHED_RR"};
constexpr key_default<std::string_view, std::string_view> critical_thread_sched{"frame_time_critical_thread_scheduler",
                                                                                "SCHED_RR"};
constexpr key_default<std::string_view, std::string_view> high_prio_thread_sched{
    "high_priority_processing_thread_scheduler", "SCHED_RR"};
constexpr key_default<std::string_view, std::string_view> processing_thread_sched{"processing_thread_scheduler",
                                                                                  "SCHED_OTHER"};
constexpr key_default<std::string_view, std::string_view> viewer_thread_sched{"viewer_thread_scheduler", "SCHED_OTHER"};
constexpr key_default<std::string_view, std::string_view> other_thread_sched{"other_thread_scheduler", "SCHED_OTHER"};
constexpr key_default<std::string_view, std::string_view> device_thread_sched{"device_communication_thread_scheduler",
                                                                              "SCHED_OTHER"};
constexpr key_default<std::string_view, std::string_view> export_thread_sched{"exporter_thread_scheduler", "SCHED_RR"};

constexpr key_default<std::string_view, int> global_worker_thread_count{"background_workers_thread_count", 4};
constexpr key_default<std::string_view, int> processing_worker_thread_count{"processing_thread_count", 8};
constexpr key_default<std::string_view, int> baumer_worker_thread_count{"device_acquisition_thread_count", 4};
constexpr key_default<std::string_view, int> userplugin_worker_thread_count{"viewer_thread_count", 4};

constexpr key_default<std::string_view, std::string_view> driver_thread_core_affinity{
    "camera_driver_thread_core_affinity", ""};
constexpr key_default<std::string_view, std::string_view> critical_thread_core_affinity{
    "frame_time_critical_thread_core_affinity", ""};
constexpr key_default<std::string_view, std::string_view> high_prio_thread_core_affinity{
    "high_priority_processing_thread_core_affinity", ""};
constexpr key_default<std::string_view, std::string_view> processing_thread_core_affinity{
    "processing_thread_core_affinity", ""};
constexpr key_default<std::string_view, std::string_view> viewer_thread_core_affinity{"viewer_thread_core_affinity",
                                                                                      ""};
constexpr key_default<std::string_view, std::string_view> other_thread_core_affinity{"other_thread_core_affinity", ""};
constexpr key_default<std::string_view, std::string_view> device_thread_core_affinity{
    "device_communication_thread_core_affinity", ""};
constexpr key_default<std::string_view, std::string_view> export_thread_core_affinity{"exporter_thread_core_affinity",
                                                                                      ""};

constexpr key_default<std::string_view, int> worker_statistics_interval{"worker_statistics_interval", 10};
constexpr key_default<std::string_view, int> sequence_number_overflow{"sequence_number_overflow", 10000};
constexpr key_default<std::string_view, float> normalization_adjustment_factor{"normalization_adjustment_factor", 0.5F};
constexpr key_default<std::string_view, std::string_view> userplugins_computation_target_device{
    "userplugins_computation_target_device", "cuda"};
constexpr key_default<std::string_view, bool> enable_cube_prefetching{"enable_cube_prefetching", false};
constexpr key_default<std::string_view, bool> sdk_safe_log_callbacks{"sdk_safe_log_callbacks", false};

// CUDA memory pool sizes in gigabytes and ratios as fractions.
constexpr key_default<std::string_view, double> cuda_device_memory_minimum_gb{"cuda_device_memory_minimum_gb", 1.5};
constexpr key_default<std::string_view, double> cuda_device_memory_maximum_gb{"cuda_device_memory_maximum_gb", 7.5};
constexpr key_default<std::string_view, double> cuda_device_memory_auto_ratio{"cuda_device_memory_auto_ratio", 0.8};
constexpr key_default<std::string_view, double> cuda_host_memory_minimum_gb{"cuda_host_memory_minimum_gb", 4.0};
constexpr key_default<std::string_view, double> cuda_host_memory_maximum_gb{"cuda_host_memory_maximum_gb", 12.0};
constexpr key_default<std::string_view, double> cuda_host_memory_auto_ratio{"cuda_host_memory_auto_ratio", 0.6};

constexpr key_default<std::string_view, unsigned long> worker_mandatory_cache_size{"worker_mandatory_cache_size", 40};
constexpr key_default<std::string_view, unsigned long> worker_mandatory_buffer_size{"worker_mandatory_buffer_size", 20};
constexpr key_default<std::string_view, unsigned long> worker_mandatory_buffer_max_time_ms{
    "worker_mandatory_buffer_max_time_ms", 1000};

// Keeps the frames that the preprocessing's deletions would remove, unless a deletion forbids it.
constexpr key_default<std::string_view, bool> overwrite_raw_frame_deletion{"overwrite_raw_frame_deletion", false};

// Adds the named time points of each frame and measurement ("enter_" / "leave_" steps).
constexpr key_default<std::string_view, bool> enable_measurement_profiling{"enable_measurement_profiling", false};
// The worker writes the profiling trace; false: the processing context writes it, into a file named
// "./" + profiling_path + UTC time + ".csv".
constexpr key_default<std::string_view, bool> measurement_profiling_use_worker{"measurement_profiling_use_worker",
                                                                               true};
constexpr key_default<std::string_view, std::string_view> profiling_path{"profiling_path", "hspex_performance_trace_"};

// Reference caches hold at most this many entries plus one per link kind; a negative value never evicts.
constexpr key_default<std::string_view, int> measurement_cache_size{"measurement_cache_size", 20};
// Scales ratios against a reference by the reference's integration time over the measurement's.
constexpr key_default<std::string_view, bool> correct_ref_integration_time{"correct_ref_integration_time", false};
// A dark subtraction that falls further than this below 0 flags its pixel.
constexpr key_default<std::string_view, int> dark_underflow_tolerance_counts{"dark_underflow_tolerance_counts", 5};
// How far a reference's integration time (relative) and device temperature (absolute, degrees) may be from
// the measurement's before the measurement is flagged.
constexpr key_default<std::string_view, double> max_rel_time_diff{"max_rel_time_diff", 0.01};
constexpr key_default<std::string_view, double> abs_temperature_diff{"abs_temperature_diff", 5.0};

// Shared secrets (base32) of the one-time codes that unlock service options. The deployment configures them;
// the library carries none, and their values never appear in logs or printed settings.
constexpr key<std::string_view> special_settings_otp_secret{"special_settings_otp_secret", key_visibility::masked};
constexpr key<std::string_view> processing_force_otp_secret{"processing_force_otp_secret", key_visibility::masked};
constexpr key<std::string_view> acquisition_force_otp_secret{"acquisition_force_otp_secret", key_visibility::masked};
constexpr key<std::string_view> generic_data_otp_secret{"generic_data_otp_secret", key_visibility::masked};

// Key material of encrypted calibrations, supplied by the deployment: the private key file (PKCS#8 DER) and
// the four derivation labels, which are secrets. No defaults: the library carries no key.
constexpr key<std::string_view> calibration_private_key_file{"calibration_private_key_file"};
constexpr key<std::string_view> calibration_master_key_label{"calibration_master_key_label", key_visibility::masked};
constexpr key<std::string_view> calibration_encryption_key_label{"calibration_encryption_key_label",
                                                                 key_visibility::masked};
constexpr key<std::string_view> calibration_initialization_vector_label{"calibration_initialization_vector_label",
                                                                        key_visibility::masked};
constexpr key<std::string_view> calibration_authentication_key_label{"calibration_authentication_key_label",
                                                                     key_visibility::masked};

// Every masked key; a new secret key belongs here too.
constexpr std::array<key<std::string_view>, 8> masked_keys{special_settings_otp_secret,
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
