/*
 * Pins the sizes of the interface's structs and the offsets of their fields with compile-time
 * assertions, so a change that would break callers already built stops the build instead. The size
 * and offset macros both expand to one assertion macro, which picks the keyword of the language
 * being compiled. Offsets catch fields that were moved, resized or reordered; the sizes also catch
 * fields added at the end and changed padding there. Nothing here produces code or data, so
 * including the header is the whole check.
 */
#ifndef HSPEX_ABI_LAYOUT_H
#define HSPEX_ABI_LAYOUT_H
/* The layout applications compiled against the interface rely on: checked at compile time, once as C and
 * once as C++. Offsets follow natural alignment on x86-64. */
#include <stddef.h>

#include "hspex.h"

#ifdef __cplusplus
/* In C++ static_assert is a keyword and needs no header. */
#define HSPEX_LAYOUT_ASSERT(condition, text) static_assert(condition, text)
#else
/* The C11 keyword, used directly because static_assert is only a macro from assert.h in C before
   C23. */
#define HSPEX_LAYOUT_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* The type's name is turned into text, so a failure reads, for example, "size of hspex_gps_t". */
#define HSPEX_EXPECT_SIZE(type, size) HSPEX_LAYOUT_ASSERT(sizeof(type) == (size), "size of " #type)
/* The adjacent string pieces join into one message such as "offset of hspex_gps_t.time". The field
   is checked by name, so renaming it stops the build too. */
#define HSPEX_EXPECT_OFFSET(type, field, offset) \
    HSPEX_LAYOUT_ASSERT(offsetof(type, field) == (offset), "offset of " #type "." #field)

/* Six 4-byte slots from 8 to 32 follow the 8-byte start, and the last field fills 32 to 40, so
   there is no padding. */
HSPEX_EXPECT_SIZE(hspex_imbuffer_t, 40);
HSPEX_EXPECT_OFFSET(hspex_imbuffer_t, data, 0);
HSPEX_EXPECT_OFFSET(hspex_imbuffer_t, bytes, 8);
HSPEX_EXPECT_OFFSET(hspex_imbuffer_t, length, 12);
HSPEX_EXPECT_OFFSET(hspex_imbuffer_t, width, 16);
HSPEX_EXPECT_OFFSET(hspex_imbuffer_t, height, 20);
HSPEX_EXPECT_OFFSET(hspex_imbuffer_t, channels, 24);
HSPEX_EXPECT_OFFSET(hspex_imbuffer_t, format, 28);
HSPEX_EXPECT_OFFSET(hspex_imbuffer_t, wavelength, 32);

/* 256 bytes of name and two 4-byte numbers: 256 + 4 + 4 = 264. */
HSPEX_EXPECT_SIZE(hspex_session_info_t, 264);
HSPEX_EXPECT_OFFSET(hspex_session_info_t, name, 0);
HSPEX_EXPECT_OFFSET(hspex_session_info_t, session_no, 256);
HSPEX_EXPECT_OFFSET(hspex_session_info_t, sequence_no, 260);

HSPEX_EXPECT_SIZE(hspex_mesu_metadata_t, 1864);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, name, 0);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, path, 256);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, comment, 512);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, capture_time, 768);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, factory_calibration, 776);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, product_name, 784);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, serial_number, 1040);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, assembly, 1296);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, integration_time, 1552);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, averages, 1560);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, distance, 1568);
/* A whole hspex_session_info_t is embedded here: 1576 + 264 = 1840, where the next field starts.
   Growing that struct would therefore move every field after it. */
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, session_info, 1576);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, processing_mode, 1840);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, capture_mode, 1844);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, measurement_flags, 1848);
HSPEX_EXPECT_OFFSET(hspex_mesu_metadata_t, frame_id, 1856);

/* The six 4-byte fields end at 24, already a multiple of 8, so fps follows without a gap and takes
   8 bytes. */
HSPEX_EXPECT_SIZE(hspex_save_args_t, 48);
HSPEX_EXPECT_OFFSET(hspex_save_args_t, allow_fragmentation, 0);
HSPEX_EXPECT_OFFSET(hspex_save_args_t, allow_overwrite, 4);
HSPEX_EXPECT_OFFSET(hspex_save_args_t, allow_drop, 8);
HSPEX_EXPECT_OFFSET(hspex_save_args_t, allow_session_file, 12);
HSPEX_EXPECT_OFFSET(hspex_save_args_t, write_info_file, 16);
HSPEX_EXPECT_OFFSET(hspex_save_args_t, operation_mode, 20);
HSPEX_EXPECT_OFFSET(hspex_save_args_t, fps, 24);
HSPEX_EXPECT_OFFSET(hspex_save_args_t, soft_limit, 32);
HSPEX_EXPECT_OFFSET(hspex_save_args_t, hard_limit, 36);
HSPEX_EXPECT_OFFSET(hspex_save_args_t, max_queue_time, 40);
HSPEX_EXPECT_OFFSET(hspex_save_args_t, full_export, 44);

/* Same field names and offsets as hspex_save_args_t, but a type of its own, so each is checked
   separately. */
HSPEX_EXPECT_SIZE(hspex_export_cube_settings_t, 48);
HSPEX_EXPECT_OFFSET(hspex_export_cube_settings_t, allow_fragmentation, 0);
HSPEX_EXPECT_OFFSET(hspex_export_cube_settings_t, allow_overwrite, 4);
HSPEX_EXPECT_OFFSET(hspex_export_cube_settings_t, allow_drop, 8);
HSPEX_EXPECT_OFFSET(hspex_export_cube_settings_t, allow_session_file, 12);
HSPEX_EXPECT_OFFSET(hspex_export_cube_settings_t, write_info_file, 16);
HSPEX_EXPECT_OFFSET(hspex_export_cube_settings_t, operation_mode, 20);
HSPEX_EXPECT_OFFSET(hspex_export_cube_settings_t, fps, 24);
HSPEX_EXPECT_OFFSET(hspex_export_cube_settings_t, soft_limit, 32);
HSPEX_EXPECT_OFFSET(hspex_export_cube_settings_t, hard_limit, 36);
HSPEX_EXPECT_OFFSET(hspex_export_cube_settings_t, max_queue_time, 40);
HSPEX_EXPECT_OFFSET(hspex_export_cube_settings_t, full_export, 44);

/* Four fields of 8 bytes each, 4 * 8 = 32. */
HSPEX_EXPECT_SIZE(hspex_gps_t, 32);
HSPEX_EXPECT_OFFSET(hspex_gps_t, longitude, 0);
HSPEX_EXPECT_OFFSET(hspex_gps_t, latitude, 8);
HSPEX_EXPECT_OFFSET(hspex_gps_t, altitude, 16);
HSPEX_EXPECT_OFFSET(hspex_gps_t, time, 24);

HSPEX_EXPECT_SIZE(hspex_sensor_info_t, 312);
HSPEX_EXPECT_OFFSET(hspex_sensor_info_t, averages, 0);
HSPEX_EXPECT_OFFSET(hspex_sensor_info_t, temperature, 8);
HSPEX_EXPECT_OFFSET(hspex_sensor_info_t, gain, 16);
HSPEX_EXPECT_OFFSET(hspex_sensor_info_t, timestamp, 24);
HSPEX_EXPECT_OFFSET(hspex_sensor_info_t, width, 32);
HSPEX_EXPECT_OFFSET(hspex_sensor_info_t, height, 36);
HSPEX_EXPECT_OFFSET(hspex_sensor_info_t, raw_frame_id, 40);
/* The text takes 256 bytes inside the struct, 48 + 256 = 304, which is where binning begins. */
HSPEX_EXPECT_OFFSET(hspex_sensor_info_t, pixel_format, 48);
HSPEX_EXPECT_OFFSET(hspex_sensor_info_t, binning, 304);

/* Five texts of 256 bytes and one 8-byte field: 5 * 256 + 8 = 1288. The 8-byte field sits at 512,
   between the second and third text, and shifts the later ones by 8. */
HSPEX_EXPECT_SIZE(hspex_calibration_info_t, 1288);
HSPEX_EXPECT_OFFSET(hspex_calibration_info_t, product_name, 0);
HSPEX_EXPECT_OFFSET(hspex_calibration_info_t, serial_number, 256);
HSPEX_EXPECT_OFFSET(hspex_calibration_info_t, factory_calibration, 512);
HSPEX_EXPECT_OFFSET(hspex_calibration_info_t, annotation_name, 520);
HSPEX_EXPECT_OFFSET(hspex_calibration_info_t, unique_id, 776);
HSPEX_EXPECT_OFFSET(hspex_calibration_info_t, calibration_path, 1032);

HSPEX_EXPECT_SIZE(hspex_proc_args_t, 8);
HSPEX_EXPECT_OFFSET(hspex_proc_args_t, processing_mode, 0);
HSPEX_EXPECT_OFFSET(hspex_proc_args_t, allow_recalib, 4);

HSPEX_EXPECT_SIZE(hspex_export_general_settings_t, 568);
HSPEX_EXPECT_OFFSET(hspex_export_general_settings_t, export_dir, 0);
HSPEX_EXPECT_OFFSET(hspex_export_general_settings_t, channel_selection, 256);
HSPEX_EXPECT_OFFSET(hspex_export_general_settings_t, spectra_multiplier, 512);
HSPEX_EXPECT_OFFSET(hspex_export_general_settings_t, pan_scale, 520);
HSPEX_EXPECT_OFFSET(hspex_export_general_settings_t, pan_interpolation_type, 528);
HSPEX_EXPECT_OFFSET(hspex_export_general_settings_t, pan_algorithm, 532);
HSPEX_EXPECT_OFFSET(hspex_export_general_settings_t, pre_pan_sharpen_cube, 536);
/* Starts at 544 and not at 540, because an 8-byte field has to begin at a multiple of 8. */
HSPEX_EXPECT_OFFSET(hspex_export_general_settings_t, blend_opacity, 544);
HSPEX_EXPECT_OFFSET(hspex_export_general_settings_t, add_pan, 552);
HSPEX_EXPECT_OFFSET(hspex_export_general_settings_t, add_fullres_pan, 556);
HSPEX_EXPECT_OFFSET(hspex_export_general_settings_t, permissive, 560);

HSPEX_EXPECT_SIZE(hspex_export_tiff_settings_t, 8);
HSPEX_EXPECT_OFFSET(hspex_export_tiff_settings_t, compression_format, 0);
HSPEX_EXPECT_OFFSET(hspex_export_tiff_settings_t, format, 4);

/* Eight bytes leave no room for an embedded text like the 256-byte ones above: the struct only
   points to it, so the text must stay valid while it is being read. */
HSPEX_EXPECT_SIZE(hspex_export_view_settings_t, 8);
HSPEX_EXPECT_OFFSET(hspex_export_view_settings_t, userplugin, 0);

HSPEX_EXPECT_SIZE(hspex_viewer_settings_t, 40);
HSPEX_EXPECT_OFFSET(hspex_viewer_settings_t, userplugin, 0);
HSPEX_EXPECT_OFFSET(hspex_viewer_settings_t, pan_scale, 8);
HSPEX_EXPECT_OFFSET(hspex_viewer_settings_t, pan_interpolation_type, 16);
HSPEX_EXPECT_OFFSET(hspex_viewer_settings_t, pan_algorithm, 20);
HSPEX_EXPECT_OFFSET(hspex_viewer_settings_t, pre_pan_sharpen_cube, 24);
/* Sits directly after the 4-byte field at 24 and so fills the space that
   hspex_export_general_settings_t leaves empty before blend_opacity. */
HSPEX_EXPECT_OFFSET(hspex_viewer_settings_t, complete, 28);
HSPEX_EXPECT_OFFSET(hspex_viewer_settings_t, blend_opacity, 32);

HSPEX_EXPECT_SIZE(hspex_view_data_t, 312);
HSPEX_EXPECT_OFFSET(hspex_view_data_t, id, 0);
HSPEX_EXPECT_OFFSET(hspex_view_data_t, category, 256);
/* The image buffer is embedded, not pointed to. Its 8-byte alignment moves it from 260 to 264, and
   its 40 bytes put show at 304. With show and the padding after it the struct ends at 312. */
HSPEX_EXPECT_OFFSET(hspex_view_data_t, data, 264);
HSPEX_EXPECT_OFFSET(hspex_view_data_t, show, 304);

/* A 4-byte type and four texts of 256 bytes: 4 + 4 * 256 = 1028. Nothing in it needs 8-byte
   alignment, so the size is not rounded up to 1032. */
HSPEX_EXPECT_SIZE(hspex_component_info_t, 1028);
HSPEX_EXPECT_OFFSET(hspex_component_info_t, type, 0);
HSPEX_EXPECT_OFFSET(hspex_component_info_t, displayname, 4);
HSPEX_EXPECT_OFFSET(hspex_component_info_t, sensorinfo, 260);
HSPEX_EXPECT_OFFSET(hspex_component_info_t, userfield, 516);
HSPEX_EXPECT_OFFSET(hspex_component_info_t, pixelformat, 772);

/* The last switch ends at 44; the 8-byte queue sizes make the struct's size a multiple of 8, hence
   48. */
HSPEX_EXPECT_SIZE(hspex_worker_settings_t, 48);
HSPEX_EXPECT_OFFSET(hspex_worker_settings_t, input_queue_size, 0);
HSPEX_EXPECT_OFFSET(hspex_worker_settings_t, mandatory_queue_size, 8);
HSPEX_EXPECT_OFFSET(hspex_worker_settings_t, supplementary_queue_size, 16);
HSPEX_EXPECT_OFFSET(hspex_worker_settings_t, output_queue_size, 24);
HSPEX_EXPECT_OFFSET(hspex_worker_settings_t, can_skip_measurements, 32);
HSPEX_EXPECT_OFFSET(hspex_worker_settings_t, can_skip_supplementary, 36);
HSPEX_EXPECT_OFFSET(hspex_worker_settings_t, can_drop_results, 40);

/* Five 8-byte counters take 40 bytes and two 4-byte flags the remaining 8, with no padding.
   hspex_worker_get_state fills the struct by position, so swapping two counters would also mix up
   their values there. */
HSPEX_EXPECT_SIZE(hspex_worker_state_t, 48);
HSPEX_EXPECT_OFFSET(hspex_worker_state_t, measurementsInQueue, 0);
HSPEX_EXPECT_OFFSET(hspex_worker_state_t, sessionFilesInQueue, 8);
HSPEX_EXPECT_OFFSET(hspex_worker_state_t, framesInQueue, 16);
HSPEX_EXPECT_OFFSET(hspex_worker_state_t, measurementsBeingProcessed, 24);
HSPEX_EXPECT_OFFSET(hspex_worker_state_t, resultsInQueue, 32);
HSPEX_EXPECT_OFFSET(hspex_worker_state_t, hasAcquisitionContext, 40);
HSPEX_EXPECT_OFFSET(hspex_worker_state_t, isProcessing, 44);

/* Enum-typed fields travel as int32. */
HSPEX_EXPECT_SIZE(hspex_imbuffer_format_t, 4);
/* How wide an enum is depends on the compiler and its options, and a wider one would shift the
   fields after it in any struct that holds it. */
HSPEX_EXPECT_SIZE(hspex_processing_mode_t, 4);
HSPEX_EXPECT_SIZE(hspex_capabilities_t, 4);

#endif /* HSPEX_ABI_LAYOUT_H */
