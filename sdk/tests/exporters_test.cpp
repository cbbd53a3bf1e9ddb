// The exporter functions: settings structs, handles, apply, queue, flush and free.
#include "export_setup.hpp"
#include "last_error.hpp"
#include "stores.hpp"

#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/data/session_file.hpp"
#include "vexlar/export/cube_exporter.hpp"
#include "vexlar/export/tiff_exporter.hpp"

#include "hspex.h"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/gate.hpp"
#include "hspex_test/watchdog.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

using namespace vexlar;
namespace fs = std::filesystem;

namespace {

// A C application may put any int into an enumeration field; C++ cannot form such a value directly.
template <class Enum>
void set_raw(Enum& field, int value) {
    // The copy below moves sizeof(int) bytes, so it fills the field exactly only when the
    // enumeration is as wide as an int. A narrower one would be overrun, and a wider one would
    // keep some of its old bytes.
    static_assert(sizeof(Enum) == sizeof(int));
    std::memcpy(&field, &value, sizeof value);
}

// Gives a path of its own to each test and process, through the name and the process id, and
// removes what an earlier run left there. The folder itself is not created: a test that needs a
// file in it beforehand calls create_directories first, the others leave that to the exporter.
fs::path scratch(std::string const& name) {
    auto const folder = fs::temp_directory_path() / ("hspex_sdk_exporters_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    return folder;
}

// Settings that every create function accepts, so a test changes only the field it is about. The
// default folder serves tests that create an exporter without writing through it.
hspex_export_general_settings_t general(fs::path const& folder = "/tmp", char const* selection = "all") {
    hspex_export_general_settings_t settings{};
    // The struct starts zeroed and at most size - 1 bytes are copied, so the last byte stays NUL
    // even when the path is too long and gets cut.
    std::strncpy(settings.export_dir, folder.c_str(), sizeof settings.export_dir - 1);
    std::strncpy(settings.channel_selection, selection, sizeof settings.channel_selection - 1);
    settings.spectra_multiplier = 1;
    return settings;
}

hspex_export_tiff_settings_t tiff() { return {None, Single}; }

// Valid cube settings with session files on. Passing 0 turns them off, and then the operating mode
// and frame rate set here are not looked at.
hspex_export_cube_settings_t cube(int allow_session_file = 1) {
    hspex_export_cube_settings_t settings{};
    settings.allow_session_file = allow_session_file;
    settings.operation_mode = operation_mode_internal;
    settings.fps = 10.0;
    settings.soft_limit = 100;
    settings.hard_limit = 100;
    settings.max_queue_time = 50;
    return settings;
}

// A frame of the session "s", video 7: a cube exporter writes it into "s_007.vx3s".
int session_frame(std::string const& session, std::uint32_t seq) {
    // The 7 among the arguments is the video number that ends up as "_007" in the file name.
    // Operating mode and rate, internal at 10.0, agree with those in cube(), and the frame is
    // named after its sequence number, "m1" for 1.
    auto made = std::make_shared<data::Measurement>(
        "/nonexistent_hspex_source", "m" + std::to_string(seq), 10.0, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{"P", "1"}), std::chrono::system_clock::now(),
        data::time_point(), "init.daq",
        std::make_shared<calibfile::CalibFile>(calibfile::CalibFile{"calibration bytes", "x", "delta bytes"}), nullptr,
        nullptr, nullptr, "", "", session, seq, 7, 1, seq, data::Measurement::capability_set{}, true,
        data::OperatingMode::Internal, 10.0);
    made->addDataElement("raw", {data::genericdata_from_mat(cv::Mat(4, 4, CV_16U, cv::Scalar(7)))});
    // The measurement goes straight into the store behind the C interface, which yields a handle
    // like any other. The caller frees it with hspex_measurement_free.
    return sdk::vault_add(sdk::_mesuVault, std::shared_ptr<data::Measurement>(std::move(made)));
}

// Reaches past the C interface to the exporter object behind a handle, so that tests can read the
// settings it was really built with.
std::shared_ptr<processing::SingleExporter> stored(int handle) { return sdk::vault_get(sdk::_exporterVault, handle); }

// An exporter that answers as told and counts its calls.
class scripted_exporter : public processing::SingleExporter {
public:
    enum class answer { stored, nothing, raises };

    // The base class wants general settings. Their values play no part here, because both apply
    // overloads are replaced and neither touches the disk.
    explicit scripted_exporter(answer given)
        : SingleExporter(std::make_shared<processing::GeneralExportSettings const>(
              "/tmp", "all", 1, 0.0, processing::GeneralExportSettings::InterpolationType::Nearest,
              processing::GeneralExportSettings::Algorithm::Noop, false, false, false, false, 0.0)),
          given(given) {}

    // Forwards to the overload with a path, where the counting is done, so a call counts once
    // whichever overload it enters by.
    bool apply(std::shared_ptr<data::Measurement> measurement) const override {
        return apply(std::move(measurement), "/tmp/x");
    }
    bool apply(std::shared_ptr<data::Measurement>, fs::path) const override {
        // Counted before the answer is chosen, so that a call that throws counts too.
        ++calls;
        if (given == answer::raises) throw common::exception_filesystem(to_wmsg("disk gone"), 1);
        return given == answer::stored;
    }

    answer given;
    // Mutable because apply is const, and atomic so that the count stays well defined whichever
    // thread applies.
    mutable std::atomic<int> calls = 0;
};

// Puts a test's own exporter where the C functions look handles up, so they can be run against an
// object whose behaviour the test controls.
int store(std::shared_ptr<processing::SingleExporter> exporter) {
    return sdk::vault_add(sdk::_exporterVault, std::move(exporter));
}

// For tests that need a valid handle and don't care what the frame holds. The caller frees it.
int any_measurement() { return session_frame("any", 1); }

// Handles are counted per process: a fresh one starts at 1.
void handles_count_from_one() {
    // All start at -1, a value no create call leaves behind, so that an output set to 0 can be
    // told from one never written.
    int first = -1, second = -1, failed = -1, third = -1;
    EXPECT_EQ(hspex_exporter_create_tiff(&first, general(), tiff()), status_ok);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(hspex_exporter_create_envi(&second, general()), status_ok);
    EXPECT_EQ(second, 2);
    // The selection "abc" cannot be parsed. The failed create sets its output to 0 and, as the
    // handle 3 further down shows, uses up no number.
    EXPECT_EQ(hspex_exporter_create_tiff(&failed, general("/tmp", "abc"), tiff()), status_error);
    EXPECT_EQ(last_error(), "can't parse range selection string");
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(hspex_exporter_free(&second), status_ok);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(last_error(), "Last function returned 'ok'.");
    // The result is 3: the failed create between did not count, and the number 2, free again by
    // now, is not given out a second time.
    EXPECT_EQ(hspex_exporter_create_tiff(&third, general(), tiff()), status_ok);
    EXPECT_EQ(third, 3);
    // Freeing is harmless to repeat: handle 0 and the stale number 2, whose exporter is already
    // gone, both give status_ok, and the variable ends up 0.
    int zero = 0, freed = 2;
    EXPECT_EQ(hspex_exporter_free(&zero), status_ok);
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(hspex_exporter_free(&freed), status_ok);
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(hspex_exporter_free(&first), status_ok);
    EXPECT_EQ(hspex_exporter_free(&third), status_ok);
}

}  // namespace

// The count runs on for the whole process, so the exact numbers 1, 2 and 3 hold only where no
// other test has created an exporter before.
TEST(ExporterFunctions, HandlesCountFromOneAndAreNeverReused) { HSPEX_IN_FRESH_PROCESS(handles_count_from_one()); }

// Each row runs a scripted exporter through the C function: true becomes status_ok, false becomes
// status_not_stored with a fixed message, and an exception becomes status_error with the
// exception's own text.
TEST(ExporterFunctions, ApplyAnswersWithTheExportersVerdict) {
    struct row {
        scripted_exporter::answer given;
        int status;
        char const* message;
    };
    row const rows[] = {
        {scripted_exporter::answer::stored, status_ok, "Last function returned 'ok'."},
        {scripted_exporter::answer::nothing, status_not_stored, "Failed to export file"},
        {scripted_exporter::answer::raises, status_error, "disk gone"},
    };
    int measurement = any_measurement();
    for (auto const& [given, status, message] : rows) {
        auto const exporter = std::make_shared<scripted_exporter>(given);
        int handle = store(exporter);
        EXPECT_EQ(hspex_exporter_apply(handle, measurement), status);
        EXPECT_EQ(last_error(), message);
        // Whatever it answered, the exporter stays in the store and is called again.
        EXPECT_EQ(hspex_exporter_apply(handle, measurement), status);
        EXPECT_EQ(exporter->calls.load(), 2);
        // An unknown measurement is refused before the exporter is called, which is why the count
        // below is still 2.
        EXPECT_EQ(hspex_exporter_apply(handle, 0), status_error);
        EXPECT_EQ(last_error(), "Element does not exist.");
        EXPECT_EQ(exporter->calls.load(), 2);
        EXPECT_EQ(hspex_exporter_free(&handle), status_ok);
    }
    EXPECT_EQ(hspex_exporter_apply(0, measurement), status_error);
    EXPECT_EQ(last_error(), "Element does not exist.");
    hspex_measurement_free(&measurement);
}

TEST(ExporterFunctions, ACubeExporterSkipsAnExistingFileAndStaysUsable) {
    auto const folder = scratch("skip");
    fs::create_directories(folder);
    // This is the very name that session "s" with video 7 leads to, so the first frame applied
    // meets an existing file.
    std::ofstream(folder / "s_007.vx3s") << "old";
    auto settings = general(folder);
    settings.permissive = 1;
    int exporter = 0;
    ASSERT_EQ(hspex_exporter_create_cube(&exporter, settings, cube()), status_ok) << last_error();
    int skipped = session_frame("s", 1);
    // Another session means another file, "t_007.vx3s", which shows that the skipped frame did not
    // spoil the exporter for later ones.
    int kept = session_frame("t", 1);
    EXPECT_EQ(hspex_exporter_apply(exporter, skipped), status_not_stored);
    EXPECT_EQ(last_error(), "Failed to export file");
    EXPECT_EQ(hspex_exporter_apply(exporter, kept), status_ok) << last_error();
    int used = -1;
    EXPECT_EQ(hspex_exporter_get_queue_used(exporter, &used), status_ok);
    // How much is still queued depends on how far the writing has come, so only the lower bound
    // can be checked.
    EXPECT_GE(used, 0);
    EXPECT_EQ(hspex_exporter_flush(exporter), status_ok);
    // Freeing completes the exporter's files, so what is on disk is looked at only after this
    // call.
    EXPECT_EQ(hspex_exporter_free(&exporter), status_ok);
    EXPECT_TRUE(fs::exists(folder / "t_007.vx3s"));
    {
        std::ifstream old(folder / "s_007.vx3s");
        std::string text;
        old >> text;
        EXPECT_EQ(text, "old");
    }
    // Without leave to skip, the existing file is an error with its reason.
    settings.permissive = 0;
    ASSERT_EQ(hspex_exporter_create_cube(&exporter, settings, cube()), status_ok) << last_error();
    // The frame skipped before is applied again: a skip leaves the measurement usable, and only
    // the permissive setting differs between the two outcomes.
    EXPECT_EQ(hspex_exporter_apply(exporter, skipped), status_error);
    EXPECT_EQ(last_error(), "File already exists.");
    EXPECT_EQ(hspex_exporter_free(&exporter), status_ok);
    hspex_measurement_free(&skipped);
    hspex_measurement_free(&kept);
    fs::remove_all(folder);
}

// A folder name is bytes: one that is no UTF-8 holds session files as any other does.
TEST(ExporterFunctions, ACubeExporterWritesIntoAFolderWhoseNameIsNotUtf8) {
    // The bytes 0xff and 0xfe occur in no UTF-8 text. The odd name sits inside an ordinary scratch
    // folder, which is why the clean-up at the end removes the parent path.
    auto const folder = scratch("not_utf8") / "K\xff\xfe";
    int exporter = 0;
    ASSERT_EQ(hspex_exporter_create_cube(&exporter, general(folder), cube()), status_ok) << last_error();
    int frame = session_frame("s", 1);
    EXPECT_EQ(hspex_exporter_apply(exporter, frame), status_ok) << last_error();
    EXPECT_EQ(hspex_exporter_flush(exporter), status_ok) << last_error();
    EXPECT_EQ(hspex_exporter_free(&exporter), status_ok);
    hspex_measurement_free(&frame);
    // Read back with the SessionFile class itself, and only after the exporter was freed, so that
    // the file is complete. The one frame applied must be the one frame counted.
    data::SessionFile const written(folder / "s_007.vx3s", data::SessionFile::IOmode::Read, {});
    EXPECT_EQ(written.frames(data::SessionFile::ReadType::FramesWithoutGaps), 1u);
    fs::remove_all(folder.parent_path());
}

TEST(ExporterFunctions, ATiffExporterHoldsNothingAndFlushesAtOnce) {
    int exporter = 0;
    ASSERT_EQ(hspex_exporter_create_tiff(&exporter, general(), tiff()), status_ok);
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int used = -1;
    EXPECT_EQ(hspex_exporter_get_queue_used(exporter, &used), status_ok);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(hspex_exporter_flush(exporter), status_ok);
    EXPECT_EQ(last_error(), "Last function returned 'ok'.");
    EXPECT_EQ(hspex_exporter_get_queue_used(0, &used), status_error);
    EXPECT_EQ(last_error(), "Element does not exist.");
    EXPECT_EQ(hspex_exporter_flush(0), status_error);
    hspex_exporter_free(&exporter);
}

// Each row takes valid settings, spoils a single field and names the function to call, so a
// refusal can only come from that field. The message must name both the field and the function.
TEST(ExporterFunctions, ValuesOutsideTheirRangeAreRefused) {
    struct row {
        char const* field;
        char const* function;
        // Receives all three structs so that the rows share one signature. The lambdas capture
        // nothing and therefore convert to this plain function pointer.
        void (*spoil)(hspex_export_general_settings_t&, hspex_export_tiff_settings_t&, hspex_export_cube_settings_t&);
    };
    row const rows[] = {
        {"format", "hspex_exporter_create_tiff", [](auto&, auto& t, auto&) { set_raw(t.format, 3); }},
        {"compression_format", "hspex_exporter_create_tiff",
         [](auto&, auto& t, auto&) { set_raw(t.compression_format, 2); }},
        {"pan_algorithm", "hspex_exporter_create_tiff", [](auto& g, auto&, auto&) { set_raw(g.pan_algorithm, 259); }},
        {"pan_interpolation_type", "hspex_exporter_create_envi",
         [](auto& g, auto&, auto&) { set_raw(g.pan_interpolation_type, -1); }},
        {"spectra_multiplier", "hspex_exporter_create_tiff", [](auto& g, auto&, auto&) { g.spectra_multiplier = 256; }},
        {"spectra_multiplier", "hspex_exporter_create_cube", [](auto& g, auto&, auto&) { g.spectra_multiplier = -1; }},
        {"operation_mode", "hspex_exporter_create_cube", [](auto&, auto&, auto& c) { set_raw(c.operation_mode, 0); }},
        {"fps", "hspex_exporter_create_cube",
         [](auto&, auto&, auto& c) { c.fps = std::numeric_limits<double>::quiet_NaN(); }},
    };
    for (auto const& [field, function, spoil] : rows) {
        auto g = general();
        auto t = tiff();
        auto c = cube();
        spoil(g, t, c);
        // Starts at -1 to show that a refused create sets the handle to 0 and does not leave it as
        // it was.
        int exporter = -1;
        std::string const name = function;
        int const status = name == "hspex_exporter_create_tiff"   ? hspex_exporter_create_tiff(&exporter, g, t)
                           : name == "hspex_exporter_create_envi" ? hspex_exporter_create_envi(&exporter, g)
                                                                  : hspex_exporter_create_cube(&exporter, g, c);
        EXPECT_EQ(status, status_error) << field;
        EXPECT_EQ(last_error(), "input '" + std::string(field) + "' is out of range in function: " + name);
        EXPECT_EQ(exporter, 0) << field;
    }
    // Without session files the header's fields are not read.
    auto c = cube(0);
    // The same two values that the rows above see refused, an operating mode of 0 and a rate that
    // is not a number, now pass because cube(0) turned session files off.
    set_raw(c.operation_mode, 0);
    c.fps = std::numeric_limits<double>::quiet_NaN();
    int exporter = 0;
    EXPECT_EQ(hspex_exporter_create_cube(&exporter, general(), c), status_ok) << last_error();
    hspex_exporter_free(&exporter);
}

// Creates the exporter through the C function and reads the converted settings from the object in
// the store. Without session files there is no header. With them, a rate of -1.0 becomes an absent
// rate, while 0.0 stays a rate of 0.0.
TEST(ExporterFunctions, CubeSettingsBecomeTheExportersSettings) {
    struct row {
        int allow_session_file;
        double fps;
        std::optional<data::SessionFileHeader> header;
    };
    row const rows[] = {
        {0, 25.0, std::nullopt},
        {1, -1.0, data::SessionFileHeader{operation_mode_external, std::nullopt}},
        {1, 0.0, data::SessionFileHeader{operation_mode_external, 0.0}},
    };
    for (auto const& [allow_session_file, fps, header] : rows) {
        auto settings = cube(allow_session_file);
        settings.operation_mode = operation_mode_external;
        settings.fps = fps;
        // Widened by sign extension; a session file takes no negative limit, so -1 is read only without one.
        settings.soft_limit = allow_session_file ? 5 : -1;
        settings.hard_limit = 7;
        settings.max_queue_time = 1500;
        int exporter = 0;
        ASSERT_EQ(hspex_exporter_create_cube(&exporter, general(), settings), status_ok) << last_error();
        // The store holds exporters by their base class, so the cast is needed to reach the
        // settings that only a cube exporter has.
        auto const made = std::dynamic_pointer_cast<processing::CubeExporter>(stored(exporter))->get_format_settings();
        EXPECT_EQ(made->get_session_file_hdr(), header) << allow_session_file << " " << fps;
        EXPECT_EQ(made->get_allow_session_file(), allow_session_file != 0);
        // The int -1 widened to 64 bits and read as unsigned is 2^64 - 1, the long number here. A
        // positive limit such as 5 comes through unchanged.
        EXPECT_EQ(made->get_soft_limit(), allow_session_file ? 5u : 18446744073709551615u);
        EXPECT_EQ(made->get_hard_limit(), 7u);
        // The plain number in the C struct counts milliseconds.
        EXPECT_EQ(made->get_max_queue_time(), std::chrono::milliseconds(1500));
        hspex_exporter_free(&exporter);
    }
}

// Only the soft limit is spoiled, the hard limit stays at 100. The same -1 is accepted when
// session files are off, as the test before this one shows.
TEST(ExporterFunctions, ANegativeQueueLimitIsRefusedForSessionFiles) {
    auto settings = cube(1);
    settings.operation_mode = operation_mode_external;
    settings.soft_limit = -1;
    int exporter = 0;
    EXPECT_EQ(hspex_exporter_create_cube(&exporter, general(), settings), status_error);
    EXPECT_EQ(last_error(), "Can't set buffers sizes with zero or smaller");
    EXPECT_EQ(exporter, 0);
}

TEST(ExporterFunctions, GeneralSettingsAreReadWithinTheirFields) {
    auto settings = general();
    std::memset(settings.export_dir, 'd', sizeof settings.export_dir);  // no NUL: all 256 bytes count
    // From here on come values at or beyond the edge of what a field means; none makes the create
    // fail, and the checks below show what each is read as.
    settings.spectra_multiplier = 0;
    settings.pan_scale = 3.0;
    settings.pan_algorithm = Alphablend;
    settings.pan_interpolation_type = pan_interpolation_lanczos;
    settings.add_pan = -5;
    settings.blend_opacity = 0.25;
    int exporter = 0;
    ASSERT_EQ(hspex_exporter_create_tiff(&exporter, settings, tiff()), status_ok) << last_error();
    auto const made = stored(exporter)->get_general_settings();
    // With no NUL in the field, reading must stop at its end. Running on would add bytes of the
    // neighbouring fields to the 256 letters expected.
    EXPECT_EQ(made->get_export_dir().string(), std::string(256, 'd'));
    // A multiplier of 0 is taken as 1, whereas -1 and 256 are refused outright in
    // ValuesOutsideTheirRangeAreRefused.
    EXPECT_EQ(made->get_spectra_multiplier(), 1);
    // The 3.0 set above is brought down to 1.0 without an error.
    EXPECT_EQ(made->get_pan_scale(), 1.0);
    EXPECT_EQ(made->get_pan_sharpening_algorithm(), processing::GeneralExportSettings::Algorithm::Alphablend);
    EXPECT_EQ(made->get_pan_sharpening_interpolation_type(),
              processing::GeneralExportSettings::InterpolationType::Lanczos4);
    // Flags follow the C notion of truth: -5 is not zero and so counts as set, while the untouched
    // permissive flag is 0 and counts as unset.
    EXPECT_TRUE(made->get_add_pan());
    EXPECT_FALSE(made->is_permissive());
    EXPECT_EQ(made->get_blend_opacity(), 0.25);
    hspex_exporter_free(&exporter);
}

// Each row leaves out one output pointer and expects the message to name that parameter and the
// function. The last row passes the number 1 without creating an exporter for it, since the
// pointer is what must be complained about.
TEST(ExporterFunctions, NullPointersAreRefusedByName) {
    struct row {
        char const* expected;
        int (*call)();
    };
    row const rows[] = {
        {"input 'exporter' cannot be NULL in function: hspex_exporter_create_cube",
         [] { return hspex_exporter_create_cube(nullptr, general(), cube()); }},
        {"input 'exporter' cannot be NULL in function: hspex_exporter_create_tiff",
         [] { return hspex_exporter_create_tiff(nullptr, general(), tiff()); }},
        {"input 'exporter' cannot be NULL in function: hspex_exporter_create_envi",
         [] { return hspex_exporter_create_envi(nullptr, general()); }},
        {"input 'exporter' cannot be NULL in function: hspex_exporter_create_view",
         [] { return hspex_exporter_create_view(nullptr, general(), {mean_plugin().c_str()}); }},
        {"input 'exporter' cannot be NULL in function: hspex_exporter_free",
         [] { return hspex_exporter_free(nullptr); }},
        {"input 'queue_used' cannot be NULL in function: hspex_exporter_get_queue_used",
         [] { return hspex_exporter_get_queue_used(1, nullptr); }},
    };
    for (auto const& [expected, call] : rows) {
        EXPECT_EQ(call(), status_error) << expected;
        EXPECT_EQ(last_error(), expected);
    }
}

// Freeing the last share destroys the exporter on the freeing thread, after the store is unlocked: a cube
// exporter's destruction waits for its files, and other calls on the store must not wait with it.
TEST(ExporterFunctions, AnExporterIsDestroyedWithNoStoreLocked) {
    // Its destructor reports that it has begun and then holds on until the test opens the gate,
    // which stretches the moment of destruction long enough to call the library during it.
    struct slow_to_go : scripted_exporter {
        slow_to_go(std::promise<void>& going, hspex_test::gate& release, bool& released)
            : scripted_exporter(answer::stored), going(going), release(release), released(released) {}
        ~slow_to_go() override {
            going.set_value();
            // The wait is bounded, so a test that never opens the gate fails through this flag and
            // does not hang.
            released = release.pass_within(std::chrono::seconds(60));
        }
        // References to locals of the test, because the outcome is read after the object is gone.
        // They outlive it, as the freeing thread is joined before the test returns.
        std::promise<void>& going;
        hspex_test::gate& release;
        bool& released;
    };
    std::promise<void> going;
    hspex_test::gate release;
    bool released = false;
    // The temporary is handed over whole, so the store has the only share. A copy kept here would
    // put off the destructor until the end of the test, and freeing would not run it.
    int doomed = store(std::make_shared<slow_to_go>(going, release, released));
    int other = 0;
    ASSERT_EQ(hspex_exporter_create_tiff(&other, general(), tiff()), status_ok);
    // Needs its own thread, because the call does not return before the destructor has passed the
    // gate.
    std::thread freeing([&] { EXPECT_EQ(hspex_exporter_free(&doomed), status_ok); });
    // Waits until the destructor is running, so that the query below surely falls within it.
    going.get_future().wait();
    int used = -1;
    // Must succeed while the gate is still shut. The watchdog turns a call stuck on the store's
    // lock into a failed test.
    EXPECT_EQ(hspex_test::within_watchdog<int>([&] { return hspex_exporter_get_queue_used(other, &used); }), status_ok);
    release.open();
    // Joined before the flag and the handle are read, since the freeing thread writes both.
    freeing.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(doomed, 0);
    hspex_exporter_free(&other);
}

// The plug-in is read when the exporter is made, not at the first apply, so a bad document shows
// up as a failed create.
TEST(ExporterFunctions, AViewExporterLoadsItsPluginAtCreation) {
    int exporter = -1;
    EXPECT_EQ(hspex_exporter_create_view(&exporter, general(), {nullptr}), status_error);
    EXPECT_EQ(last_error(), "unhandled exception in funciton: hspex_exporter_create_view");
    EXPECT_EQ(exporter, 0);
    // Read from the store and not assumed, because other tests in this process may have taken
    // handles already.
    int const next = sdk::_exporterVault.load()->get_accessor()->next_id;
    EXPECT_EQ(hspex_exporter_create_view(&exporter, general(), {"<not_a_plugin/>"}), status_error);
    EXPECT_EQ(last_error(), "User plug-in does not comply with schema definition.");
    EXPECT_EQ(exporter, 0);
    EXPECT_EQ(sdk::_exporterVault.load()->get_accessor()->next_id, next) << "a refused create uses no handle";
    ASSERT_EQ(hspex_exporter_create_view(&exporter, general(), {mean_plugin().c_str()}), status_ok) << last_error();
    // The first create that succeeds gets exactly the number noted before the refused one.
    EXPECT_EQ(exporter, next);
    int used = -1;
    EXPECT_EQ(hspex_exporter_get_queue_used(exporter, &used), status_ok);
    EXPECT_EQ(used, 0);
    hspex_exporter_free(&exporter);
}

namespace {

// Shut-down drops the exporter store: every exporter function then fails and writes nothing.
void exporters_after_shutdown() {
    int exporter = 0;
    ASSERT_EQ(hspex_exporter_create_tiff(&exporter, general(), tiff()), status_ok);
    // Kept apart because the free call below gets the address of the variable, and the comparison
    // after it needs the number as it was.
    int const handle = exporter;
    ASSERT_EQ(hspex_shutdown(), status_ok);
    int used = -1;
    for (int status : {hspex_exporter_apply(handle, 1), hspex_exporter_get_queue_used(handle, &used),
                       hspex_exporter_flush(handle), hspex_exporter_free(&exporter)}) {
        EXPECT_EQ(status, status_error);
        EXPECT_EQ(last_error(), "The library has been shut down.");
    }
    // Both outputs keep their old values: these calls fail before writing to the caller's
    // variables, so even free does not zero the handle.
    EXPECT_EQ(used, -1);
    EXPECT_EQ(exporter, handle);
    // Creating differs from the calls above: it fails as well, but still sets its output to 0.
    int again = -1;
    EXPECT_EQ(hspex_exporter_create_envi(&again, general()), status_error);
    EXPECT_EQ(again, 0);
}

}  // namespace

// Shut-down takes the store away from the whole process, so run in the shared one it would break
// the tests that follow.
TEST(ExporterFunctions, AfterShutDownNothingIsTouched) { HSPEX_IN_FRESH_PROCESS(exporters_after_shutdown()); }
