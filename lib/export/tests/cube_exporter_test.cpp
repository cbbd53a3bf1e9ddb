/*
 * Exports small synthetic frames through CubeExporter into scratch folders and reads the files
 * back to check names, contents, logged messages and failures. Frames come from frame() and
 * exporters from exporter(), both with defaults that a test overrides by name. Where session files
 * are read back, the exporter has been destroyed or flushed first, as both complete its closed
 * files. Settings load once per process, so tests of a given sequence span run in a fresh one.
 * Further tests cover full queues, full disks, finishing threads, thumbnails and log callbacks
 * that call back into the exporter.
 */
#include "vexlar/export/cube_exporter.hpp"

#include "cube_exporter_pimpl.hpp"
#include "hspex_test/processing_setup.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/data/StringData.h"
#include "vexlar/data/session_file.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/eventually.hpp"
#include "hspex_test/file_size_limit.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/process_threads.hpp"
#include "hspex_test/settings_directory.hpp"
#include "vexlar/threads/callbacks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

namespace vexlar::processing {
namespace {

namespace fs = std::filesystem;
using data::Measurement;
using data::SessionFile;
using hspex_test::scoped_capture;
using test::measurement_ptr;
using test::scratch;

// The texts are recognisable on purpose: a legacy export puts the first into init.daq and the
// third into init.dac, where a test compares them. Each call makes a new object, so frames do not
// share one.
std::shared_ptr<calibfile::CalibFile> calibration() {
    return std::make_shared<calibfile::CalibFile>(calibfile::CalibFile{"calibration bytes", "x", "delta bytes"});
}

// The defaults lead to the file stem "s_007": session "s" and video 7 padded to three digits. The
// tests use designated initialisers, which must follow the order of declaration, so moving a field
// breaks them. The folder is meant not to exist, so that no calibration can be found next to the
// source.
struct frame_recipe {
    std::string name = "m1";
    std::uint32_t seq = 1;
    std::string session = "s";
    std::uint32_t video = 7;
    std::optional<double> fps = 10.0;
    data::OperatingMode::OperatingMode mode = data::OperatingMode::Internal;
    std::string folder = "/nonexistent_hspex_source";
    bool with_calibration = true;
};

// Builds a measurement in memory with one small "raw" item, enough for an export. Without
// calibration a null pointer is passed, which the exporter has to report.
measurement_ptr frame(frame_recipe const& recipe) {
    auto made = std::make_shared<Measurement>(
        recipe.folder, recipe.name, 10.0, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{"P", "1"}), std::chrono::system_clock::now(),
        data::time_point(), "init.daq", recipe.with_calibration ? calibration() : nullptr, nullptr, nullptr, nullptr,
        "", "", recipe.session, recipe.seq, recipe.video, 1, recipe.seq, Measurement::capability_set{}, true,
        recipe.mode, recipe.fps);
    made->addDataElement("raw", {data::genericdata_from_mat(cv::Mat(4, 4, CV_16U, cv::Scalar(7)))});
    return made;
}

measurement_ptr frame(std::string name, std::uint32_t seq) {
    frame_recipe recipe;
    recipe.name = std::move(name);
    recipe.seq = seq;
    return frame(recipe);
}

// The defaults describe a session export with info files that neither overwrites nor drops. The
// limits bound the queue, and max_wait is how long the writer holds back a frame while an earlier
// number is missing; 50 ms keeps tests with gaps short.
struct options {
    bool fragmentation = false;
    bool overwrite = false;
    bool session = true;
    bool info = true;
    bool drop = false;
    std::uint64_t soft = 100;
    std::uint64_t hard = 100;
    bool full = false;
    bool permissive = false;
    std::chrono::milliseconds max_wait{50};
};

// Null is never returned, but the call may throw: queue limits out of range are refused while
// these objects are being built, and a test relies on that.
std::shared_ptr<CubeExporter> exporter(fs::path const& dir, options const& o = {}) {
    auto const general = std::make_shared<GeneralExportSettings const>(
        dir, "all", 1, 0.0, GeneralExportSettings::InterpolationType::Cubic,
        GeneralExportSettings::Algorithm::VexlarPanRatio, false, false, false, o.permissive, 1.0);
    auto const cube = std::make_shared<CubeExportSettings const>(o.fragmentation, o.overwrite, o.session,
                                                                 data::SessionFileHeader{2, 10.0}, o.info, o.drop,
                                                                 o.soft, o.hard, o.max_wait, o.full);
    return std::make_shared<CubeExporter>(general, cube);
}

// Read in binary, so the comparison is byte for byte. A file that cannot be opened gives an empty
// string, so a comparison with the expected text fails without a separate check.
std::string text_of(fs::path const& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The sequence numbers of the frames a session file holds.
std::vector<std::uint32_t> frames_of(fs::path const& path) {
    // Gaps are skipped: a file that got frames 1 and 3 gives {1, 3}, with no entry for 2. The
    // order is that of the file, so tests also see whether frames were stored in sequence.
    SessionFile const file(path, SessionFile::IOmode::Read, {});
    std::vector<std::uint32_t> numbers;
    for (std::size_t i = 0; i < file.frames(SessionFile::ReadType::FramesWithoutGaps); ++i)
        numbers.push_back(
            file.read(i, SessionFile::ReadType::FramesWithoutGaps, SessionFile::RefType::DontCare)->get_sequenceNo());
    return numbers;
}

using numbers = std::vector<std::uint32_t>;

class CubeExporterTest : public ::testing::Test {
protected:
    // Several tests look for messages by their text. At debug level the less important ones reach
    // the capture as well.
    void SetUp() override { set_global_loglevel(common::level::debug); }
};

// The span is read from the process's settings, which are loaded once: tests of other spans run in processes
// of their own.
void use_span(std::string const& value) {
    // The static directory is made from the first value passed, so a second call with another
    // value in the same process changes nothing. The process id in the name keeps test processes
    // that run side by side apart.
    static hspex_test::settings_directory const settings("cube_span_" + std::to_string(::getpid()),
                                                         {{"sequence_number_overflow", value}});
    common::settings_file::instance(settings.path.string());
}

TEST_F(CubeExporterTest, RoutesQueriesAndKeepsItsSettings) {
    auto const dir = scratch("cube_routing");
    {
        scoped_capture capture;
        auto const legacy = exporter(dir, {.session = false});
        // A null measurement is an ordinary failure here, logged and answered with false.
        // notify_thumbnail(), in contrast, throws on null.
        EXPECT_FALSE(legacy->apply(nullptr));
        EXPECT_TRUE(capture.logged("Exporter got empty measurement! No export done."));
        EXPECT_EQ(legacy->get_queue_used(), 0u);
        auto const settings = legacy->get_format_settings();
        // Both calls must give the same pointer, not two equal copies.
        EXPECT_EQ(settings, legacy->get_format_settings());
        EXPECT_FALSE(settings->get_allow_session_file());
        EXPECT_EQ(settings->get_soft_limit(), 100u);
        EXPECT_EQ(settings->get_session_file_hdr(), (data::SessionFileHeader{2, 10.0}));
    }
    {
        auto const session = exporter(dir);
        scoped_capture capture;
        // Flushing before the first frame must do nothing, not even log.
        session->flush();
        EXPECT_TRUE(capture.texts().empty());
    }
    scoped_capture capture;
    // Fragmentation and session files are both switched on, and the conflict is reported as soon
    // as the settings are built. No exporter is needed for it.
    CubeExportSettings const both(true, false, true, std::nullopt, false, false, 1, 1, {}, false);
    EXPECT_EQ(
        capture.times_logged("CubeExportSettings fragentation option will be ignored in session_info file export"), 1u);
    EXPECT_TRUE(fs::is_empty(dir));
}

// A limit the session file would refuse on the first frame, after making the file: 0, or a negative count
// widened to unsigned (-1 from the C settings).
TEST_F(CubeExporterTest, RefusesQueueLimitsOfZeroOrWidenedNegativeBeforeAnyFile) {
    auto const dir = scratch("cube_zero_limit");
    // The conversion gives 2^64 - 1, a huge limit that a test for zero alone would let through.
    std::uint64_t const widened_minus_one = static_cast<std::uint64_t>(std::int64_t{-1});
    EXPECT_THROW(exporter(dir, {.soft = 0}), common::exception_invalid_argument);
    EXPECT_THROW(exporter(dir, {.hard = 0}), common::exception_invalid_argument);
    EXPECT_THROW(exporter(dir, {.soft = widened_minus_one}), common::exception_invalid_argument);
    EXPECT_THROW(exporter(dir, {.hard = widened_minus_one}), common::exception_invalid_argument);
    EXPECT_TRUE(fs::is_empty(dir));
}

// With a span of 3, a file that begins at number n takes n to n + 2. Seven frames therefore fill 1
// to 3 and 4 to 6, and frame 7 opens a third file. The first file has no suffix, so the second is
// "+01".
void rolls_over_by_span() {
    use_span("3");
    auto const dir = scratch("cube_span");
    {
        auto const out = exporter(dir);
        for (std::uint32_t seq = 1; seq <= 7; ++seq) EXPECT_TRUE(out->apply(frame("m" + std::to_string(seq), seq)));
    }
    std::vector<std::pair<std::string, numbers>> const expected{
        {"s_007", {1, 2, 3}}, {"s_007+01", {4, 5, 6}}, {"s_007+02", {7}}};
    // Each continuation must be usable alone, so header, calibration and info file are checked for
    // all three and not just for the first.
    for (auto const& [stem, frames] : expected) {
        auto const path = dir / (stem + ".vx3s");
        EXPECT_EQ(frames_of(path), frames) << stem;
        SessionFile const file(path, SessionFile::IOmode::Read, {});
        ASSERT_NE(file.get_header(), nullptr);
        EXPECT_EQ(*file.get_header(), (data::SessionFileHeader{2, 10.0}));
        ASSERT_TRUE(file.has_calib_saved()) << stem;
        EXPECT_EQ(file.read_calib_file()->data, "calibration bytes");
        EXPECT_TRUE(fs::exists(dir / (stem + ".info")));
    }
    EXPECT_EQ(
        text_of(dir / "s_007.info"),
        "OperationMode: Internal\nFPS: 10\nFrame #0001:  Name=m1\nFrame #0002:  Name=m2\nFrame #0003:  Name=m3\n");
}

TEST_F(CubeExporterTest, RollsOverBySpanWithInfoFilesHeaderAndCalibration) {
    HSPEX_IN_FRESH_PROCESS(rolls_over_by_span());
}

// One run of the exporter: the frames to store in order, the info file they should lead to, and
// its complete text. The name of the session file follows from the info file by its extension.
struct info_case {
    char const* label;
    std::vector<frame_recipe> frames;
    char const* file;
    char const* text;
};

TEST_F(CubeExporterTest, WritesInfoFilesAndNamesFiles) {
    // Each case changes one thing. A missing or negative rate leaves out the FPS line, and a
    // skipped number is listed as dropped. Numbers are padded to four digits but never cut, the
    // video number to three, and a mode without a name is printed as its number.
    std::vector<info_case> const cases{
        {"rate 7.5", {{.fps = 7.5}}, "s_007.info", "OperationMode: Internal\nFPS: 7.5\nFrame #0001:  Name=m1\n"},
        {"no rate", {{.fps = std::nullopt}}, "s_007.info", "OperationMode: Internal\nFrame #0001:  Name=m1\n"},
        {"negative rate", {{.fps = -1.0}}, "s_007.info", "OperationMode: Internal\nFrame #0001:  Name=m1\n"},
        {"gap",
         {{.name = "m1", .seq = 1}, {.name = "m2", .seq = 2}, {.name = "m4", .seq = 4}},
         "s_007.info",
         "OperationMode: Internal\nFPS: 10\nFrame #0001:  Name=m1\nFrame #0002:  Name=m2\nFrame #0003:  dropped\n"
         "Frame #0004:  Name=m4\n"},
        {"long number", {{.seq = 123456}}, "s_007.info", "OperationMode: Internal\nFPS: 10\nFrame #123456:  Name=m1\n"},
        {"video 1234", {{.video = 1234}}, "s_1234.info", "OperationMode: Internal\nFPS: 10\nFrame #0001:  Name=m1\n"},
        {"unknown mode",
         {{.mode = static_cast<data::OperatingMode::OperatingMode>(9)}},
         "s_007.info",
         "OperationMode: 9\nFPS: 10\nFrame #0001:  Name=m1\n"},
    };
    for (auto const& c : cases) {
        // The folder's name is the same for each case, so it has to come back empty: overwriting
        // is off, and an s_007.vx3s left by the previous case would be refused.
        auto const dir = scratch("cube_info");
        {
            auto const out = exporter(dir);
            for (auto const& recipe : c.frames) EXPECT_TRUE(out->apply(frame(recipe))) << c.label;
        }
        EXPECT_EQ(text_of(dir / c.file), c.text) << c.label;
        auto session = fs::path(c.file).replace_extension(".vx3s");
        // In the "gap" case the info file lists four numbers while the session file holds three
        // frames. A dropped frame takes no place there.
        EXPECT_EQ(frames_of(dir / session).size(), c.frames.size()) << c.label;
    }
}

// With a span of 1 each frame opens a file, so frame n has the suffix n - 1: frame 4 is in "+03"
// and frame 101 in "+100". Two digits are a minimum and not a limit.
void numbers_continuations() {
    use_span("1");
    auto const dir = scratch("cube_suffix");
    {
        auto const out = exporter(dir, {.info = false});
        for (std::uint32_t seq = 1; seq <= 101; ++seq) ASSERT_TRUE(out->apply(frame("m", seq)));
    }
    EXPECT_TRUE(fs::exists(dir / "s_007+03.vx3s"));
    EXPECT_TRUE(fs::exists(dir / "s_007+100.vx3s"));
    EXPECT_FALSE(fs::exists(dir / "s_007+03.info"));
}

TEST_F(CubeExporterTest, NumbersContinuationsWithAtLeastTwoDigits) { HSPEX_IN_FRESH_PROCESS(numbers_continuations()); }

// With fragmentation the files take the name of the measurement and not that of the session and
// video.
TEST_F(CubeExporterTest, FragmentationGivesEveryMeasurementItsOwnFile) {
    auto const dir = scratch("cube_fragments");
    auto const out = exporter(dir, {.fragmentation = true});
    EXPECT_TRUE(out->apply(frame("a", 1)));
    EXPECT_EQ(out->get_queue_used(), 0u);
    EXPECT_TRUE(out->apply(frame("b", 2)));
    // The exporter is still alive when the files are read, so the flush is what guarantees that
    // they are complete.
    out->flush();
    EXPECT_EQ(frames_of(dir / "a.vx3s"), numbers{1});
    EXPECT_EQ(frames_of(dir / "b.vx3s"), numbers{2});
    EXPECT_TRUE(fs::exists(dir / "a.info"));
    EXPECT_TRUE(fs::exists(dir / "b.info"));
}

// The three blocks build on each other. The refused and the skipped export must leave "old" in
// place for the next block, and the last one replaces it. By default apply() throws, while the
// permissive setting turns the same conflict into a logged false.
TEST_F(CubeExporterTest, AnExistingFileIsRefusedReplacedOrSkipped) {
    auto const dir = scratch("cube_existing");
    fs::create_directories(dir);
    auto const target = dir / "s_007.vx3s";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // exporter looks.
    std::ofstream(target) << "old";
    {
        scoped_capture capture;
        auto const out = exporter(dir);
        EXPECT_THROW(out->apply(frame("m1", 1)), common::exception_filesystem);
        EXPECT_TRUE(capture.logged("File already exists - aborting!"));
        EXPECT_EQ(text_of(target), "old");
    }
    {
        scoped_capture capture;
        auto const out = exporter(dir, {.permissive = true});
        EXPECT_FALSE(out->apply(frame("m1", 1)));
        EXPECT_TRUE(capture.logged("Skipping file, because it already exists."));
        EXPECT_EQ(text_of(target), "old");
    }
    {
        scoped_capture capture;
        auto const out = exporter(dir, {.overwrite = true});
        EXPECT_TRUE(out->apply(frame("m1", 1)));
        EXPECT_TRUE(capture.logged("Overwriting file " + target.string() + ", as explicitly set."));
    }
    EXPECT_EQ(frames_of(target), numbers{1});
}

// Regression: the info file was opened with truncation whatever stood at its name, overwriting off or not.
TEST_F(CubeExporterTest, AnExistingInfoFileIsRefusedReplacedOrSkippedAsTheSessionFile) {
    // Only the info file exists beforehand. Its conflict has to stop the whole export, or a
    // session file would be left without its info file.
    auto const dir = scratch("cube_existing_info");
    fs::create_directories(dir);
    auto const info = dir / "s_007.info";
    std::ofstream(info) << "old";
    {
        scoped_capture capture;
        // The temporary exporter is destroyed at the end of each statement, so its files are
        // finished when the next line checks them.
        EXPECT_THROW(exporter(dir)->apply(frame("m1", 1)), common::exception_filesystem);
        EXPECT_FALSE(exporter(dir, {.permissive = true})->apply(frame("m1", 1)));
    }
    EXPECT_EQ(text_of(info), "old");
    EXPECT_FALSE(fs::exists(dir / "s_007.vx3s")) << "nothing of the refused export is left";
    EXPECT_TRUE(exporter(dir, {.overwrite = true})->apply(frame("m1", 1)));
    EXPECT_EQ(text_of(info), "OperationMode: Internal\nFPS: 10\nFrame #0001:  Name=m1\n");
}

TEST_F(CubeExporterTest, StoresAnAttachedReferenceOnceAndLinksTheFirstFrame) {
    auto const dir = scratch("cube_dark");
    auto dark = frame("d1", 0);
    // The reference gets a folder other than that of the frames. The exporter may need paths of
    // its own while storing it, but the caller's object must show the old path afterwards.
    dark->setPath("/somewhere/else");
    auto first = frame("m1", 1);
    auto second = frame("m2", 2);
    first->setDarkPtr(dark);
    // Both frames share one object, so one log line and one stored reference are expected instead
    // of two.
    second->setDarkPtr(dark);
    scoped_capture capture;
    {
        auto const out = exporter(dir);
        EXPECT_TRUE(out->apply(first));
        EXPECT_TRUE(out->apply(second));
    }
    EXPECT_EQ(capture.times_logged("CubeExporter: Need to write reference (dark_ref) to session file..."), 1u);
    EXPECT_EQ(dark->getContainingFolderPath(), "/somewhere/else");
    SessionFile const file(dir / "s_007.vx3s", SessionFile::IOmode::Read, {});
    EXPECT_EQ(file.frames(SessionFile::ReadType::References), 1u);
    auto const read_first = file.read(0, SessionFile::ReadType::FramesWithoutGaps, SessionFile::RefType::DontCare);
    // The frame in the file carries a link with the reference's name; the reference itself is
    // stored apart from the frames.
    auto const link = utils::get_session_ref_data(read_first.get(), "dark_ref");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->get_name(), "d1");
}

// Exports a frame, reads it back and exports it again. The second file must contain the reference
// too, although the frame now knows it only by its link.
TEST_F(CubeExporterTest, LoadsLinkedReferencesOfASessionFrameThroughTheCache) {
    auto const source = scratch("cube_relinked_source");
    auto const dir = scratch("cube_relinked");
    auto dark = frame("d1", 0);
    auto first = frame("m1", 1);
    first->setDarkPtr(dark);
    {
        auto const out = exporter(source);
        EXPECT_TRUE(out->apply(first));
    }
    SessionFile const file(source / "s_007.vx3s", SessionFile::IOmode::Read, {});
    auto const read = file.read(0, SessionFile::ReadType::FramesWithoutGaps, SessionFile::RefType::DontCare);
    // Without the pointer, the link stored in the frame is the only way left to find the
    // reference, so the exporter must load it from the source file.
    read->setDarkPtr(nullptr);
    {
        auto const out = exporter(dir);
        EXPECT_TRUE(out->apply(read));
    }
    SessionFile const copy(dir / "s_007.vx3s", SessionFile::IOmode::Read, {});
    EXPECT_EQ(copy.frames(SessionFile::ReadType::References), 1u);
    EXPECT_EQ(copy.read_ref(0, SessionFile::RefType::Dark)->getName(), "d1");
    EXPECT_EQ(frames_of(dir / "s_007.vx3s"), numbers{1});
}

// The integration time is one of the camera settings that the exporter compares between frames, so
// this is the handle for forcing a new file.
measurement_ptr with_integration(std::string name, std::uint32_t seq, double integration) {
    auto made = frame(std::move(name), seq);
    auto info = std::make_shared<data::CamDataInfo>();
    info->integration_time = integration;
    made->addDataElement("cam_info", {info});
    return made;
}

// The comparison has a tolerance: 10.000005 counts as equal to 10.0 and stays in the first file,
// while 10.00002 counts as changed. The sequence numbers run on without a gap, so the setting
// alone causes the continuation.
TEST_F(CubeExporterTest, AChangedCameraSettingStartsAContinuation) {
    auto const dir = scratch("cube_fingerprint");
    scoped_capture capture;
    {
        auto const out = exporter(dir);
        EXPECT_TRUE(out->apply(with_integration("m1", 1, 10.0)));
        EXPECT_TRUE(out->apply(with_integration("m2", 2, 10.000005)));
        EXPECT_TRUE(out->apply(with_integration("m3", 3, 10.00002)));
    }
    EXPECT_EQ(frames_of(dir / "s_007.vx3s"), (numbers{1, 2}));
    EXPECT_EQ(frames_of(dir / "s_007+01.vx3s"), numbers{3});
    EXPECT_TRUE(capture.logged("Increment Reference Index to 1 due to fingerprint change!"));
}

// An item of plug-in results, which no export keeps.
struct plugin_result : data::StringData {
    plugin_result() : StringData("result") {}
    // This value sets the item apart from a plain StringData, which the trim keeps in the test
    // below.
    int getDataPersistancy() const override { return 2; }
};

// Runs once without and once with the full export. The cube depends on that setting; the plug-in
// results go in both cases, and the raw data stays in both.
TEST_F(CubeExporterTest, TheTrimKeepsWhatTheExportStores) {
    for (bool const full : {false, true}) {
        auto flat = frame("m1", 1);
        auto const cube = std::make_shared<data::StringData>("cube", false);
        // The same object is listed twice, and each entry is dropped and logged separately, hence
        // two messages for one object.
        flat->addDataElement("cube", {cube, cube});
        flat->addDataElement("plugin", {std::make_shared<plugin_result>()});
        flat->addDataElement("mixed", {std::make_shared<plugin_result>(), std::make_shared<data::StringData>("kept")});
        scoped_capture capture;
        applyExportTrim(*flat, full);
        EXPECT_EQ(flat->has_tag("cube"), full);
        EXPECT_EQ(capture.times_logged("Dropping data element of type cube"), full ? 0u : 2u);
        EXPECT_FALSE(flat->has_tag("plugin"));
        // The trim works on entries and not on whole tags: "mixed" loses one of its two and stays,
        // while "plugin" lost its only one and is gone.
        EXPECT_EQ(flat->getData().at("mixed").size(), 1u);
        EXPECT_TRUE(flat->has_tag("raw"));
    }
}

// A missing calibration limits what can be done with the file later but is no reason to lose the
// frame, so apply() still returns true.
TEST_F(CubeExporterTest, ReportsAMissingCalibrationAndExports) {
    auto const dir = scratch("cube_no_calibration");
    frame_recipe recipe;
    recipe.with_calibration = false;
    scoped_capture capture;
    {
        auto const out = exporter(dir);
        EXPECT_TRUE(out->apply(frame(recipe)));
    }
    EXPECT_TRUE(
        capture.logged("Exporter: Could not locate calibration for file '/nonexistent_hspex_source', exported "
                       "file will not be reprocessable!"));
    EXPECT_EQ(frames_of(dir / "s_007.vx3s"), numbers{1});
}

// A session file that stores no calibration: every frame read from it is exported, as a session file or as
// measurement files, and the missing calibration is reported.
TEST_F(CubeExporterTest, FramesOfASessionFileWithoutCalibrationAreAllExported) {
    // The source is written with SessionFile directly, not through the exporter, so that it has a
    // header and frames but no calibration.
    auto const source_dir = scratch("cube_uncalibrated_source");
    auto const run = source_dir / "run1.vx3s";
    {
        SessionFile file(run, SessionFile::IOmode::Create, {});
        data::SessionFileHeader const header{2, 10.0};
        file.write(&header);
        for (std::uint32_t seq = 1; seq <= 3; ++seq) {
            frame_recipe recipe;
            recipe.name = "m" + std::to_string(seq);
            recipe.seq = seq;
            recipe.with_calibration = false;
            ASSERT_TRUE(file.write(frame(recipe)));
        }
    }
    SessionFile const source(run, SessionFile::IOmode::Read, {});
    ASSERT_FALSE(source.has_calib_saved());
    // For frames read from a session file the message names that file, not the folder of the
    // original frame.
    std::string const missing = "Exporter: Could not locate calibration for file '" + run.string() +
                                "', exported file will not be reprocessable!";
    for (bool const session : {true, false}) {
        SCOPED_TRACE(session ? "session file" : "measurement files");
        auto const dir = scratch(session ? "cube_uncalibrated_session" : "cube_uncalibrated_files");
        scoped_capture capture;
        {
            auto const out = exporter(dir, {.session = session});
            for (std::size_t i = 0; i < 3; ++i)
                EXPECT_TRUE(out->apply(
                    source.read(i, SessionFile::ReadType::FramesWithoutGaps, SessionFile::RefType::DontCare)));
        }
        EXPECT_TRUE(capture.logged(missing));
        if (session) {
            // The new file is "s_007" and not "run1": session and video number come from the
            // stored frames, not from the name of the source file.
            EXPECT_EQ(frames_of(dir / "s_007.vx3s"), (numbers{1, 2, 3}));
            // Frames read back are named by their index in the file.
            EXPECT_EQ(text_of(dir / "s_007.info"),
                      "OperationMode: Internal\nFPS: 10\nFrame #0001:  Name=run1_0000\n"
                      "Frame #0002:  Name=0001\nFrame #0003:  Name=0002\n");
        } else {
            for (char const* name : {"run1_0000.vx3", "run1_0001.vx3", "run1_0002.vx3"})
                EXPECT_TRUE(fs::exists(dir / name)) << name;
            // is_empty() throws for a path that does not exist, so this also expects the
            // Calibration folder to have been made, with nothing in it.
            EXPECT_TRUE(fs::is_empty(dir / "Calibration"));
        }
    }
}

// Each mode takes the file name from somewhere else: the session, the fragment's measurement or
// the legacy measurement. The check has to cover all three, and it must come before anything is
// created.
TEST_F(CubeExporterTest, RefusesNamesThatLeaveTheFolder) {
    auto const dir = scratch("cube_names");
    frame_recipe recipe;
    recipe.session = "../x";
    EXPECT_THROW(exporter(dir)->apply(frame(recipe)), common::exception_invalid_argument);
    EXPECT_THROW(exporter(dir, {.fragmentation = true})->apply(frame("../x", 1)), common::exception_invalid_argument);
    EXPECT_THROW(exporter(dir, {.session = false})->apply(frame("../x", 1)), common::exception_invalid_argument);
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(CubeExporterTest, StoresEveryFrameOnceFromManyThreads) {
    auto const dir = scratch("cube_threads");
    {
        // The queue is far smaller than the number of frames, so the eight threads run into its
        // limits. Drops are off, so a full queue must make apply() wait instead of returning
        // false.
        auto const out = exporter(dir, {.info = false, .soft = 4, .hard = 8});
        std::vector<std::thread> threads;
        for (std::uint32_t t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (std::uint32_t i = 0; i < 50; ++i) {
                    // Each thread has its own block of 50 numbers: thread 3 with i = 10 gives 1 +
                    // 150 + 10 = 161. No number occurs twice.
                    auto const seq = 1 + t * 50 + i;
                    EXPECT_TRUE(out->apply(frame("m" + std::to_string(seq), seq)));
                }
            });
        for (auto& thread : threads) thread.join();
        out->flush();
        EXPECT_EQ(out->get_queue_used(), 0u);
    }
    // A frame below the first of the current file starts a continuation: count over every file.
    numbers stored;
    for (auto const& entry : fs::directory_iterator(dir))
        for (auto const seq : frames_of(entry.path())) stored.push_back(seq);
    // Neither the order of the directory entries nor the split into files is fixed. Sorted, the
    // list must be exactly 1 to 400, which shows a lost frame as well as one stored twice.
    std::sort(stored.begin(), stored.end());
    numbers all(400);
    std::iota(all.begin(), all.end(), 1u);
    EXPECT_EQ(stored, all);
}

// There is deliberately no flush: the destructor alone has to complete the twenty files that are
// closed or still open.
TEST_F(CubeExporterTest, FinishesEveryFileAtDestruction) {
    auto const dir = scratch("cube_destruction");
    {
        auto const out = exporter(dir, {.fragmentation = true, .info = false});
        for (std::uint32_t seq = 1; seq <= 20; ++seq) EXPECT_TRUE(out->apply(frame("m" + std::to_string(seq), seq)));
    }
    for (std::uint32_t seq = 1; seq <= 20; ++seq) {
        auto const name = "m" + std::to_string(seq);
        EXPECT_EQ(frames_of(dir / (name + ".vx3s")), numbers{seq});
    }
}

TEST_F(CubeExporterTest, WritesLegacyFilesWithCalibrationAndReferences) {
    auto const dir = scratch("cube_legacy");
    auto dark = frame("d1", 0);
    auto m1 = frame("m1", 1);
    m1->setDarkPtr(dark);
    auto const out = exporter(dir, {.session = false});
    EXPECT_TRUE(out->apply(m1));
    // The files are read with no flush before. In legacy mode the calibration, the reference and
    // the measurement are complete when apply() returns.
    EXPECT_EQ(text_of(dir / "Calibration" / "init.daq"), "calibration bytes");
    EXPECT_EQ(text_of(dir / "Calibration" / "init.dac"), "delta bytes");
    EXPECT_TRUE(fs::exists(dir / "Calibration" / "d1.vx3"));
    // The second frame has the same calibration. An unchanged time shows that the existing file
    // was kept and not written again.
    auto const time = fs::last_write_time(dir / "Calibration" / "init.daq");
    EXPECT_TRUE(out->apply(frame("m2", 2)));
    EXPECT_EQ(fs::last_write_time(dir / "Calibration" / "init.daq"), time);
    Measurement const read((dir / "m1.vx3").string(), true);
    auto const link = utils::get_ref_data(&read, "dark_ref");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->get_name(), "d1");
    EXPECT_EQ(read.getData().at("dark_ref").size(), 1u);
    // The sequence number is new, but the legacy file is named after the measurement, so m1.vx3
    // already exists and is refused.
    EXPECT_THROW(out->apply(frame("m1", 3)), common::exception_filesystem);
}

// A span of zero or less behaves like a span of 1: frame 2 already falls outside the first file.
// Each value needs a process of its own because use_span() keeps the first one.
void span_below_one(char const* value) {
    use_span(value);
    auto const dir = scratch("cube_span_one");
    {
        auto const out = exporter(dir, {.info = false});
        EXPECT_TRUE(out->apply(frame("m1", 1)));
        EXPECT_TRUE(out->apply(frame("m2", 2)));
    }
    EXPECT_EQ(frames_of(dir / "s_007.vx3s"), numbers{1});
    EXPECT_EQ(frames_of(dir / "s_007+01.vx3s"), numbers{2});
}

TEST_F(CubeExporterTest, ASpanBelowOneStartsAFileForEveryFrame) {
    HSPEX_IN_FRESH_PROCESS(span_below_one("0"));
    HSPEX_IN_FRESH_PROCESS(span_below_one("-5"));
}

// The settings are read once per process: without the key the span is 10000.
void span_without_the_key() {
    // A settings file is present but holds a different key, so the default for a missing key is
    // tested rather than that for a missing file. A local object is enough here, as the function
    // runs once in its process.
    hspex_test::settings_directory const settings("cube_no_span_" + std::to_string(::getpid()),
                                                  {{"measurement_cache_size", "4"}});
    common::settings_file::instance(settings.path.string());
    auto const dir = scratch("cube_span_default");
    {
        auto const out = exporter(dir, {.info = false});
        // Frames 1 and 10000 are 9999 apart and share a file. Frame 10001 is 10000 away from the
        // first and opens the next one.
        for (std::uint32_t seq : {1u, 10000u, 10001u}) EXPECT_TRUE(out->apply(frame("m", seq)));
    }
    EXPECT_EQ(frames_of(dir / "s_007.vx3s"), (numbers{1, 10000}));
    EXPECT_EQ(frames_of(dir / "s_007+01.vx3s"), numbers{10001});
}

TEST(CubeExporterSettings, TheSpanIs10000WithoutTheKey) { HSPEX_IN_FRESH_PROCESS(span_without_the_key()); }

// Overwriting may touch the old file only once the new one can really be created. An exporter that
// truncated the target first would fail here.
TEST_F(CubeExporterTest, AnOverwriteThatCannotBeCreatedLeavesTheOldFile) {
    auto const dir = scratch("cube_overwrite_fails");
    auto const target = dir / "s_007.vx3s";
    std::ofstream(target) << "old";
    auto const out = exporter(dir, {.overwrite = true});
    {
        // No file may grow beyond 16 bytes: the three bytes of "old" are within that, a session
        // file is not. The inner scope lifts the limit again before the checks.
        hspex_test::file_size_limit const limit(16);
        EXPECT_ANY_THROW(out->apply(frame("m1", 1)));
    }
    EXPECT_EQ(text_of(target), "old");
    EXPECT_FALSE(fs::exists(dir / "s_007.info"));
}

// A flush must not close the session file. Frame 4 still lands in it, and the folder holds just
// the session file and its info file, without a continuation.
TEST_F(CubeExporterTest, FlushWritesEverythingAndKeepsTheFileOpen) {
    auto const dir = scratch("cube_flush");
    {
        auto const out = exporter(dir);
        for (std::uint32_t seq = 1; seq <= 3; ++seq) EXPECT_TRUE(out->apply(frame("m", seq)));
        out->flush();
        EXPECT_EQ(out->get_queue_used(), 0u);
        EXPECT_TRUE(out->apply(frame("m", 4)));
    }
    EXPECT_EQ(frames_of(dir / "s_007.vx3s"), (numbers{1, 2, 3, 4}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

std::size_t session_writer_threads() {
    std::size_t found = 0;
    for (auto const& id : hspex_test::thread_ids()) {
        // Linux gives the name of a thread in this file. A thread that ends between the listing
        // and this read leaves the name empty and is not counted.
        std::ifstream comm("/proc/self/task/" + id + "/comm");
        std::string name;
        std::getline(comm, name);
        found += name == "SessionWriter";
    }
    return found;
}

// Two hundred fragments are closed one after the other. If finished work were not cleared up until
// the end, the number of threads would grow with the number of files. Once the exporter is gone,
// none may be left.
TEST_F(CubeExporterTest, FinishedFinalisationsAreReapedDuringALongRun) {
    auto const dir = scratch("cube_reaped");
    std::size_t most = 0;
    {
        auto const out = exporter(dir, {.fragmentation = true, .info = false});
        for (std::uint32_t seq = 1; seq <= 200; ++seq) {
            ASSERT_TRUE(out->apply(frame("m" + std::to_string(seq), seq)));
            most = std::max(most, session_writer_threads());
        }
    }
    EXPECT_LE(most, 16u);
    EXPECT_EQ(session_writer_threads(), 0u);
    EXPECT_EQ(frames_of(dir / "m200.vx3s"), numbers{200});
}

// A frame of about 40 kB that does not compress, so that a full disk cuts one of its records.
measurement_ptr large_frame(std::uint32_t seq) {
    frame_recipe recipe;
    recipe.name = "m" + std::to_string(seq);
    recipe.seq = seq;
    recipe.with_calibration = false;
    auto made = frame(recipe);
    cv::Mat samples(64, 300, CV_16U);
    cv::randu(samples, cv::Scalar(0), cv::Scalar(65535));
    // Removes the 4 x 4 item that frame() added, so that "raw" consists of the large array alone.
    made->del_Data("raw");
    made->addDataElement("raw", {data::genericdata_from_mat(samples)});
    return made;
}

// Regression: a frame was reported stored once queued; on a full disk the last frames reported were lost. No
// more frames may be reported stored than the room left holds, and every frame reported stored reads back from
// the cut file once there is room again (a frame the disk cut may be listed after them, and fails alone).
void every_frame_reported_stored_is_on_disk() {
    auto const dir = scratch("cube_full_disk");
    auto const path = dir / "s_007.vx3s";
    // Room for 200000 / 38400 = 5 whole frames. The samples alone are counted, so 5 is an upper
    // bound for what may be reported as stored.
    std::uintmax_t constexpr room = 200'000;
    std::uintmax_t constexpr frame_bytes = 64 * 300 * 2;  // the samples alone
    std::size_t reported = 0;
    bool refused = false;
    std::uintmax_t limit = 0;
    {
        auto const out = exporter(dir, {.info = false});
        // Stored before the limit is set, so that the file exists and its size can serve as the
        // base. It is not counted in reported, hence the "+ 1" in the checks below.
        ASSERT_TRUE(out->apply(large_frame(1)));
        scoped_capture capture;
        limit = fs::file_size(path) + room;
        // Declared after the exporter and therefore destroyed before it: the limit is lifted when
        // the exporter closes the file.
        hspex_test::file_size_limit const full(limit);
        // The 19 frames need about 730 kB, far more than the room left, so a refusal is bound to
        // come. The loop goes on after it, because later frames must be refused as well.
        for (std::uint32_t seq = 2; seq <= 20; ++seq) {
            try {
                if (out->apply(large_frame(seq))) {
                    ++reported;
                    continue;
                }
            } catch (common::exception_base const& error) {
                // An error has to tell the user which file is affected. Refusal by a plain false
                // is accepted too.
                EXPECT_NE(get_msgid(error.message).find(path.filename().string()), std::string::npos)
                    << error.what() << ": " << get_msgid(error.message);
            }
            refused = true;
        }
    }
    EXPECT_TRUE(refused) << "the disk never became full";
    EXPECT_GE(reported, 1u);
    EXPECT_LE(reported, room / frame_bytes) << "frames reported stored that the disk could not hold";
    // Closed once there was room again: nothing of the failed write lands behind the cut.
    EXPECT_EQ(fs::file_size(path), limit);
    SessionFile const file(path, SessionFile::IOmode::Read, {});
    auto const listed = file.frames(SessionFile::ReadType::FramesWithoutGaps);
    ASSERT_GE(listed, reported + 1);
    std::size_t read_back = 0;
    for (std::size_t i = 0; i < listed; ++i) {
        try {
            auto const frame = file.read(i, SessionFile::ReadType::FramesWithoutGaps, SessionFile::RefType::DontCare);
            ASSERT_NE(frame, nullptr) << i;
            // The numbers began at 1 and were stored in order, so the index gives the number
            // expected.
            EXPECT_EQ(frame->get_sequenceNo(), i + 1);
            ++read_back;
        } catch (common::exception_base const& error) {
            EXPECT_EQ(i + 1, listed) << "frame " << i << " before the last failed to read: " << error.what();
        }
    }
    EXPECT_GE(read_back, reported + 1) << "frames reported stored that do not read back";
}

TEST_F(CubeExporterTest, EveryFrameReportedStoredIsOnDiskWhenTheDiskFills) {
    HSPEX_IN_FRESH_PROCESS(every_frame_reported_stored_is_on_disk());
}

// A frame refused by a file whose write failed is refused with that failure, and is listed as dropped in the
// info file all the same, like every other refused frame. (The first refused frame was queued, and failed on the
// disk: it is listed by name.)
void frames_refused_by_a_full_disk_are_listed_as_dropped() {
    auto const dir = scratch("cube_full_disk_info");
    auto const path = dir / "s_007.vx3s";
    std::vector<std::uint32_t> refused;
    {
        auto const out = exporter(dir);
        ASSERT_TRUE(out->apply(large_frame(1)));
        scoped_capture capture;
        // Two frames of 38400 bytes fit and a third does not. Of the eleven tried at most two can
        // be stored, which leaves enough refused ones for the check below.
        hspex_test::file_size_limit const full(fs::file_size(path) + 100'000);
        for (std::uint32_t seq = 2; seq <= 12; ++seq) {
            try {
                if (out->apply(large_frame(seq))) continue;
            } catch (common::exception_base const&) {}
            // Reached by a false return and by an exception alike, since the catch block swallows
            // the error on purpose.
            refused.push_back(seq);
        }
    }
    ASSERT_GE(refused.size(), 2u) << "the disk never became full";
    auto const info = text_of(dir / "s_007.info");
    // Skips the first refused frame, which is listed by name. The zeros make up four digits: 9
    // becomes "0009" and 12 becomes "0012".
    for (auto const seq : std::vector(refused.begin() + 1, refused.end()))
        EXPECT_NE(info.find("Frame #" + std::string(seq < 10 ? "000" : "00") + std::to_string(seq) + ":  dropped\n"),
                  std::string::npos)
            << seq << " in\n"
            << info;
}

TEST_F(CubeExporterTest, FramesRefusedByAFullDiskAreListedAsDroppedInTheInfoFile) {
    HSPEX_IN_FRESH_PROCESS(frames_refused_by_a_full_disk_are_listed_as_dropped());
}

// The ids of the threads named "SessionWriter" now: only the exporter's finishing starts such threads.
std::set<std::string> session_writer_ids() {
    // Returns ids and not a count: collected over time, they show whether one thread did the work
    // or several did in turn.
    std::set<std::string> found;
    for (auto const& id : hspex_test::thread_ids()) {
        std::ifstream comm("/proc/self/task/" + id + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "SessionWriter") found.insert(id);
    }
    return found;
}

// Regression: every closed session file (one per frame when fragmenting) had a thread of its own.
TEST_F(CubeExporterTest, OneThreadFinishesEveryClosedSessionFile) {
    auto const dir = scratch("cube_one_finisher");
    std::set<std::string> seen;
    {
        auto const out = exporter(dir, {.fragmentation = true, .info = false});
        // The thread is started on demand, so an exporter that has closed no file yet has none.
        EXPECT_TRUE(session_writer_ids().empty()) << "started with the first closed file";
        for (std::uint32_t seq = 1; seq <= 100; ++seq) {
            ASSERT_TRUE(out->apply(frame("m" + std::to_string(seq), seq)));
            // Sampled after each frame, so a thread that lived only for a short while can be
            // caught too.
            seen.merge(session_writer_ids());
        }
        out->flush();
        EXPECT_EQ(frames_of(dir / "m100.vx3s"), numbers{100}) << "flushed: every closed file is complete";
        // After the flush the thread is idle but still there. It ends with the exporter and not
        // when its work runs out.
        auto const alive = session_writer_ids();
        EXPECT_EQ(alive.size(), 1u) << "the finishing thread waits for the next file";
        // merge() moves entries out of its argument, so it is given a copy and alive stays const.
        seen.merge(std::set<std::string>(alive));
    }
    EXPECT_EQ(seen.size(), 1u) << "one finishing thread for all files";
    EXPECT_TRUE(session_writer_ids().empty()) << "joined with the exporter";
    for (std::uint32_t seq = 1; seq <= 100; ++seq)
        EXPECT_EQ(frames_of(dir / ("m" + std::to_string(seq) + ".vx3s")), numbers{seq});
}

// A log callback that asks the exporter back, as an application may; handed on as the C interface's sinks
// hand on their callbacks, and not again from inside its own question.
class asking_sink : public common::sink {
public:
    // Takes the id of the thread under test, because messages can also come from the exporter's
    // own threads, and those must not ask back.
    asking_sink(CubeExporter& exporter, std::thread::id caller) : exporter(exporter), caller(caller) {}
    std::string get_name() const override { return "asking"; }
    void log(std::string const&, common::level) override { ask(); }
    void log(format_t const&, common::level, std::string const&) override { ask(); }
    void log(message_t const&, common::level, std::string const&) override { ask(); }
    std::atomic<int> asked{0};

private:
    void ask() {
        // The thread is compared first, so other threads never touch asking, and a plain bool is
        // enough. The flag stops the recursion that would start if flush() logged something
        // itself.
        if (std::this_thread::get_id() != caller || asking) return;
        // The message may arrive while the exporter holds its lock. Asking right here would wait
        // for a lock this thread already has, so the questions are put off until it is free.
        threads::call_when_unlocked([this] {
            asking = true;
            (void)exporter.get_queue_used();
            exporter.flush();
            asking = false;
            ++asked;
        });
    }
    bool asking = false;
    CubeExporter& exporter;
    std::thread::id caller;
};

TEST_F(CubeExporterTest, LegacyFilesFromASessionFileKeepTheFrameNamesApart) {
    auto const source_dir = scratch("cube_legacy_source");
    auto const dir = scratch("cube_legacy_from_session");
    auto const run = source_dir / "run1.vx3s";
    {
        SessionFile file(run, SessionFile::IOmode::Create, {});
        data::SessionFileHeader const header{2, 10.0};
        file.write(&header);
        ASSERT_TRUE(file.write(frame("m", 1)));
    }
    SessionFile const file(run, SessionFile::IOmode::Read, {});
    auto const out = exporter(dir, {.session = false});
    for (char const* name : {"0007", "12345"}) {
        auto const read = file.read(0, SessionFile::ReadType::FramesWithoutGaps, SessionFile::RefType::DontCare);
        read->setName(name);
        EXPECT_TRUE(out->apply(read));
        EXPECT_TRUE(fs::exists(dir / ("run1_" + std::string(name) + ".vx3"))) << name;
    }
    auto const bare = file.read(0, SessionFile::ReadType::FramesWithoutGaps, SessionFile::RefType::DontCare);
    bare->setName("0001");
    bare->setCalibFile(nullptr);
    // Removes the calibration the earlier exports wrote. If init.daq exists afterwards, it was
    // loaded again from the session file.
    fs::remove_all(dir / "Calibration");
    scoped_capture capture;
    EXPECT_TRUE(out->apply(bare));
    EXPECT_TRUE(capture.logged("Input measurement has no calibration set! Attempting to read from disk..."));
    EXPECT_EQ(text_of(dir / "Calibration" / "init.daq"), "calibration bytes");
    // The prefix does not make the name harmless: "run1_../x" would still be a path with a folder
    // in it, so it is refused, and neither of the two places it could lead to may appear.
    bare->setName("../x");
    EXPECT_THROW(out->apply(bare), common::exception_invalid_argument);
    EXPECT_FALSE(fs::exists(dir.parent_path() / "x.vx3"));
    EXPECT_FALSE(fs::exists(dir.parent_path() / "run1_.."));
}

TEST_F(CubeExporterTest, AFullQueueRefusesFramesWhenDropsAreAllowed) {
    auto const dir = scratch("cube_drop");
    scoped_capture capture;
    {
        // The writer holds frame 3 while it waits for frame 2 (and frame 3's export waits with it, as the frame
        // is not on disk yet); with room for one frame, frame 4 finds it full.
        auto const out =
            exporter(dir, {.drop = true, .soft = 2, .hard = 1, .max_wait = std::chrono::milliseconds(2000)});
        EXPECT_TRUE(out->apply(frame("m1", 1)));
        // Waits until frame 1 has left the queue, so that the one place is certainly free for
        // frame 3.
        EXPECT_TRUE(hspex_test::eventually([&] { return out->get_queue_used() == 0; }));
        // This apply() returns only when frame 3 is on disk, so it needs a thread of its own while
        // the test offers frame 4. The two seconds of max_wait are the time the test has for that.
        auto third = std::async(std::launch::async, [&] { return out->apply(frame("m3", 3)); });
        EXPECT_TRUE(hspex_test::eventually([&] { return out->get_queue_used() == 1; }));
        EXPECT_FALSE(out->apply(frame("m4", 4)));
        EXPECT_TRUE(third.get()) << "written once the wait for frame 2 is over";
    }
    EXPECT_TRUE(capture.logged("Export failed."));
    // Frames 2 and 4 are both listed as dropped, though for different reasons: 2 never arrived and
    // 4 was refused.
    EXPECT_EQ(text_of(dir / "s_007.info"),
              "OperationMode: Internal\nFPS: 10\nFrame #0001:  Name=m1\nFrame #0002:  "
              "dropped\nFrame #0003:  Name=m3\nFrame #0004:  dropped\n");
    EXPECT_EQ(frames_of(dir / "s_007.vx3s"), (numbers{1, 3}));
}

// With a span of 3 the first file covers 1 to 3, and frame 5 opens the next. The missing numbers 3
// and 4 lie between the two files and are listed in both, so each info file shows the gap when
// read alone.
void gap_at_a_span_boundary() {
    use_span("3");
    auto const dir = scratch("cube_boundary_gap");
    {
        auto const out = exporter(dir);
        for (std::uint32_t seq : {1u, 2u, 5u}) EXPECT_TRUE(out->apply(frame("m" + std::to_string(seq), seq)));
    }
    EXPECT_EQ(text_of(dir / "s_007.info"),
              "OperationMode: Internal\nFPS: 10\nFrame #0001:  Name=m1\nFrame #0002:  "
              "Name=m2\nFrame #0003:  dropped\nFrame #0004:  dropped\n");
    EXPECT_EQ(
        text_of(dir / "s_007+01.info"),
        "OperationMode: Internal\nFPS: 10\nFrame #0003:  dropped\nFrame #0004:  dropped\nFrame #0005:  Name=m5\n");
    EXPECT_EQ(frames_of(dir / "s_007+01.vx3s"), numbers{5});
}

TEST_F(CubeExporterTest, AGapAtASpanBoundaryIsListedInBothInfoFiles) {
    HSPEX_IN_FRESH_PROCESS(gap_at_a_span_boundary());
}

// A cube of 16 x 16 x 3 at 500, 550 and 600 nm: uint16 values the fallback view renders gray, or double values no
// view takes.
measurement_ptr with_cube(measurement_ptr made, bool renderable = true) {
    std::shared_ptr<data::IGenericData const> array;
    if (renderable) {
        auto values = data::GenericData<std::uint16_t>::create(16, 16, 3, {0, true, {}, false});
        // Any value that renders to something other than black will do, because has_a_thumbnail()
        // looks for pixels that are not zero.
        std::fill_n(values->get_data(), values->length(), std::uint16_t{20000});
        array = values->freeze();
    } else {
        array = data::GenericData<double>::create(16, 16, 3, {0, true, {}, false})->freeze();
    }
    // One wavelength for each of the three channels; the two counts have to match.
    auto wavelengths = std::make_shared<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{500, 550, 600});
    made->addDataElement("cube", {std::make_shared<data::ProcDataGen>(std::make_shared<data::Cube>(
                                     std::move(wavelengths), array, data::CaptureMode::Cube_Reflectance))});
    return made;
}

// The thumbnail a completed session file holds (all zero when none was set).
cv::Mat thumbnail_of(fs::path const& path) {
    // The clone owns its pixels, so the image returned does not depend on the session file, which
    // is closed at the end of this function.
    SessionFile const file(path, SessionFile::IOmode::Read, {});
    return file.get_thumbnail().clone();
}

bool has_a_thumbnail(fs::path const& path) {
    cv::Mat const thumbnail = thumbnail_of(path);
    EXPECT_EQ(thumbnail.rows, 256) << path;
    EXPECT_EQ(thumbnail.cols, 256) << path;
    EXPECT_EQ(thumbnail.type(), CV_8UC3) << path;
    // countNonZero() takes a single channel, so the three colours are first laid out as one. The
    // size and type checks above hold for a file without a thumbnail too, because an all-zero
    // image is returned then.
    return !thumbnail.empty() && cv::countNonZero(thumbnail.reshape(1)) > 0;
}

void thumbnail_per_file() {
    use_span("3");
    auto const dir = scratch("cube_thumbnails");
    scoped_capture const capture;
    {
        auto const out = exporter(dir);
        // The first frame has no cube and gives no thumbnail. The file must wait for one that has,
        // here frame 2.
        EXPECT_TRUE(out->apply(frame("m1", 1)));
        for (std::uint32_t seq = 2; seq <= 5; ++seq)
            EXPECT_TRUE(out->apply(with_cube(frame("m" + std::to_string(seq), seq))));
        // Another video number means another session file, s_008, which never sees a cube and so
        // stays without a thumbnail.
        EXPECT_TRUE(out->apply(frame({.name = "o6", .seq = 6, .video = 8})));
    }
    // Frame 2 gives s_007 its thumbnail, frame 4 the next span's file; frames 3 and 5 render nothing.
    EXPECT_EQ(capture.times_logged("Creating Thumbnail"), 2u);
    EXPECT_EQ(capture.times_logged("Thumbnail written!"), 2u);
    EXPECT_TRUE(has_a_thumbnail(dir / "s_007.vx3s"));
    EXPECT_TRUE(has_a_thumbnail(dir / "s_007+01.vx3s"));
    EXPECT_FALSE(has_a_thumbnail(dir / "s_008.vx3s"));
}

TEST_F(CubeExporterTest, TheFirstFrameWithACubeGivesItsSessionFileAThumbnail) {
    HSPEX_IN_FRESH_PROCESS(thumbnail_per_file());
}

TEST_F(CubeExporterTest, NotifyThumbnailRendersForTheCurrentFileOnly) {
    auto const dir = scratch("cube_notify_thumbnail");
    scoped_capture const capture;
    {
        auto const out = exporter(dir);
        EXPECT_TRUE(out->apply(frame("m1", 1)));
        // Session "t" does not belong to the open file "s_007". A thumbnail of it would show the
        // wrong recording, so it is skipped before anything is rendered.
        out->notify_thumbnail(with_cube(frame({.name = "x1", .seq = 1, .session = "t"})));
        EXPECT_TRUE(capture.logged("Skipping thumbnail setting, measurement and session don't match!"));
        EXPECT_EQ(capture.times_logged("Creating Thumbnail"), 0u);
        out->notify_thumbnail(with_cube(frame("m1", 1)));
        // The repeated call finds the file already served and renders nothing, which is why the
        // count at the end is one and not two.
        out->notify_thumbnail(with_cube(frame("m1", 1)));
        EXPECT_THROW(out->notify_thumbnail(nullptr), common::exception_invalid_argument);
    }
    EXPECT_EQ(capture.times_logged("Creating Thumbnail"), 1u);
    EXPECT_TRUE(has_a_thumbnail(dir / "s_007.vx3s"));
}

// The preview is an extra: if it fails, the frame is stored all the same, apply() returns true,
// and the failure appears only in the log.
TEST_F(CubeExporterTest, AThumbnailThatCannotBeRenderedLeavesTheFrameExported) {
    auto const dir = scratch("cube_thumbnail_refused");
    scoped_capture const capture;
    {
        auto const out = exporter(dir);
        EXPECT_TRUE(out->apply(with_cube(frame("m1", 1), false)));
    }
    EXPECT_TRUE(capture.logged("Failed to write thumbnail for SessionFile! File browser preview will be unavailable."));
    EXPECT_EQ(frames_of(dir / "s_007.vx3s"), numbers{1});
    EXPECT_FALSE(has_a_thumbnail(dir / "s_007.vx3s"));
}

// The exporter logs while it holds its lock: of a reference it stores, and of a thumbnail that fails after the
// viewer evaluated on its pool.
TEST_F(CubeExporterTest, ALogCallbackMayAskTheExporterBack) {
    // The label also names the scratch folder. The function runs the exports that make the
    // exporter log and tells whether all of them succeeded.
    struct case_t {
        char const* label;
        std::function<bool(CubeExporter const&)> store;
    };
    std::vector<case_t> const cases{
        {"reference",
         [](CubeExporter const& out) {
             auto first = frame("m1", 1);
             first->setDarkPtr(frame("d1", 0));
             return out.apply(first) && out.apply(frame("m2", 2));
         }},
        {"failed-thumbnail", [](CubeExporter const& out) { return out.apply(with_cube(frame("m1", 1), false)); }},
    };
    for (auto const& c : cases) {
        auto const dir = scratch(std::string("cube_callback_") + c.label);
        auto const out = exporter(dir);
        std::promise<int> finished;
        auto result = finished.get_future();
        // The thread is detached and reports through a promise. Joining it, or using std::async,
        // would make the test hang on a deadlock instead of failing.
        std::thread([&, done = std::move(finished)]() mutable {
            // Made inside the thread, so that the id stored is that of the thread which calls
            // apply().
            auto owned = std::make_unique<asking_sink>(*out, std::this_thread::get_id());
            auto* sink = owned.get();
            get_logger().add_sink(std::move(owned));
            bool const stored = c.store(*out);
            // Read before remove_sink(): the logger owns the sink, and the raw pointer must not be
            // used once it has been removed.
            auto const asked = sink->asked.load();
            get_logger().remove_sink("asking");
            // Success needs both: the exports worked, and at least one question was really asked
            // and answered. Without the second condition a sink that was never called would pass.
            done.set_value(stored && asked > 0 ? 1 : 0);
        }).detach();
        // A deadlock would never finish; the watchdog ends the wait.
        ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.label;
        EXPECT_EQ(result.get(), 1) << c.label;
    }
}

}  // namespace
}  // namespace vexlar::processing
