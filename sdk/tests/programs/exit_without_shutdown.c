/* Opens a session file and a measurement, logs to a callback, and returns from main without shutting the
 * library down: the process must still exit cleanly. Arguments: settings folder, session file, callback
 * ("plain", "localized" or "none"), and optionally a calibration folder whose processing context is left open. */
#include "hspex.h"

#include <stdio.h>
#include <string.h>

static void on_log(const char* text, int level) {
    (void)text;
    (void)level;
}

static void on_log_localized(const wchar_t* text, int level) {
    (void)text;
    (void)level;
}

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s SETTINGS_FOLDER SESSION_FILE plain|localized|none [CALIBRATION_FOLDER]\n", argv[0]);
        return 2;
    }
    if (strcmp(argv[3], "plain") == 0 && hspex_register_log_callback(on_log, 4) != status_ok) return 4;
    if (strcmp(argv[3], "localized") == 0 && hspex_register_log_callback_localized(on_log_localized, 4, "") != status_ok)
        return 4;
    if (hspex_init(argv[1], 4) != status_ok) return 5;
    int session = 0;
    int measurement = 0;
    if (hspex_session_file_load(argv[2], &session) != status_ok) return 6;
    if (hspex_session_file_get_mesu(session, 0, session_item_frames, &measurement) != status_ok) return 7;
    if (argc == 5) {
        int calibration = 0;
        int processing = 0;
        if (hspex_calib_create_from_path(argv[4], &calibration) != status_ok) return 8;
        if (hspex_proc_cont_create_from_calib(calibration, &processing) != status_ok) return 9;
    }
    return 0;
}
