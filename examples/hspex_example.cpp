// A small application of the library through its public C interface only. It opens a session file and prints
// the metadata and data items of every measurement and reference in it, and saves its first measurement as a
// measurement file. It then opens the calibration of a camera, prints what it describes, and acquires from it:
// one capture in the Software mode, then continuous acquisition in the Internal mode, making a raw cube of
// every measurement and saving each as a measurement file.
//
//   hspex_example [session file] [calibration folder] [measurements]
//
// Arguments are told apart by what they are: a folder is a calibration (default: the simulated camera's), a
// number how many measurements the continuous run takes (default 20), anything else a session file (default:
// the sample beside this source). The exit code is not 0 when any call failed.
#include "hspex.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

void print_log(char const* text, int level) { std::printf("[log %d] %s\n", level, text); }

int failures = 0;  // calls that failed and results that were wrong

// Reports a failed call with the library's reason and counts it; true when the call succeeded.
bool succeeded(int status, char const* what) {
    if (status == status_ok) return true;
    ++failures;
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

// Saves the measurement into `folder` and loads the file back.
void save_and_reload(int mesu, std::filesystem::path const& folder) {
    hspex_save_args_t args{};
    args.allow_overwrite = 1;
    if (!succeeded(hspex_measurement_save(mesu, folder.c_str(), args), "saving")) return;
    hspex_mesu_metadata_t metadata{};
    if (!succeeded(hspex_measurement_get_metadata(mesu, &metadata), "reading the metadata")) return;
    std::filesystem::path const file = folder / (std::string(metadata.name) + ".vx3");
    int reloaded = 0;
    if (!succeeded(hspex_measurement_load(file.c_str(), &reloaded), "loading the saved file")) return;
    int count = 0;
    if (succeeded(hspex_measurement_get_data_count(reloaded, &count), "counting the loaded items"))
        std::printf("saved %s and read it back: %d items\n", file.c_str(), count);
    hspex_measurement_free(&reloaded);
}

void read_session(char const* path) {
    int session = 0;
    if (!succeeded(hspex_session_file_load(path, &session), "opening the session file")) return;
    std::printf("session file %s\n", path);

    int frames = 0, references = 0, mode = 0;
    double fps = 0;
    char hash[256];
    succeeded(hspex_session_file_get_size(session, session_item_frames, &frames), "counting the frames");
    succeeded(hspex_session_file_get_size(session, session_item_references, &references), "counting the references");
    succeeded(hspex_session_file_get_operation_mode(session, &mode), "reading the operation mode");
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

    if (kept != 0) save_and_reload(kept, std::filesystem::temp_directory_path() / "hspex_example");
    hspex_measurement_free(&kept);
    hspex_session_file_free(&session);
}

void print_calibration(int calibration) {
    char id[256];
    hspex_calibration_info_t info{};
    if (!succeeded(hspex_calib_get_id(calibration, id), "reading the calibration id") ||
        !succeeded(hspex_calib_get_info(calibration, &info), "reading the calibration info"))
        return;
    std::printf("calibration %s\n  %s, serial %s, calibrated at %" PRId64 " ms, annotation %s\n  from %s\n", id,
                info.product_name, info.serial_number, info.factory_calibration, info.annotation_name,
                info.calibration_path);
    struct named_mode {
        int mode;
        char const* name;
    };
    // Only the modes this program acquires in: asking for a mode the calibration does not describe is an error.
    for (auto const [mode, name] :
         {named_mode{operation_mode_software, "Software"}, named_mode{operation_mode_internal, "Internal"}}) {
        int capabilities = 0;
        if (succeeded(hspex_calib_get_capabilities(calibration, mode, &capabilities), "reading the capabilities"))
            std::printf("  mode %s: capabilities 0x%x\n", name, static_cast<unsigned>(capabilities));
    }
}

// Dropped frames as the library reports them, from its event thread.
std::atomic<int> dropped_frame_events{0};

void count_dropped_frame(int /*registration_id*/, int event) {
    int context = 0;
    hspex_event_get_acquisition_data(event, &context);
    dropped_frame_events.fetch_add(1);
    std::printf("[event] a frame of acquisition context %d was dropped\n", context);
}

struct cube_shape {
    unsigned width = 0, height = 0, channels = 0;
    int format = 0;
    unsigned first_wavelength = 0, last_wavelength = 0;
};

// What the continuous acquisition made, for the summary.
struct acquisition_record {
    int measurements = 0;
    int cubes = 0;
    long long sequence_gaps = 0;  // frame ids skipped between consecutive measurements
    cube_shape cube;              // of the last cube made
    double seconds = 0;           // from the first measurement to the last
    std::filesystem::path last_saved;
};

bool wait_until_ready(int context) {
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
        int ready = 0;
        if (!succeeded(hspex_acq_cont_ready_get(context, &ready), "asking whether the cameras are ready"))
            return false;
        if (ready) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ++failures;
    std::printf("the cameras were not ready within 30 s\n");
    return false;
}

// Processes the measurement into a cube of the processing mode; true when it then holds one with wavelengths.
bool make_cube(int processing, int mesu, hspex_processing_mode_t mode, cube_shape& shape) {
    if (!succeeded(hspex_proc_cont_set_args(processing, hspex_proc_args_t{mode, 0}), "choosing the cube") ||
        !succeeded(hspex_proc_cont_apply(processing, mesu), "processing a measurement"))
        return false;
    hspex_imbuffer_t cube{};
    if (!succeeded(hspex_measurement_get_data_image(mesu, "cube", &cube), "reading the cube")) return false;
    if (!cube.wavelength || cube.channels == 0) {
        ++failures;
        std::printf("the cube has no wavelengths\n");
        return false;
    }
    shape = {cube.width, cube.height, cube.channels, cube.format, cube.wavelength[0],
             cube.wavelength[cube.channels - 1]};
    return true;
}

// Takes `count` measurements from the context's queue in continuous acquisition, makes a raw cube of each and
// saves it into `output` as cube_NNN.vx3.
void acquire_continuously(int context, int processing, int count, std::filesystem::path const& output,
                          acquisition_record& record) {
    if (!succeeded(hspex_acq_cont_operation_mode_set(context, operation_mode_internal), "switching to Internal") ||
        !succeeded(hspex_acq_cont_continuous_set(context, 1), "starting continuous acquisition"))
        return;
    double fps = 0;
    if (succeeded(hspex_acq_cont_fps_get(context, &fps), "reading the frame rate"))
        std::printf("continuous acquisition at %.1f frames per second\n", fps);

    std::chrono::steady_clock::time_point first;
    uint64_t previous_frame = 0;
    for (int number = 0; number < count; ++number) {
        int mesu = 0;
        if (!succeeded(hspex_acq_cont_get_next_measurement(context, &mesu, 10000), "taking a measurement")) break;
        if (number == 0) first = std::chrono::steady_clock::now();
        record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        ++record.measurements;

        hspex_mesu_metadata_t metadata{};
        if (succeeded(hspex_measurement_get_metadata(mesu, &metadata), "reading the metadata")) {
            if (number > 0 && metadata.frame_id > previous_frame + 1)
                record.sequence_gaps += static_cast<long long>(metadata.frame_id - previous_frame - 1);
            previous_frame = metadata.frame_id;
        }
        char name[32];
        std::snprintf(name, sizeof name, "cube_%03d", number + 1);
        hspex_save_args_t save{};
        save.allow_overwrite = 1;
        if (make_cube(processing, mesu, Cube_Raw, record.cube)) {
            ++record.cubes;
            if (succeeded(hspex_measurement_set_name(mesu, name), "naming the measurement") &&
                succeeded(hspex_measurement_save(mesu, output.c_str(), save), "saving the measurement"))
                record.last_saved = output / (std::string(name) + ".vx3");
        }
        hspex_measurement_free(&mesu);
    }
    succeeded(hspex_acq_cont_continuous_set(context, 0), "stopping continuous acquisition");
}

void print_summary(acquisition_record const& record, std::filesystem::path const& output) {
    std::printf("summary\n  measurements taken: %d\n", record.measurements);
    std::printf("  frames dropped: %d dropped-frame events, %lld frame ids missing in the sequence\n",
                dropped_frame_events.load(), record.sequence_gaps);
    std::printf("  raw cubes made: %d, each %u x %u x %u %s, %u-%u nm\n", record.cubes, record.cube.width,
                record.cube.height, record.cube.channels, format_name(record.cube.format),
                record.cube.first_wavelength, record.cube.last_wavelength);
    if (record.measurements > 1)
        std::printf("  frames per second: %.1f\n", (record.measurements - 1) / record.seconds);
    int files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(output))
        files += entry.path().extension() == ".vx3";
    std::printf("  measurement files in %s: %d\n", output.c_str(), files);

    if (record.last_saved.empty()) return;
    int reloaded = 0;
    hspex_imbuffer_t cube{};
    if (succeeded(hspex_measurement_load(record.last_saved.c_str(), &reloaded), "loading a saved cube") &&
        succeeded(hspex_measurement_get_data_image(reloaded, "cube", &cube), "reading the loaded cube")) {
        bool const same = cube.width == record.cube.width && cube.height == record.cube.height &&
                          cube.channels == record.cube.channels;
        std::printf("  loaded back %s: cube %u x %u x %u, %s\n", record.last_saved.filename().c_str(), cube.width,
                    cube.height, cube.channels, same ? "the same size" : "a different size");
        if (!same) ++failures;
    }
    hspex_measurement_free(&reloaded);
}

// Acquires from the cameras of the calibration: one capture in the Software mode, then `count` measurements
// in continuous acquisition; every measurement becomes a raw cube.
void acquire(int calibration, int count, std::filesystem::path const& output) {
    int context = 0, processing = 0, events = 0;
    if (!succeeded(hspex_acq_cont_create_from_calib(calibration, &context), "creating the acquisition context"))
        return;
    if (wait_until_ready(context) &&
        succeeded(hspex_register_external_event_callback(count_dropped_frame, event_dropped_frame, &events),
                  "registering the event callback") &&
        succeeded(hspex_proc_cont_create_from_calib(calibration, &processing), "creating the processing context")) {
        int mesu = 0;
        cube_shape captured;
        if (succeeded(hspex_acq_cont_operation_mode_set(context, operation_mode_software), "switching to Software") &&
            succeeded(hspex_acq_cont_capture(context, &mesu, 10000), "capturing") &&
            make_cube(processing, mesu, Cube_Raw, captured))
            std::printf("captured one measurement in the Software mode: raw cube %u x %u x %u\n", captured.width,
                        captured.height, captured.channels);
        hspex_measurement_free(&mesu);

        acquisition_record record;
        acquire_continuously(context, processing, count, output, record);
        print_summary(record, output);
    }
    hspex_proc_cont_free(&processing);
    if (events != 0) hspex_unregister_event_callback(events);
    hspex_acq_cont_free(&context);
}

// A fresh output folder: the files of an earlier run would count as this run's.
std::filesystem::path prepare_output() {
    auto const output = std::filesystem::temp_directory_path() / "hspex_example" / "cubes";
    std::error_code ignored;
    std::filesystem::remove_all(output, ignored);
    std::filesystem::create_directories(output);
    return output;
}

}  // namespace

int main(int argc, char** argv) {
    char const* session = HSPEX_SAMPLE_SESSION;
    char const* calibration_folder = HSPEX_SAMPLE_CALIBRATION;
    int count = 20;
    for (int index = 1; index < argc; ++index) {
        std::string const argument = argv[index];
        if (std::filesystem::is_directory(argument))
            calibration_folder = argv[index];
        else if (!argument.empty() && argument.size() < 6 &&
                 argument.find_first_not_of("0123456789") == std::string::npos && std::atoi(argv[index]) > 0)
            count = std::atoi(argv[index]);
        else
            session = argv[index];  // the library says why when it cannot open it
    }

    succeeded(hspex_register_log_callback(print_log, loglevel_warning), "registering the log callback");
    // An empty path: the settings of the user's settings directory.
    succeeded(hspex_init("", loglevel_warning), "initialising the library");

    char version[256];
    if (succeeded(hspex_version(version), "reading the version")) std::printf("%s\n", version);

    read_session(session);
    int calibration = 0;
    if (succeeded(hspex_calib_create_from_path(calibration_folder, &calibration), "opening the calibration")) {
        print_calibration(calibration);
        acquire(calibration, count, prepare_output());
    }
    hspex_calib_free(&calibration);
    succeeded(hspex_shutdown(), "shutting down");
    return failures == 0 ? 0 : 1;
}
