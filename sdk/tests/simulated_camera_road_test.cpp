// The road of one shot on the shipped sample calibration, through the public C interface alone: the simulated
// camera's frames become measurements, and a processing context makes cubes of them.
#include "acquisition_setup.hpp"

#include "hspex.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using acquisition_test::eventually;

// Generous for a loaded machine: the camera makes a frame every 50 ms.
constexpr int wait_ms = 30000;
constexpr int measurements_in_run = 16;

// The calibration tiles the camera's 256 × 256 frame into 4 × 4 channels of 64 × 64 pixels, one band each,
// at 500, 550, ... 1250 nm; the cube has the size of a channel.
constexpr std::uint32_t cube_side = 64;
constexpr std::uint32_t frame_side = 256;
constexpr std::uint16_t bands = 16;

std::vector<std::uint32_t> calibration_wavelengths() {
    std::vector<std::uint32_t> wavelengths;
    for (std::uint32_t band = 0; band < bands; ++band) wavelengths.push_back(500 + 50 * band);
    return wavelengths;
}

// A measurement handle freed at the end of its scope.
struct scoped_measurement {
    int handle = 0;
    scoped_measurement() = default;
    scoped_measurement(scoped_measurement const&) = delete;
    scoped_measurement& operator=(scoped_measurement const&) = delete;
    ~scoped_measurement() { EXPECT_EQ(hspex_measurement_free(&handle), status_ok); }
};

hspex_mesu_metadata_t metadata_of(int mesu) {
    hspex_mesu_metadata_t metadata{};
    EXPECT_EQ(hspex_measurement_get_metadata(mesu, &metadata), status_ok) << last_error();
    return metadata;
}

// The image item `key` of the measurement, as 16-bit counts.
std::vector<std::uint16_t> counts(int mesu, char const* key, hspex_imbuffer_t& image) {
    image = hspex_imbuffer_t{};
    EXPECT_EQ(hspex_measurement_get_data_image(mesu, key, &image), status_ok) << key << ": " << last_error();
    if (image.format != imbuffer_format_uint16 || image.data == nullptr) {
        ADD_FAILURE() << key << " holds format " << image.format;
        return {};
    }
    std::vector<std::uint16_t> values(image.length / sizeof(std::uint16_t));
    std::memcpy(values.data(), image.data, values.size() * sizeof(std::uint16_t));
    return values;
}

// The measurement's "cube": the calibration's size and wavelengths. Its counts, channels interleaved per pixel.
std::vector<std::uint16_t> cube_counts_of(int mesu) {
    hspex_imbuffer_t cube{};
    auto values = counts(mesu, "cube", cube);
    EXPECT_EQ(cube.width, cube_side);
    EXPECT_EQ(cube.height, cube_side);
    EXPECT_EQ(cube.channels, bands);
    EXPECT_EQ(cube.bytes, sizeof(std::uint16_t));
    EXPECT_EQ(cube.length, cube_side * cube_side * bands * sizeof(std::uint16_t));
    if (cube.wavelength == nullptr) {
        ADD_FAILURE() << "the cube has no wavelengths";
    } else {
        EXPECT_EQ(std::vector<std::uint32_t>(cube.wavelength, cube.wavelength + cube.channels),
                  calibration_wavelengths());
    }
    return values;
}

// Identity lenses and homographies: band k at (x, y) is the frame's pixel at (x, y) of the k-th tile, the tiles
// counted row by row.
void expect_tiles_of_frame(std::vector<std::uint16_t> const& cube, int mesu) {
    hspex_imbuffer_t frame{};
    auto const raw = counts(mesu, "raw", frame);
    ASSERT_EQ(frame.width, frame_side);
    ASSERT_EQ(frame.height, frame_side);
    ASSERT_EQ(cube.size(), std::size_t{cube_side} * cube_side * bands);
    int mismatches = 0;
    for (std::uint32_t y = 0; y < cube_side; ++y) {
        for (std::uint32_t x = 0; x < cube_side; ++x) {
            for (std::uint32_t band = 0; band < bands; ++band) {
                std::uint32_t const column = band % 4 * cube_side + x, row = band / 4 * cube_side + y;
                if (cube[(y * cube_side + x) * bands + band] != raw[row * frame_side + column]) ++mismatches;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    // The camera writes its text in the 12-bit range: the cube is not empty.
    EXPECT_EQ(*std::ranges::max_element(cube), 255 * 16);
}

// Counts the dropped-frame events that name the context under test; each asks the library which one it names.
std::atomic<int> context_under_test{0};
std::atomic<int> dropped_frame_events{0};
std::atomic<int> foreign_events{0};

void count_dropped_frame(int, int event) {
    int context = 0;
    if (hspex_event_get_acquisition_data(event, &context) == status_ok && context == context_under_test.load())
        ++dropped_frame_events;
    else
        ++foreign_events;
}

// The counting callback, registered for the scope's lifetime.
struct dropped_frame_counter {
    int id = 0;
    explicit dropped_frame_counter(int context) {
        context_under_test = context;
        dropped_frame_events = 0;
        foreign_events = 0;
        EXPECT_EQ(hspex_register_external_event_callback(count_dropped_frame, event_dropped_frame, &id), status_ok);
        EXPECT_GT(id, 0);
    }
    dropped_frame_counter(dropped_frame_counter const&) = delete;
    dropped_frame_counter& operator=(dropped_frame_counter const&) = delete;
    ~dropped_frame_counter() { EXPECT_EQ(hspex_unregister_event_callback(id), status_ok); }
};

// The shipped calibration, a live context on it that is ready for commands, and a processing context.
class SimulatedCameraRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(hspex_calib_create_from_path(HSPEX_SAMPLE_CALIBRATION, &calibration), status_ok) << last_error();
        ASSERT_EQ(hspex_acq_cont_create_from_calib(calibration, &acquisition), status_ok) << last_error();
        // The camera boots for about a second.
        ASSERT_TRUE(eventually([&] {
            int ready = 0;
            return hspex_acq_cont_ready_get(acquisition, &ready) == status_ok && ready == 1;
        })) << last_error();
        ASSERT_EQ(hspex_proc_cont_create_from_calib(calibration, &processing), status_ok) << last_error();
    }
    void TearDown() override {
        EXPECT_EQ(hspex_proc_cont_free(&processing), status_ok);
        EXPECT_EQ(hspex_acq_cont_free(&acquisition), status_ok);
        EXPECT_EQ(hspex_calib_free(&calibration), status_ok);
    }

    void process(int mesu, hspex_processing_mode_t mode) const {
        ASSERT_EQ(hspex_proc_cont_set_args(processing, hspex_proc_args_t{mode, 0}), status_ok) << last_error();
        ASSERT_EQ(hspex_proc_cont_apply(processing, mesu), status_ok) << last_error();
    }

    int calibration = 0;
    int acquisition = 0;
    int processing = 0;
};

TEST_F(SimulatedCameraRoad, AContinuousRunGivesRawCubesInFrameOrderAndAccountsForEveryGap) {
    hspex_operation_mode_t mode = operation_mode_changing;
    ASSERT_EQ(hspex_acq_cont_operation_mode_get(acquisition, &mode), status_ok) << last_error();
    EXPECT_EQ(mode, operation_mode_software);
    ASSERT_EQ(hspex_acq_cont_operation_mode_set(acquisition, operation_mode_internal), status_ok) << last_error();
    ASSERT_EQ(hspex_acq_cont_operation_mode_get(acquisition, &mode), status_ok) << last_error();
    EXPECT_EQ(mode, operation_mode_internal);
    double fps = 0;
    ASSERT_EQ(hspex_acq_cont_fps_get(acquisition, &fps), status_ok) << last_error();
    EXPECT_EQ(fps, 20.0);  // set by the mode's script

    std::optional<dropped_frame_counter> counter(std::in_place, acquisition);
    // A short queue and a consumer that falls behind once: the camera's frames meet a full queue.
    ASSERT_EQ(hspex_acq_cont_queue_size_set(acquisition, 2), status_ok) << last_error();
    ASSERT_EQ(hspex_acq_cont_continuous_set(acquisition, 1), status_ok) << last_error();
    std::vector<hspex_mesu_metadata_t> taken;
    for (int index = 0; index < measurements_in_run; ++index) {
        if (index == measurements_in_run / 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(400));  // sleep: pacing: the consumer lags once
        scoped_measurement next;
        ASSERT_EQ(hspex_acq_cont_get_next_measurement(acquisition, &next.handle, wait_ms), status_ok)
            << index << ": " << last_error();
        ASSERT_NO_FATAL_FAILURE(process(next.handle, Cube_Raw));
        expect_tiles_of_frame(cube_counts_of(next.handle), next.handle);
        taken.push_back(metadata_of(next.handle));
        EXPECT_EQ(taken.back().processing_mode, Cube_Raw);
        EXPECT_EQ(taken.back().integration_time, 10.0);  // set by the start script
    }
    ASSERT_EQ(hspex_acq_cont_continuous_set(acquisition, 0), status_ok) << last_error();

    // Every frame lost between two measurements leaves a gap in the frame ids and holds a sequence number of
    // its own, and was announced with a dropped-frame event (those before and after the run count as well).
    std::uint64_t missing = 0;
    for (std::size_t index = 1; index < taken.size(); ++index) {
        auto const& earlier = taken[index - 1];
        auto const& later = taken[index];
        ASSERT_GT(later.frame_id, earlier.frame_id) << index;
        EXPECT_EQ(later.frame_id - earlier.frame_id, later.session_info.sequence_no - earlier.session_info.sequence_no)
            << index;
        missing += later.frame_id - earlier.frame_id - 1;
    }
    EXPECT_GT(missing, 0u) << "the paused consumer must have cost frames";
    EXPECT_TRUE(eventually([&] { return static_cast<std::uint64_t>(dropped_frame_events.load()) >= missing; }))
        << dropped_frame_events.load() << " events for " << missing << " missing frames";
    counter.reset();
    EXPECT_EQ(foreign_events.load(), 0);
    RecordProperty("dropped_frame_events", dropped_frame_events.load());
    RecordProperty("frames_missing_in_run", static_cast<int>(missing));
}

TEST_F(SimulatedCameraRoad, ADarkCapturedInSoftwareModeServesTheNextCapturesDarkSubtractedCube) {
    int capabilities = 0;
    ASSERT_EQ(hspex_calib_get_capabilities(calibration, operation_mode_software, &capabilities), status_ok)
        << last_error();
    EXPECT_EQ(capabilities, ACQUISITION_CAPTURE | PROCESSING_CUBE_RAW | PROCESSING_CUBE_DARKSUBTRACT);
    ASSERT_EQ(hspex_calib_get_capabilities(calibration, operation_mode_internal, &capabilities), status_ok)
        << last_error();
    EXPECT_EQ(capabilities, ACQUISITION_CONTINUOUS | PROCESSING_SET_DARK);

    scoped_measurement dark;
    ASSERT_EQ(hspex_acq_cont_capture(acquisition, &dark.handle, wait_ms), status_ok) << last_error();
    ASSERT_EQ(hspex_proc_cont_set_reference(processing, dark.handle, reference_dark), status_ok) << last_error();
    int has = 0;
    ASSERT_EQ(hspex_proc_cont_has_reference(processing, reference_dark, &has), status_ok) << last_error();
    EXPECT_EQ(has, 1);

    scoped_measurement shot;
    ASSERT_EQ(hspex_acq_cont_capture(acquisition, &shot.handle, wait_ms), status_ok) << last_error();
    EXPECT_GT(metadata_of(shot.handle).frame_id, metadata_of(dark.handle).frame_id);
    // The same shot and the dark as raw cubes, to compare with.
    scoped_measurement raw_shot;
    ASSERT_EQ(hspex_measurement_deep_copy(shot.handle, &raw_shot.handle), status_ok) << last_error();
    ASSERT_NO_FATAL_FAILURE(process(raw_shot.handle, Cube_Raw));
    ASSERT_NO_FATAL_FAILURE(process(dark.handle, Cube_Raw));
    ASSERT_NO_FATAL_FAILURE(process(shot.handle, Cube_DarkSubtract));

    // The processing mode follows the cube; the capture mode is the one recorded when a measurement is loaded.
    auto const metadata = metadata_of(shot.handle);
    EXPECT_EQ(metadata.processing_mode, Cube_DarkSubtract);
    EXPECT_EQ(metadata.measurement_flags, 0);  // the dark was taken at the same integration time
    auto const subtracted = cube_counts_of(shot.handle);
    auto const shot_counts = cube_counts_of(raw_shot.handle);
    auto const dark_counts = cube_counts_of(dark.handle);
    ASSERT_EQ(subtracted.size(), shot_counts.size());
    ASSERT_EQ(dark_counts.size(), shot_counts.size());
    // Both at the same integration time: the dark's counts come off unscaled, and never below zero.
    int mismatches = 0;
    for (std::size_t at = 0; at < subtracted.size(); ++at) {
        int const expected = std::max(0, int{shot_counts[at]} - int{dark_counts[at]});
        if (subtracted[at] != expected) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
    // The lines that change from frame to frame lie below the frame's edge: the camera's text, bright in the
    // shot, is gone from the subtracted cube.
    EXPECT_EQ(*std::ranges::max_element(shot_counts), 255 * 16);
    EXPECT_EQ(*std::ranges::max_element(subtracted), 0);

    // Saved and read back, it holds the same cube and was recorded dark-subtracted.
    auto const folder = std::filesystem::temp_directory_path() / ("hspex_road_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    hspex_save_args_t save{};
    ASSERT_EQ(hspex_measurement_save(shot.handle, folder.c_str(), save), status_ok) << last_error();
    scoped_measurement loaded;
    ASSERT_EQ(hspex_measurement_load((folder / (std::string(metadata.name) + ".vx3")).c_str(), &loaded.handle),
              status_ok)
        << last_error();
    auto const recorded = metadata_of(loaded.handle);
    EXPECT_EQ(recorded.processing_mode, Cube_DarkSubtract);
    EXPECT_EQ(recorded.capture_mode, Cube_DarkSubtract);
    EXPECT_EQ(recorded.frame_id, metadata.frame_id);
    EXPECT_EQ(cube_counts_of(loaded.handle), subtracted);
    std::filesystem::remove_all(folder);
}

}  // namespace
