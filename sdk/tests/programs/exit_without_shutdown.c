/* Opens a session file and a measurement, logs to a callback, and returns from main without shutting the
 * library down: the process must still exit cleanly. Arguments: settings folder, session file (or "none"), callback
 * ("plain", "localized" or "none"), and optionally a calibration folder with what is left open on it:
 * "processing" (a processing context), "acquiring" (a live context in continuous acquisition that has
 * delivered a measurement, with an asynchronous capture pending) or "working" (a started worker with that
 * processing context and the measurement ingested, never freed; "working_after_shutdown" shuts the library
 * down before returning, which leaves the worker running). "exporting" and "exporting_after_shutdown" take
 * three more arguments: what is made first ("exporter_first": the exporter, before the calibration and the live
 * context; "context_first": those two), an exporter ("tiff", "envi", "session" or "measurement" for cubes into
 * session or measurement files, or "view") and its export folder, and for a view exporter its plug-in document: a
 * worker with the live context in continuous acquisition, processing and exporting every frame, is left running
 * once it has handed out five results (freed as they come) and is processing a further frame. */
#include "hspex.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

static void on_log(const char* text, int level) {
    (void)text;
    (void)level;
}

static void on_log_localized(const wchar_t* text, int level) {
    (void)text;
    (void)level;
}

/* Whether the context became ready for commands within 30 s; checked every millisecond, since readiness is
 * announced by no event (as hspex_test::eventually does in the tests). */
static int becomes_ready(int context) {
    struct timespec const millisecond = {0, 1000000};
    for (int waited = 0; waited < 30000; ++waited) {
        int ready = 0;
        if (hspex_acq_cont_ready_get(context, &ready) != status_ok) return 0;
        if (ready) return 1;
        nanosleep(&millisecond, NULL);  // sleep: pacing: readiness is announced by no event
    }
    return 0;
}

/* The exporter `kind` writing into `folder` (a view exporter rendering the plug-in document `plugin`); 0 when it
 * could not be made. */
static int make_exporter(char const* kind, char const* folder, char const* plugin) {
    hspex_export_general_settings_t general;
    memset(&general, 0, sizeof general);
    snprintf(general.export_dir, sizeof general.export_dir, "%s", folder);
    snprintf(general.channel_selection, sizeof general.channel_selection, "all");
    general.spectra_multiplier = 1;
    general.pan_scale = 1.0;
    general.permissive = 1;
    int exporter = 0;
    int status = status_error;
    if (strcmp(kind, "tiff") == 0) {
        hspex_export_tiff_settings_t tiff = {None, Single};
        status = hspex_exporter_create_tiff(&exporter, general, tiff);
    } else if (strcmp(kind, "envi") == 0) {
        status = hspex_exporter_create_envi(&exporter, general);
    } else if (strcmp(kind, "session") == 0 || strcmp(kind, "measurement") == 0) {
        hspex_export_cube_settings_t cube;
        memset(&cube, 0, sizeof cube);
        cube.allow_session_file = strcmp(kind, "session") == 0;
        cube.allow_fragmentation = 1;
        cube.write_info_file = 1;
        cube.operation_mode = operation_mode_internal;
        cube.fps = 10.0;
        cube.soft_limit = 100;
        cube.hard_limit = 100;
        status = hspex_exporter_create_cube(&exporter, general, cube);
    } else if (strcmp(kind, "view") == 0) {
        hspex_export_view_settings_t view = {plugin};
        status = hspex_exporter_create_view(&exporter, general, view);
    }
    return status == status_ok ? exporter : 0;
}

/* Whether the worker got to processing a frame within 10 s; checked every millisecond, as no event announces it. */
static int is_processing_a_frame(int worker) {
    struct timespec const millisecond = {0, 1000000};
    for (int waited = 0; waited < 10000; ++waited) {
        hspex_worker_state_t state;
        if (hspex_worker_get_state(worker, &state) != status_ok) return 0;
        if (state.measurementsBeingProcessed > 0) return 1;
        nanosleep(&millisecond, NULL);  // sleep: a poll of the worker's state, which no event announces
    }
    return 0;
}

/* A worker exporting the frames of a live context in continuous acquisition, left running while it processes a
 * frame after its fifth result, with the exporter made before the calibration and the live context or after both;
 * 0 when it got there. */
static int leave_exporting(char const* calibration_folder, char const* order, char const* kind, char const* folder,
                           char const* plugin, int shut_down) {
    int calibration = 0;
    int acquisition = 0;
    int processing = 0;
    int worker = 0;
    hspex_worker_settings_t settings = {4, 2, 2, 4, 1, 1, 1};
    int const context_first = strcmp(order, "context_first") == 0;
    if (!context_first && strcmp(order, "exporter_first") != 0) return 2;
    int exporter = context_first ? 0 : make_exporter(kind, folder, plugin);
    if ((!context_first && exporter == 0) ||
        hspex_calib_create_from_path(calibration_folder, &calibration) != status_ok ||
        hspex_acq_cont_create_from_calib(calibration, &acquisition) != status_ok || !becomes_ready(acquisition) ||
        (context_first && (exporter = make_exporter(kind, folder, plugin)) == 0) ||
        hspex_acq_cont_operation_mode_set(acquisition, operation_mode_internal) != status_ok ||
        hspex_proc_cont_create_from_calib(calibration, &processing) != status_ok ||
        hspex_proc_cont_set_args(processing, (hspex_proc_args_t){Cube_Raw, 0}) != status_ok ||
        hspex_worker_create(&worker, settings) != status_ok ||
        hspex_worker_set_acq_cont(worker, acquisition) != status_ok ||
        hspex_worker_set_proc_cont(worker, processing) != status_ok ||
        hspex_worker_set_exporter(worker, exporter) != status_ok || hspex_worker_start(worker) != status_ok ||
        hspex_acq_cont_continuous_set(acquisition, 1) != status_ok) {
        fprintf(stderr, "%s\n", hspex_get_last_error_msg());
        return 15;
    }
    for (int taken = 0; taken < 5; ++taken) {
        int mesu = 0;
        /* Any result counts, a dropped or failed one too; none within 30 s fails. */
        if (hspex_worker_get_next_result(worker, &mesu, NULL, 30000) == status_not_available) {
            fprintf(stderr, "result %d: none came\n", taken);
            return 16;
        }
        if (mesu != 0 && hspex_measurement_free(&mesu) != status_ok) return 16;
    }
    if (!is_processing_a_frame(worker)) return 17;
    if (shut_down && hspex_shutdown() != status_ok) return 14;
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6 && argc != 9 && argc != 10) {
        fprintf(stderr, "usage: %s SETTINGS_FOLDER SESSION_FILE plain|localized|none [CALIBRATION_FOLDER %s]\n",
                argv[0],
                "processing|acquiring|working|working_after_shutdown|exporting[_after_shutdown] ORDER EXPORTER FOLDER "
                "[PLUG-IN]");
        return 2;
    }
    if (strcmp(argv[3], "plain") == 0 && hspex_register_log_callback(on_log, 4) != status_ok) return 4;
    if (strcmp(argv[3], "localized") == 0 &&
        hspex_register_log_callback_localized(on_log_localized, 4, "") != status_ok)
        return 4;
    if (hspex_init(argv[1], 4) != status_ok) return 5;
    int session = 0;
    int measurement = 0;
    /* "none": the first measurement the library makes is then one of the camera's. */
    if (strcmp(argv[2], "none") != 0 &&
        (hspex_session_file_load(argv[2], &session) != status_ok ||
         hspex_session_file_get_mesu(session, 0, session_item_frames, &measurement) != status_ok))
        return 6;
    if (argc >= 9)
        return leave_exporting(argv[4], argv[6], argv[7], argv[8], argc == 10 ? argv[9] : NULL,
                               strstr(argv[5], "_after_shutdown") != NULL);
    if (argc >= 6) {
        int calibration = 0;
        if (hspex_calib_create_from_path(argv[4], &calibration) != status_ok) return 8;
        int const working = strncmp(argv[5], "working", 7) == 0;
        if (strcmp(argv[5], "processing") == 0 || working) {
            int processing = 0;
            if (hspex_proc_cont_create_from_calib(calibration, &processing) != status_ok) return 9;
            if (working) {
                hspex_worker_settings_t settings = {4, 1, 1, 4, 0, 0, 0};
                int worker = 0;
                if (hspex_worker_create(&worker, settings) != status_ok ||
                    hspex_worker_set_proc_cont(worker, processing) != status_ok ||
                    hspex_worker_ingest_mesu(worker, measurement) != status_ok ||
                    hspex_worker_start(worker) != status_ok) {
                    fprintf(stderr, "%s\n", hspex_get_last_error_msg());
                    return 13;
                }
                if (strcmp(argv[5], "working_after_shutdown") == 0 && hspex_shutdown() != status_ok) return 14;
            }
        } else {
            int acquisition = 0;
            int capture = 0;
            int delivered = 0;
            if (hspex_acq_cont_create_from_calib(calibration, &acquisition) != status_ok) return 10;
            /* A capture is taken in the start mode, Software; continuous acquisition needs Internal. */
            if (!becomes_ready(acquisition) || hspex_acq_cont_capture_async(acquisition, &capture) != status_ok ||
                hspex_acq_cont_operation_mode_set(acquisition, operation_mode_internal) != status_ok ||
                hspex_acq_cont_continuous_set(acquisition, 1) != status_ok) {
                fprintf(stderr, "%s\n", hspex_get_last_error_msg());
                return 11;
            }
            /* The first measurement has been assembled: what its assembly uses is in place at exit. */
            if (hspex_acq_cont_get_next_measurement(acquisition, &delivered, 10000) != status_ok) return 12;
        }
    }
    return 0;
}
