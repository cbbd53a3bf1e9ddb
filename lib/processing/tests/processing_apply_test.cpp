/*
 * Tests apply, which checks a measurement against the context, lets the product make a cube or
 * preview and writes the results, links and identity into the measurement. The shared setup
 * replaces the product by counting hooks, so the tests can tell which steps ran and with which
 * references. Refusals and product failures must come back as false with a logged error and not as
 * exceptions. Further cases cover recalibration, the force option, trace files and applies running
 * at the same time. Those that depend on settings read once or on unlocking run in a fresh
 * process.
 */
#include "hspex_test/processing_setup.hpp"

#include "vexlar/common/oath.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/data/ProfileData.h"
#include "vexlar/data/StringData.h"
#include "vexlar/processing/processing_context.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"
#include "hspex_test/text_files.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;
using common::level;
using data::CaptureMode::CaptureMode;
using hspex_test::scoped_capture;

// A missing item gives an empty list, the same as an item without elements. The named item has to
// hold StringData, as each element is read as such.
std::vector<std::string> texts_of(data::Measurement const& measurement, std::string const& item) {
    std::vector<std::string> texts;
    auto const& items = measurement.getData();
    if (auto const found = items.find(item); found != items.end())
        for (auto const& each : found->second)
            texts.push_back(std::dynamic_pointer_cast<data::StringData const>(each)->get_text());
    return texts;
}

// What the product was asked for.
struct calls {
    // Counted atomically because several threads may be inside the product at once.
    std::atomic<int> cubes{0};
    std::atomic<int> previews{0};
    std::mutex mutex;  // applies run concurrently
    // Holds dark, white, white's dark and distance, in this order, from the latest reflectance
    // call; each call replaces the list. Access is under the mutex.
    std::vector<data::Measurement const*> reflectance_references;
};

// A context over a calibration that offers every mode, with a product that accepts every reference, counts its
// cube and preview calls and makes a preview.
struct prepared {
    std::shared_ptr<factory::Calibration> calibrated;
    std::shared_ptr<calls> made = std::make_shared<calls>();
    std::unique_ptr<ProcessingContext> context;

    explicit prepared(std::string const& serial = "1234") {
        calibrated = calibration(configuration(every_mode, serial));
        auto const product = hooks_of(*calibrated);
        product->processCalibration_hook = [](auto&, auto, auto) { return true; };
        // The hooks share ownership of the counters and do not refer to this object.
        auto const counted = made;
        product->cubalize_raw_hook = [counted](auto&, auto) { ++counted->cubes; };
        product->cubalize_ref_hook = [counted](auto&, auto dark, auto white, auto white_dark, auto distance) {
            ++counted->cubes;
            std::lock_guard lock(counted->mutex);
            counted->reflectance_references = {dark, white, white_dark, distance};
        };
        // Adding the item is what keeps a later apply of the same measurement from asking for a
        // preview again.
        product->calcPreview_hook = [counted](measurement_ptr& measurement, auto) {
            ++counted->previews;
            measurement->addDataElement("preview", {std::make_shared<data::StringData>("made")});
        };
        context = std::make_unique<ProcessingContext>(calibrated);
    }

    // Sprad is left out on purpose of the checks on links, which expect none. The distance comes
    // last and so has the references before it processed once more. A failed assertion here ends
    // this function only, not the calling test.
    void set_all(bool poor_dark) {
        ASSERT_TRUE(context->set_dark(poor_dark ? poor(measurement()) : measurement()));
        ASSERT_TRUE(context->set_white(measurement()));
        ASSERT_TRUE(context->set_whiteDark(measurement()));
        ASSERT_TRUE(context->set_distance_calib(measurement()));
    }
};

TEST(ProcessingApply, ReflectanceWritesItsItemsAndLinks) {
    prepared setup;
    setup.set_all(true);
    setup.context->set_arguments(ProcessingArguments(data::CaptureMode::Cube_Reflectance));
    auto const shot = measurement();
    EXPECT_TRUE(setup.context->apply(shot));
    EXPECT_TRUE(setup.context->apply(shot));  // twice: the items are replaced
    // One text after two applies: the item was replaced, not appended to.
    EXPECT_EQ(texts_of(*shot, "Flag_DataUsesPoorReference"), std::vector<std::string>{"Poor Dark!"});
    EXPECT_EQ(texts_of(*shot, "settings_proc"),
              std::vector<std::string>{common::settings_file::instance("").to_string()});
    auto const& context = *setup.context;
    // The product must receive the very objects the context stores, so the pointers are compared
    // and not the contents.
    EXPECT_EQ(setup.made->reflectance_references,
              (std::vector<data::Measurement const*>{context.get_dark(nullptr).get(), context.get_white(nullptr).get(),
                                                     context.get_whiteDark(nullptr).get(),
                                                     context.get_distance_calib(nullptr).get()}));
    EXPECT_EQ(shot->getDarkPtr(), context.get_dark(nullptr));
    EXPECT_EQ(shot->getWhitePtr(), context.get_white(nullptr));
    EXPECT_EQ(shot->getWhiteDarkPtr(), context.get_whiteDark(nullptr));
    EXPECT_EQ(shot->getDistPtr(), context.get_distance_calib(nullptr));
    // No sprad was set, so the link stays empty and is not filled with some other reference.
    EXPECT_EQ(shot->getSpradPtr(), nullptr);
    EXPECT_EQ(shot->getCalibFile(), setup.calibrated->get_calib_file());
    EXPECT_EQ(setup.made->previews.load(), 1) << "a preview only while there is none";
    EXPECT_FALSE(shot->has_tag("pan_ratio")) << "no pan images";
}

// The same poor dark as in the test above, but a raw cube is made: the flag depends on the mode
// and not merely on the dark being set.
TEST(ProcessingApply, RawWritesNoFlagForAPoorDark) {
    prepared setup;
    setup.set_all(true);
    auto const shot = measurement();
    // No arguments were set, so this runs with the defaults of the context, which lead to one raw
    // cube.
    EXPECT_TRUE(setup.context->apply(shot));
    EXPECT_FALSE(shot->has_tag("Flag_DataUsesPoorReference"));
    EXPECT_EQ(setup.made->cubes.load(), 1);
}

TEST(ProcessingApply, AMeasurementOfAnotherCalibrationStaysAsItWas) {
    prepared setup;
    auto const shot = measurement("calib_B");
    scoped_capture capture;
    EXPECT_FALSE(setup.context->apply(shot));
    // The check comes before anything is written: neither the settings text nor a preview may be
    // found after a refusal.
    EXPECT_TRUE(shot->getData().empty());
    EXPECT_EQ(shot->getCalibFile(), nullptr);
    EXPECT_EQ(setup.made->cubes.load() + setup.made->previews.load(), 0);
    EXPECT_TRUE(logged(capture.entries(), level::error, "Factory calibration not compatible with measurement!"));
}

TEST(ProcessingApply, APreviewMakesNoCube) {
    prepared setup;
    setup.context->set_arguments(ProcessingArguments(data::CaptureMode::Preview));
    auto const shot = measurement();
    EXPECT_TRUE(setup.context->apply(shot));
    EXPECT_TRUE(setup.context->apply(shot));
    // The settings text goes with a cube; a preview alone does not write it.
    EXPECT_FALSE(shot->has_tag("settings_proc"));
    EXPECT_EQ(setup.made->cubes.load(), 0);
    // The second apply finds the preview made by the first and asks for no other.
    EXPECT_EQ(setup.made->previews.load(), 1);
    EXPECT_EQ(shot->getCalibFile(), setup.calibrated->get_calib_file());

    // Switching previews off is not an error: apply still succeeds, and the count stays at 1
    // although this measurement has no preview yet.
    setup.context->set_preview(false);
    auto const other = measurement();
    EXPECT_TRUE(setup.context->apply(other));
    EXPECT_EQ(setup.made->previews.load(), 1);
}

TEST(ProcessingApply, AFailingProductIsAFalseResult) {
    prepared setup;
    // Replacing the hook after the context was built takes effect, since the context uses the same
    // product object.
    hooks_of(*setup.calibrated)->cubalize_raw_hook = [](auto&, auto) { throw std::runtime_error("no cube"); };
    scoped_capture capture;
    // The exception ends inside apply, so the caller only sees false and the logged error.
    EXPECT_FALSE(setup.context->apply(measurement()));
    EXPECT_TRUE(logged(capture.entries(), level::error, "Unhandled exception during processing."));
}

TEST(ProcessingApply, ARecalibrationTakesTheNewIdentityAndDropsThePanItems) {
    prepared setup("XYZ123456");
    // The second argument asks for recalibration, which allows a different calibration id.
    setup.context->set_arguments(ProcessingArguments(data::CaptureMode::Cube_Raw, true));
    // Another id and a longer serial number, but the last six characters "123456" agree with those
    // of the calibration, and that is enough for a recalibration.
    auto const shot = with_serial(measurement("calib_old"), "ABCP123456");
    // Both names are removed, with one warning for each, because the new calibration has no pan
    // sensor.
    for (std::string const item : {"pan", "pan_16"})
        shot->addDataElement(item, {std::make_shared<data::StringData>(item)});
    scoped_capture capture;
    EXPECT_TRUE(setup.context->apply(shot));
    auto const entries = capture.entries();
    EXPECT_TRUE(logged(entries, level::warning,
                       "Processing Context: overwriting ID because new calibration has been registered."));
    EXPECT_TRUE(logged(entries, level::warning, "Deleting pan as the new calibration does not contain a pan sensor!"));
    EXPECT_TRUE(
        logged(entries, level::warning, "Deleting pan_16 as the new calibration does not contain a pan sensor!"));
    EXPECT_EQ(shot->getUniqueFactoryFilename(), "calib_A");
    EXPECT_EQ(shot->getProductData()->serial_number, "XYZ123456");
    // The capabilities are taken over together with the id and the serial number, so the
    // measurement no longer describes the old calibration in any of the three.
    EXPECT_EQ(shot->get_Capabilities(), setup.calibrated->get_capabilities().at("Software"));
    EXPECT_FALSE(shot->has_tag("pan"));
    EXPECT_FALSE(shot->has_tag("pan_16"));
}

TEST(ProcessingApply, ApplyReferencesLinksWithoutProcessing) {
    for (bool const recalib : {false, true}) {
        prepared setup;
        setup.set_all(false);
        setup.context->set_arguments(ProcessingArguments(data::CaptureMode::Cube_Raw, recalib));
        // This id would make apply refuse the measurement without recalibration. Linking goes
        // ahead all the same, as the expectations below hold in both passes.
        auto const shot = measurement("calib_old");
        scoped_capture capture;
        setup.context->apply_references(shot);
        EXPECT_EQ(shot->getDarkPtr(), setup.context->get_dark(nullptr));
        EXPECT_EQ(shot->getDistPtr(), setup.context->get_distance_calib(nullptr));
        EXPECT_EQ(shot->getCalibFile(), setup.calibrated->get_calib_file());
        // The links are set either way, but the identity is overwritten only for a recalibration.
        EXPECT_EQ(shot->getUniqueFactoryFilename(), recalib ? "calib_A" : "calib_old");
        // The warning has to appear exactly when the id was overwritten, so its presence is
        // compared with recalib.
        EXPECT_EQ(logged(capture.entries(), level::warning,
                         "Processing Context: overwriting ID because new calibration has been registered."),
                  recalib);
        EXPECT_EQ(setup.made->cubes.load() + setup.made->previews.load(), 0);
    }
}

void forced_apply_takes_any_measurement() {
    std::string const secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    hspex_test::settings_directory const settings("forced_apply_" + std::to_string(::getpid()),
                                                  {{"processing_force_otp_secret", secret}});
    common::settings_file::instance(settings.path.string());
    prepared setup("XYZ123456");
    // Comes after the context is built; apply still honours it.
    ASSERT_TRUE(ProcessingContext::unlock_force(common::oath(secret, 2880).get()));
    // Two rounds show that the warning is given for each measurement and not just once per
    // process.
    for (int i = 0; i < 2; ++i) {
        // Neither the id nor the serial number fits the context, so only the force option can let
        // it through.
        auto const shot = with_serial(measurement("calib_B"), "999");
        scoped_capture capture;
        EXPECT_TRUE(setup.context->apply(shot));
        EXPECT_EQ(shot->getUniqueFactoryFilename(), "calib_A");
        EXPECT_EQ(shot->getProductData()->serial_number, "XYZ123456");
        auto const entries = capture.entries();
        EXPECT_TRUE(logged(entries, level::warning,
                           "Processing Context: overwriting ID and product data due to FORCE option."));
        // The check is skipped and not merely overruled, so its error must be missing from the
        // log.
        EXPECT_FALSE(logged(entries, level::error, "Factory calibration not compatible with measurement!"));
    }
}

TEST(ProcessingApply, ForcedEveryMeasurementTakesTheContextsIdentity) {
    HSPEX_IN_FRESH_PROCESS(forced_apply_takes_any_measurement());
}

// The id reappears as the second field of the trace line, for example "ID;42;".
measurement_ptr profiled(std::uint64_t id) {
    auto shot = measurement();
    shot->addDataElement("profiling", {std::make_shared<data::ProfileData>(id)});
    return shot;
}

// The trace file is opened once per process: each case in a process of its own.
void trace_into(std::string const& prefix) {
    // With the worker switched off, the folder can be read right after apply, without waiting for
    // a line to be written.
    hspex_test::settings_directory const settings(
        "trace_" + std::to_string(::getpid()),
        {{"measurement_profiling_use_worker", "false"}, {"profiling_path", prefix}});
    common::settings_file::instance(settings.path.string());
    fs::path const folder = scratch("trace");
    // The prefix is relative, so the trace file lands in this empty folder. The directory is not
    // put back because the process ends with the case.
    fs::current_path(folder);
    prepared setup;
    scoped_capture capture;
    // Expected for both prefixes: trouble with the trace must not change the result of the
    // processing.
    EXPECT_TRUE(setup.context->apply(profiled(42)));
    auto const lines = hspex_test::lines_of_files_in(folder);
    if (prefix == "tst_") {
        std::vector<fs::path> files;
        for (auto const& file : fs::directory_iterator(folder)) files.push_back(file.path().filename());
        // Has to be an assertion, as the next line reads files[0].
        ASSERT_EQ(files.size(), 1u);
        // The prefix is followed by eight digits, an underscore and six digits.
        EXPECT_TRUE(std::regex_match(files[0].string(), std::regex(R"(tst_\d{8}_\d{6}\.csv)"))) << files[0];
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(
            std::regex_match(lines[0], std::regex(R"(ID;42;enter_ProcessingContext;\d+;leave_ProcessingContext;\d+)")))
            << lines[0];
    } else {
        // The prefix names a folder that does not exist. It is not created, and no trace is
        // written elsewhere below the working directory.
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(logged(capture.entries(), level::error, "Could not open performance log file for writing!"));
    }
}

TEST(ProcessingApply, WritesATraceLinePerProfiledMeasurement) { HSPEX_IN_FRESH_PROCESS(trace_into("tst_")); }

TEST(ProcessingApply, ATraceFileThatCannotBeOpenedLeavesTheResult) {
    HSPEX_IN_FRESH_PROCESS(trace_into("no_such_folder/tst_"));
}

// Applies from many threads while the arguments change: all finish and every trace line is whole.
void concurrent_applies() {
    hspex_test::settings_directory const settings("concurrent_" + std::to_string(::getpid()),
                                                  {{"measurement_profiling_use_worker", "false"}});
    common::settings_file::instance(settings.path.string());
    fs::path const folder = scratch("concurrent");
    fs::current_path(folder);
    prepared setup;
    // Reflectance needs its references, so with all of them set each apply can succeed whichever
    // mode it happens to meet.
    setup.set_all(false);
    std::atomic<bool> stop{false};
    // The mode changes with every step and recalibration is on at every third, so all four
    // combinations come up within six steps.
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i)
            setup.context->set_arguments(ProcessingArguments(
                i % 2 == 0 ? data::CaptureMode::Cube_Raw : data::CaptureMode::Cube_Reflectance, i % 3 == 0));
    });
    std::vector<std::thread> appliers;
    std::atomic<int> processed{0};
    // The id is captured by value because the loop goes on counting while the threads run.
    for (std::uint64_t id = 1; id <= 16; ++id)
        appliers.emplace_back([&, id] { processed += setup.context->apply(profiled(id)); });
    // The appliers are joined first and the changer is stopped afterwards, so the arguments keep
    // changing until the last apply is done.
    for (auto& applier : appliers) applier.join();
    stop.store(true);
    changer.join();
    EXPECT_EQ(processed.load(), 16);
    auto const lines = hspex_test::lines_of_files_in(folder);
    // One line per measurement: none lost, and none split in two by a thread writing in between.
    EXPECT_EQ(lines.size(), 16u);
    for (auto const& line : lines)
        EXPECT_TRUE(
            std::regex_match(line, std::regex(R"(ID;\d+;enter_ProcessingContext;\d+;leave_ProcessingContext;\d+)")))
            << line;
}

// A deadlock between applying and changing arguments would show as a case that does not end.
TEST(ProcessingApply, ConcurrentAppliesAndArgumentChangesFinish) { HSPEX_IN_FRESH_PROCESS(concurrent_applies()); }

// Every worker of the global pool applies at once: each runs its own step when no worker is free.
void applies_from_every_global_worker() {
    // Two workers, matching the latch and the two tasks below. The three numbers belong together.
    hspex_test::settings_directory const settings("global_" + std::to_string(::getpid()),
                                                  {{"background_workers_thread_count", "2"}});
    common::settings_file::instance(settings.path.string());
    prepared setup;
    // Lets no task go on before both have started, so no apply begins while the other task is
    // still waiting in the queue. With a count above the number of tasks running at once it would
    // wait forever.
    std::latch all_busy(2);
    std::vector<int> workers{0, 1};
    std::atomic<int> processed{0};
    common::runOnThreadPool(
        workers,
        [&](int) {
            all_busy.arrive_and_wait();
            processed += setup.context->apply(measurement());
        },
        common::VexlarThreadPool::globalInstance(), true);
    // Each apply adds 1 when it succeeds, so 2 means that both finished and neither was refused.
    EXPECT_EQ(processed.load(), 2);
}

// If apply waited for a free global worker, both workers would wait for each other's place and the
// case would not end.
TEST(ProcessingApply, AppliesFromBusyGlobalWorkersFinish) {
    HSPEX_IN_FRESH_PROCESS(applies_from_every_global_worker());
}

}  // namespace
}  // namespace vexlar::processing
