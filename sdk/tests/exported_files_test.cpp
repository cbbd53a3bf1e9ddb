// What the exporters write, as the header describes it: the session file's header and info file, what an existing
// file meets, the ENVI header, the TIFF XMP scale, the thumbnail of a float cube and the names of replayed frames.
#include "export_setup.hpp"
#include "last_error.hpp"
#include "measurement_handle.hpp"
#include "stores.hpp"

#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/session_file.hpp"

#include "hspex.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar;
using namespace vexlar::data;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string file_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ExportedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("hspex_exported_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  "_" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path folder;
};

// A frame of the session `session`, video 1, with a 4 x 5 raw image.
std::shared_ptr<Measurement> frame(std::string const& session, std::uint32_t sequence,
                                   OperatingMode::OperatingMode mode = OperatingMode::Internal,
                                   std::optional<double> fps = 20.0) {
    auto made = std::make_shared<Measurement>("/data/shots", "shot", 12.5, AssemblyData::currentAssemblyData(),
                                              std::make_shared<ProductData const>(ProductData{"Baltora1", "SN-0042"}),
                                              time_point{1'700'000'000'000'000'000ns}, time_point{}, "init_factory_abc",
                                              nullptr, nullptr, nullptr, nullptr, "",
                                              "frame " + std::to_string(sequence), session, sequence, 1u, 1, sequence,
                                              Measurement::capability_set{}, true, mode, fps);
    made->addDataElement("raw", {GenericData<std::uint16_t>::create(4, 5, 1, MemoryFactory::FactoryArgs{})});
    return made;
}

// `measurement` with a reflectance cube of 4 x 5 pixels and the bands 500, 550 and 600 nm, every sample `value`.
template <class Sample>
std::shared_ptr<Measurement> with_cube(std::shared_ptr<Measurement> measurement, Sample value) {
    auto cube = GenericData<Sample>::create(4, 5, 3, MemoryFactory::FactoryArgs{});
    std::fill_n(cube->get_data(), cube->length(), value);
    measurement->addDataElement(
        "cube", {std::make_shared<ProcDataGen>(std::make_shared<Cube>(
                    std::make_shared<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{500, 550, 600}),
                    cube->freeze(), CaptureMode::Cube_Reflectance))});
    return measurement;
}

using handle = sdk_test::measurement_handle;

hspex_export_cube_settings_t session_settings() {
    hspex_export_cube_settings_t settings{};
    settings.allow_session_file = 1;
    settings.write_info_file = 1;
    settings.operation_mode = operation_mode_external;
    settings.fps = 7.5;
    settings.soft_limit = 100;
    settings.hard_limit = 100;
    return settings;
}

// Makes an exporter with `create`, applies it to the measurement and frees it (which completes what it holds).
int export_once(int measurement, std::function<int(int*)> const& create) {
    int exporter = 0;
    if (int const made = create(&exporter); made != status_ok) return made;
    int const status = hspex_exporter_apply(exporter, measurement);
    EXPECT_EQ(hspex_exporter_free(&exporter), status_ok);
    return status;
}

// The session file <session>_001.vx3s that a cube exporter writes of the measurement into `folder`, opened; 0 when
// either step failed.
int written_session_file(int measurement, fs::path const& folder, std::string const& session) {
    EXPECT_EQ(export_once(measurement,
                          [&](int* exporter) {
                              return hspex_exporter_create_cube(exporter, general_settings_into(folder),
                                                                session_settings());
                          }),
              status_ok)
        << last_error();
    int file = 0;
    EXPECT_EQ(hspex_session_file_load((folder / (session + "_001.vx3s")).c_str(), &file), status_ok) << last_error();
    return file;
}

}  // namespace

// The header holds the operating mode and frame rate of the frame that starts the file, not those of the settings,
// which are only checked; the info file says the same.
TEST_F(ExportedFiles, TheSessionHeaderTakesTheModeAndRateOfItsFirstFrame) {
    struct row {
        std::string session;
        OperatingMode::OperatingMode mode;
        std::optional<double> fps;
        std::string info;  // the lines before the frame's
    };
    row const rows[] = {
        {"software", OperatingMode::Software, std::nullopt, "OperationMode: Software\n"},
        {"internal", OperatingMode::Internal, 20.0, "OperationMode: Internal\nFPS: 20\n"},
    };
    for (auto const& [session, mode, fps, info] : rows) {
        handle const first(frame(session, 1, mode, fps));
        int file = written_session_file(first, folder, session);
        ASSERT_NE(file, 0);
        int stored_mode = 0;
        double stored_fps = -1;
        EXPECT_EQ(hspex_session_file_get_operation_mode(file, &stored_mode), status_ok);
        EXPECT_EQ(stored_mode, static_cast<int>(mode)) << session;
        EXPECT_EQ(hspex_session_file_get_fps(file, &stored_fps), fps ? status_ok : status_not_available) << session;
        EXPECT_EQ(fps.value_or(-1), stored_fps) << session;
        hspex_session_file_free(&file);
        EXPECT_EQ(file_text(folder / (session + "_001.info")), info + "Frame #0001:  Name=shot\n");
    }
}

// Only the cube exporter refuses an existing file (or, permissive, skips it); the TIFF, ENVI and view exporters
// replace it, permissive or not.
TEST_F(ExportedFiles, OnlyTheCubeExporterKeepsAnExistingFile) {
    struct row {
        std::string exporter;
        std::function<int(int*, hspex_export_general_settings_t const&)> create;
        int kept_status;  // what meeting the existing file gives, not permissive and permissive; 0: replaced
        int permissive_kept_status;
    };
    std::string const& plugin = mean_plugin();
    row const rows[] = {
        {"cube",
         [](int* e, auto const& g) {
             auto settings = session_settings();
             settings.write_info_file = 0;
             return hspex_exporter_create_cube(e, g, settings);
         },
         status_error, status_not_stored},
        {"tiff",
         [](int* e, auto const& g) {
             return hspex_exporter_create_tiff(e, g, {None, MultiPage});
         },
         0, 0},
        {"envi", [](int* e, auto const& g) { return hspex_exporter_create_envi(e, g); }, 0, 0},
        {"view", [&plugin](int* e, auto const& g) { return hspex_exporter_create_view(e, g, {plugin.c_str()}); }, 0, 0},
    };
    handle const measurement(with_cube<std::uint16_t>(frame("existing", 1), 1000));
    for (auto const& each : rows) {
        auto const& [exporter, create, kept_status, permissive_kept_status] = each;
        for (int const permissive : {0, 1}) {
            auto const target = folder / (exporter + std::to_string(permissive));
            auto general = general_settings_into(target);
            general.permissive = permissive;
            auto const make = [&](int* made) { return each.create(made, general); };
            ASSERT_EQ(export_once(measurement, make), status_ok) << exporter << ": " << last_error();
            auto const names = names_in(target);
            ASSERT_FALSE(names.empty()) << exporter;
            for (auto const& name : names) std::ofstream(target / name, std::ios::trunc) << "old";
            int const expected = permissive ? permissive_kept_status : kept_status;
            EXPECT_EQ(export_once(measurement, make), expected == 0 ? status_ok : expected)
                << exporter << " " << permissive;
            EXPECT_EQ(names_in(target), names) << exporter << " " << permissive;
            for (auto const& name : names)
                EXPECT_EQ(file_text(target / name) == "old", expected != 0)
                    << exporter << " " << permissive << " " << name;
        }
    }
}

// The ENVI header: the data type code of the samples, little-endian, interleaved by pixel, the key "Wavelength" with
// the bands, no fwhm and no map info, the z plot titles of the mode; the reflectance scale only over integers.
TEST_F(ExportedFiles, TheEnviHeaderDescribesTheSamplesAndScalesOnlyIntegerReflectance) {
    struct row {
        std::string name;
        std::shared_ptr<Measurement> measurement;
        int data_type;
        std::uintmax_t sample_bytes;
    };
    row const rows[] = {
        {"u8", with_cube<std::uint8_t>(frame("envi", 1), 10), 1, 1},
        {"u16", with_cube<std::uint16_t>(frame("envi", 2), 1000), 12, 2},
        {"u32", with_cube<std::uint32_t>(frame("envi", 3), 1000), 13, 4},
        {"f32", with_cube<float>(frame("envi", 4), 0.5f), 4, 4},
    };
    for (auto const& [name, measurement, data_type, sample_bytes] : rows) {
        measurement->setName(name);
        handle const exported(measurement);
        ASSERT_EQ(export_once(exported,
                              [&](int* exporter) {
                                  return hspex_exporter_create_envi(exporter, general_settings_into(folder));
                              }),
                  status_ok)
            << last_error();
        std::string const header = file_text(folder / (name + "_ref.hdr"));
        EXPECT_TRUE(contains(header, "\ndata type = " + std::to_string(data_type) + "\n")) << header;
        EXPECT_TRUE(contains(header, "\nbyte order = 0\n")) << header;
        EXPECT_TRUE(contains(header, "\ninterleave = BIP\n")) << header;
        EXPECT_TRUE(contains(header, "\nWavelength = {500,550,600}\n")) << header;
        EXPECT_TRUE(contains(header, "\nwavelength units = nm\n")) << header;
        EXPECT_TRUE(contains(header, "\nz plot titles = {wavelength [nm]!N, reflectance [%*100]}\n")) << header;
        EXPECT_FALSE(contains(header, "fwhm")) << header;
        EXPECT_FALSE(contains(header, "map info")) << header;
        EXPECT_EQ(contains(header, "\nreflectance scale factor = 10000\n"), name != "f32") << header;
        EXPECT_EQ(fs::file_size(folder / (name + "_ref")), 4 * 5 * 3 * sample_bytes) << name;
    }
}

// The TIFF's XMP gives the reflectance of 100 % as 10000 whatever the samples, floats included.
TEST_F(ExportedFiles, TheTiffXmpScalesReflectanceForEverySampleType) {
    std::string const scale = "<Vexlar:ReferenceValue100>10000</Vexlar:ReferenceValue100>";
    handle const integers(with_cube<std::uint16_t>(frame("tiff", 1), 1000));
    handle const floats(with_cube<float>(frame("tiff", 2), 0.5f));
    for (int const measurement : {static_cast<int>(integers), static_cast<int>(floats)}) {
        fs::remove_all(folder);
        ASSERT_EQ(export_once(
                      measurement,
                      [&](int* exporter) {
                          return hspex_exporter_create_tiff(exporter, general_settings_into(folder), {None, MultiPage});
                      }),
                  status_ok)
            << last_error();
        EXPECT_TRUE(contains(file_text(folder / "shot_ref.tiff"), scale)) << measurement;
    }
}

// The built-in view shows a cube's values against the largest count of its bit depth: a float cube, whose
// reflectance lies in 0..1, comes out black, in the session file's thumbnail as in a viewer's view.
TEST_F(ExportedFiles, AFloatCubeLooksBlackThroughTheBuiltInView) {
    struct row {
        std::string session;
        std::shared_ptr<Measurement> measurement;
        bool black;
    };
    row const rows[] = {
        {"integers", with_cube<std::uint16_t>(frame("integers", 1), 30000), false},
        {"floats", with_cube<float>(frame("floats", 1), 0.5f), true},
    };
    hspex_viewer_settings_t viewer_settings{};
    viewer_settings.userplugin = "";
    viewer_settings.pan_scale = 1.0;
    int viewer = 0;
    ASSERT_EQ(hspex_viewer_create(&viewer, viewer_settings), status_ok) << last_error();
    auto const is_black = [](std::uint8_t const* pixels, std::size_t bytes) {
        return std::all_of(pixels, pixels + bytes, [](std::uint8_t value) { return value == 0; });
    };
    for (auto const& [session, measurement, black] : rows) {
        handle const shown(measurement);
        int view = 0;
        ASSERT_EQ(hspex_viewer_apply(viewer, shown, &view), status_ok) << last_error();
        hspex_view_data_t output{};
        ASSERT_EQ(hspex_view_get_data(view, 0, &output), status_ok) << last_error();
        EXPECT_EQ(is_black(output.data.data, output.data.length), black) << session;
        hspex_view_free(&view);

        int file = written_session_file(shown, folder, session);
        ASSERT_NE(file, 0);
        hspex_imbuffer_t thumbnail{};
        ASSERT_EQ(hspex_session_file_get_thumbnail(file, &thumbnail), status_ok);
        ASSERT_NE(thumbnail.data, nullptr) << session;
        EXPECT_EQ(is_black(thumbnail.data, 3u * thumbnail.length), black) << session;
        hspex_session_file_free(&file);
    }
    hspex_viewer_free(&viewer);
}

namespace {

// A recording "recorded.vx3s" in `folder` of the frames with the sequence numbers 0, 1 and 3, each with a cube:
// the frame 2 is missing, so that the frames counted with their gaps and those without differ from the third on.
fs::path recording(fs::path const& folder) {
    auto const path = folder / "recorded.vx3s";
    SessionFile file(path, SessionFile::IOmode::Create, {});
    for (std::uint32_t const sequence : {0u, 1u, 3u})
        EXPECT_TRUE(file.write(with_cube<std::uint16_t>(frame("field_a", sequence), 1000)));
    return path;
}

}  // namespace

// A frame read from a session file is named by its index in the list it was read through, and its exports by the
// file's stem and that index: the frame with the sequence number 3 is frame 3 with the gaps, frame 2 without.
TEST_F(ExportedFiles, AReplayedFrameIsNamedByItsIndexInTheListItWasReadThrough) {
    int file = 0;
    ASSERT_EQ(hspex_session_file_load(recording(folder).c_str(), &file), status_ok) << last_error();
    struct row {
        int type, index;
        std::string name;
    };
    row const rows[] = {{session_item_frames, 3, "0003"}, {session_item_frames_no_gaps, 2, "0002"}};
    for (auto const& [type, index, name] : rows) {
        int measurement = 0;
        ASSERT_EQ(hspex_session_file_get_mesu(file, index, type, &measurement), status_ok) << last_error();
        hspex_mesu_metadata_t metadata{};
        ASSERT_EQ(hspex_measurement_get_metadata(measurement, &metadata), status_ok);
        EXPECT_EQ(std::string(metadata.name), name);
        EXPECT_EQ(metadata.session_info.sequence_no, 3u);
        auto const exports = folder / ("envi" + name);
        ASSERT_EQ(export_once(measurement,
                              [&](int* exporter) {
                                  return hspex_exporter_create_envi(exporter, general_settings_into(exports));
                              }),
                  status_ok)
            << last_error();
        EXPECT_EQ(names_in(exports),
                  (std::set<std::string>{"recorded_" + name + "_ref", "recorded_" + name + "_ref.hdr"}));
        hspex_measurement_free(&measurement);
    }
    hspex_session_file_free(&file);
}

// Replayed frames written into a session file: the info file names the frame that starts the file after the file it
// came from, the others by their index alone (here without the gaps), each under its sequence number.
TEST_F(ExportedFiles, TheInfoFileNamesTheFirstReplayedFrameAfterItsSource) {
    int file = 0;
    ASSERT_EQ(hspex_session_file_load(recording(folder).c_str(), &file), status_ok) << last_error();
    auto const exports = folder / "replayed";
    int exporter = 0;
    ASSERT_EQ(hspex_exporter_create_cube(&exporter, general_settings_into(exports), session_settings()), status_ok)
        << last_error();
    for (int index = 0; index < 3; ++index) {
        int measurement = 0;
        ASSERT_EQ(hspex_session_file_get_mesu(file, index, session_item_frames_no_gaps, &measurement), status_ok);
        EXPECT_EQ(hspex_exporter_apply(exporter, measurement), status_ok) << last_error();
        hspex_measurement_free(&measurement);
    }
    EXPECT_EQ(hspex_exporter_free(&exporter), status_ok);
    hspex_session_file_free(&file);
    EXPECT_EQ(file_text(exports / "field_a_001.info"),
              "OperationMode: Internal\nFPS: 20\nFrame #0000:  Name=recorded_0000\nFrame #0001:  Name=0001\n"
              "Frame #0002:  dropped\nFrame #0003:  Name=0002\n");
}
