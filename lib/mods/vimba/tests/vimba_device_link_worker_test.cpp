// The device link on its own: how it finds, connects, describes and releases a camera, and how its worker
// lives, gives up and ends.
#include "vimba_driver_fixture.hpp"

#include "vexlar/common/exceptions.hpp"

#include "hspex_test/fresh_process.hpp"

#include <atomic>
#include <stdexcept>

namespace vexlar::mods::vimba::test {
namespace {

using Link = VimbaDeviceLink;

// The fixture keeps its own hold on the state, so a test can read and change it while the worker
// runs. The link itself belongs to the test body and has to be gone when the base fixture's
// TearDown runs, because that checks that the simulated SDK has stopped.
class VimbaLink : public VimbaDriverTest {
protected:
    // Both callbacks may be left out. Since each call replaces `state`, a test that makes a second
    // link afterwards sees only the newest link's state.
    std::unique_ptr<Link> make_link(hspex_test::device_element const& device, std::function<void()> restart = {},
                                    Link::data_callback data = {}) {
        state = make_state(device);
        return std::make_unique<Link>(state, std::move(restart), std::move(data));
    }

    std::shared_ptr<common::locked_type<VimbaDeviceState>> state;
};

TEST_F(VimbaLink, TheSerialNumberHintStopsTheSearchEarly) {
    world().add_camera(camera("C1", "S1"));
    world().add_camera(camera("C2", "S2"));
    scoped_capture capture;
    // Both cameras have the wanted model, so the hint alone decides. C1 is looked at and logged,
    // then the search ends at C2, whose serial number is S2.
    auto link = make_link(element().device("serialNumberHint", "S2"));
    ASSERT_TRUE(eventually([&] { return link->is_online(); }));
    auto const texts = capture.texts();
    EXPECT_TRUE(logged(capture, "cam1 discoverDevice -> found correct model: '1800 U-2050m' - SN S1 ID: C1"));
    EXPECT_TRUE(logged(capture, "cam1 discoverDevice -> found correct model: '1800 U-2050m' - SN S2 ID: C2"));
    EXPECT_TRUE(
        logged(capture, "cam1 discoverDevice stopping early -> found correct SN: '1800 U-2050m' - SN S2 ID: C2"));
    // An empty journal shows that C1 was judged by its listed data alone and not even opened for a
    // look.
    EXPECT_TRUE(world().journal("C1").empty());
    EXPECT_EQ(world().journal("C2").front(), "Open(1)");
}

TEST_F(VimbaLink, AHintMatchingNothingIsDroppedAfterOnePass) {
    VimbaDeviceLink::timing.discoveryPause = 100ms;
    world().add_camera(camera("C1", "S1"));
    scoped_capture capture;
    // Taken before the link exists, so start-up time can only lengthen the measured span and the
    // lower bound of one pause stays valid.
    auto const start = std::chrono::steady_clock::now();
    auto link = make_link(element().device("serialNumberHint", "nothing"));
    ASSERT_TRUE(eventually([&] { return !world().journal("C1").empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    // The first pass sees C1 but does not take it, because S1 is not the hint. After the 100 ms
    // pause the second pass goes without the hint and takes C1 by its model, which makes two
    // identical lines.
    EXPECT_EQ(count_of(capture.texts(), "cam1 discoverDevice -> found correct model: '1800 U-2050m' - SN S1 ID: C1"),
              2u);
    EXPECT_EQ(world().journal("C1").front(), "Open(1)");
}

TEST_F(VimbaLink, ARequiredSensorIdRejectsAnotherCameraInEveryPass) {
    auto other = camera("C1");
    other.user_id = "Y";
    world().add_camera(other);
    scoped_capture capture;
    // No serial number hint is given, so the link has to open the camera to compare its id with X.
    // The camera answers Y, and the rejection text quotes both.
    auto link = make_link(element().device("requireSensorId", "X"));
    auto const rejection =
        "Rejected opening device node 'cam1' because the factory calibration belongs to a different device. Please "
        "install factory files for Camera S/N 'Y' (and restart the software) or connect camera with S/N 'X'.";
    // Waiting for two rejections shows that the requirement, unlike the serial number hint, is not
    // dropped after the first pass.
    ASSERT_TRUE(eventually([&] { return count_of(capture.texts(), rejection) >= 2; }));
    // The worker has to be finished before the journal is read, or the last opening could still
    // lack its Close().
    link.reset();
    auto const journal = world().journal("C1");
    ASSERT_GE(journal.size(), 4u);
    // Entries are checked in pairs: 0 and 1, then 2 and 3. Opening to read the id is journaled as
    // Open(2), while a real connection shows as Open(1), so an accepted camera would break the
    // pattern.
    for (std::size_t i = 0; i + 1 < journal.size(); i += 2) {
        EXPECT_EQ(journal[i], "Open(2)");
        EXPECT_EQ(journal[i + 1], "Close()");
    }
    EXPECT_TRUE(logged(capture, "cam1 discoverDevice -> searching for identifier: 'X'"));
}

TEST_F(VimbaLink, AMatchingSerialNumberIsTakenWithoutReadingTheId) {
    auto other = camera("C1", "S1");
    other.user_id = "Y";
    world().add_camera(other);
    // The id Y would be rejected against X as in the test before, but the serial number S1 equals
    // the hint and settles the choice first.
    auto link = make_link(element().device("requireSensorId", "X").device("serialNumberHint", "S1"));
    ASSERT_TRUE(eventually([&] { return link->is_online(); }));
    EXPECT_EQ(count_of(world().journal("C1"), "Open(2)"), 0u);
}

TEST_F(VimbaLink, ConnectingConfiguresTheCameraBeforeItsFirstPreparation) {
    auto setup = camera("C1");
    // Two streams that differ in one flag: the journal below holds one packet size adjustment, and
    // the log one complaint that the feature is missing.
    setup.streams = {sim::stream{true}, sim::stream{false}};
    world().add_camera(setup);
    scoped_capture capture;
    std::vector<std::pair<unsigned int, double>> requests;  // before any frame: only the worker calls
    auto link = make_link(element(), {}, [&](data::frame_data_map frame, unsigned int id, double value) {
        if (frame.empty()) requests.emplace_back(id, value);
    });
    ASSERT_TRUE(eventually([&] { return link->is_online(); }));
    // `requests` has no lock and is filled from the worker's thread, so it may be read only after
    // the link's destruction has ended that thread.
    link.reset();
    ASSERT_FALSE(requests.empty());
    // The very first call carries no frame. Its id is 4294967295, that is 2^32 - 1, the largest
    // 32-bit unsigned value, and so cannot be mistaken for a small running number.
    EXPECT_EQ(requests.front(), (std::pair<unsigned int, double>{4294967295u, -1.0}));
    auto const journal = world().journal("C1");
    // The order matters as well as the content. A trigger mode applies to the trigger selected at
    // that moment, so each TriggerSelector entry has to come directly before its TriggerMode=Off.
    // The throughput limit is switched off because no limit is configured here.
    std::vector<std::string> const expected{"Open(1)",
                                            "ReverseX=false",
                                            "ReverseY=false",
                                            "DeviceLinkThroughputLimitMode=Off",
                                            "BinningHorizontal=1",
                                            "BinningVertical=1",
                                            "BinningHorizontalMode=Sum",
                                            "BinningVerticalMode=Sum",
                                            "AcquisitionFrameRateEnable=false",
                                            "TriggerSelector=FrameStart",
                                            "TriggerMode=Off",
                                            "TriggerSelector=AcquisitionStart",
                                            "TriggerMode=Off",
                                            "TimestampReset()",
                                            "GVSPAdjustPacketSize()",
                                            "FlushQueue()",
                                            "AcquisitionMode=Continuous"};
    // This has to stop the test when the journal is too short, since the iterator arithmetic below
    // would otherwise run past its end.
    ASSERT_GE(journal.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + expected.size()), expected);
    EXPECT_EQ(count_of(capture.texts(),
                       "cam1 could not find feature GVSPAdjustPacketSize (only possible on GigE Vision cameras)"),
              1u);
}

// The setting is read from the process-wide settings: in a fresh process.
void connects_with_the_configured_throughput_limit() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    hspex_test::settings_directory const directory("vimba_limit_" + std::to_string(getpid()),
                                                   {{"vimba_throughputlimit", "200000"}});
    // The directory has to be loaded before the link is built, so that the limit is there when the
    // worker configures the camera.
    common::settings_file::instance(directory.path.string());
    world().reset();
    world().add_camera(camera("C1"));
    {
        // The inner block ends the link before the journal is read. Within it the link goes first,
        // then the state, then the document, in reverse order of their declaration.
        pugi::xml_document document;
        auto const state = common::locked_type<VimbaDeviceState>::make_shared(element().parse(document));
        Link link(state, {}, {});
        EXPECT_TRUE(eventually([&] { return link.is_online(); }));
    }
    // With a limit the mode is On and the value follows it, both at the place where the other
    // connection test sees the single entry Off.
    EXPECT_TRUE(in_order(world().journal("C1"), {"ReverseY=false", "DeviceLinkThroughputLimitMode=On",
                                                 "DeviceLinkThroughputLimit=200000", "BinningHorizontal=1"}));
}

TEST(VimbaLinkSettings, AThroughputLimitSwitchesTheLimitOn) {
    // A plain TEST is used because the fixture's suite set-up would load a settings directory
    // without this limit. The fixture's short timings therefore do not apply here either.
    HSPEX_IN_FRESH_PROCESS(connects_with_the_configured_throughput_limit());
}

TEST_F(VimbaLink, ACameraWithoutTimestampResetIsClosedAndTheAttemptFails) {
    auto setup = camera("C1");
    setup.absent_features = {"TimestampReset"};
    world().add_camera(setup);
    scoped_capture capture;
    auto link = make_link(element());
    // The line for attempt 2 shows that the first attempt has failed as a whole and that the
    // worker goes on.
    ASSERT_TRUE(eventually([&] { return logged(capture, "cam1 - failed to connect. Attempt again... 2 / 10"); }));
    link.reset();
    auto const texts = capture.texts();
    // The trailing spaces belong to the logged texts. Entries are compared whole, so trimming them
    // would make the search fail.
    EXPECT_TRUE(in_order(texts, {"cam1 could not reset timestamp ", "cam1 device not found "}));
    // The Close() between the two openings is the point: a failed attempt must give the camera
    // back, or it would still be held when the next one starts.
    EXPECT_TRUE(in_order(world().journal("C1"), {"Open(1)", "Close()", "Open(1)"}));
}

TEST_F(VimbaLink, TearingDownWithoutACameraOnlySaysSo) {
    auto link = make_link(element().device("model", "absent"));
    scoped_capture capture;
    // The world holds no camera, so there is nothing to stop or close, and the exact comparison
    // below allows no second line.
    link->tearDown(true);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"cam1 tear down"});
}

TEST_F(VimbaLink, DestroyingAnOnlineLinkStopsAndReleasesTheCamera) {
    world().add_camera(camera("C1"));
    auto link = make_link(element());
    ASSERT_TRUE(eventually([&] { return link->is_online(); }));
    // Remembers how much the connection has written, so that the comparison below sees only what
    // the destruction adds.
    auto const before = world().journal("C1").size();
    scoped_capture capture;
    link.reset();
    // The order is fixed: the camera stops, capture ends, the frames are revoked, and only then is
    // the camera closed. The queue is flushed both before and after the end of capture.
    EXPECT_EQ(journal_since("C1", before), (std::vector<std::string>{"Stop()", "FlushQueue()", "EndCapture()",
                                                                     "FlushQueue()", "RevokeAllFrames()", "Close()"}));
    EXPECT_EQ(count_of(capture.texts(), "Releasing VmbAPI instance"), 1u);
    EXPECT_FALSE(world().started());
}

TEST_F(VimbaLink, TheStatePrintOutWalksEveryTriggerSelectorAndRestoresIt) {
    auto setup = camera("C1");
    // Adds a third entry, so the walk has to follow the camera's own list and not a fixed pair of
    // selectors.
    setup.features["TriggerSelector"] =
        simsensor::setting::enumeration_of({"FrameStart", "AcquisitionStart", "LineStart"}, "FrameStart");
    world().add_camera(setup);
    scoped_capture capture;
    auto link = make_link(element());
    ASSERT_TRUE(eventually([&] { return link->is_online(); }));
    link.reset();
    auto const texts = capture.texts();
    // Each search starts again at the top of the log, so this loop proves that every entry has its
    // block but not the order of the blocks. The journal check at the end proves the order.
    for (std::string const entry : {"FrameStart", "AcquisitionStart", "LineStart"})
        EXPECT_TRUE(
            in_order(texts, {"cam1 TriggerSelector = \t\t'" + entry + "'", "cam1 TriggerSource = \t\t'Software'",
                             "cam1 TriggerActivation = \t\t'RisingEdge'", "cam1 TriggerMode = \t\t'Off'"}))
            << entry;
    EXPECT_TRUE(logged(capture, "cam1 AcquisitionFrameRate = \t\t'30.000000'"));
    EXPECT_TRUE(logged(capture, "cam1 AcquisitionFrameRateEnable = \t\t'0'"));
    // The connection left the selector on its last entry; the print-out puts it back there.
    EXPECT_TRUE(
        in_order(world().journal("C1"), {"Start(20)", "TriggerSelector=FrameStart", "TriggerSelector=AcquisitionStart",
                                         "TriggerSelector=LineStart", "TriggerSelector=LineStart"}));
}

TEST_F(VimbaLink, TheTemperatureIsReadOrTheLastValueKept) {
    VimbaDeviceLink::timing.temperaturePeriod = 5ms;
    auto warm = camera("C1");
    warm.features["DeviceTemperature"] = simsensor::setting::real_in(41.5, -273, 1000);
    world().add_camera(warm);
    auto cold = camera("C2", "S2");
    cold.absent_features = {"DeviceTemperature"};
    world().add_camera(cold);
    {
        // Without a hint the first matching camera is taken, which is the warm one: the expected
        // 41.5 exists only there.
        auto link = make_link(element());
        EXPECT_TRUE(eventually([&] { return state->get_accessor()->temperature == 41.5; }));
    }
    // Started after the first link has gone, so the failures counted below all come from the
    // second one.
    scoped_capture capture;
    auto link = make_link(element().device("serialNumberHint", "S2"));
    // Plants a recognisable last value. The second camera has no temperature feature, so no
    // successful reading can replace it.
    state->get_mutable_accessor()->temperature = 12;
    // Two failures show that the worker keeps trying after the first one, and that 12 survives
    // more than a single failed reading.
    ASSERT_TRUE(eventually([&] { return count_of(capture.texts(), "Could not read device temperature") >= 2; }));
    EXPECT_EQ(state->get_accessor()->temperature, 12);
}

TEST_F(VimbaLink, IsOnlineFollowsTheCamerasPlugState) {
    VimbaDeviceLink::timing.attemptWait = 500ms;  // no give-up while the camera is away
    world().add_camera(camera("C1"));
    auto link = make_link(element());
    // The constructor returns before the camera is connected, since that happens on the worker's
    // thread.
    EXPECT_FALSE(link->is_online());
    ASSERT_TRUE(eventually([&] { return link->is_online(); }));
    world().unplug("C1");
    ASSERT_TRUE(eventually([&] { return !link->is_online(); }));
    world().replug("C1");
    ASSERT_TRUE(eventually([&] { return link->is_online(); }));
}

TEST_F(VimbaLink, ACameraThatNeverOpensIsGivenUpOnceAfterTenAttempts) {
    world().add_camera(camera("C1"));
    // The camera stays visible but cannot be opened, so each attempt finds it and still fails.
    world().hold_elsewhere("C1", true);
    // Atomic because the callback runs outside the test's thread while the test polls the count.
    std::atomic<int> restarts{0};
    scoped_capture capture;
    auto link = make_link(element(), [&] { ++restarts; });
    ASSERT_TRUE(eventually([&] { return restarts > 0; }));
    link.reset();
    // Compared only after the link has gone, so a second restart request can no longer arrive
    // late.
    EXPECT_EQ(restarts, 1);
    std::vector<std::string> expected{"Attempting to connect device cam1 ...", "cam1 device not found "};
    // The first attempt has its own wording without a number, so numbering starts at 2. One plus
    // nine numbered attempts make the ten failures counted below.
    for (int k = 2; k <= 10; ++k) {
        expected.push_back("cam1 - failed to connect. Attempt again... " + std::to_string(k) + " / 10");
        expected.push_back("cam1 device not found ");
    }
    expected.push_back("cam1 Giving up hardware link. Check cables. Trying to reset entire module.");
    EXPECT_TRUE(in_order(capture.texts(), expected));
    EXPECT_EQ(count_of(capture.texts(), "cam1 device not found "), 10u);
}

TEST_F(VimbaLink, DestroyingADiscoveringLinkReturnsWithinOnePass) {
    // If destruction did not cut the pause short, the reset below would block for an hour.
    VimbaDeviceLink::timing.discoveryPause = 1h;
    scoped_capture capture;
    auto link = make_link(element());
    ASSERT_TRUE(eventually([&] { return logged(capture, "cam1 discoverDevice"); }));
    link.reset();
    // The line about an identified device appears although no camera exists: a cancelled search
    // still passes through the start and the end of the acquisition loop.
    EXPECT_TRUE(in_order(capture.texts(), {"cam1 worker -> deviceID identified. Starting acquisition loop.",
                                           "cam1 acquisition loop terminated"}));
}

TEST_F(VimbaLink, AnSdkThatDoesNotStartRefusesTheLink) {
    world().fail_startup(true);
    try {
        // The error has to reach the caller from the constructor itself. FAIL is reached only if a
        // link was built after all.
        make_link(element());
        FAIL() << "no error";
    } catch (common::exception_hardware_malfunction const& error) {
        EXPECT_EQ(get_msgid(error.message), "Unable to initialize hardware drivers");
    }
    world().fail_startup(false);
    // The refused link must not stay counted as a user of the shared SDK instance.
    EXPECT_EQ(Link::vimb->counter->get_accessor()->users, 0);
}

TEST_F(VimbaLink, AWorkerEndedByAStandardErrorLeavesTheLinkUnavailable) {
    world().add_camera(camera("C1"));
    scoped_capture capture;
    // The worker's first call, made before any frame, already throws, so the exception leaves the
    // callback on the worker's thread and not on the test's.
    auto link = make_link(element(), {},
                          [](data::frame_data_map, unsigned int, double) { throw std::runtime_error("refused"); });
    // The thread catches the error and reports it, with the exception's own text in the message,
    // instead of ending the process.
    ASSERT_TRUE(eventually([&] { return logged(capture, "Device thread terminated."); }));
    EXPECT_FALSE(link->is_online());
    EXPECT_TRUE(logged(capture,
                       "cam1 unhandled exception in device thread. Thread terminated (dirty). Reason:  "
                       "unhandled exception ('refused'). Implementation error 252524"));
    // Destroying a link whose worker has already ended must still work, and TearDown then checks
    // that the SDK was released.
    link.reset();
}

}  // namespace
}  // namespace vexlar::mods::vimba::test
