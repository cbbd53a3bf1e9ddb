// A small application of the library through its public C interface only: it opens a session file (the one
// given on the command line, or the sample beside this source), prints the metadata and data items of every
// measurement and reference in it, and saves its first measurement as a measurement file into a temporary
// folder. It also opens the sample calibration of the simulated camera and prints what it describes.
#include "hspex.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void print_log(char const* text, int level) { std::printf("[log %d] %s\n", level, text); }

// Reports a failed call with the library's reason; true when the call succeeded.
bool succeeded(int status, char const* what) {
    if (status == status_ok) return true;
    std::printf("%s failed (%d): %s\n", what, status, hspex_get_last_error_msg());
    return false;
}

char const* format_name(int format) {
    switch (format) {
    case imbuffer_format_uint8: return "uint8";
    case imbuffer_format_uint16: return "uint16";
    case imbuffer_format_uint32: return "uint32";
    case imbuffer_format_float: return "float";
    default: return "?";
    }
}

void print_image(int mesu, char const* key) {
    hspex_imbuffer_t image{};
    if (!succeeded(hspex_measurement_get_data_image(mesu, key, &image), "reading an image")) return;
    std::printf("image %u x %u x %u %s, %u bytes", image.width, image.height, image.channels,
                format_name(image.format), image.length);
    if (image.wavelength) std::printf(", %u-%u nm", image.wavelength[0], image.wavelength[image.channels - 1]);
    std::printf("\n");
}

void print_text(int mesu, char const* key) {
    size_t length = 0;
    if (!succeeded(hspex_measurement_get_data_string_length(mesu, key, &length), "reading a text length")) return;
    std::vector<char> text(length);
    if (succeeded(hspex_measurement_get_data_string(mesu, key, length, text.data()), "reading a text"))
        std::printf("text \"%s\"\n", text.data());
}

void print_item(int mesu, int index) {
    char key[256];
    int type = data_type_unsupported;
    if (!succeeded(hspex_measurement_get_data_info(mesu, key, &type, index), "reading an item")) return;
    std::printf("    %-12s ", key[0] ? key : "(hidden)");
    switch (type) {
    case data_type_image: print_image(mesu, key); break;
    case data_type_string: print_text(mesu, key); break;
    case data_type_gps: {
        hspex_gps_t gps{};
        if (succeeded(hspex_measurement_get_data_gps(mesu, key, &gps), "reading a GPS fix"))
            std::printf("GPS %.5f N %.5f E, %.1f m\n", gps.latitude, gps.longitude, gps.altitude);
        break;
    }
    case data_type_sensor_info: {
        hspex_sensor_info_t sensor{};
        if (succeeded(hspex_measurement_get_data_sensor_info(mesu, key, &sensor), "reading camera information"))
            std::printf("camera %d x %d %s, %.1f degC, gain %.1f, frame %" PRId64 "\n", sensor.width, sensor.height,
                        sensor.pixel_format, sensor.temperature, sensor.gain, sensor.raw_frame_id);
        break;
    }
    default: std::printf("not readable through the C interface\n");
    }
}

void print_measurement(int mesu) {
    hspex_mesu_metadata_t metadata{};
    if (!succeeded(hspex_measurement_get_metadata(mesu, &metadata), "reading the metadata")) return;
    std::printf("  measurement \"%s\" (%s), frame %" PRIu64 ", session \"%s\" %u/%u\n", metadata.name,
                metadata.comment, metadata.frame_id, metadata.session_info.name, metadata.session_info.session_no,
                metadata.session_info.sequence_no);
    std::printf("    captured at %" PRId64 " ms by %s %s, integration time %.2f ms, %d averages\n",
                metadata.capture_time, metadata.product_name, metadata.serial_number, metadata.integration_time,
                metadata.averages);
    std::printf("    processing mode %d, capture mode %d, quality flags 0x%x, distance %.2f\n",
                metadata.processing_mode, metadata.capture_mode, metadata.measurement_flags, metadata.distance);
    int count = 0;
    if (!succeeded(hspex_measurement_get_data_count(mesu, &count), "counting the items")) return;
    for (int index = 0; index < count; ++index) print_item(mesu, index);
}

// Saves the measurement into `folder` and loads the file back; true when both worked.
bool save_and_reload(int mesu, std::filesystem::path const& folder) {
    hspex_save_args_t args{};
    args.allow_overwrite = 1;
    if (!succeeded(hspex_measurement_save(mesu, folder.c_str(), args), "saving")) return false;
    hspex_mesu_metadata_t metadata{};
    if (!succeeded(hspex_measurement_get_metadata(mesu, &metadata), "reading the metadata")) return false;
    std::filesystem::path const file = folder / (std::string(metadata.name) + ".vx3");
    int reloaded = 0;
    if (!succeeded(hspex_measurement_load(file.c_str(), &reloaded), "loading the saved file")) return false;
    int count = 0;
    hspex_measurement_get_data_count(reloaded, &count);
    std::printf("saved %s and read it back: %d items\n", file.c_str(), count);
    hspex_measurement_free(&reloaded);
    return true;
}

int read_session(char const* path) {
    int session = 0;
    if (!succeeded(hspex_session_file_load(path, &session), "opening the session file")) return 1;
    std::printf("session file %s\n", path);

    int frames = 0, references = 0, mode = 0;
    double fps = 0;
    char hash[256];
    hspex_session_file_get_size(session, session_item_frames, &frames);
    hspex_session_file_get_size(session, session_item_references, &references);
    hspex_session_file_get_operation_mode(session, &mode);
    std::printf("  %d frames, %d references, operation mode %d", frames, references, mode);
    if (hspex_session_file_get_fps(session, &fps) == status_ok) std::printf(", %.2f frames per second", fps);
    if (hspex_session_file_get_hash(session, hash) == status_ok) std::printf(", hash %s", hash);
    std::printf("\n");

    int kept = 0;  // the first measurement, to be saved
    for (int number = 0; number < frames; ++number) {
        int mesu = 0;
        int const status = hspex_session_file_get_mesu(session, number, session_item_frames, &mesu);
        if (status == status_no_measurement) {
            std::printf("  frame %d was dropped while recording\n", number);
            continue;
        }
        if (!succeeded(status, "reading a frame")) continue;
        print_measurement(mesu);
        if (kept == 0)
            kept = mesu;
        else
            hspex_measurement_free(&mesu);
    }
    for (int type = reference_dark; type <= reference_distance; ++type) {
        int mesu = 0;
        if (hspex_session_file_get_reference_mesu(session, 0, type, &mesu) != status_ok) continue;
        std::printf("  reference of type %d:\n", type);
        print_measurement(mesu);
        hspex_measurement_free(&mesu);
    }

    bool saved = true;
    if (kept != 0) saved = save_and_reload(kept, std::filesystem::temp_directory_path() / "hspex_example");
    hspex_measurement_free(&kept);
    hspex_session_file_free(&session);
    return saved ? 0 : 1;
}

int read_calibration(char const* path) {
    int calibration = 0;
    if (!succeeded(hspex_calib_create_from_path(path, &calibration), "opening the calibration")) return 1;
    char id[256];
    hspex_calibration_info_t info{};
    if (!succeeded(hspex_calib_get_id(calibration, id), "reading the calibration id") ||
        !succeeded(hspex_calib_get_info(calibration, &info), "reading the calibration info")) {
        hspex_calib_free(&calibration);
        return 1;
    }
    std::printf("calibration %s\n  %s, serial %s, calibrated at %" PRId64 " ms, annotation %s\n  from %s\n", id,
                info.product_name, info.serial_number, info.factory_calibration, info.annotation_name,
                info.calibration_path);
    struct named_mode {
        int mode;
        char const* name;
    };
    for (auto const [mode, name] : {named_mode{operation_mode_software, "Software"},
                                    named_mode{operation_mode_internal, "Internal"},
                                    named_mode{operation_mode_external, "External"},
                                    named_mode{operation_mode_changing, "Changing"}}) {
        int capabilities = 0;
        if (hspex_calib_get_capabilities(calibration, mode, &capabilities) == status_ok)
            std::printf("  mode %s: capabilities 0x%x\n", name, static_cast<unsigned>(capabilities));
        else
            std::printf("  mode %s: not described\n", name);
    }
    hspex_calib_free(&calibration);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (hspex_register_log_callback(print_log, loglevel_warning) != status_ok)
        std::printf("no log callback: %s\n", hspex_get_last_error_msg());
    // An empty path: the settings of the user's settings directory.
    if (hspex_init("", loglevel_warning) != status_ok) std::printf("init failed: %s\n", hspex_get_last_error_msg());

    char version[256];
    if (hspex_version(version) == status_ok) std::printf("%s\n", version);

    int result = read_session(argc > 1 ? argv[1] : HSPEX_SAMPLE_SESSION);
    if (read_calibration(HSPEX_SAMPLE_CALIBRATION) != 0) result = 1;
    return hspex_shutdown() == status_ok ? result : 1;
}
