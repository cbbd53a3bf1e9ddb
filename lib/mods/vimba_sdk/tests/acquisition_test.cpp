/*
 * Runs acquisitions on a simulated camera and checks which frames reach the observer, in what
 * state, and what the journal records. Typically a test opens C1, sets its trigger, starts 20
 * frames with a recorder and then causes images by software trigger, line edge or clock advance.
 * Frames arrive on another thread, so tests block in wait_for before looking at them, while so_far
 * and in_progress report without waiting. A stop waits for a callback that is still running, so
 * what is read after it no longer changes.
 */
#include "sim_fixture.hpp"

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one.
std::shared_ptr<recorder> start(VmbCPP::CameraPtr const& camera, bool requeue, milliseconds pause = {}) {
    auto observer = std::make_shared<recorder>(camera, requeue, pause);
    EXPECT_EQ(camera->StartContinuousImageAcquisition(20, observer), VmbCPP::VmbErrorSuccess);
    return observer;
}

}  // namespace

// The smallest full run: one trigger, one frame, checked field by field and then against the whole
// journal.
TEST_F(SimWorld, ASoftwareTriggerDeliversOnePatternedFrameOnAnotherThread) {
    auto const camera = open("C1");
    software_triggered(camera);
    auto const observer = start(camera, true);
    trigger(camera);
    auto const frames = observer->wait_for(1);
    ASSERT_EQ(frames.size(), 1u);
    auto const& frame = frames[0];
    // The recorder notes the thread its callback ran on; equal ids would mean the frame was
    // delivered from within a call of this test.
    EXPECT_NE(frame.thread, std::this_thread::get_id());
    EXPECT_EQ(frame.id, 0u);
    EXPECT_EQ(frame.status, VmbCPP::VmbFrameStatusComplete);
    EXPECT_EQ(frame.format, VmbCPP::VmbPixelFormatMono8);
    ASSERT_EQ(frame.width, 64u);
    ASSERT_EQ(frame.height, 48u);
    EXPECT_EQ(frame.bytes, sim::render("Mono8", 64, 48, 0));
    // Checks one byte without the renderer: row 2, column 5 of a 64 pixel wide Mono8 image is byte
    // 64 * 2 + 5 = 133, and its value is 133 as well.
    EXPECT_EQ(frame.bytes[64 * 2 + 5], 64 * 2 + 5);
    camera->StopContinuousImageAcquisition();
    // The list is complete: the recorder requeued its frame, yet requeues leave no entry here.
    EXPECT_EQ(world().journal("C1"),
              (std::vector<std::string>{"Open(1)", "TriggerSelector=FrameStart", "TriggerSource=Software",
                                        "TriggerMode=On", "Start(20)", "TriggerSoftware()", "Stop()"}));
}

TEST_F(SimWorld, FramesFollowTheCurrentPixelFormatAndSize) {
    auto const camera = open("C1");
    set(camera, "PixelFormat", "Mono12p");
    EXPECT_EQ(feature(camera, "Height")->SetValue(10LL), VmbCPP::VmbErrorSuccess);
    software_triggered(camera);
    auto const observer = start(camera, true);
    // Starts as true so that a call that leaves the variable untouched fails the check.
    bool writable = true;
    feature(camera, "PixelFormat")->IsWritable(writable);
    EXPECT_FALSE(writable);
    trigger(camera, 2);
    auto const frames = observer->wait_for(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].format, VmbCPP::VmbPixelFormatMono12p);
    EXPECT_EQ(frames[1].height, 10u);
    // Mono12p packs two pixels into three bytes, so 64 by 10 pixels take 960 bytes. The last
    // argument follows the frame: 0 for the first, 1 for this second one.
    EXPECT_EQ(frames[1].bytes, sim::render("Mono12p", 64, 10, 1));
}

// The first run uses up ids 0 and 1, so a counter that carried on would give the second run id 2.
TEST_F(SimWorld, FrameIdsStartAtZeroAtEveryStart) {
    auto const camera = open("C1");
    software_triggered(camera);
    auto observer = start(camera, true);
    trigger(camera, 2);
    observer->wait_for(2);
    camera->StopContinuousImageAcquisition();
    // A new recorder starts empty, so wait_for(1) cannot be satisfied by frames of the first run.
    observer = start(camera, true);
    trigger(camera);
    auto const frames = observer->wait_for(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 0u);
}

// The 20 announced frames carry ids 0 to 19 and none is given back. Triggers 21 and 22 therefore
// find no queued frame; their images are lost but still use up ids 20 and 21.
TEST_F(SimWorld, WithoutRequeuesDeliveryStopsAfterTwentyFramesAndLaterImagesAreLost) {
    auto const camera = open("C1");
    software_triggered(camera);
    auto const observer = start(camera, false);
    trigger(camera, 22);
    EXPECT_EQ(observer->wait_for(20).size(), 20u);
    auto const journal = world().journal("C1");
    // Guards end() - 4 below, which would point before the beginning of a shorter journal.
    ASSERT_GE(journal.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(journal.end() - 4, journal.end()),
              (std::vector<std::string>{"TriggerSoftware()", "Lost(20)", "TriggerSoftware()", "Lost(21)"}));
    camera->StopContinuousImageAcquisition();
    EXPECT_EQ(observer->so_far().size(), 20u);
}

TEST_F(SimWorld, StopWaitsForARunningFrameReceived) {
    auto const camera = open("C1");
    software_triggered(camera);
    auto const observer = start(camera, true, milliseconds(100));
    trigger(camera);
    // The recorder announces no frame that it has begun.
    while (observer->in_progress() == 0 && observer->so_far().empty())
        std::this_thread::yield();  // sleep: a poll for the frame callback to begin
    // By now the callback is in its 100 ms pause, or already over on a slow machine. A stop that
    // did not wait would typically find one callback running and no frame recorded.
    EXPECT_EQ(camera->StopContinuousImageAcquisition(), VmbCPP::VmbErrorSuccess);
    EXPECT_EQ(observer->in_progress(), 0);
    EXPECT_EQ(observer->so_far().size(), 1u);
}

// The callback runs on the delivery thread, which a stop joins. A stop from there would wait for
// itself, so it has to return an error.
TEST_F(SimWorld, StoppingFromTheObserverIsRefused) {
    struct stopping : VmbCPP::IFrameObserver {
        explicit stopping(VmbCPP::CameraPtr camera) : IFrameObserver(std::move(camera)) {}
        // A promise takes one value and throws on a second, so this observer is good for a single
        // frame; the test triggers just one.
        std::promise<VmbCPP::VmbErrorType> result;
        void FrameReceived(VmbCPP::FramePtr const) override {
            result.set_value(m_pCamera->StopContinuousImageAcquisition());
        }
    };
    auto const camera = open("C1");
    software_triggered(camera);
    auto const observer = std::make_shared<stopping>(camera);
    auto result = observer->result.get_future();
    camera->StartContinuousImageAcquisition(20, observer);
    trigger(camera);
    // The time limit turns a callback that never answers into a failure instead of a hang.
    ASSERT_EQ(result.wait_for(seconds(60)), std::future_status::ready);
    EXPECT_NE(result.get(), VmbCPP::VmbErrorSuccess);
}

// Of the five events only the two falling edges on Line1 make frames. The rising edge, the edge on
// Line0 and the software command make none, though the command itself still succeeds.
TEST_F(SimWorld, ALineSourceMakesOneFramePerEdgeOnThatLine) {
    auto const camera = open("C1");
    set(camera, "TriggerSelector", "FrameStart");
    set(camera, "TriggerSource", "Line1");
    set(camera, "TriggerActivation", "FallingEdge");
    set(camera, "TriggerMode", "On");
    auto const observer = start(camera, true);
    world().signal_line("C1", "Line1", false);
    world().signal_line("C1", "Line1", true);
    world().signal_line("C1", "Line0", false);
    world().signal_line("C1", "Line1", false);
    trigger(camera);
    EXPECT_EQ(observer->wait_for(2).size(), 2u);
    camera->StopContinuousImageAcquisition();
    EXPECT_EQ(observer->so_far().size(), 2u);
}

TEST_F(SimWorld, ARateEnabledCameraMakesFramesAtItsRateOnTheDrivenClock) {
    world().drive_clock();
    auto const camera = open("C1");
    EXPECT_EQ(feature(camera, "AcquisitionFrameRateEnable")->SetValue(true), VmbCPP::VmbErrorSuccess);
    EXPECT_EQ(feature(camera, "AcquisitionFrameRate")->SetValue(10.0), VmbCPP::VmbErrorSuccess);
    // Sets the timestamp to zero at the world time at which the acquisition starts, so the
    // timestamps below count from the start.
    EXPECT_EQ(feature(camera, "TimestampReset")->RunCommand(), VmbCPP::VmbErrorSuccess);
    auto const observer = start(camera, true);
    // At 10 frames per second the period is 100 ms. One second gives frames at 100, 200 and so on
    // up to 1000 ms: the first comes a full period after the start, and the one due exactly at the
    // end is included.
    world().advance_clock(seconds(1));
    auto const frames = observer->wait_for(10);
    ASSERT_EQ(frames.size(), 10u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].id, i);
        EXPECT_EQ(frames[i].timestamp, (i + 1) * 100'000'000u);
    }
    camera->StopContinuousImageAcquisition();
    EXPECT_EQ(observer->so_far().size(), 10u);
}

TEST_F(SimWorld, IncompleteFramesAndWithheldDelivery) {
    auto const camera = open("C1");
    software_triggered(camera);
    world().incomplete_frames("C1", 1);
    // Set before the start, so that no frame can slip through to the observer first.
    world().withhold_delivery("C1", true);
    auto const observer = start(camera, true);
    trigger(camera, 2);
    EXPECT_TRUE(observer->so_far().empty());
    world().withhold_delivery("C1", false);
    auto const frames = observer->wait_for(2);
    ASSERT_EQ(frames.size(), 2u);
    // The count of 1 is used up by the first image, so the second is complete again.
    EXPECT_EQ(frames[0].status, VmbCPP::VmbFrameStatusIncomplete);
    EXPECT_EQ(frames[1].status, VmbCPP::VmbFrameStatusComplete);
    // The recorder requeues a frame before it records it, so both requeues are done once
    // wait_for(2) has returned.
    EXPECT_EQ(world().requeues("C1"), 2u);
}

// No acquisition was started, yet Stop() and the other ending calls are journalled all the same.
TEST_F(SimWorld, TheEndingCallsAreJournalledInOrder) {
    auto const camera = open("C1");
    camera->StopContinuousImageAcquisition();
    camera->EndCapture();
    camera->FlushQueue();
    camera->RevokeAllFrames();
    camera->Close();
    EXPECT_EQ(world().journal("C1"), (std::vector<std::string>{"Open(1)", "Stop()", "EndCapture()", "FlushQueue()",
                                                               "RevokeAllFrames()", "Close()"}));
}

TEST_F(SimWorld, ASlowDeliveryHoldsEveryFrameBackAndStopStillWaitsForIt) {
    auto const camera = open("C1");
    software_triggered(camera);
    world().slow_delivery("C1", milliseconds(100));
    auto const observer = start(camera, true);
    // Taken before the trigger, so that the measured time spans the whole delay.
    auto const triggered = std::chrono::steady_clock::now();
    trigger(camera);
    ASSERT_EQ(observer->wait_for(1).size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - triggered, milliseconds(100));
    // Stops while this second frame may still be held back. Whether it is delivered is left open;
    // what counts is that no callback runs after the stop.
    trigger(camera);
    camera->StopContinuousImageAcquisition();
    EXPECT_EQ(observer->in_progress(), 0);
}
