/*
 * Tests the context that replays a stored session file in place of a camera, from construction to
 * destruction. A test records a small file, opens it and drives the context as a caller would:
 * capture() takes one frame on demand, continuous() starts a free run that fills the measurement
 * queue at the frame rate, and get_next_measurement() empties it. Frames come from a preload queue
 * that wraps round at the end of the file. Where public calls show too little, a test reads the
 * replay's shared state through inspected_replay. Timed tests accept a range, since thread
 * scheduling varies.
 */
#include "acquisition_test_devices.hpp"
#include "probe_devices.hpp"
#include "recorded_sessions.hpp"
#include "session_replay.hpp"

#include "vexlar/acquisition/session_acquisition_context.hpp"
#include "vexlar/common/event_queue.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/oath.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/ProfileData.h"

#include "hspex_test/calling_sink.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/one_time_codes.hpp"
#include "hspex_test/process_threads.hpp"
#include "hspex_test/settings_directory.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::message_of;
using test::ready_now;
using update_status = common::relayed_types::update_status;
using clock_type = std::chrono::steady_clock;

// A replay whose shared state the test may look at.
class inspected_replay : public SessionAcquisitionContext {
public:
    using SessionAcquisitionContext::SessionAcquisitionContext;
    replay& inside() { return *shared; }
};

// The calibration starts in Internal and has no mode External. The first lets the header test see
// that a Software mode was not taken from here; the second gives it a mode with empty
// capabilities.
std::string const replay_calibration =
    test::calibration_text("", R"(<mode name="Software"><capability>ACQUISITION_CAPTURE</capability></mode>
           <mode name="Internal"><capability>ACQUISITION_CONTINUOUS</capability></mode>
           <start mode="Internal"/>)");

test::recording frames(std::vector<std::uint32_t> sequence_nos, data::SessionFileHeader header = {}) {
    test::recording made;
    made.calibration = replay_calibration;
    made.header = header;
    made.sequence_nos = std::move(sequence_nos);
    return made;
}

// Device types are registered before the context is built from the calibration. record() wipes the
// folder of that name, so a name should return only after the earlier context is gone, as in the
// loops that build one context a round.
std::unique_ptr<inspected_replay> replay_of(std::string const& name, test::recording const& what) {
    test::register_test_devices();
    return std::make_unique<inspected_replay>(test::open_recorded(test::record(name, what)));
}

std::string comment_of(std::shared_future<GenericAcquisitionContext::measurement_ptr> const& taken) {
    return taken.get()->getComment();
}

std::vector<std::string> names_of_next(GenericAcquisitionContext& context, int count) {
    std::vector<std::string> names;
    for (int index = 0; index < count; ++index) {
        // A wait that runs out puts "none" in the list, so a stalled free run shows up as a wrong
        // name after five seconds.
        auto const next = context.get_next_measurement(5s);
        names.push_back(next ? (*next)->getName() : "none");
    }
    return names;
}

using hspex_test::threads_of_process;

bool logged(std::vector<hspex_test::capturing_sink::entry> const& entries, common::level value,
            std::string const& text) {
    return std::ranges::any_of(entries, [&](auto const& entry) { return entry.level == value && entry.text == text; });
}

// Ten frames preloaded from a file of three are three full rounds and the first frame again: 0, 1,
// 3, 0, 1, 3, 0, 1, 3, 0. The wrap is thus crossed while reading ahead, and six captures pass it
// once.
TEST(SessionReplay, ReplaysTheStoredFramesInFileOrderRoundAndRound) {
    // Sequence 2 never came: the file holds a dropped-frame entry there, which the replay skips.
    auto const context = replay_of("order", frames({0, 1, 3}));
    auto& inside = context->inside();
    EXPECT_EQ(inside.frame_count, 3u);
    // Idle, exactly ten wait preloaded.
    ASSERT_TRUE(eventually([&] { return inside.preload_queue.size() == 10; }));
    std::this_thread::sleep_for(200ms);  // sleep: quiet period: the idle preload stays at ten
    EXPECT_EQ(inside.preload_queue.size(), 10u);
    std::vector<std::string> comments;
    auto const start = clock_type::now();
    for (int index = 0; index < 6; ++index) comments.push_back(comment_of(context->capture(false)));
    EXPECT_LT(clock_type::now() - start, 1s) << "no pause at the wrap";
    EXPECT_EQ(comments, (std::vector<std::string>{"frame 0", "frame 1", "frame 3", "frame 0", "frame 1", "frame 3"}));
}

// A header without a rate gives 1.0. Mode numbers 2 and 1 become Internal and Software; 0 and 7
// have no name, so an error is logged and the context reports Software, although the calibration
// starts in Internal. The rate 5.0 of the last row still applies: an unnamed mode does not spoil
// the rest of the header.
TEST(SessionReplay, TakesFrameRateAndOperatingModeFromTheHeader) {
    struct row {
        data::SessionFileHeader header;
        double fps;
        data::OperatingMode::OperatingMode mode;
        bool logged_unnamed;
    };
    std::vector<row> const rows{{{2, 20.0}, 20.0, data::OperatingMode::Internal, false},
                                {{1, std::nullopt}, 1.0, data::OperatingMode::Software, false},
                                {{0, std::nullopt}, 1.0, data::OperatingMode::Software, true},
                                {{7, 5.0}, 5.0, data::OperatingMode::Software, true}};
    for (auto const& [header, fps, mode, logged_unnamed] : rows) {
        // The capture begins before the replay is built, so messages from the constructor are
        // caught too.
        hspex_test::scoped_capture capture;
        auto const context = replay_of("header", frames({0}, header));
        EXPECT_EQ(context->get_fps(), fps) << int(header.operation_mode);
        EXPECT_EQ(context->get_operation_mode(), mode) << int(header.operation_mode);
        EXPECT_NO_THROW(context->get_capabilities()) << int(header.operation_mode);
        EXPECT_EQ(logged(capture.entries(), common::level::error,
                         "The recorded operating mode " + std::to_string(header.operation_mode) +
                             " has no name and is not applied."),
                  logged_unnamed)
            << int(header.operation_mode);
    }
    // Header mode 2 makes Internal current, so the call without a name answers with Internal's
    // capability; a name asks for that mode whatever is current.
    auto const context = replay_of("capabilities", frames({0}, {2, std::nullopt}));
    EXPECT_EQ(context->get_capabilities(),
              GenericAcquisitionContext::capabilities_t{data::OperatingModeCapabilities::ACQUISITION_CONTINUOUS});
    EXPECT_EQ(context->get_capabilities("Software"),
              GenericAcquisitionContext::capabilities_t{data::OperatingModeCapabilities::ACQUISITION_CAPTURE});
    EXPECT_TRUE(context->get_capabilities("External").empty());
}

TEST(SessionReplay, AFileWithoutCalibrationStartsNothing) {
    auto what = frames({0, 1});
    what.calibration.reset();
    auto const file = test::open_recorded(test::record("uncalibrated", what));
    // Threads are counted after the file is open, so a thread started by opening it is not blamed
    // on the constructor. An equal count after the exception means that the constructor left no
    // worker behind.
    auto const threads = threads_of_process();
    EXPECT_EQ(message_of<common::exception_invalid_argument>([&] { SessionAcquisitionContext context(file); }),
              "Haven't saved calibration file.");
    EXPECT_EQ(threads_of_process(), threads);
}

// A capture moves on to the next session number with sequence 0: 001_0000, then 002_0000. The free
// run keeps the session number and counts the sequence up before naming, so from 7 the first name
// ends in 0008. Captures taken with false do not enter the queue, or their names would come first
// here.
TEST(SessionReplay, CapturesCountSessionsAndTheFreeRunCountsSequences) {
    auto const context = replay_of("names", frames({0, 1, 2}));
    EXPECT_EQ(context->capture(false).get()->getName(), "Auto_001_0000");
    auto const second = context->capture(false).get();
    EXPECT_EQ(second->getName(), "Auto_002_0000");
    EXPECT_EQ(second->get_sessionName(), "Auto");
    EXPECT_EQ(second->get_videoNo(), 2u);
    EXPECT_EQ(second->get_sequenceNo(), 0u);
    context->set_session_info({"run", 5, 7});
    context->set_fps(50);
    ASSERT_TRUE(ready_now(context->continuous(true)));
    EXPECT_EQ(names_of_next(*context, 2), (std::vector<std::string>{"run_005_0008", "run_005_0009"}));
    auto const stopped = context->continuous(false);
    EXPECT_EQ(stopped.get(), update_status::done);
    // The free run profiles every measurement it hands out.
    context->flush_measurements();
    // The old run has ended and the queue is flushed, so the next name comes from the new session
    // info. From sequence 2147483614 the count rolls over: the next measurement opens session 6 at
    // 0000, and the one after it is 0001.
    context->set_session_info({"x", 5, 2147483614});
    ASSERT_TRUE(ready_now(context->continuous(true)));
    auto const rolled = context->get_next_measurement(5s);
    ASSERT_TRUE(rolled);
    EXPECT_EQ((*rolled)->getName(), "x_006_0000");
    ASSERT_TRUE((*rolled)->getData().contains("profiling"));
    auto const profile =
        std::dynamic_pointer_cast<data::ProfileData const>((*rolled)->getData().at("profiling").front());
    ASSERT_TRUE(profile);
    auto const steps = profile->get_steps();
    EXPECT_TRUE(std::ranges::any_of(steps, [](auto const& step) { return step.first == "capture"; }));
    EXPECT_EQ(names_of_next(*context, 1), std::vector<std::string>{"x_006_0001"});
    EXPECT_EQ(context->continuous(false).get(), update_status::done);
}

TEST(SessionReplay, TheFreeRunFollowsTheFrameRate) {
    struct row {
        double fps;
        std::chrono::milliseconds run;
        std::size_t least;
        std::size_t most;
    };
    // Ten frames a second for two seconds give about 20, so 18 to 22 pass. Rates of zero and below
    // neither stop the run nor make it spin: their bounds fit about one frame a second, which is 3
    // in 2.5 seconds when the first comes at once.
    for (auto const& [fps, run, least, most] :
         std::vector<row>{{10.0, 2000ms, 18, 22}, {0.0, 2500ms, 2, 4}, {-3.0, 1500ms, 1, 3}}) {
        auto const context = replay_of("pace", frames({0, 1, 2}));
        // A full preload at the start keeps the first reading of the file out of the measured
        // rate.
        ASSERT_TRUE(eventually([&] { return context->inside().preload_queue.size() == 10; }));
        context->set_fps(fps);
        context->continuous(true);
        std::this_thread::sleep_for(run);  // sleep: pacing: the free run for a measured time
        context->continuous(false).get();
        auto const queued = context->get_measurement_queue_used();
        EXPECT_GE(queued, least) << fps;
        EXPECT_LE(queued, most) << fps;
    }
}

// Nothing takes measurements out, so with a limit of 2 the free run soon fills the queue and then
// drops. The later capture shows that a loss concerns the queue alone: the delivered share falls
// and the queue still holds 2, yet the future brings the measurement.
TEST(SessionReplay, AFullQueueDropsFreeRunMeasurementsAndCaptures) {
    auto const context = replay_of("full", frames({0, 1, 2}));
    auto& statistics = context->inside().statistics;
    EXPECT_EQ(context->get_measurement_queue_size(), 100u);
    context->set_measurement_queue_size(2);
    context->set_fps(200);
    context->continuous(true);
    ASSERT_TRUE(eventually([&] { return statistics.delivered_share() < 0.9; }));
    context->continuous(false).get();
    EXPECT_EQ(context->get_measurement_queue_used(), 2u);
    double const before = statistics.delivered_share();
    auto const captured = context->capture(true).get();
    EXPECT_LT(statistics.delivered_share(), before) << "a capture into a full queue is lost";
    EXPECT_EQ(context->get_measurement_queue_used(), 2u);
    EXPECT_NE(captured, nullptr);
    // Trimming keeps the oldest.
    auto const oldest = context->get_next_measurement(0ms);
    ASSERT_TRUE(oldest);
    // One of two is taken and room is made for five, so two captures can bring the queue to three;
    // lowering the limit to 1 then discards what is above it at once.
    context->set_measurement_queue_size(5);
    context->capture(true);
    context->capture(true);
    context->set_measurement_queue_size(1);
    EXPECT_EQ(context->get_measurement_queue_used(), 1u);
    // Flushing empties the queue but leaves its limit; a zero wait on the empty queue returns no
    // measurement instead of throwing.
    context->flush_measurements();
    EXPECT_FALSE(context->has_next_measurement());
    EXPECT_EQ(context->get_measurement_queue_size(), 1u);
    EXPECT_EQ(context->get_next_measurement(0ms), std::nullopt);
}

// The queue holds one measurement, so of four captures the first stays and three are lost. The
// counter is complete once the last future is ready; the events may arrive later and from another
// thread, hence the mutex and the wait.
TEST(SessionReplay, EachCaptureLostToAFullQueueRaisesOneDroppedFrameEvent) {
    auto const context = replay_of("lost", frames({0, 1, 2}));
    context->set_measurement_queue_size(1);
    std::mutex mutex;
    std::vector<std::shared_ptr<common::dropped_frame_event>> events;
    auto const id = get_event_queue().register_external_callback<common::dropped_frame_event>(
        [&](unsigned long, std::shared_ptr<common::dropped_frame_event> event) {
            std::scoped_lock const lock(mutex);
            events.push_back(std::move(event));
        });
    std::vector<GenericAcquisitionContext::measurement_ptr> lost;
    for (int capture = 0; capture < 4; ++capture) {
        auto const captured = context->capture(true).get();
        if (capture > 0) lost.push_back(captured);
    }
    EXPECT_EQ(context->inside().dropped.load(), 3u);
    ASSERT_TRUE(eventually([&] {
        std::scoped_lock const lock(mutex);
        return events.size() >= 3;
    }));
    // The callback refers to local variables, so it is unregistered before they go out of scope.
    get_event_queue().unregister_external_callback(id);
    std::scoped_lock const lock(mutex);
    ASSERT_EQ(events.size(), 3u);
    // Events come in the order of the losses, so the index pairs them. The weak pointer to the
    // context is empty because the test owns the context by unique_ptr.
    for (std::size_t index = 0; index < lost.size(); ++index) {
        EXPECT_EQ(events[index]->name, lost[index]->getName());
        EXPECT_EQ(events[index]->frame_id, lost[index]->getFrameID());
        EXPECT_EQ(events[index]->acquisition_context.lock().get(), nullptr) << "the context is not shared";
    }
    EXPECT_EQ(context->get_measurement_queue_used(), 1u);
}

// The order of the switches matters: on, on, off, on, with no wait between them. A second on
// starts no second task, and the first stop still completes although a new run has begun
// meanwhile.
TEST(SessionReplay, SwitchesTheFreeRunOnOnceAndOffCleanly) {
    auto const context = replay_of("switch", frames({0, 1, 2}));
    ASSERT_TRUE(eventually([&] { return context->inside().preload_queue.size() == 10; }));
    // Without a free run, off is done at once.
    auto const idle = context->continuous(false);
    ASSERT_TRUE(ready_now(idle));
    EXPECT_EQ(idle.get(), update_status::done);
    context->set_fps(10);
    // On twice, and on again while the stopped task may still run: one task hands out at the frame rate, and
    // switching on does not wait for the old task to end.
    EXPECT_TRUE(ready_now(context->continuous(true)));
    EXPECT_TRUE(ready_now(context->continuous(true)));
    auto const first_stopped = context->continuous(false);
    EXPECT_TRUE(ready_now(context->continuous(true)));
    EXPECT_EQ(first_stopped.get(), update_status::done);
    EXPECT_FALSE(context->get_running()) << "the free run is no running state";
    std::this_thread::sleep_for(1000ms);  // sleep: pacing: a second of the free run at 10 frames a second
    auto const stop_asked = clock_type::now();
    auto const stopped = context->continuous(false);
    ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), update_status::done);
    EXPECT_LT(clock_type::now() - stop_asked, 2s);
    // One task makes about ten measurements in that second; two tasks would make about twenty and
    // break the upper bound of 13.
    auto const queued = context->get_measurement_queue_used();
    EXPECT_GE(queued, 8u);
    EXPECT_LE(queued, 13u);
    std::this_thread::sleep_for(300ms);  // sleep: quiet period: nothing enters the queue after the stop
    EXPECT_EQ(context->get_measurement_queue_used(), queued) << "nothing enters the queue after the stop";
    // The running flag is separate from the free run: it stayed false while that was on and
    // becomes true here without one.
    context->set_running(true);
    EXPECT_TRUE(context->get_running());
    EXPECT_TRUE(ready_now(context->abort()));
}

// The fixed answers come first, then the setters with their getters. Gain, multiplier and format
// are set for "cam" and read for "other", which shows that the id makes no difference. The
// available formats are a list of one, the format that is set.
TEST(SessionReplay, AnswersAsAContextWithoutDevices) {
    auto const context = replay_of("fixed", frames({0}));
    EXPECT_EQ(context->get_device_cnt(), 0u);
    for (unsigned index : {0u, 1u, 7u}) EXPECT_EQ(context->get_device(index), nullptr);
    EXPECT_EQ(context->get_temperature("any"), -1.0);
    EXPECT_EQ(context->get_available_pixel_formats("any"), std::vector<std::string>{""});
    EXPECT_EQ(context->get_hardware_state(), 2);
    EXPECT_TRUE(context->get_isReady());
    EXPECT_TRUE(context->get_isOnline("any"));
    EXPECT_EQ(context->get_bandwidth(), 0);
    EXPECT_EQ(context->get_bandwidth("any"), 0);
    for (auto const& queue : {context->get_driver_queue_size("a"), context->get_driver_queue_used("a"),
                              context->get_hardware_queue_size("a"), context->get_hardware_queue_used("a")})
        EXPECT_EQ(queue, 0u);
    EXPECT_EQ(message_of<common::exception_not_implemented>([&] { context->inject(1, {}); }),
              "not implemented exception");
    // Setters store one value for all devices and are done at once.
    std::vector<GenericAcquisitionContext::update_future> const changes{
        context->set_fps(12.5),
        context->set_integration_time(3.5),
        context->set_average(4),
        context->set_auto_exp(true),
        context->set_pixel_format("cam", "Mono12"),
        context->set_gain("cam", 2.5),
        context->set_integration_time_multiplier("cam", 1.5),
        context->set_binning(true),
        context->set_operation_mode(data::OperatingMode::External),
        context->set_auto_exp_comp(0.5),
        context->set_auto_exp_comp_2(0.25),
        context->set_trigger_mode("cam", data::TriggerMode::Free),
        context->auto_exp_start(),
        context->auto_exp_cancel()};
    for (auto const& change : changes) {
        ASSERT_TRUE(ready_now(change));
        EXPECT_EQ(change.get(), update_status::done);
    }
    context->enable_node("cam", 1, false);
    EXPECT_EQ(context->get_fps(), 12.5);
    EXPECT_EQ(context->get_integration_time(), 3.5);
    EXPECT_EQ(context->get_average(), 4u);
    // The braced list above is evaluated in order, so auto_exp_start and auto_exp_cancel ran after
    // set_auto_exp(true). The answer is still true, so neither changes the setting.
    EXPECT_TRUE(context->get_auto_exp());
    EXPECT_EQ(context->get_pixel_format("other"), "Mono12");
    EXPECT_EQ(context->get_available_pixel_formats("other"), std::vector<std::string>{"Mono12"});
    EXPECT_EQ(context->get_gain("other"), 2.5);
    EXPECT_EQ(context->get_integration_time_multiplier("other"), 1.5);
    EXPECT_TRUE(context->get_binning());
    EXPECT_EQ(context->get_operation_mode(), data::OperatingMode::External);
    EXPECT_EQ(context->get_auto_exp_comp(), 0.5);
    EXPECT_EQ(context->get_auto_exp_comp_2(), 0.25);
}

TEST(SessionReplay, FilesWithoutReadableFramesNeitherCrashNorHang) {
    {
        auto const context = replay_of("empty", frames({}));
        auto const start = clock_type::now();
        // The exception leaves capture() itself, not its future, and comes within 100
        // milliseconds: the call does not wait for a frame that cannot arrive.
        EXPECT_EQ(message_of<common::exception_invalid_state>([&] { context->capture(false); }),
                  "The session file holds no stored frames to replay.");
        EXPECT_LT(clock_type::now() - start, 100ms);
        EXPECT_TRUE(ready_now(context->continuous(true)));
        EXPECT_EQ(context->continuous(false).get(), update_status::done);
    }
    {
        hspex_test::scoped_capture capture;
        auto what = frames({0, 1, 2});
        // Index 1 spoils the middle frame. The replay warns and goes on, so four captures give
        // frame 0, frame 2 and the same two again.
        what.damaged = {1};
        auto const context = replay_of("damaged", what);
        std::vector<std::string> comments;
        for (int index = 0; index < 4; ++index) comments.push_back(comment_of(context->capture(false)));
        EXPECT_EQ(comments, (std::vector<std::string>{"frame 0", "frame 2", "frame 0", "frame 2"}));
        EXPECT_TRUE(logged(capture.entries(), common::level::warning, "Frame 1 of the session file is skipped."));
    }
    {
        auto what = frames({0});
        what.damaged = {0};
        auto const context = replay_of("unreadable", what);
        // Here a frame is stored but cannot be read, which gives another message than the file
        // without frames.
        EXPECT_EQ(message_of<common::exception_invalid_state>([&] { context->capture(false); }),
                  "No frame of the session file is available: the replay stops or cannot read its file.");
    }
}

// The context is destroyed without a continuous(false) before it. More than three queued
// measurements prove that the free run is under way, so the destructor has a live task to end,
// within six seconds.
TEST(SessionReplay, DestructionEndsARunningFreeRun) {
    auto context = replay_of("destroy", frames({0, 1, 2}));
    context->set_fps(100);
    context->continuous(true);
    ASSERT_TRUE(eventually([&] { return context->get_measurement_queue_used() > 3; }));
    auto const start = clock_type::now();
    context.reset();
    EXPECT_LT(clock_type::now() - start, 6s);
}

// One thread captures, one switches the free run, one changes the rate, and one renames the
// session while taking measurements. The last switch, in round 19, is off, so the run is switched
// on once more to give the destructor a task to end.
TEST(SessionReplay, FourThreadsAtOnceThenDestruction) {
    auto context = replay_of("races", frames({0, 1, 2}));
    context->set_fps(500);
    std::vector<GenericAcquisitionContext::update_future> switches;
    std::vector<std::shared_future<GenericAcquisitionContext::measurement_ptr>> captures;
    std::mutex kept;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
            auto taken = context->capture(round % 2 == 0);
            std::scoped_lock const lock(kept);
            captures.push_back(taken);
        }
    });
    threads.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
            auto changed = context->continuous(round % 2 == 0);
            std::scoped_lock const lock(kept);
            switches.push_back(changed);
        }
    });
    threads.emplace_back([&] {
        for (int round = 0; round < 200; ++round) context->set_fps(100.0 + round);
    });
    threads.emplace_back([&] {
        for (int round = 0; round < 200; ++round) {
            context->set_session_info({"race", static_cast<std::uint32_t>(round), 0});
            context->get_session_info();
            context->get_next_measurement(0ms);
        }
    });
    for (auto& thread : threads) thread.join();
    context->continuous(true);
    auto const start = clock_type::now();
    context.reset();
    EXPECT_LT(clock_type::now() - start, 6s);
    // The futures outlive the context. A switch still pending at destruction has to be answered
    // all the same, or this wait runs out; the captures must be finished already and hold a
    // measurement.
    for (auto const& change : switches) EXPECT_EQ(change.wait_for(3s), std::future_status::ready);
    for (auto const& taken : captures) {
        ASSERT_EQ(taken.wait_for(0s), std::future_status::ready);
        EXPECT_NE(taken.get(), nullptr);
    }
}

// The callback runs inside continuous(true), when the message is logged, and enters the context a
// second time. If the context logged while holding a lock that the session info needs, the call
// would deadlock.
TEST(SessionReplay, LogCallbacksMayCallBackIntoTheContext) {
    auto const context = replay_of("callback", frames({0, 1}));
    std::atomic<int> called{0};
    {
        hspex_test::scoped_calling_sink const sink("Acquisition Context: detach simulated continuous capturing thread",
                                                   [&] {
                                                       context->set_session_info({"cb", 1, 1});
                                                       context->get_session_info();
                                                       ++called;
                                                   });
        context->continuous(true);
    }
    EXPECT_EQ(called, 1);
    EXPECT_EQ(context->continuous(false).get(), update_status::done);
}

// The force option in processes of their own: it is process-wide, and so are the settings with its secret.
using hspex_test::code_outside_window;
using hspex_test::test_secret;

// Code 0 asks without trying to unlock: it answers with the current state, false at first and true
// later, and its first use logs nothing. A wrong code logs an error; the right one logs a warning
// and unlocks. The unlocked state can be lost again: a wrong code after the right one takes it
// back.
TEST(AcquisitionContextUnlocker, OnlyTheConfiguredSecretUnlocks) {
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::settings_directory const settings("acq_force_" + std::to_string(::getpid()),
                                                      {{"acquisition_force_otp_secret", test_secret}});
        common::settings_file::instance(settings.path.string());
        unsigned int const right = common::oath(test_secret, 2880).get();
        unsigned int const wrong = code_outside_window();
        hspex_test::scoped_capture capture;
        EXPECT_FALSE(AcquisitionContextUnlocker::unlock_force(0));
        EXPECT_TRUE(capture.entries().empty());
        EXPECT_FALSE(AcquisitionContextUnlocker::unlock_force(wrong));
        EXPECT_TRUE(logged(capture.entries(), common::level::error, "AcquisitionContext invalid command"));
        EXPECT_TRUE(AcquisitionContextUnlocker::unlock_force(right));
        EXPECT_TRUE(logged(capture.entries(), common::level::warning, "AcquisitionContext force option enabled"));
        EXPECT_TRUE(AcquisitionContextUnlocker::is_unlocked());
        EXPECT_TRUE(AcquisitionContextUnlocker::unlock_force(0));
        EXPECT_FALSE(AcquisitionContextUnlocker::unlock_force(wrong));
        EXPECT_FALSE(AcquisitionContextUnlocker::is_unlocked());
    });
}

// The code tried first belongs to the test secret, but the settings hold no secret here, so it
// fails just as 1 and 999999 do. Zero is not tried, as it would merely ask for the state.
TEST(AcquisitionContextUnlocker, WithoutASecretNoCodeUnlocks) {
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::settings_directory const settings("acq_no_force_" + std::to_string(::getpid()), {});
        common::settings_file::instance(settings.path.string());
        unsigned int const code = common::oath(test_secret, 2880).get();
        hspex_test::scoped_capture capture;
        for (unsigned int const tried : {code, 1u, 999999u})
            EXPECT_FALSE(AcquisitionContextUnlocker::unlock_force(tried));
        EXPECT_TRUE(logged(capture.entries(), common::level::error, "AcquisitionContext invalid command"));
        EXPECT_FALSE(AcquisitionContextUnlocker::is_unlocked());
    });
}

}  // namespace
}  // namespace vexlar::acquisition
