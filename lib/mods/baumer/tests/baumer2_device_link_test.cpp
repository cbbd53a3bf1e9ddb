/*
 * Takes links through discovery, connection, loss, reconnection and release in a world whose
 * cameras can be added, unplugged, replugged or held elsewhere. Links from make_link run their own
 * worker, so those tests wait for log lines or for online; links from halted_link stand still, and
 * the tests call single steps on them through link_test_access. The links share one process-wide
 * count of SDK users, which loads the SDK for the first link and releases it after the last, so a
 * link must be destroyed before its release can be checked.
 */
#include "baumer_link_fixture.hpp"

#include "vexlar/common/exceptions.hpp"

#include <future>
#include <optional>
#include <utility>

namespace vexlar::mods::baumer::testing_support {
namespace {

using namespace std::chrono_literals;
using access = link_test_access;

TEST(BaumerSdkUsers, StartAtZero) {
    // Fatal when it fails, because the next line dereferences the counter.
    ASSERT_TRUE(Baumer2DeviceLink::baum->counter);
    EXPECT_EQ(Baumer2DeviceLink::baum->counter->get_accessor()->users, 0);
}

TEST_F(BaumerLink, GoesOnlineAndLoadsTheSdkOnceForAllLinks) {
    one_camera();
    // The second camera differs in model, so each state finds just one of the two: the first link
    // gets "S1", the second "M2".
    world().add_camera("If0", camera("S2", "M2"));
    auto first = make_link(make_state({}));
    auto second = make_link(make_state(element_items{}.with_device("model", "M2"), "cam2"));
    EXPECT_TRUE(online(*first, 3s));
    EXPECT_TRUE(online(*second));
    EXPECT_EQ(logged("***    cam => online    ***"), 1u);
    EXPECT_EQ(access::serial(*first), "S1");
    EXPECT_EQ(logged("Loading BGAPI2 instance"), 1u);
    EXPECT_EQ(Baumer2DeviceLink::baum->counter->get_accessor()->users, 2);

    // The count falls from 2 to 1, so the SDK has to stay loaded for the first link.
    second.reset();
    EXPECT_EQ(logged("Releasing BGAPI2 instance"), 0u);
    EXPECT_THROW(world().reset(), common::exception_invalid_state);  // the system list is still loaded
    first.reset();
    EXPECT_EQ(logged("Releasing BGAPI2 instance"), 1u);
    EXPECT_EQ(Baumer2DeviceLink::baum->counter->get_accessor()->users, 0);

    // Released exactly once: the world can be rebuilt, and a new link loads the SDK again.
    world().reset();
    // The system is added again before the camera, because the reset world starts without it.
    world().add_system("Baumer", "baumer");
    one_camera();
    auto third = make_link(make_state({}));
    // The log still holds the line from the first load, hence 2.
    EXPECT_EQ(logged("Loading BGAPI2 instance"), 2u);
    EXPECT_TRUE(online(*third));
}

// At unload the process-wide counter may go before the last link: the link holds a share of its own.
TEST_F(BaumerLink, ALinkOutlivingTheProcessWideCounterStillReleasesTheSdk) {
    one_camera();
    auto link = make_link(make_state({}));
    // Leaves the process-wide pointer null while the link is still alive; the local copy keeps the
    // counter readable after the link has gone.
    auto const counter = std::exchange(Baumer2DeviceLink::baum->counter, nullptr);
    link.reset();
    EXPECT_EQ(logged("Releasing BGAPI2 instance"), 1u);
    EXPECT_EQ(counter->get_accessor()->users, 0);
    // Later tests in this process dereference the counter, so it is put back.
    Baumer2DeviceLink::baum->counter = counter;
}

TEST_F(BaumerLink, AModelFoundNowhereKeepsDiscoveringAndStopsQuickly) {
    world().add_system("Other", "gx");
    one_camera();
    auto link = make_link(make_state(element_items{}.with_device("model", "Nowhere")));
    std::string const skip = "Skipping non Baumer system \"gx\" (gx)";
    // Three lines show that discovery goes round again instead of stopping after a pass without a
    // match.
    EXPECT_TRUE(eventually([&] { return logged(skip) >= 3; }));
    EXPECT_FALSE(link->is_online());
    auto const started = std::chrono::steady_clock::now();
    link.reset();
    // Destroying the link has to end a worker that is still searching, without waiting out a long
    // pause.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(resets, 0);
}

TEST_F(BaumerLink, OnlyTheCalibratedCameraIsChosen) {
    struct identity_case {
        char const* name;
        std::optional<std::string> user_id;
        std::string expected;  // logged error; empty: the camera is chosen
    };
    // The state requires sensor "X" in each case. The camera reports another identity, none at
    // all, or the right one, and only the last may be connected.
    identity_case const cases[] = {
        {"other identity", "Y",
         "Rejected opening device node 'cam' because the factory calibration belongs to a different device. Please "
         "install factory files for Camera S/N 'Y' (and restart the software) or connect camera with S/N 'X'."},
        {"no identity", std::nullopt,
         "Error while reading from device node 'cam'. Cannot verify that this device matches with the installed "
         "factory file!"},
        {"calibrated identity", "X", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto setup = camera("S1");
        setup.user_id = c.user_id;
        one_camera(setup);
        auto link = make_link(make_state(element_items{}.with_device("requireSensorId", "X")));
        if (c.expected.empty()) {
            EXPECT_TRUE(online(*link));
        } else {
            // Two lines show that the refusal is repeated on a later pass and does not end the
            // search.
            EXPECT_TRUE(eventually([&] { return logged(c.expected) >= 2; }));  // every pass
            EXPECT_FALSE(link->is_online());
            // The worker is stopped first, so the serial is not read while a pass could be
            // changing it.
            access::halt(*link);
            EXPECT_EQ(access::serial(*link), "");
        }
    }
}

TEST_F(BaumerLink, OfSeveralCandidatesTheFirstInterfaceAndItsLastMatchWin) {
    // If0 holds only a camera of another model and so offers no candidate; If1 offers "S1" and
    // "S2", and the one added last is taken.
    world().add_interface("baumer", "If0", "U3V");
    world().add_interface("baumer", "If1", "U3V");
    world().add_camera("If0", camera("S0", "M2"));
    world().add_camera("If1", camera("S1"));
    world().add_camera("If1", camera("S2"));
    auto link = make_link(make_state({}));
    EXPECT_TRUE(online(*link));
    EXPECT_EQ(access::serial(*link), "S2");
    // Discovery and every connection warn.
    EXPECT_GE(logged("Found multiple candidates on interface 'If1'. For performance reasons, it is recommended to "
                     "use one NIC per respective Ethernet port or one USB host port for one USB connection (not "
                     "HUB)."),
              2u);
}

TEST_F(BaumerLink, AGigEVisionCameraOutsideItsInterfaceSubnetIsNotConnected) {
    struct subnet_case {
        std::uint32_t camera_address;
        std::string expected;
    };
    subnet_case const cases[] = {
        {0xC0A80207,  // 192.168.2.7
         "Device cam: connection to wrong interface or interface has wrong subnet. Interface If0's subnet should be: "
         "192.168.2.0 - Maybe you have inadvertently interchanged the cables to the cameras?"},
        {0xC0A8010A,  // 192.168.1.10, the interface's own address
         "Device cam has the same IP as the computes's interface 'If0' You must change the interface's IP. "
         "Recommended IP: 192.168.1.11"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        SetUp();
        world().add_interface("baumer", "If0", "GEV", {"", 0xC0A8010A, 0xFFFFFF00});
        auto setup = camera("S1");
        setup.ip_address = c.camera_address;
        setup.subnet_mask = 0xFFFFFF00;
        world().add_camera("If0", setup);
        auto link = make_link(make_state({}));
        EXPECT_TRUE(eventually([&] { return logged(c.expected) >= 1; }));
        EXPECT_FALSE(link->is_online());
        EXPECT_EQ(access::device(*link), nullptr);
    }
}

TEST_F(BaumerLink, AnUnpluggedCameraIsTornDownAndReconnectedWhenReplugged) {
    one_camera();
    auto link = make_link(make_state({}));
    ASSERT_TRUE(online(*link));
    world().unplug("S1");
    EXPECT_TRUE(eventually([&] { return logged("!!!    cam => offline    !!!") == 1; }));
    // The search begins at the offline line, because the first connection logged the same attempt
    // earlier. If the offline line is missing, both searches end at texts.end() and the condition
    // stays false.
    EXPECT_TRUE(eventually([&] {
        auto const texts = capture.texts();
        auto const offline = std::find(texts.begin(), texts.end(), "!!!    cam => offline    !!!");
        return std::find(offline, texts.end(), "Attempting to connect device cam ...") != texts.end();
    }));
    EXPECT_TRUE(eventually([&] { return logged("cam device not found ") >= 1; }));
    world().replug("S1");
    // The first line comes from the original connection, the second from the reconnection.
    EXPECT_TRUE(eventually([&] { return logged("***    cam => online    ***") == 2; }));
    EXPECT_TRUE(online(*link));
}

// About eleven seconds: ten attempts one second apart.
TEST_F(BaumerLink, ACameraThatNeverComesBackMakesTheLinkAskForARestartOnce) {
    one_camera();
    std::promise<bool> reset_called;
    // Declared before it is assigned so that the callback can capture it, and after the promise so
    // that the link is destroyed first.
    std::unique_ptr<Baumer2DeviceLink> link;
    link = std::make_unique<Baumer2DeviceLink>(
        make_state({}),
        // The restart calls back into the library, as the facade's restart does.
        [&] {
            ++resets;
            // A second call would throw here, since a promise takes only one value.
            reset_called.set_value(link->executeSoftwareTrigger());
        },
        [](data::frame_data_map, unsigned int, double) {});
    ASSERT_TRUE(online(*link));
    world().unplug("S1");
    auto answered = reset_called.get_future();
    // Fatal on a timeout, because get() below would otherwise block for as long as no restart is
    // asked for.
    ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(answered.get());  // no camera: the trigger reports its failure
    // The numbered message begins with the second attempt, and each number from 2 to 10 may appear
    // only once.
    for (int attempt = 2; attempt <= 10; ++attempt)
        EXPECT_EQ(logged("cam - failed to connect. Attempt again... " + std::to_string(attempt) + " / 10"), 1u);
    EXPECT_EQ(logged("cam Giving up hardware link. Check cables. Trying to reset entire module."), 1u);
    EXPECT_TRUE(
        eventually([&] { return logged("cam worker -> shut down. Readon: cancellation requested (clean)") == 1; }));
    link.reset();
    // Counted after the link is gone, so a further request made during shutdown would be noticed
    // too.
    EXPECT_EQ(resets, 1);
}

TEST_F(BaumerLink, ACameraHeldElsewhereIsNotConnectedUntilTheLossIsDetected) {
    one_camera();
    auto link = halted_link(make_state({}));
    // The link gives up its own camera first, so that the other holder can take it.
    access::tear_down(*link);
    world().hold_camera_elsewhere("S1", true);
    EXPECT_FALSE(access::connect(*link));
    EXPECT_EQ(access::device(*link), nullptr);
    // A failed connect leaves the flag alone; it is the separate loss check that sets it.
    EXPECT_FALSE(access::offline(*link));
    access::detect_loss(*link);
    EXPECT_TRUE(access::offline(*link));
}

TEST_F(BaumerLink, AFailedPassReleasesTheCameraSoThatItOpensAgain) {
    auto setup = camera("S1");
    // With none of the three clock methods the synchronisation throws, so a pass fails after the
    // camera has been opened.
    setup.absent_nodes = {"TimestampLatch", "GevTimestampControlLatch", "GevTimestampControlReset"};
    one_camera(setup);
    auto link = make_link(make_state({}));
    std::string const resume = "Unhandled exception in acquisition thread of device cam. Trying to resume.";
    EXPECT_TRUE(eventually([&] { return logged(resume) >= 3; }));
    // The link is destroyed before the journal and the log are read, so that both are complete.
    link.reset();
    // Every connection selects the event anew: each opening after the first found the camera closed.
    EXPECT_GE(count(journal(), "EventSelector=TriggerSkipped"), 3u);
    // Searching backwards from position 0 can match only at the start of the text, so this tests
    // for the prefix.
    for (auto const& text : capture.texts()) EXPECT_EQ(text.rfind("Failed to open device.", 0), std::string::npos);
}

}  // namespace
}  // namespace vexlar::mods::baumer::testing_support
