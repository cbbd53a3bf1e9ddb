// Arguments the C interface refuses because they cannot work: each refusal returns -1 with a last error that
// names the argument, never the catch-all's "unhandled exception". Values the library clamps
// are taken, with a warning in the log.
#include "acquisition_setup.hpp"
#include "export_setup.hpp"
#include "last_error.hpp"

#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"

#include "hspex.h"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Both setters take the enumeration as a plain int, so a test can pass values that no enumerator
// has, such as -1 or INT_MIN. Converting such a number to an enumeration in C++ first could be
// undefined behaviour. C linkage keeps the names unmangled, as a definition in C has them.
extern "C" int hspex_test_operation_mode_set(int context, int mode);
extern "C" int hspex_test_proc_cont_set_args(int context, int mode);

namespace {

using acquisition_test::camera_setup;
using acquisition_test::online;

// One row of a refusal table. The call is stored rather than made, so that expect_refused can mark
// the last error right before running it.
struct refused_call {
    std::string call;  // for the failure trace
    std::function<int()> run;
    // The whole expected text, compared for equality; named_failure below is for messages of which
    // only parts are fixed.
    std::string error;
};

// A valid callback for the registration rows, which leaves the locale name as the only argument to
// refuse.
void ignore_log(wchar_t const*, int) {}

// Runs the rows in order. Marking the last error before each call keeps the message of an earlier
// row from passing as this one's, which matters because several rows expect the same text. The
// checks do not abort, so one failing row still lets the rest run.
void expect_refused(std::vector<refused_call> const& refusals) {
    for (auto const& [call, run, error] : refusals) {
        mark_last_error();
        EXPECT_EQ(run(), status_error) << call;
        EXPECT_EQ(last_error(), error) << call;
        EXPECT_EQ(last_error().find("unhandled exception"), std::string::npos) << call;
    }
}

// Sets up one live context of three simulated cameras and a processing context on the same calibration.
class Refusals : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs. The context has to be
    // online before the tests send it settings.
    void SetUp() override {
        context = setup.context();
        ASSERT_TRUE(online(context));
        ASSERT_EQ(hspex_proc_cont_create_from_calib(setup.calibration, &processing), status_ok) << last_error();
    }
    // Both contexts are freed here, while the calibration they were made from is still held by the
    // setup member, which is destroyed only with the fixture after TearDown.
    void TearDown() override {
        hspex_proc_cont_free(&processing);
        hspex_acq_cont_free(&context);
    }

    camera_setup setup{"refusals_table"};
    int context = 0;
    int processing = 0;
};

TEST_F(Refusals, EveryRefusalNamesItsArgument) {
    // Local copies let the [=] lambdas below capture the handles by value; naming the members
    // there would capture the fixture pointer instead.
    int const c = context, p = processing;
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    // The bytes FF and FE cannot occur in UTF-8, so the text is invalid despite its readable
    // start.
    std::string const not_utf8 = "Mono\xFF\xFE";
    // Output argument of the asynchronous rows. They capture it by reference, which holds because
    // the table is run and discarded before this function returns.
    int async_call = 0;
    // The expected texts are built from the argument and the function name, so a synchronous
    // setter and its asynchronous twin need one each. The argument must be spelled as that
    // function reports it: the two locale functions use i_locale and locale_name.
    auto const mode = out_of_range_message("i_value", "hspex_acq_cont_operation_mode_set");
    auto const mode_async = out_of_range_message("i_value", "hspex_acq_cont_operation_mode_set_async");
    auto const average = out_of_range_message("i_value", "hspex_acq_cont_average_set");
    auto const average_async = out_of_range_message("i_value", "hspex_acq_cont_average_set_async");
    auto const args = out_of_range_message("i_args", "hspex_proc_cont_set_args");
    auto const format = out_of_range_message("i_pixelFormat", "hspex_comp_pixel_format_set");
    auto const format_async = out_of_range_message("i_pixelFormat", "hspex_comp_pixel_format_set_async");
    auto const distance = out_of_range_message("i_distance", "hspex_proc_cont_calc_distance");
    auto const locale = out_of_range_message("i_locale", "hspex_set_last_error_locale");
    auto const callback_locale = out_of_range_message("locale_name", "hspex_register_log_callback_localized");
    // Copies the name into the returned lambda. The caller's string is a temporary that is gone by
    // the time the row runs, so c_str() is taken only inside the call.
    auto set_locale = [](std::string const& name) {
        return [name] { return hspex_set_last_error_locale(name.c_str()); };
    };
    auto register_localized = [](std::string const& name) {
        return [name] { return hspex_register_log_callback_localized(ignore_log, loglevel_warning, name.c_str()); };
    };
    // Many rows sit where a simpler check would slip. 256 has a low byte of 0, so a check made
    // after narrowing to eight bits would see 0. NaN compares false with everything, so a test for
    // "not above 0" written as d <= 0 misses it, and infinity is above 0 yet not finite. 65
    // characters is one more than the limit of 64, and in the last UTF-8 row C3 announces a second
    // byte that the parenthesis cannot be.
    expect_refused({
        // Enumerations, passed as a C application passes them: any int.
        {"operation_mode_set(-1)", [=] { return hspex_test_operation_mode_set(c, -1); }, mode},
        {"operation_mode_set(0)", [=] { return hspex_test_operation_mode_set(c, 0); }, mode},
        {"operation_mode_set(5)", [=] { return hspex_test_operation_mode_set(c, 5); }, mode},
        {"operation_mode_set(INT_MIN)", [=] { return hspex_test_operation_mode_set(c, INT_MIN); }, mode},
        {"operation_mode_set_async(-1)", [&] { return hspex_acq_cont_operation_mode_set_async(c, &async_call, -1); },
         mode_async},
        {"proc_cont_set_args(-1)", [=] { return hspex_test_proc_cont_set_args(p, -1); }, args},
        {"proc_cont_set_args(6)", [=] { return hspex_test_proc_cont_set_args(p, 6); }, args},
        {"proc_cont_set_args(256)", [=] { return hspex_test_proc_cont_set_args(p, 256); }, args},
        // Averaging: no capture can average 0 frames.
        {"average_set(0)", [=] { return hspex_acq_cont_average_set(c, 0); }, average},
        {"average_set(-1)", [=] { return hspex_acq_cont_average_set(c, -1); }, average},
        {"average_set_async(0)", [&] { return hspex_acq_cont_average_set_async(c, &async_call, 0); }, average_async},
        // Texts of the interface are UTF-8.
        {"pixel_format_set(not UTF-8)", [&] { return hspex_comp_pixel_format_set(c, 0, not_utf8.c_str()); }, format},
        {"pixel_format_set_async(not UTF-8)",
         [&] { return hspex_comp_pixel_format_set_async(c, &async_call, 0, not_utf8.c_str()); }, format_async},
        // An object distance the parallax model can use: above 0 and finite.
        {"calc_distance(0)", [=] { return hspex_proc_cont_calc_distance(p, 0); }, distance},
        {"calc_distance(-5)", [=] { return hspex_proc_cont_calc_distance(p, -5); }, distance},
        {"calc_distance(NaN)", [=] { return hspex_proc_cont_calc_distance(p, nan); }, distance},
        {"calc_distance(inf)", [=] { return hspex_proc_cont_calc_distance(p, inf); }, distance},
        // Locale names: language[_TERRITORY][.codeset][@modifier], at most 64 characters.
        {"set_last_error_locale(65 characters)", set_locale(std::string(65, 'a')), locale},
        {"set_last_error_locale(de_DE/../x)", set_locale("de_DE/../x"), locale},
        {"set_last_error_locale(de DE)", set_locale("de DE"), locale},
        {"set_last_error_locale(not UTF-8)", set_locale("\xC3("), locale},
        {"register_log_callback_localized(65 characters)", register_localized(std::string(65, 'a')), callback_locale},
        {"register_log_callback_localized(de_DE;rm)", register_localized("de_DE;rm"), callback_locale},
    });

    // What was refused changed nothing.
    hspex_operation_mode_t current{};
    // Software mode and an average of 1 are what the context had before the table ran. A setter
    // that stored its value first and refused it afterwards would show up here.
    EXPECT_EQ(hspex_acq_cont_operation_mode_get(c, &current), status_ok);
    EXPECT_EQ(current, operation_mode_software);
    int averaging = 0;
    EXPECT_EQ(hspex_acq_cont_average_get(c, &averaging), status_ok);
    EXPECT_EQ(averaging, 1);
    // The reset succeeds although both registrations above were refused.
    EXPECT_EQ(hspex_reset_log_callback_localized(), status_ok);
}

// Guards against checks that are too strict: 1 is the smallest average taken, since 0 is refused,
// and de_DE.UTF-8 uses the underscore, dot and hyphen that a locale name may contain, unlike the
// slash, space and semicolon refused above.
TEST_F(Refusals, TheNeighboursOfTheRefusedValuesAreTaken) {
    EXPECT_EQ(hspex_test_operation_mode_set(context, operation_mode_software), status_ok) << last_error();
    EXPECT_EQ(hspex_acq_cont_average_set(context, 1), status_ok) << last_error();
    EXPECT_EQ(hspex_test_proc_cont_set_args(processing, Cube_Raw), status_ok) << last_error();
    EXPECT_EQ(hspex_set_last_error_locale("de_DE.UTF-8"), status_ok);
    EXPECT_EQ(hspex_set_last_error_locale("C"), status_ok);
    EXPECT_EQ(hspex_set_last_error_locale(""), status_ok);
}

// The frame rate's lower limit of 0.01 stands, as the acquisition's setters keep it; the application learns
// of the change from the log.
TEST_F(Refusals, AFrameRateBelowItsLimitRunsAtTheLimitWithAWarning) {
    // The capture has to exist before the setter runs, or the warning would be logged unseen.
    hspex_test::scoped_capture capture;
    ASSERT_EQ(hspex_acq_cont_fps_set(context, 0), status_ok) << last_error();
    double fps = 0;
    EXPECT_EQ(hspex_acq_cont_fps_get(context, &fps), status_ok);
    // The comparison is exact: the getter must return the double 0.01 itself, not a value rounded
    // near it.
    EXPECT_EQ(fps, 0.01);
    bool warned = false;
    // Other messages may be logged meanwhile, so the whole capture is searched. Level and text
    // must match in the same entry.
    for (auto const& entry : capture.entries())
        warned = warned || (entry.level == vexlar::common::level::warning &&
                            entry.text == "frame rate 0 of the acquisition context cannot be taken; 0.01 is used.");
    EXPECT_TRUE(warned);
}

namespace {

namespace fs = std::filesystem;

// A refused call and what its last error must hold: the argument, the value or the file it names.
struct named_failure {
    std::string call;
    std::function<int()> run;
    // Each fragment must occur somewhere in the error; their order and the text around them are
    // left open.
    std::vector<std::string> names;
};

// Works like expect_refused but looks for fragments. The error is read once, straight after the
// call, and that copy serves the checks and the failure trace alike.
void expect_named(std::vector<named_failure> const& failures) {
    for (auto const& [call, run, names] : failures) {
        mark_last_error();
        EXPECT_EQ(run(), status_error) << call;
        auto const error = last_error();
        for (auto const& name : names) EXPECT_NE(error.find(name), std::string::npos) << call << ": " << error;
        // A message that holds the right fragments still fails when it also carries one of these
        // generic texts.
        for (char const* silent : {"unhandled exception", "exception vector", "invalid value exception"})
            EXPECT_EQ(error.find(silent), std::string::npos) << call << ": " << error;
    }
}

// Settings for the cube exporter: 1 lets it write session files, 0 makes it write measurement
// files. Fields not set here stay zero through the braces, allow_fragmentation among them.
hspex_export_cube_settings_t session_files(int allow_session_file) {
    hspex_export_cube_settings_t cube{};
    cube.allow_session_file = allow_session_file;
    cube.write_info_file = 1;
    cube.operation_mode = operation_mode_internal;
    cube.fps = 10.0;
    cube.soft_limit = 100;
    cube.hard_limit = 100;
    return cube;
}

// A raw frame (never processed) in a store of its own.
int raw_frame() {
    // The measurement is built in memory, so the source folder it names does not have to exist.
    auto made = std::make_shared<vexlar::data::Measurement>(
        "/nonexistent_hspex_source", "raw_frame", 10.0, vexlar::data::AssemblyData::currentAssemblyData(),
        std::make_shared<vexlar::data::ProductData const>(vexlar::data::ProductData{"P", "1"}),
        std::chrono::system_clock::now(), vexlar::data::time_point(), "init.daq", nullptr, nullptr, nullptr, nullptr,
        "", "", "session", 1, 7, 1, 1, vexlar::data::Measurement::capability_set{}, true,
        vexlar::data::OperatingMode::Internal, 10.0);
    // "raw" is the only element added. Without a cube the exporters that need a processed
    // measurement must refuse the frame.
    made->addDataElement(
        "raw", {vexlar::data::GenericData<std::uint16_t>::create(4, 4, 1, vexlar::data::MemoryFactory::FactoryArgs{})});
    // The vault returns the integer handle by which the C interface refers to the measurement.
    return vexlar::sdk::vault_add(vexlar::sdk::_mesuVault, std::shared_ptr<vexlar::data::Measurement>(std::move(made)));
}

// Applies a new exporter made by `create` to a raw frame; the exporter is kept in `made` (freeing it would
// replace the last error).
template <class Create>
std::function<int()> applying(std::vector<int>& made, Create create) {
    // Creation has to succeed and the refusal has to come from applying the exporter. A failed
    // creation returns status_ok, which expect_named reports because it expects status_error. The
    // list is held by reference and must outlive the returned function, while the maker is copied.
    return [&made, create]() -> int {
        int exporter = 0;
        if (create(&exporter) != status_ok) return status_ok;  // shows as a failed expectation
        made.push_back(exporter);
        // The frame is made before the exporter is applied, so the last error afterwards comes
        // from the exporter. A new frame for each call keeps the rows independent.
        return hspex_exporter_apply(exporter, raw_frame());
    };
}

}  // namespace

// Failures that once said only "unhandled exception", "exception vector" or the kind of an exception: each
// now names what it is about.
TEST_F(Refusals, EveryFailureNamesItsCause) {
    // The process id keeps test runs in parallel apart; a folder left behind by an earlier process
    // with the same id is removed first.
    auto const base = fs::temp_directory_path() / ("hspex_named_failures_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    auto const file = base / "a_file";
    // The temporary stream closes at the end of the statement, so the file is complete before an
    // exporter is pointed at it.
    std::ofstream(file) << "x";
    auto const dangling = base / "dangling";
    // The link exists, but neither "nowhere" nor "at_all" does, so a folder cannot be made at its
    // path and none is found through it.
    fs::create_symlink(base / "nowhere" / "at_all", dangling);
    std::vector<int> made;
    // The inner lambda copies the folder, because a row such as cube("/dev/null", 1) passes a
    // temporary path that is gone when the row runs. The other exporter helpers do the same.
    auto const cube = [&](fs::path const& folder, int session) {
        return applying(made, [=](int* exporter) {
            return hspex_exporter_create_cube(exporter, general_settings_into(folder), session_files(session));
        });
    };
    auto const tiff = [&](fs::path const& folder) {
        return applying(made, [=](int* exporter) {
            return hspex_exporter_create_tiff(exporter, general_settings_into(folder),
                                              hspex_export_tiff_settings_t{None, Single});
        });
    };
    auto const envi = [&](fs::path const& folder) {
        return applying(
            made, [=](int* exporter) { return hspex_exporter_create_envi(exporter, general_settings_into(folder)); });
    };
    auto nan_scale = general_settings_into(base);
    nan_scale.pan_scale = std::numeric_limits<double>::quiet_NaN();
    // Receives the exporter of a creation that is expected to fail, so it is not put on the list
    // to free.
    int unused = 0;
    int const c = context;
    std::string const empty_folder = "The export folder must not be empty.";
    auto const& plugin = mean_plugin();
    std::string const not_created = "The export folder could not be created.";
    // The plug-in document is captured by reference, so it must live until the table has run.
    auto const view = [&](fs::path const& folder) {
        return applying(made, [=, &plugin](int* exporter) {
            return hspex_exporter_create_view(exporter, general_settings_into(folder),
                                              hspex_export_view_settings_t{plugin.c_str()});
        });
    };
    // The raw-frame rows export into the existing base folder, which rules out the folder as the
    // cause. /proc/self is an existing directory, so its row expects the path but not the text
    // about a folder that could not be created. The pan_scale row calls the creation directly,
    // since that is where the refusal comes.
    expect_named({
        {"cube exporter into a file", cube(file, 1), {not_created, file.string()}},
        {"cube exporter into /dev/null", cube("/dev/null", 1), {not_created, "/dev/null"}},
        {"cube exporter into a dangling link", cube(dangling, 1), {not_created, dangling.string()}},
        {"cube exporter (measurements) into a file", cube(file, 0), {not_created, file.string()}},
        {"cube exporter (measurements) into /dev/null", cube("/dev/null", 0), {not_created, "/dev/null"}},
        {"cube exporter into /proc/self", cube("/proc/self", 1), {"/proc/self"}},
        {"cube exporter into an empty folder", cube("", 1), {empty_folder}},
        {"cube exporter (measurements) into an empty folder", cube("", 0), {empty_folder}},
        {"tiff exporter into an empty folder", tiff(""), {empty_folder}},
        {"envi exporter into an empty folder", envi(""), {empty_folder}},
        {"view exporter into an empty folder", view(""), {empty_folder}},
        // A raw frame has no cube to export.
        {"tiff exporter given a raw frame", tiff(base), {"Measurement is not processed"}},
        {"envi exporter given a raw frame", envi(base), {"Measurement is not processed."}},
        {"view exporter given a raw frame", view(base), {"Measurement is not processed."}},
        {"exporter with a NaN pan_scale",
         [&] { return hspex_exporter_create_envi(&unused, nan_scale); },
         {"pan_scale"}},
        // The camera's refusal, in place of the vector of the cameras' failures; its text is the camera's own.
        {"fps_set(1000)", [=] { return hspex_acq_cont_fps_set(c, 1000); }, {"FPS test exception"}},
    });
    // Freed only now that all errors have been read, and before the folder they were pointed at is
    // removed.
    for (int& exporter : made) hspex_exporter_free(&exporter);
    fs::remove_all(base);
}

// A locale name of 10,000 characters once crashed inside ICU.
TEST(LocaleRefusals, ALocaleNameOfTenThousandCharactersIsRefused) {
    // A crash in a process of its own would not end the other tests. The second refusal names
    // another argument and function, so the message left by the first cannot satisfy it.
    HSPEX_IN_FRESH_PROCESS({
        std::string const name(10000, 'a');
        EXPECT_EQ(hspex_set_last_error_locale(name.c_str()), status_error);
        EXPECT_EQ(last_error(), out_of_range_message("i_locale", "hspex_set_last_error_locale"));
        EXPECT_EQ(hspex_register_log_callback_localized(ignore_log, loglevel_warning, name.c_str()), status_error);
        EXPECT_EQ(last_error(), out_of_range_message("locale_name", "hspex_register_log_callback_localized"));
    });
}

}  // namespace
