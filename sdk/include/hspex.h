#ifndef HSPEX_H
#define HSPEX_H
/* libhspex: the C interface of the hyperspectral camera library. Every function returns an int status
 * (1 on success, negative on failure) unless it says otherwise. An argument that is an enumeration, an index
 * or a buffer length and lies outside its range is refused with -1 and a last error that says why: the
 * refusal's own text, or "input '<argument>' is out of range in function: <function>". */

#include "hspex_types.h"

#include <stddef.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define HSPEX_API __attribute__((visibility("default")))
#else
#define HSPEX_API
#endif

/* Handles name the library's objects; 0 names none. A handle that a call writes out (a loaded, captured, copied
 * or read measurement, a processing context's reference, a worker's result and view, every create) is the
 * application's, freed with the free function of its kind (measurements with hspex_measurement_free, views
 * with hspex_view_free), which sets it to 0. Pointers written into a struct (image data, wavelengths, a view's
 * data) point into the object they describe and are never freed by the application.
 * Calls may come from several threads at once, on one handle too: hspex_exporter_apply of one exporter runs on
 * several threads at the same time, a viewer renders one measurement at a time. The last error is one for the
 * whole process, not one per thread: a call on another thread may replace it before it is read. A call that
 * fails with -1 logs at debug level "error in <function>" (or, for a null argument, the refusal that names the
 * function) when debug messages are logged at all, which the process decides once (see hspex_init). */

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

/* Last error: one message for the whole process, set by every call that reports a status (success stores
 * "Last function returned 'ok'."). The getters return buffers of 256 elements owned by the library, valid
 * until the next call of the same getter; a longer text is cut at a character boundary. */
HSPEX_API const char* hspex_get_last_error_msg(void);
/* Chooses the locale (e.g. "de_DE") in which hspex_get_last_error_msg_localized translates; the last error
 * itself is kept. A name that is not of the form language[_TERRITORY][.codeset][@modifier] (ASCII, at most
 * 64 characters) is refused with -1. */
HSPEX_API int hspex_set_last_error_locale(const char* i_locale);
HSPEX_API const wchar_t* hspex_get_last_error_msg_localized(void);

/* Sets the global log level (hspex_loglevel_t, not range-checked) and opens the settings of the directory
 * (empty: the user settings directory, user/settings in the folder of the running program, or /etc/hspex/user/settings
 * for a program in /bin). Only the first settings access in the process picks the directory.
 * The global level is read once per level and form of message, at the process's first message of that kind (debug
 * until an hspex_init sets a level), and that decision stays: a later hspex_init reaches only the kinds not logged
 * yet. "error in <function>" is a plain debug line, as is the line hspex_register_log_callback logs: a log callback
 * registered before the first hspex_init lets these lines through for the life of the process, whatever levels
 * follow, while a first hspex_init below debug that comes before any of them keeps them out for good. */
HSPEX_API int hspex_init(const char* settings_path, int log_level);
/* Releases every handle except workers, joins the library's threads and stops logging; afterwards calls that
 * need a handle fail. A second call changes nothing. */
HSPEX_API int hspex_shutdown(void);
/* Writes "VEXLAR SDK v. <major>.<minor>.<patch> build: <build id>" into a buffer of 256 chars. */
HSPEX_API int hspex_version(char* buffer);
/* Writes the version of the user plug-in engine ("3.2.0") into a buffer of 256 chars. */
HSPEX_API int hspex_get_userplugin_engine_version(char* buffer);

/* Log callbacks: each receives the messages at or below its level (hspex_loglevel_t; a level outside 0..4 is
 * refused with -1 and the last error "level_to_string failed") that pass the global level of hspex_init, one
 * at a time, with the text valid during the call. Registering again replaces the callback of that kind. The
 * narrow callback gets untranslated UTF-8 text, the localized one wide text translated into the named locale
 * (empty or null: the environment's; a name that hspex_set_last_error_locale refuses is refused here too,
 * -1). A callback runs when the logging thread holds none of the library's
 * locks, so it may call any function of the library, its own reset included; messages that the library would
 * log from inside a callback on the logging thread are not handed to the callbacks. */
typedef void (*hspex_log_callback_t)(const char* text, int level);
typedef void (*hspex_log_callback_localized_t)(const wchar_t* text, int level);
HSPEX_API int hspex_register_log_callback(hspex_log_callback_t callback, int level);
HSPEX_API int hspex_register_log_callback_localized(hspex_log_callback_localized_t callback, int level,
                                                    const char* locale_name);
HSPEX_API int hspex_reset_log_callback(void);
/* Returns once the localized callback is no longer running on any of the library's threads. */
HSPEX_API int hspex_reset_log_callback_localized(void);
/* Writes messages at or below the level to the console (errors and warnings to standard error); a level outside
 * 0..4 is refused with -1 and the last error "level_to_string failed". */
HSPEX_API int hspex_set_log_level(int level);

/* Asynchronous setter calls. hspex_async_call_status writes 1 (completed), -10 (not started) or -12 (still
 * running). hspex_async_call_get waits at most timeout_ms (0 or less: no limit) and returns 1 (applied),
 * -11 (overwritten by a newer call), -10, -12 or -1; once the outcome is taken the handle is freed and set
 * to 0. A status of 1 leaves the last error as it was. */
HSPEX_API int hspex_async_call_status(int handle, int* state);
HSPEX_API int hspex_async_call_get(int* handle, int timeout_ms);

/* Measurements. A handle names one measurement until hspex_measurement_free; calls on one handle may come
 * from several threads. The getters that take a key return -30 for a key the measurement does not hold and
 * then leave their outputs and the last error as they were. Texts are written into buffers of 256 chars. */
HSPEX_API int hspex_measurement_load(const char* i_path, int* o_pMesu);
/* Saves into the folder i_path as <name>.vx3 (reading only allow_fragmentation and allow_overwrite); -1 when
 * nothing was stored, for instance because the file exists and overwriting is off. */
HSPEX_API int hspex_measurement_save(int i_mesu, const char* i_path, hspex_save_args_t i_args);
/* A new handle on a copy of every item, named <name>_copy. */
HSPEX_API int hspex_measurement_deep_copy(int i_mesu, int* o_pMesu);
HSPEX_API int hspex_measurement_set_name(int i_mesu, const char* i_name);
HSPEX_API int hspex_measurement_set_comment(int i_mesu, const char* i_comment);
/* i_type: hspex_reference_type_t (0..4); another value gives -1 and changes nothing. */
HSPEX_API int hspex_measurement_clear_implicit_reference(int i_mesu, int i_type);
HSPEX_API int hspex_measurement_clear_cube(int i_mesu);
HSPEX_API int hspex_measurement_get_metadata(int i_mesu, hspex_mesu_metadata_t* o_pMetadata);
/* Bits of hspex_capabilities_t. */
HSPEX_API int hspex_measurement_get_capabilities(int i_mesu, int* o_pCapabilities);
HSPEX_API int hspex_measurement_get_calib_id(int i_mesu, char* o_pCalibId);
/* The number of keys; hspex_measurement_get_data_info counts them from the greatest key (index 0) down and
 * reports unreadable items as data_type_unsupported with an empty key; an index outside 0 .. count - 1 gives
 * -1 and leaves the outputs as they were. */
HSPEX_API int hspex_measurement_get_data_count(int i_mesu, int* o_pCount);
HSPEX_API int hspex_measurement_get_data_info(int i_mesu, char* o_pKey, int* o_pType, int i_id);
/* Describes the measurement's own memory, valid while the item stays in the measurement; read-only. */
HSPEX_API int hspex_measurement_get_data_image(int i_mesu, const char* i_key, hspex_imbuffer_t* o_pBuf);
/* The text's length in bytes + 1. hspex_measurement_get_data_string zeroes i_length bytes, then copies at
 * most i_length bytes of the text (references read as the full path of the referenced file); an i_length
 * above PTRDIFF_MAX, which no buffer can have, gives -1 before anything is looked up or written. */
HSPEX_API int hspex_measurement_get_data_string_length(int i_mesu, const char* i_key, size_t* o_pLength);
HSPEX_API int hspex_measurement_get_data_string(int i_mesu, const char* i_key, size_t i_length, char* o_pValue);
HSPEX_API int hspex_measurement_get_data_gps(int i_mesu, const char* i_key, hspex_gps_t* o_pGps);
HSPEX_API int hspex_measurement_get_data_sensor_info(int i_mesu, const char* i_key, hspex_sensor_info_t* o_pSensorInfo);
/* Frees the handle and sets it to 0; 0 and unknown handles are ignored. */
HSPEX_API int hspex_measurement_free(int* io_pMesu);

/* Session files, opened for reading (a path without extension gets ".vx3s"). i_type of the size and
 * measurement getters: hspex_session_item_type_t (0..2); of the reference getter: hspex_reference_type_t
 * (0..4); another value gives -1. Frame numbers run from 0 to below the number of frames with their gaps
 * (item type 0), whatever the item type; reference numbers from 0 to below the number of all references.
 * A number outside that gives -1. A number inside it that reads nothing gives -20 and leaves the last error
 * as it was: a dropped frame, a number past the frames without gaps (item type 1), a reference that the type
 * does not have. Given an i_sess that is not 0, the size and the two measurement getters write 0 to their
 * output before anything else. Measurements read become new measurement handles, a frame named by its number in
 * the list it was read through, 4 digits: the same frame is "0003" with the gaps (item type 0) and "0002" without
 * them (item type 1) after one dropped frame; a worker ingesting a session file reads it without the gaps. */
HSPEX_API int hspex_session_file_load(const char* i_path, int* o_pSess);
HSPEX_API int hspex_session_file_free(int* io_pSess);
HSPEX_API int hspex_session_file_get_size(int i_sess, int i_type, int* o_pSize);
HSPEX_API int hspex_session_file_get_mesu(int i_sess, int i_frameNo, int i_type, int* o_pMesu);
/* The i_frameNo-th reference of the type, counted among the references of that type. */
HSPEX_API int hspex_session_file_get_reference_mesu(int i_sess, int i_frameNo, int i_type, int* o_pMesu);
/* 256 x 256 pixels of 3 bytes, blue, green, red, inside the session file object (length counts pixels: the
 * bytes are 3 x length), valid until the next thumbnail call on it or its end; data null when the file has no
 * thumbnail. The cube exporter renders it from the first measurement with a cube as the built-in fallback view
 * shows it (its preview or pan image when it has one), which shows a cube's values against the largest count of its
 * bit depth (65535 for 16 bits): a float cube, whose values lie in 0..1, comes out black. */
HSPEX_API int hspex_session_file_get_thumbnail(int i_sess, hspex_imbuffer_t* o_pBuf);
/* -30 when the session has no frame rate. */
HSPEX_API int hspex_session_file_get_fps(int i_sess, double* o_pFps);
/* Writes the hash into a buffer of 256 chars; -30 when the file has none. */
HSPEX_API int hspex_session_file_get_hash(int i_sess, char* o_pHash);
/* hspex_operation_mode_t of the session header. */
HSPEX_API int hspex_session_file_get_operation_mode(int i_sess, int* o_pMode);

/* Calibrations, from a factory directory or init file, or from the calibration a session file stores. Handles
 * of the same calibration text name one object while any of them lives. The capabilities of an operating
 * mode (hspex_operation_mode_t) are bits of hspex_capabilities_t; a mode the calibration does not describe
 * gives -1. hspex_calib_free sets the handle to 0; 0 and unknown handles are ignored. */
HSPEX_API int hspex_calib_create_from_path(const char* i_path, int* o_pCalib);
HSPEX_API int hspex_calib_create_from_session_file(int i_sess, int* o_pCalib);
/* Writes the unique id into a buffer of 256 chars. */
HSPEX_API int hspex_calib_get_id(int i_calib, char* o_pId);
HSPEX_API int hspex_calib_get_info(int i_calib, hspex_calibration_info_t* o_pInfo);
HSPEX_API int hspex_calib_get_capabilities(int i_calib, int i_mode, int* o_pCapabilities);
HSPEX_API int hspex_calib_free(int* io_pCalib);

/* Event callbacks: the callback receives its registration id and a handle of the event, valid only during the
 * call, once for every event of the kinds chosen by the type bits (hspex_event_type_t: 0x100 dropped frames,
 * else 0x200 processing events, else every event). Callbacks run one at a time on the library's event
 * thread, in the order the events were raised, and may call any function (but must not wait for a thread
 * that unregisters event callbacks, see hspex_unregister_event_callback). Registration writes its id (first 1,
 * never reused) to o_pId when that is not null; a null callback is refused with -1. Neither registration nor
 * unregistration touches the last error; unregistering an unknown id succeeds. */
typedef void (*hspex_event_callback_t)(int registration_id, int event);
HSPEX_API int hspex_register_external_event_callback(hspex_event_callback_t i_callback, unsigned int i_types,
                                                     int* o_pId);
/* After it returns (outside a callback) the callback is not called again: called on any other thread than
 * the event thread, it waits until the event being delivered has left every callback. An event callback must
 * therefore never wait for a thread that unregisters event callbacks (joining it, waiting on its result or a
 * lock it holds): the two would wait for each other. A callback may unregister itself or others directly. */
HSPEX_API int hspex_unregister_event_callback(int i_id);
/* The handle of the acquisition context an event concerns (0 when it has none); -30 for an event that
 * concerns no acquisition. A success leaves the last error as it was. */
HSPEX_API int hspex_event_get_acquisition_data(int i_event, int* o_pAcqCont);

/* Acquisition contexts, over the live devices of a calibration or replaying a session file (i_simulate not 0).
 * Handles count from 1 and are never given again; hspex_acq_cont_free sets the handle to 0 and ignores 0 and
 * unknown handles, the other functions refuse them with -1. The setters wait until the devices took the
 * value: -11 when a newer call of the same property came first. Refused with -1 before anything changes: an
 * operating mode outside 1..4, an averaging count below 1, a negative queue limit, a frame rate, integration
 * time or compensation factor that is not finite. A frame rate or integration time below 0.01 is taken as
 * 0.01, and a gain or integration time beyond a camera's limits as that limit, each with a warning in the
 * log. Queue sizes above INT_MAX read as INT_MAX. */
HSPEX_API int hspex_acq_cont_create_from_calib(int i_calib, int* o_pAcqCont);
HSPEX_API int hspex_acq_cont_create_from_session_file(int i_sess, int i_simulate, int* o_pAcqCont);
HSPEX_API int hspex_acq_cont_free(int* io_pAcqCont);
HSPEX_API int hspex_acq_cont_fps_get(int i_acqCont, double* o_pValue);
HSPEX_API int hspex_acq_cont_fps_set(int i_acqCont, double i_value);
HSPEX_API int hspex_acq_cont_average_get(int i_acqCont, int* o_pValue);
HSPEX_API int hspex_acq_cont_average_set(int i_acqCont, int i_value);
HSPEX_API int hspex_acq_cont_binning_get(int i_acqCont, int* o_pValue);
HSPEX_API int hspex_acq_cont_binning_set(int i_acqCont, int i_value);
HSPEX_API int hspex_acq_cont_integration_time_get(int i_acqCont, double* o_pValue);
HSPEX_API int hspex_acq_cont_integration_time_set(int i_acqCont, double i_value);
HSPEX_API int hspex_acq_cont_continuous_set(int i_acqCont, int i_value);
HSPEX_API int hspex_acq_cont_operation_mode_set(int i_acqCont, hspex_operation_mode_t i_value);
HSPEX_API int hspex_acq_cont_operation_mode_get(int i_acqCont, hspex_operation_mode_t* o_pValue);
HSPEX_API int hspex_acq_cont_bandwidth_get(int i_acqCont, int* o_pValue);
HSPEX_API int hspex_acq_cont_queue_size_get(int i_acqCont, int* o_pValue);
HSPEX_API int hspex_acq_cont_queue_used_get(int i_acqCont, int* o_pValue);
/* 0 empties the queue; takes effect at once. */
HSPEX_API int hspex_acq_cont_queue_size_set(int i_acqCont, int i_value);
HSPEX_API int hspex_acq_cont_auto_exp_set(int i_acqCont, int i_value);
HSPEX_API int hspex_acq_cont_auto_exp_get(int i_acqCont, int* o_pValue);
HSPEX_API int hspex_acq_cont_auto_exp_comp_set(int i_acqCont, double i_value);
HSPEX_API int hspex_acq_cont_auto_exp_comp_get(int i_acqCont, double* o_pValue);
HSPEX_API int hspex_acq_cont_has_next_measurement(int i_acqCont, int* o_pValue);
HSPEX_API int hspex_acq_cont_ready_get(int i_acqCont, int* o_pValue);
HSPEX_API int hspex_acq_cont_get_state(int i_acqCont, hspex_hardware_state_t* o_pValue);
/* Components are the context's devices by position (0 .. count - 1); a replaying context has none. */
HSPEX_API int hspex_acq_cont_get_component_count(int i_acqCont, int* o_pValue);
HSPEX_API int hspex_acq_cont_get_component_info(int i_acqCont, int i_index, hspex_component_info_t* o_pInfo);
HSPEX_API int hspex_acq_cont_get_session_info(int i_acqCont, hspex_session_info_t* o_pInfo);
HSPEX_API int hspex_acq_cont_set_session_info(int i_acqCont, const hspex_session_info_t* i_pInfo);

/* Captures. Time limits in milliseconds: a capture waits without limit for 0 or less, the queue is only looked
 * at for 0 or less. -10 not started, -12 not finished in time (the capture goes on), -20 no measurement.
 * hspex_acq_cont_capture_async with a null output sends the measurement to the context's queue. The async
 * capture functions and hspex_async_call_free leave the last error as it was when they succeed; the free
 * functions set the handle to 0 and ignore 0 and unknown handles. */
HSPEX_API int hspex_acq_cont_capture(int i_acqCont, int* o_pMesu, int i_timeoutMs);
HSPEX_API int hspex_acq_cont_capture_async(int i_acqCont, int* o_pAsyncCapture);
HSPEX_API int hspex_acq_cont_get_next_measurement(int i_acqCont, int* o_pMesu, int i_timeoutMs);
/* Writes 1 (done), -10 or -12 without waiting. */
HSPEX_API int hspex_async_capture_status(int i_asyncCapture, int* o_pStatus);
/* On 1 and -20 the handle is released and set to 0; otherwise it stays. */
HSPEX_API int hspex_async_capture_get(int* io_pAsyncCapture, int i_timeoutMs, int* o_pMesu);
HSPEX_API int hspex_async_capture_free(int* io_pAsyncCapture);
HSPEX_API int hspex_async_call_free(int* io_pAsyncCall);
/* Asynchronous setters: an async-call handle read with hspex_async_call_status and hspex_async_call_get. */
HSPEX_API int hspex_acq_cont_fps_set_async(int i_acqCont, int* o_pAsyncCall, double i_value);
HSPEX_API int hspex_acq_cont_integration_time_set_async(int i_acqCont, int* o_pAsyncCall, double i_value);
HSPEX_API int hspex_acq_cont_average_set_async(int i_acqCont, int* o_pAsyncCall, int i_value);
HSPEX_API int hspex_acq_cont_binning_set_async(int i_acqCont, int* o_pAsyncCall, int i_value);
HSPEX_API int hspex_acq_cont_continuous_set_async(int i_acqCont, int* o_pAsyncCall, int i_value);
HSPEX_API int hspex_acq_cont_operation_mode_set_async(int i_acqCont, int* o_pAsyncCall, int i_value);
HSPEX_API int hspex_acq_cont_auto_exp_set_async(int i_acqCont, int* o_pAsyncCall, int i_value);
HSPEX_API int hspex_acq_cont_auto_exp_comp_set_async(int i_acqCont, int* o_pAsyncCall, double i_value);

/* Components: the device at position i_index of the context. Texts are written into buffers of 256 chars.
 * Gains and integration-time factors that are not finite are refused with -1. */
HSPEX_API int hspex_comp_gain_get(int i_acqCont, int i_index, double* o_pValue);
HSPEX_API int hspex_comp_integration_time_factor_get(int i_acqCont, int i_index, double* o_pValue);
HSPEX_API int hspex_comp_temperature_get(int i_acqCont, int i_index, double* o_pValue);
HSPEX_API int hspex_comp_bandwidth_get(int i_acqCont, int i_index, int* o_pValue);
HSPEX_API int hspex_comp_online_get(int i_acqCont, int i_index, int* o_pValue);
HSPEX_API int hspex_comp_driver_queue_size_get(int i_acqCont, int i_index, int* o_pValue);
HSPEX_API int hspex_comp_driver_queue_used_get(int i_acqCont, int i_index, int* o_pValue);
HSPEX_API int hspex_comp_hardware_queue_size_get(int i_acqCont, int i_index, int* o_pValue);
HSPEX_API int hspex_comp_hardware_queue_used_get(int i_acqCont, int i_index, int* o_pValue);
HSPEX_API int hspex_comp_pixel_format_get(int i_acqCont, int i_index, char* o_pPixelFormat);
HSPEX_API int hspex_comp_available_pixel_format_count_get(int i_acqCont, int i_index, int* o_pValue);
HSPEX_API int hspex_comp_available_pixel_format_get(int i_acqCont, int i_index, int i_formatIndex,
                                                    char* o_pPixelFormat);
HSPEX_API int hspex_comp_gain_set(int i_acqCont, int i_index, double i_value);
HSPEX_API int hspex_comp_integration_time_factor_set(int i_acqCont, int i_index, double i_value);
HSPEX_API int hspex_comp_pixel_format_set(int i_acqCont, int i_index, const char* i_pixelFormat);
HSPEX_API int hspex_comp_gain_set_async(int i_acqCont, int i_index, int* o_pAsyncCall, double i_value);
HSPEX_API int hspex_comp_integration_time_factor_set_async(int i_acqCont, int i_index, int* o_pAsyncCall,
                                                           double i_value);
/* Sets *o_pAsyncCall to 0 before anything else. */
HSPEX_API int hspex_comp_pixel_format_set_async(int i_acqCont, int* o_pAsyncCall, int i_index,
                                                const char* i_pixelFormat);

/* Special settings: one text "<key>:=<value>". "pc", "ac" and "af" take a one-time code of the secret the
 * installation configured (none configured: every code is refused) and switch the processing force option,
 * the acquisition force option or the access to never-fragmented arrays; "fo" takes
 * "<acquisition context>;<name>;<file>[;<name>;<file>...]" and makes one raw measurement of those image files.
 * -1 with "Invalid argument" for an unknown key, a text without ":=" or a refused code. A success leaves the
 * last error as it was. */
HSPEX_API int hspex_set_special(const char* i_text);

/* Processing contexts, made from a calibration, a measurement or a session file; handles count from 1 and are
 * never reused. i_type is an hspex_reference_type_t; a reference read back is a new measurement handle sharing
 * the context's reference object. A processing mode outside hspex_processing_mode_t is refused with -1
 * (hspex_proc_cont_is_capable answers 0); any non-zero allow_recalib sets the flag. hspex_proc_cont_apply
 * processes the measurement in place. hspex_proc_cont_free sets the handle to 0; 0 and unknown handles are
 * ignored. */
HSPEX_API int hspex_proc_cont_create_from_calib(int i_calib, int* o_pProcCont);
HSPEX_API int hspex_proc_cont_create_from_mesu(int i_mesu, int* o_pProcCont);
HSPEX_API int hspex_proc_cont_create_from_session_file(int i_sess, int* o_pProcCont);
HSPEX_API int hspex_proc_cont_free(int* io_pProcCont);
HSPEX_API int hspex_proc_cont_apply(int i_procCont, int i_mesu);
HSPEX_API int hspex_proc_cont_set_args(int i_procCont, hspex_proc_args_t i_args);
HSPEX_API int hspex_proc_cont_is_capable(int i_procCont, int i_mesu, hspex_proc_args_t i_args, int* o_pValue);
HSPEX_API int hspex_proc_cont_set_reference(int i_procCont, int i_mesu, int i_type);
/* Another i_type: clear does nothing, has answers 0, set and get fail. */
HSPEX_API int hspex_proc_cont_clear_reference(int i_procCont, int i_type);
HSPEX_API int hspex_proc_cont_has_reference(int i_procCont, int i_type, int* o_pValue);
HSPEX_API int hspex_proc_cont_get_reference(int i_procCont, int* o_pMesu, int i_type);
/* The distance reference for an object distance in millimetres; a distance that is not above 0 or not finite
 * is refused with -1. */
HSPEX_API int hspex_proc_cont_calc_distance(int i_procCont, double i_distance);
/* Writes the calibration's unique id into a buffer of 256 chars. */
HSPEX_API int hspex_proc_cont_get_calib_id(int i_procCont, char* o_pCalibId);

/* Viewers render a measurement into a view: the outputs of the settings' user plug-in (an empty text: the
 * preview, the pan image or the built-in fallback image, which is black for a float cube: see
 * hspex_session_file_get_thumbnail). A null userplugin text gives -1 with the last error
 * "unhandled exception in funciton: hspex_viewer_create" (so spelt); pan_algorithm and pan_interpolation_type
 * outside their enumerations are refused with -1; any non-zero flag is true. hspex_viewer_apply waits for the
 * evaluation and stores its outputs as a new view handle (also when there are none). hspex_view_get_data
 * describes output number index (from 0) of a view; its data pointer points into the view, nothing copied, and
 * stays valid until the view is freed. An index outside 0 .. count - 1 gives -1 with "unhandled exception in
 * funciton: hspex_view_get_data", not the out-of-range text named at the top of this header. The free functions
 * set the handle to 0; 0 and unknown handles are ignored. */
HSPEX_API int hspex_viewer_create(int* viewer, hspex_viewer_settings_t settings);
HSPEX_API int hspex_viewer_apply(int viewer, int mesu, int* view);
HSPEX_API int hspex_view_get_data_count(int view, int* count);
HSPEX_API int hspex_view_get_data(int view, int index, hspex_view_data_t* data);
HSPEX_API int hspex_viewer_free(int* viewer);
HSPEX_API int hspex_view_free(int* view);

/* Exporters: TIFF, ENVI, session files ("cube") and rendered views of processed measurements. Handles count from
 * 1 and are never reused; a create that fails writes 0 and uses no handle. Texts of the general settings are
 * read up to their first NUL byte, never beyond the field; flags are true when not 0. Refused with -1: an
 * enumeration value the header does not list, a spectra_multiplier outside 0..255 (0 is taken as 1), and with
 * allow_session_file set an operation_mode outside 1..4 or an fps that is not finite (a negative fps: the
 * session header has no frame rate), and a soft_limit or hard_limit of 0 or below, which no session file takes.
 * Queue limits are sign-extended to 64 bits; a max_queue_time of 0 or below waits for no missing frame.
 * An apply of any exporter with an empty export_dir fails with -1 (it would write into the working directory);
 * a link found at the name of a file to overwrite is replaced itself, never written through. A cube exporter
 * writing session files reports a frame stored (an apply, or a worker's result, with 1) only once the frame
 * is written to its file: a frame may wait up to max_queue_time for the frames below it, so that the file keeps
 * its order. A write that fails fails the frames it took with -42 and the file and the system's reason; a
 * frame reported failed may still be in the file, one reported stored is never missing.
 * hspex_exporter_apply returns -42 when the exporter stored nothing without an error (for instance a
 * permissive exporter that skipped an existing file). hspex_exporter_free sets the handle to 0 and ignores 0
 * and unknown handles; an exporter a worker holds lives on there. */
HSPEX_API int hspex_exporter_create_cube(int* exporter, hspex_export_general_settings_t general_settings,
                                         hspex_export_cube_settings_t cube_settings);
HSPEX_API int hspex_exporter_create_tiff(int* exporter, hspex_export_general_settings_t general_settings,
                                         hspex_export_tiff_settings_t tiff_settings);
HSPEX_API int hspex_exporter_create_envi(int* exporter, hspex_export_general_settings_t general_settings);
/* The plug-in document is copied and loaded here; a null document gives -1 with "unhandled exception in
 * funciton: hspex_exporter_create_view". */
HSPEX_API int hspex_exporter_create_view(int* exporter, hspex_export_general_settings_t general_settings,
                                         hspex_export_view_settings_t view_settings);
/* Files are named after the measurement. The base name of a live frame is <session name>_<session number, 3
 * digits>_<sequence number, 4 digits>, of a frame read from a session file <file stem>_<its name there>, that is
 * its number in the list it was read through (see the session files), so one frame can have several names; then
 * the processing mode's suffix (_raw, _ds, _ref, _sprad, none for other modes): example_001_0007_raw.tiff. TIFF
 * layouts: hspex_export_tiff_settings_t. ENVI writes <base>, the samples interleaved by pixel, and <base>.hdr:
 * "data type" 1 (uint8), 12 (uint16), 13 (uint32) or 4 (float), "interleave = BIP", "byte order = 0" (little
 * endian), the bands' wavelengths in nm under the key "Wavelength" with "band names" and
 * "wavelength units = nm", and the processing mode's "z plot titles" (reflectance: "{wavelength [nm]!N,
 * reflectance [%*100]}"); no fwhm and no map info. Its "reflectance scale factor = 10000" stands only over an
 * integer reflectance cube, which holds 1/10000 steps (a float cube holds the reflectance itself; the TIFF's XMP
 * gives its scale for every sample type). A view export
 * writes <name>_<view>.tiff per image output and <name><view>.csv per data output (no separator between them;
 * "_<channel>" before ".csv" for each channel of several), with <name> the base name without the mode's suffix
 * and <view> the plug-in's name (and "_<output id>" for an output of another id); a CSV line holds a row, every
 * value followed by ";", without a header row. Plug-ins see 16-bit counts scaled so that 4095 gives 10000 (8-bit:
 * 255), a reflectance, 32-bit or float cube as it is. */
HSPEX_API int hspex_exporter_apply(int exporter, int mesu);
/* Measurements the exporter still holds (only a cube exporter holds any). */
HSPEX_API int hspex_exporter_get_queue_used(int exporter, int* queue_used);
/* Returns when everything handed to the exporter is written. */
HSPEX_API int hspex_exporter_flush(int exporter);
HSPEX_API int hspex_exporter_free(int* exporter);

/* Workers: measurements from an acquisition context, ingested measurements or the frames of session files,
 * processed, exported and viewed in the background and handed back in arrival order. Handles count from 1
 * and are never reused; hspex_shutdown leaves workers alone, and a worker never freed is stopped at process
 * exit. hspex_worker_free sets the handle to 0 and ignores 0 and unknown handles; it returns at once, and the
 * worker goes when the last call still using it returns. A flag of the settings is true when greater than 0;
 * sizes the worker cannot use are refused with -1, a stage of more threads than 256 among them (a stage has a
 * thread for each of its places). The worker's threads take the thread settings as they are at its creation. The
 * setters take a handle of their store, 0 for none. Ingesting needs a worker without acquisition context; a null
 * selection selects every frame ("all"). The queries skip a null output and succeed; counts beyond INT_MAX read as
 * INT_MAX. */
HSPEX_API int hspex_worker_create(int* o_pWorker, hspex_worker_settings_t i_settings);
HSPEX_API int hspex_worker_free(int* io_pWorker);
HSPEX_API int hspex_worker_set_acq_cont(int i_worker, int i_acqCont);
HSPEX_API int hspex_worker_set_proc_cont(int i_worker, int i_procCont);
HSPEX_API int hspex_worker_set_exporter(int i_worker, int i_exporter);
HSPEX_API int hspex_worker_set_viewer(int i_worker, int i_viewer);
HSPEX_API int hspex_worker_ingest_mesu(int i_worker, int i_mesu);
HSPEX_API int hspex_worker_ingest_session_file(int i_worker, int i_sess, const char* i_selection);
HSPEX_API int hspex_worker_start(int i_worker);
/* Pauses; nothing queued is dropped. */
HSPEX_API int hspex_worker_stop(int i_worker);
HSPEX_API int hspex_worker_drop_all_queued(int i_worker);
/* The share of the selected frames taken from the session file at the head of the input; -1 with -1.0 written
 * when no session file heads it. */
HSPEX_API int hspex_worker_query_session_progress(int i_worker, double* o_pProgress);
HSPEX_API int hspex_worker_get_state(int i_worker, hspex_worker_state_t* o_pState);
HSPEX_API int hspex_worker_has_next_result(int i_worker, int* o_pValue);
HSPEX_API int hspex_worker_get_input_queue_limit(int i_worker, uint64_t* o_pValue);
HSPEX_API int hspex_worker_get_mandatory_queue_limit(int i_worker, uint64_t* o_pValue);
HSPEX_API int hspex_worker_get_supplementary_queue_limit(int i_worker, uint64_t* o_pValue);
HSPEX_API int hspex_worker_get_output_queue_limit(int i_worker, uint64_t* o_pValue);
/* Results waiting. */
HSPEX_API int hspex_worker_get_queue_used(int i_worker, int* o_pValue);
HSPEX_API int hspex_worker_get_can_drop_results(int i_worker, int* o_pValue);
HSPEX_API int hspex_worker_get_can_skip_measurements(int i_worker, int* o_pValue);
HSPEX_API int hspex_worker_get_can_skip_supplementary(int i_worker, int* o_pValue);
HSPEX_API int hspex_worker_is_processing(int i_worker, int* o_pValue);
/* 1 when processing is part of the first stage (an exporter that needs processed measurements is set). */
HSPEX_API int hspex_worker_is_processing_mandatory(int i_worker, int* o_pValue);
/* Measurements the two stages are working on. */
HSPEX_API int hspex_worker_get_threads_busy(int i_worker, int* o_pValue);
/* Waits up to i_timeoutMs milliseconds (negative: 0; INT64_MAX: without limit) for the next result in arrival
 * order and hands its measurement and its view outputs out as new handles (0 when it has none; a null output
 * leaves them with the result). -30 when none came, with 0 written. The result's own status: 1 (the last
 * error left as it was), -41 not processed, -42 not stored, -43 no view, -1 dropped or unknown; the handles
 * are given in every case. A failure that raised an error leaves that error's text as the last error (an
 * export's names the file and the system's reason). -1 also when a full stage skipped the measurement's
 * tasks, whether at its arrival or, for the second stage, when the first stage was done with it (its export
 * then took place). With profiling on, each measurement handed out gets a "WorkerReturn" step and a
 * row in the performance trace ("./" + profiling_path + UTC time + ".csv"; "_2", "_3", ... before ".csv" when
 * that file exists, which is never truncated), whose failures are only logged.
 * After hspex_shutdown a call with an output fails with -1 and leaves the result in the worker. */
HSPEX_API int hspex_worker_get_next_result(int i_worker, int* o_pMesu, int* o_pView, int64_t i_timeoutMs);

#ifdef __cplusplus
}
#endif

#endif /* HSPEX_H */
