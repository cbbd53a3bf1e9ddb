#ifndef HSPEX_H
#define HSPEX_H
/* libhspex: the C interface of the hyperspectral camera library. Every function returns an int status
 * (1 on success, negative on failure) unless it says otherwise. */

#include "hspex_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define HSPEX_API __attribute__((visibility("default")))
#else
#define HSPEX_API
#endif

/* Storage for the interface's structs: every allocate function returns a zero-filled struct (null when no
 * memory is left); every free function takes what its allocate function returned, and ignores null. Freeing a
 * struct never touches what its pointer fields point to. */
HSPEX_API hspex_imbuffer_t* hspex_imbuffer_allocate(void);
HSPEX_API void hspex_imbuffer_free(hspex_imbuffer_t* value);
HSPEX_API hspex_session_info_t* hspex_session_info_allocate(void);
HSPEX_API void hspex_session_info_free(hspex_session_info_t* value);
HSPEX_API hspex_mesu_metadata_t* hspex_mesu_metadata_allocate(void);
HSPEX_API void hspex_mesu_metadata_free(hspex_mesu_metadata_t* value);
HSPEX_API hspex_save_args_t* hspex_save_args_allocate(void);
HSPEX_API void hspex_save_args_free(hspex_save_args_t* value);
HSPEX_API hspex_gps_t* hspex_gps_allocate(void);
HSPEX_API void hspex_gps_free(hspex_gps_t* value);
HSPEX_API hspex_sensor_info_t* hspex_sensor_info_allocate(void);
HSPEX_API void hspex_sensor_info_free(hspex_sensor_info_t* value);
HSPEX_API hspex_proc_args_t* hspex_proc_args_allocate(void);
HSPEX_API void hspex_proc_args_free(hspex_proc_args_t* value);
HSPEX_API hspex_export_general_settings_t* hspex_export_general_settings_allocate(void);
HSPEX_API void hspex_export_general_settings_free(hspex_export_general_settings_t* value);
HSPEX_API hspex_export_cube_settings_t* hspex_export_cube_settings_allocate(void);
HSPEX_API void hspex_export_cube_settings_free(hspex_export_cube_settings_t* value);
HSPEX_API hspex_export_tiff_settings_t* hspex_export_tiff_settings_allocate(void);
HSPEX_API void hspex_export_tiff_settings_free(hspex_export_tiff_settings_t* value);
HSPEX_API hspex_export_view_settings_t* hspex_export_view_settings_allocate(void);
HSPEX_API void hspex_export_view_settings_free(hspex_export_view_settings_t* value);
HSPEX_API hspex_viewer_settings_t* hspex_viewer_settings_allocate(void);
HSPEX_API void hspex_viewer_settings_free(hspex_viewer_settings_t* value);
HSPEX_API hspex_view_data_t* hspex_view_data_allocate(void);
HSPEX_API void hspex_view_data_free(hspex_view_data_t* value);
HSPEX_API hspex_component_info_t* hspex_component_info_allocate(void);
HSPEX_API void hspex_component_info_free(hspex_component_info_t* value);
HSPEX_API hspex_worker_settings_t* hspex_worker_settings_allocate(void);
HSPEX_API void hspex_worker_settings_free(hspex_worker_settings_t* value);
HSPEX_API hspex_worker_state_t* hspex_worker_state_allocate(void);
HSPEX_API void hspex_worker_state_free(hspex_worker_state_t* value);
HSPEX_API hspex_calibration_info_t* hspex_calibration_info_allocate(void);
HSPEX_API void hspex_calibration_info_free(hspex_calibration_info_t* value);

/* Writes "VEXLAR SDK v. <major>.<minor>.<patch> build: <build id>" into a buffer of 256 chars. */
HSPEX_API int hspex_version(char* buffer);

#ifdef __cplusplus
}
#endif

#endif /* HSPEX_H */
