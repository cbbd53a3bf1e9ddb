/*
 * Checks how a live acquisition context changes its operating mode: when the change's future ends
 * and with which status, what the mode's script has done by then, and when triggers stop being
 * discarded. A change starts with set_operation_mode, which hands back a future, while
 * intake->busy stays above zero as long as a script runs. Probe devices that hold their answers
 * let a test stop a script halfway, look at the state and then release it. The future's end is not
 * the script's end: an overwritten change ends while its script still runs.
 */
#include "live_acquisition_context_impl.hpp"
#include "probe_devices.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/common/exceptions.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using test::answer;
using test::device;
using test::eventually;
using test::probe;
using update_status = common::relayed_types::update_status;
namespace mode = data::OperatingMode;

// A context's private part over a probe camera "cam" (primary) and a probe sensor "sensor", with the given
// operation element content, once its initial scripts have ended.
struct probed_pimpl {
    // The comma operator registers the probe plugins before the calibration is built and handed to
    // the context, which creates its devices from it.
    explicit probed_pimpl(std::string const& operation)
        : made((test::register_probes(), test::calibration_with(test::probe_setup(), operation)), false) {
        // EXPECT, because gtest's ASSERT macros return from the function and do not compile in a
        // constructor. A context that does not get ready fails the test, but the test's body still
        // runs.
        EXPECT_TRUE(eventually([&] { return made.ready.load(); }));
    }

    test::answering& cam() { return probe(made.devices.get("cam").device.get()); }
    test::answering& sensor() { return probe(made.devices.get("sensor").device.get()); }

    AcquisitionContext::pimpl made;
};

// Both arguments go into the XML unescaped, so they must already be valid there. Empty commands
// still give the mode a script element, unlike a mode that is not listed at all.
std::string script(std::string const& name, std::string const& commands) {
    return R"(<mode name=")" + name + R"("><script>)" + commands + "</script></mode>";
}

// Regression: the script's thread counted as running until it left, after its change had ended, so a trigger
// that followed the change's end could still be discarded as coming during the script.
TEST(LiveContextScripts, NoLongerCountsAsRunningOnceItsChangeHasEnded) {
    probed_pimpl context(R"(<start mode="Internal"/>)" + script("Software", "") + script("Internal", ""));
    // The context starts in Internal and even rounds enter Software, so each round is a real
    // change. Many rounds give a rare order of the threads a chance to show.
    for (int round = 0; round < 200; ++round) {
        auto const target = round % 2 == 0 ? mode::Software : mode::Internal;
        ASSERT_EQ(context.made.set_operation_mode(target).get(), update_status::done);
        // Read straight after get(), without polling: waiting here would hide a script that still
        // counts as running for a moment after its change has ended.
        ASSERT_EQ(context.made.intake->busy.load(), 0) << "round " << round;
    }
}

TEST(LiveContextScripts, AFailingCommandIsKeptAndTheScriptGoesOn) {
    probed_pimpl context(
        R"(<start mode="Internal"/>)" +
        script("Software", R"(<acquisition_setFPS value="abc"/><acquisition_setAveraging value="4"/>)"));
    auto const ended = context.made.set_operation_mode(mode::Software);
    try {
        ended.get();
        ADD_FAILURE() << "the script's errors were not reported";
    } catch (common::exception_vector const& errors) {
        ASSERT_EQ(errors.exceptions.size(), 1u);
        // The script's errors arrive together once it has ended, and the entry keeps its original
        // type, here the one from parsing "abc" as a number.
        EXPECT_THROW(std::rethrow_exception(errors.exceptions.front()), std::invalid_argument);
    }
    EXPECT_EQ(context.made.state->get_accessor()->averaging.value, 4u);
}

TEST(LiveContextScripts, ReadsItsCommandsAsTheyAreWritten) {
    hspex_test::scoped_capture capture;
    // The Software script differs from the accepted spellings in letter case only: "True" for
    // "true" and setFps for setFPS.
    probed_pimpl context(
        R"(<start mode="Internal"/>)" +
        script("Software", R"(<acquisition_setAutoExposure value="True"/><acquisition_setFps value="2"/>)") +
        script("External", R"(<acquisition_setAutoExposure value="true"/>)"));
    EXPECT_EQ(context.made.set_operation_mode(mode::Software).get(), update_status::done);
    // "True" reads as false and the unknown command is skipped with a log line. Neither counts as
    // an error, so the change ended as done and the frame rate is still 1.
    EXPECT_FALSE(context.made.state->get_accessor()->auto_exp.value);
    EXPECT_EQ(context.made.state->get_accessor()->fps.value.value, 1.0);
    auto const texts = capture.texts();
    EXPECT_NE(std::ranges::find(texts, "ignoring command on script: acquisition_setFps"), texts.end());
    EXPECT_EQ(context.made.set_operation_mode(mode::External).get(), update_status::done);
    EXPECT_TRUE(context.made.state->get_accessor()->auto_exp.value);
}

TEST(LiveContextScripts, TheAutoExposureLimitFollowsTheModeItEnds) {
    struct row {
        double fps;
        mode::OperatingMode entered;
        double limit;
    };
    probed_pimpl context(R"(<start mode="Software"/>)");
    for (auto const [fps, entered, limit] :
         {row{20, mode::Internal, 25}, row{0.5, mode::Internal, 500}, row{20, mode::External, 500}}) {
        // The rate goes first because set_fps changes the limit too, and the mode must have the
        // last word. Entering Internal at 20 gives 25, which is 500 / 20; at 0.5 the same sum
        // would be 1000, but 500 is expected. External gives 500 even at 20.
        EXPECT_EQ(context.made.set_fps(fps).get(), update_status::done);
        EXPECT_EQ(context.made.set_operation_mode(entered).get(), update_status::done);
        EXPECT_DOUBLE_EQ(context.made.state->get_accessor()->auto_exp_max_time.value, limit) << fps;
    }
}

TEST(LiveContextScripts, ANewerModeOverwritesTheOneWhoseScriptStillRuns) {
    hspex_test::scoped_capture capture;
    probed_pimpl context(R"(<start mode="Internal"/>)" +
                         script("Software", R"(<acquisition_setGain deviceID="cam" value="2"/>)"));
    // From here the gain command of the Software script blocks in the camera, so that script
    // cannot end before release().
    context.cam().answer_with(answer::held);
    auto const first = context.made.set_operation_mode(mode::Software);
    ASSERT_TRUE(context.cam().wait_held(1));
    auto const second = context.made.set_operation_mode(mode::External);
    // Checked without waiting: the second call itself must have ended the first change, although
    // the camera has not answered yet.
    ASSERT_TRUE(test::ready_now(first));
    EXPECT_EQ(first.get(), update_status::overwritten);
    EXPECT_EQ(second.get(), update_status::done);
    // The first script still runs: triggers are still discarded.
    EXPECT_GT(context.made.intake->busy.load(), 0);
    context.made.intake->primary_trigger_callback(5, 10.0);
    EXPECT_EQ(std::ranges::count(capture.texts(), "discarded trigger"), 1);
    context.cam().release();
    ASSERT_TRUE(eventually([&] { return context.made.intake->busy.load() == 0; }));
    // The coordinator takes it from the queue at once; that it was not discarded shows it was queued.
    context.made.intake->primary_trigger_callback(6, 10.0);
    EXPECT_EQ(std::ranges::count(capture.texts(), "discarded trigger"), 1);
    // The Software script ended after External was entered, and its late end must not bring
    // Software back.
    EXPECT_EQ(context.made.operation_mode->get_accessor()->value, mode::External);
}

TEST(LiveContextScripts, TriggersStayDiscardedAfterANestedModeHasEnded) {
    hspex_test::scoped_capture capture;
    probed_pimpl context(R"(<start mode="Software"/>)" + script("Internal",
                                                                R"(<operation_setMode value="External"/>)"
                                                                R"(<acquisition_setGain deviceID="cam" value="3"/>)"));
    context.cam().answer_with(answer::held);
    auto const outer = context.made.set_operation_mode(mode::Internal);
    // The gain command comes after the nested mode change in the script, so once the camera holds
    // it the nested change is already over.
    ASSERT_TRUE(context.cam().wait_held(1));
    // The nested External script has ended and ended the outer change as overwritten.
    EXPECT_EQ(outer.get(), update_status::overwritten);
    EXPECT_EQ(context.made.operation_mode->get_accessor()->value, mode::External);
    context.made.intake->primary_trigger_callback(5, 10.0);
    EXPECT_EQ(context.made.intake->trigger_queue.size(), 0u);
    auto const texts = capture.texts();
    // The empty queue alone proves little, since the coordinator may have taken the trigger from
    // it. The log line shows that it was discarded.
    EXPECT_NE(std::ranges::find(texts, "discarded trigger"), texts.end());
    context.cam().release();
    ASSERT_TRUE(eventually([&] { return context.made.intake->busy.load() == 0; }));
}

TEST(LiveContextScripts, EnteringAModeEmptiesBothQueues) {
    probed_pimpl context(R"(<start mode="Internal"/>)");
    ASSERT_TRUE(context.made.intake->trigger_queue.push({4, 1.0}));
    ASSERT_TRUE(context.made.measurement_queue.push(nullptr));
    auto const ended = context.made.set_operation_mode(mode::External);
    // Both sizes are read before get(), so the queues have to be empty by the time
    // set_operation_mode returns, not just when the change ends.
    EXPECT_EQ(context.made.intake->trigger_queue.size(), 0u);
    EXPECT_EQ(context.made.measurement_queue.size(), 0u);
    EXPECT_EQ(ended.get(), update_status::done);
}

TEST(LiveContextScripts, AModeWithoutAScriptEndsRightAfterTheTriggerBookkeeping) {
    probed_pimpl context(R"(<start mode="Internal"/>)");
    // Clears what the probes recorded during startup, so that the counts below belong to this
    // change alone.
    context.cam().forget();
    context.sensor().forget();
    auto const ended = context.made.set_operation_mode(mode::External);
    EXPECT_EQ(ended.get(), update_status::done);
    EXPECT_EQ(context.cam().calls_of("get_NextTriggerID").size(), 1u);
    EXPECT_EQ(context.sensor().calls_of("get_NextTriggerID").size(), 1u);
    // The trigger ids are shared with the context's own threads, so reading them takes their
    // mutex.
    std::scoped_lock const lock(context.made.trigger_ids_mutex);
    EXPECT_EQ(context.made.base_trigger_id, 7u);
    EXPECT_EQ(context.made.next_trigger_ids.at("sensor"), 3u);
}

TEST(LiveContextScripts, AFailingInitialScriptIsFatalYetTheContextBecomesReady) {
    hspex_test::scoped_capture capture;
    probed_pimpl context(R"(<start mode="Software"/>)" + script("Software", R"(<acquisition_setFPS value="x"/>)"));
    EXPECT_TRUE(context.made.ready);
    // The test holds no future for the initial script, so its failure is looked for in the log.
    auto const entries = capture.entries();
    EXPECT_TRUE(std::ranges::any_of(entries, [](auto const& entry) {
        return entry.level == common::level::fatal && entry.text == "inner exception";
    }));
    EXPECT_TRUE(std::ranges::any_of(entries, [](auto const& entry) {
        // 'stod' is the what() text of libstdc++ for a failed conversion; another standard library
        // may word it differently.
        return entry.level == common::level::error &&
               entry.text == "Exception while executing script. Inner exception: 'stod'.";
    }));
}

TEST(LiveContextScripts, DestructionDuringAStartScriptThatWaitsOnADeviceIsPrompt) {
    test::register_probes();
    std::optional<AcquisitionContext> context;
    // The camera has to hold from its own configuration, because the start script runs before the
    // test could call answer_with. probed_pimpl is no use here, as it waits for the context to be
    // ready.
    context.emplace(test::calibration_with(device("ProbeCam", "cam", R"(primary="yes" answer="held")"),
                                           R"(<start mode="Internal"><script>)"
                                           R"(<acquisition_setGain deviceID="cam" value="2"/></script></start>)"));
    auto& cam = probe(context->get_device(0));
    ASSERT_TRUE(cam.wait_held(1));
    EXPECT_FALSE(context->get_isReady());
    auto const begin = std::chrono::steady_clock::now();
    // Nothing releases the camera, so the destructor has to break off the wait itself. The
    // reference cam dangles from here on.
    context.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 300ms);
}

}  // namespace
}  // namespace vexlar::acquisition
