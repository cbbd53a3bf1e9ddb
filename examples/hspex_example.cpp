// A small application of the library through its public C interface only. It opens a session file and prints
// the metadata and data items of every measurement and reference in it, and saves its first measurement as a
// measurement file. It then opens the calibration of a camera, prints what it describes, and acquires from it:
// one capture in the Software mode, then continuous acquisition in the Internal mode through a worker, which
// stores every frame in a session file, makes a raw cube of it and renders a view; the first cube is exported
// as a multi-page TIFF. A second worker, without camera, replays the written session file into ENVI files.
//
//   hspex_example [session file] [calibration folder] [measurements] [--output folder]
//
// Arguments are told apart by what they are: a folder is a calibration (default: the simulated camera's), a
// number how many results the continuous run takes (default 20), anything else a session file (default: the
// sample beside this source). Every run writes into a folder of its own, made fresh in the temporary folder
// (hspex_example_XXXXXX) and printed, so that runs at the same time stay apart; --output names one instead. The
// files go into its folders measurement, session, tiff and envi, which must hold nothing but the files of an
// earlier run (listed in hspex_example_files.txt beside them): those are replaced, and a folder holding any other
// file is refused before anything is written. The exit code is not 0 when any call failed or a frame is not
// accounted for; --help prints the usage.
#include "hspex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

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
    std::printf("image %u x %u x %u %s, %u bytes", image.width, image.height, image.channels, format_name(image.format),
                image.length);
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
    std::printf("  measurement \"%s\" (%s), frame %" PRIu64 ", session \"%s\" %u/%u\n", metadata.name, metadata.comment,
                metadata.frame_id, metadata.session_info.name, metadata.session_info.session_no,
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

// Saves the measurement into `folder` and loads the file back. Overwriting stays off: the folder holds no files but
// this run's.
void save_and_reload(int mesu, std::filesystem::path const& folder) {
    hspex_save_args_t args{};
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

void read_session(char const* path, std::filesystem::path const& output) {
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

    if (kept != 0) save_and_reload(kept, output);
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

// Where the run writes, below the output folder: folders that hold only what the example wrote.
struct output_folders {
    std::filesystem::path measurement, session, tiff, envi;
};

output_folders folders_below(std::filesystem::path const& root) {
    return {root / "measurement", root / "session", root / "tiff", root / "envi"};
}

// The files a run wrote, relative to the output folder: the next run into that folder removes these and no others.
std::filesystem::path const written_list = "hspex_example_files.txt";

// Everything in the run's folders but their subfolders (links and other special files included), relative to
// `root`.
std::vector<std::filesystem::path> files_below(std::filesystem::path const& root, output_folders const& folders) {
    std::vector<std::filesystem::path> files;
    for (auto const& folder : {folders.measurement, folders.session, folders.tiff, folders.envi}) {
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error))
            if (!it->is_directory() || it->is_symlink()) files.push_back(it->path().lexically_relative(root));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Makes the output folder ready for this run: an earlier run's files are removed, by the list it left. False, with
// the reason printed and nothing removed, when the run's folders hold a file that no earlier run wrote.
bool take_over(std::filesystem::path const& root, output_folders const& folders) {
    std::set<std::filesystem::path> written;
    std::ifstream list(root / written_list);
    for (std::string line; std::getline(list, line);) written.insert(line);
    std::vector<std::filesystem::path> foreign;
    for (auto const& file : files_below(root, folders))
        if (!written.contains(file)) foreign.push_back(file);
    if (!foreign.empty()) {
        std::printf("%s holds files that this example did not write, which it would replace or count as its own:\n",
                    root.c_str());
        for (auto const& file : foreign) std::printf("  %s\n", file.c_str());
        std::printf("name another output folder, or move these files away\n");
        return false;
    }
    std::error_code ignored;
    for (auto const& file : files_below(root, folders)) std::filesystem::remove(root / file, ignored);
    for (auto const& folder : {folders.measurement, folders.session, folders.tiff, folders.envi})
        std::filesystem::create_directories(folder, ignored);
    return true;
}

// Lists what this run wrote for the next run into the same folder.
void record_written(std::filesystem::path const& root, output_folders const& folders) {
    std::ofstream list(root / written_list, std::ios::trunc);
    for (auto const& file : files_below(root, folders)) list << file.string() << '\n';
}

hspex_export_general_settings_t exporting_into(std::filesystem::path const& folder) {
    hspex_export_general_settings_t general{};
    std::snprintf(general.export_dir, sizeof general.export_dir, "%s", folder.c_str());
    general.spectra_multiplier = 1;
    general.pan_scale = 1.0;
    return general;
}

// The worker of both passes keeps every measurement and every result.
hspex_worker_settings_t keeping_everything() {
    hspex_worker_settings_t settings{};
    settings.input_queue_size = 8;
    settings.mandatory_queue_size = 2;
    settings.supplementary_queue_size = 2;
    settings.output_queue_size = 8;
    return settings;
}

// The results of a worker as they came, for the summary.
struct result_record {
    int results = 0;
    int ok = 0, not_processed = 0, not_stored = 0, no_view = 0, dropped = 0;
    long long sequence_gaps = 0;  // frame ids skipped between consecutive results
    int out_of_order = 0;         // results whose handle or frame id did not exceed the one before
    int cubes = 0;
    cube_shape cube;  // of the last cube
    int views = 0;
    unsigned view_width = 0, view_height = 0, view_channels = 0;  // of the last view
    std::chrono::steady_clock::time_point first, last;
    int last_handle = 0;
    uint64_t last_frame = 0;

    void count_status(int status) {
        switch (status) {
        case status_ok: ++ok; break;
        case status_not_processed: ++not_processed; break;
        case status_not_stored: ++not_stored; break;
        case status_no_view: ++no_view; break;
        default: ++dropped;
        }
    }
    double per_second() const {
        double const seconds = std::chrono::duration<double>(last - first).count();
        return results > 1 && seconds > 0 ? (results - 1) / seconds : 0.0;
    }
};

// True when the measurement holds a cube with wavelengths; its shape goes into `shape`.
bool read_cube(int mesu, cube_shape& shape) {
    hspex_imbuffer_t cube{};
    if (!succeeded(hspex_measurement_get_data_image(mesu, "cube", &cube), "reading the cube")) return false;
    if (!cube.wavelength || cube.channels == 0) {
        ++failures;
        std::printf("the cube has no wavelengths\n");
        return false;
    }
    shape = {cube.width,  cube.height,        cube.channels,
             cube.format, cube.wavelength[0], cube.wavelength[cube.channels - 1]};
    return true;
}

// A view holds one output, an image of the cube's columns and rows.
void read_view(int view, result_record& record) {
    int count = 0;
    hspex_view_data_t output{};
    if (!succeeded(hspex_view_get_data_count(view, &count), "counting the view's outputs") ||
        (count > 0 && !succeeded(hspex_view_get_data(view, 0, &output), "reading the view")))
        return;
    ++record.views;
    record.view_width = output.data.width;
    record.view_height = output.data.height;
    record.view_channels = output.data.channels;
    if (count != 1 || output.data.width != record.cube.width || output.data.height != record.cube.height) {
        ++failures;
        std::printf("a view of %d outputs, the first %u x %u, for a cube of %u x %u\n", count, output.data.width,
                    output.data.height, record.cube.width, record.cube.height);
    }
}

// Takes the worker's next result into the record and frees its handles; the call's status (-30 when none came
// within the time limit). `first_cube` sees the measurement of the first result.
template <class FirstCube>
int take_result(int worker, int64_t timeout_ms, result_record& record, FirstCube&& first_cube) {
    int mesu = 0, view = 0;
    int const status = hspex_worker_get_next_result(worker, &mesu, &view, timeout_ms);
    if (status == status_not_available) return status;
    record.last = std::chrono::steady_clock::now();
    if (record.results++ == 0) record.first = record.last;
    record.count_status(status);
    if (status != status_ok) {
        ++failures;
        std::printf("a result came with status %d: %s\n", status, hspex_get_last_error_msg());
    }
    hspex_mesu_metadata_t metadata{};
    if (mesu != 0 && succeeded(hspex_measurement_get_metadata(mesu, &metadata), "reading the metadata")) {
        if (record.results > 1) {
            if (mesu <= record.last_handle || metadata.frame_id <= record.last_frame)
                ++record.out_of_order;
            else
                record.sequence_gaps += static_cast<long long>(metadata.frame_id - record.last_frame - 1);
        }
        record.last_handle = mesu;
        record.last_frame = metadata.frame_id;
        if (read_cube(mesu, record.cube)) {
            if (++record.cubes == 1) first_cube(mesu);
        }
    }
    if (view != 0) read_view(view, record);
    hspex_view_free(&view);
    hspex_measurement_free(&mesu);
    return status;
}

// Nothing left in the worker nor in the acquisition context's queue.
bool drained(int worker, int context) {
    hspex_worker_state_t state{};
    int queued = 0;
    if (!succeeded(hspex_worker_get_state(worker, &state), "reading the worker's state") ||
        (context != 0 && !succeeded(hspex_acq_cont_queue_used_get(context, &queued), "reading the queue")))
        return true;
    return state.measurementsInQueue == 0 && state.framesInQueue == 0 && state.sessionFilesInQueue == 0 &&
           state.measurementsBeingProcessed == 0 && state.resultsInQueue == 0 && queued == 0;
}

struct live_record {
    result_record results;
    int taken_while_acquiring = 0;
    std::filesystem::path tiff;  // the first result's cube, written as a multi-page TIFF
};

// The continuous run through a worker: the camera's measurements are stored raw in one session file by the first
// stage, and made into raw cubes and viewed by the second. Takes `count` results, then those still under way.
void acquire_through_worker(int context, int processing, int count, output_folders const& folders,
                            live_record& record) {
    double fps = 0;
    hspex_session_info_t const session{"example", 1, 0};
    if (!succeeded(hspex_acq_cont_operation_mode_set(context, operation_mode_internal), "switching to Internal") ||
        !succeeded(hspex_acq_cont_fps_get(context, &fps), "reading the frame rate") ||
        !succeeded(hspex_acq_cont_set_session_info(context, &session), "naming the session") ||
        !succeeded(hspex_proc_cont_set_args(processing, hspex_proc_args_t{Cube_Raw, 0}), "choosing the cube"))
        return;

    hspex_export_cube_settings_t cube_settings{};  // overwriting off: the folder holds no files but this run's
    cube_settings.allow_session_file = 1;
    cube_settings.operation_mode = operation_mode_internal;
    cube_settings.fps = fps;
    // The session writer's queue: frames it may hold before it slows the worker down, and the longest wait.
    cube_settings.soft_limit = 100;
    cube_settings.hard_limit = 200;
    cube_settings.max_queue_time = 1000;
    hspex_export_tiff_settings_t const tiff_settings{None, MultiPage};
    hspex_viewer_settings_t viewer_settings{};
    viewer_settings.userplugin = "";  // the built-in fallback image
    viewer_settings.pan_scale = 1.0;
    int worker = 0, session_exporter = 0, tiff_exporter = 0, viewer = 0;
    if (succeeded(hspex_exporter_create_cube(&session_exporter, exporting_into(folders.session), cube_settings),
                  "creating the session file exporter") &&
        succeeded(hspex_exporter_create_tiff(&tiff_exporter, exporting_into(folders.tiff), tiff_settings),
                  "creating the TIFF exporter") &&
        succeeded(hspex_viewer_create(&viewer, viewer_settings), "creating the viewer") &&
        succeeded(hspex_worker_create(&worker, keeping_everything()), "creating the worker") &&
        succeeded(hspex_worker_set_acq_cont(worker, context), "giving the worker the acquisition") &&
        succeeded(hspex_worker_set_proc_cont(worker, processing), "giving the worker the processing") &&
        succeeded(hspex_worker_set_exporter(worker, session_exporter), "giving the worker the exporter") &&
        succeeded(hspex_worker_set_viewer(worker, viewer), "giving the worker the viewer") &&
        succeeded(hspex_worker_start(worker), "starting the worker") &&
        succeeded(hspex_acq_cont_continuous_set(context, 1), "starting continuous acquisition")) {
        std::printf("continuous acquisition at %.1f frames per second through a worker\n", fps);
        auto const export_tiff = [&](int mesu) {
            hspex_mesu_metadata_t metadata{};
            if (succeeded(hspex_exporter_apply(tiff_exporter, mesu), "exporting the TIFF") &&
                succeeded(hspex_measurement_get_metadata(mesu, &metadata), "reading the metadata"))
                record.tiff = metadata.name;
        };
        while (record.taken_while_acquiring < count) {
            if (take_result(worker, 10000, record.results, export_tiff) == status_not_available) {
                ++failures;
                std::printf("no result within 10 s\n");
                break;
            }
            ++record.taken_while_acquiring;
        }
        succeeded(hspex_acq_cont_continuous_set(context, 0), "stopping continuous acquisition");
        // The measurements already on their way still become results: none is discarded.
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < limit) {
            if (take_result(worker, 500, record.results, export_tiff) == status_not_available &&
                drained(worker, context))
                break;
        }
        succeeded(hspex_exporter_flush(session_exporter), "completing the session file's frames");
    }
    // The worker lets go of the session file exporter; freeing that completes the session file.
    succeeded(hspex_worker_free(&worker), "freeing the worker");
    succeeded(hspex_viewer_free(&viewer), "freeing the viewer");
    succeeded(hspex_exporter_free(&tiff_exporter), "freeing the TIFF exporter");
    succeeded(hspex_exporter_free(&session_exporter), "freeing the session file exporter");
}

struct session_record {
    int operation_mode = 0;
    double fps = 0;      // of the header
    int frames = 0;      // stored frames
    int raw_frames = 0;  // of which hold a raw frame with the calibration and no cube
    unsigned thumbnail_width = 0, thumbnail_height = 0, thumbnail_channels = 0;
};

// Reads the written session file back: its header, its frames and its thumbnail.
void read_back_session(int session, char const* calibration_id, session_record& record) {
    if (!succeeded(hspex_session_file_get_operation_mode(session, &record.operation_mode), "reading the header") ||
        !succeeded(hspex_session_file_get_fps(session, &record.fps), "reading the frame rate") ||
        !succeeded(hspex_session_file_get_size(session, session_item_frames_no_gaps, &record.frames),
                   "counting the stored frames"))
        return;
    for (int number = 0; number < record.frames; ++number) {
        int mesu = 0;
        char id[256];
        hspex_imbuffer_t image{};
        if (!succeeded(hspex_session_file_get_mesu(session, number, session_item_frames_no_gaps, &mesu),
                       "reading a stored frame"))
            continue;
        bool const raw = hspex_measurement_get_data_image(mesu, "raw", &image) == status_ok;
        bool const calibrated =
            hspex_measurement_get_calib_id(mesu, id) == status_ok && std::string(id) == calibration_id;
        bool const cube = hspex_measurement_get_data_image(mesu, "cube", &image) == status_ok;
        if (raw && calibrated && !cube)
            ++record.raw_frames;
        else {
            ++failures;
            std::printf("stored frame %d: raw %d, calibration %d, cube %d\n", number, raw, calibrated, cube);
        }
        hspex_measurement_free(&mesu);
    }
    hspex_imbuffer_t thumbnail{};
    if (succeeded(hspex_session_file_get_thumbnail(session, &thumbnail), "reading the thumbnail")) {
        record.thumbnail_width = thumbnail.width;
        record.thumbnail_height = thumbnail.height;
        record.thumbnail_channels = thumbnail.channels;
    }
}

// The second pass, without camera: the session file's frames ingested into a worker that makes raw cubes of them
// and exports each as ENVI.
void replay_through_worker(int session, int processing, int frames, std::filesystem::path const& envi,
                           result_record& record) {
    int worker = 0, exporter = 0;
    if (succeeded(hspex_exporter_create_envi(&exporter, exporting_into(envi)), "creating the ENVI exporter") &&
        succeeded(hspex_worker_create(&worker, keeping_everything()), "creating the second worker") &&
        succeeded(hspex_worker_set_proc_cont(worker, processing), "giving the second worker the processing") &&
        succeeded(hspex_worker_set_exporter(worker, exporter), "giving the second worker the exporter") &&
        succeeded(hspex_worker_ingest_session_file(worker, session, "all"), "ingesting the session file") &&
        succeeded(hspex_worker_start(worker), "starting the second worker")) {
        for (int number = 0; number < frames; ++number) {
            if (take_result(worker, 30000, record, [](int) {}) == status_not_available) {
                ++failures;
                std::printf("the second pass gave no result within 30 s\n");
                break;
            }
        }
    }
    succeeded(hspex_worker_free(&worker), "freeing the second worker");
    succeeded(hspex_exporter_free(&exporter), "freeing the ENVI exporter");
}

// Files with the extension in the folder; with `paired`, only those beside a data file of their stem.
int files_in(std::filesystem::path const& folder, char const* extension, bool paired = false) {
    int files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        auto const& path = entry.path();
        if (path.extension() != extension) continue;
        auto data = path;
        files += !paired || std::filesystem::is_regular_file(data.replace_extension());
    }
    return files;
}

void print_results(char const* pass, result_record const& record) {
    std::printf(
        "  %s: %d ok, %d not processed, %d not stored, %d no view, %d dropped; %d out of order; "
        "%.1f results per second\n",
        pass, record.ok, record.not_processed, record.not_stored, record.no_view, record.dropped, record.out_of_order,
        record.per_second());
}

void print_summary(live_record const& live, session_record const& session, result_record const& replay,
                   output_folders const& folders, std::filesystem::path const& session_path) {
    auto const& results = live.results;
    std::printf("summary\n  results taken: %d while acquiring, %d after stopping\n", live.taken_while_acquiring,
                results.results - live.taken_while_acquiring);
    print_results("live results", results);
    std::printf("  frames dropped: %d dropped-frame events, %lld frame ids missing in the sequence\n",
                dropped_frame_events.load(), results.sequence_gaps);
    std::printf("  raw cubes made: %d, each %u x %u x %u %s, %u-%u nm\n", results.cubes, results.cube.width,
                results.cube.height, results.cube.channels, format_name(results.cube.format),
                results.cube.first_wavelength, results.cube.last_wavelength);
    std::printf("  views: %d, each %u x %u x %u\n", results.views, results.view_width, results.view_height,
                results.view_channels);
    std::printf("  session files in %s: %d\n", folders.session.c_str(), files_in(folders.session, ".vx3s"));
    std::printf(
        "  session file %s: operation mode %d at %.2f frames per second, %d frames stored, %d raw with the "
        "calibration and no cube; thumbnail %u x %u x %u\n",
        session_path.filename().c_str(), session.operation_mode, session.fps, session.frames, session.raw_frames,
        session.thumbnail_width, session.thumbnail_height, session.thumbnail_channels);
    std::printf("  TIFF files in %s: %d\n", folders.tiff.c_str(), files_in(folders.tiff, ".tiff"));
    print_results("second pass", replay);
    std::printf("  ENVI pairs in %s: %d\n", folders.envi.c_str(), files_in(folders.envi, ".hdr", true));

    // Every frame the camera delivered is a result or a drop the camera reported.
    if (results.results != results.ok || results.cubes != results.results || results.views != results.results ||
        results.out_of_order != 0 || session.frames < results.results || replay.results != session.frames ||
        replay.ok != replay.results || replay.out_of_order != 0) {
        ++failures;
        std::printf("  not every frame is accounted for\n");
    }
}

bool wait_until_ready(int context) {
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
        int ready = 0;
        if (!succeeded(hspex_acq_cont_ready_get(context, &ready), "asking whether the cameras are ready")) return false;
        if (ready) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // sleep: a poll: readiness comes with no event
    }
    ++failures;
    std::printf("the cameras were not ready within 30 s\n");
    return false;
}

// Acquires from the cameras of the calibration: one capture in the Software mode, then `count` results of a
// worker in continuous acquisition, stored in a session file that a second worker then replays.
void acquire(int calibration, int count, output_folders const& folders) {
    int context = 0, processing = 0, events = 0;
    if (!succeeded(hspex_acq_cont_create_from_calib(calibration, &context), "creating the acquisition context")) return;
    if (wait_until_ready(context) &&
        succeeded(hspex_register_external_event_callback(count_dropped_frame, event_dropped_frame, &events),
                  "registering the event callback") &&
        succeeded(hspex_proc_cont_create_from_calib(calibration, &processing), "creating the processing context")) {
        int mesu = 0;
        cube_shape captured;
        if (succeeded(hspex_acq_cont_operation_mode_set(context, operation_mode_software), "switching to Software") &&
            succeeded(hspex_acq_cont_capture(context, &mesu, 10000), "capturing") &&
            succeeded(hspex_proc_cont_set_args(processing, hspex_proc_args_t{Cube_Raw, 0}), "choosing the cube") &&
            succeeded(hspex_proc_cont_apply(processing, mesu), "processing a measurement") && read_cube(mesu, captured))
            std::printf("captured one measurement in the Software mode: raw cube %u x %u x %u\n", captured.width,
                        captured.height, captured.channels);
        hspex_measurement_free(&mesu);

        live_record live;
        acquire_through_worker(context, processing, count, folders, live);
        if (!live.tiff.empty()) std::printf("exported the first cube (%s) as a multi-page TIFF\n", live.tiff.c_str());

        char calibration_id[256] = "";
        succeeded(hspex_calib_get_id(calibration, calibration_id), "reading the calibration id");
        auto const session_path = folders.session / "example_001.vx3s";
        int session = 0;
        session_record stored;
        result_record replay;
        if (succeeded(hspex_session_file_load(session_path.c_str(), &session), "opening the written session file")) {
            read_back_session(session, calibration_id, stored);
            replay_through_worker(session, processing, stored.frames, folders.envi, replay);
        }
        hspex_session_file_free(&session);
        print_summary(live, stored, replay, folders, session_path);
    }
    hspex_proc_cont_free(&processing);
    if (events != 0) hspex_unregister_event_callback(events);
    hspex_acq_cont_free(&context);
}

void print_usage(char const* program) {
    std::printf(
        "usage: %s [session file] [calibration folder] [measurements] [--output folder]\n"
        "  Reads the session file (default: the sample session), then acquires the number of measurements (default\n"
        "  20) from the cameras of the calibration (default: the simulated camera) and exports them.\n"
        "  --output: the folder to write into (default: a new folder in the temporary folder); its folders\n"
        "  measurement, session, tiff and envi must hold nothing but the files of an earlier run, which are\n"
        "  replaced. Exits with 1 when a call failed or a frame is not accounted for.\n",
        program);
}

}  // namespace

int main(int argc, char** argv) {
    char const* session = HSPEX_SAMPLE_SESSION;
    char const* calibration_folder = HSPEX_SAMPLE_CALIBRATION;
    int count = 20;
    std::filesystem::path output;
    for (int index = 1; index < argc; ++index) {
        std::string const argument = argv[index];
        if (argument == "--help" || argument == "-h") {
            print_usage(argv[0]);
            return 0;
        }
        if (argument == "--output" && index + 1 < argc)
            output = argv[++index];
        else if (std::filesystem::is_directory(argument))
            calibration_folder = argv[index];
        else if (!argument.empty() && argument.size() < 6 &&
                 argument.find_first_not_of("0123456789") == std::string::npos && std::atoi(argv[index]) > 0)
            count = std::atoi(argv[index]);
        else
            session = argv[index];  // the library says why when it cannot open it
    }

    if (output.empty()) {
        std::string folder = (std::filesystem::temp_directory_path() / "hspex_example_XXXXXX").string();
        if (!mkdtemp(folder.data())) {
            std::printf("no output folder could be made like %s: %s\n", folder.c_str(), std::strerror(errno));
            return 1;
        }
        output = folder;
    }
    std::error_code error;
    std::filesystem::create_directories(output, error);
    if (error) {
        std::printf("the output folder %s could not be made: %s\n", output.c_str(), error.message().c_str());
        return 1;
    }
    auto const folders = folders_below(output);
    if (!take_over(output, folders)) return 1;
    std::printf("writing into %s\n", output.c_str());

    succeeded(hspex_register_log_callback(print_log, loglevel_warning), "registering the log callback");
    // An empty path: the settings of the user's settings directory.
    succeeded(hspex_init("", loglevel_warning), "initialising the library");

    char version[256];
    if (succeeded(hspex_version(version), "reading the version")) std::printf("%s\n", version);

    read_session(session, folders.measurement);
    int calibration = 0;
    if (succeeded(hspex_calib_create_from_path(calibration_folder, &calibration), "opening the calibration")) {
        print_calibration(calibration);
        acquire(calibration, count, folders);
    }
    hspex_calib_free(&calibration);
    succeeded(hspex_shutdown(), "shutting down");
    record_written(output, folders);
    return failures == 0 ? 0 : 1;
}
