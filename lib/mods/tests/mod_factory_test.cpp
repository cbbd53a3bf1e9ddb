/*
 * Drives device_factory::getDevice and the HostFactory registry behind it with fake drivers, and
 * checks devices, exceptions, exact log lines and behaviour under threads. The plugin attribute of
 * an element picks the registered generator, which then builds the device from that element. The
 * registry is static, so the tests of one process share it: register_fake_drivers fills it once,
 * while the test of the announcements needs a process of its own. The getDevice tests that check
 * the log open their scoped_capture after the registration, so that they see the lines of the
 * build alone.
 */
#include "vexlar/common/exceptions.hpp"
#include "vexlar/mods/device.hpp"
#include "vexlar/mods/device_factory.hpp"
#include "vexlar/mods/host_factory.hpp"
#include "vexlar/mods/mod_factory.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fake_cam.hpp"
#include "hspex_test/fresh_process.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace vexlar::mods {
namespace {

using devices = HostFactory<IDevice>;
using entry = hspex_test::capturing_sink::entry;
using common::level;
using hspex_test::scoped_capture;

using fake_device = hspex_test::fake_cam;

// The shared_ptr releases the fake through static_release, not through a plain delete. An element
// without an id gives an empty string, because pugixml returns "" for a missing attribute.
std::shared_ptr<IDevice> make_device(pugi::xml_node const& element) {
    return {new fake_device(element.attribute("id").value()), &data::ForeignDelete::static_release};
}

// Drivers named as the real ones, so that near misses of their names can be shown, and drivers that fail.
void register_fake_drivers() {
    // Tests that need these drivers call this themselves, so that one can also run alone; the flag
    // turns later calls in the same process into no-ops.
    static std::once_flag once;
    std::call_once(once, [] {
        devices::register_module({"Baumer2", "MODS_DEVICE_BAUMER", "Baumer2", &make_device});
        devices::register_module({"Vimba", "MODS_DEVICE_VIMBA", "VIMBA", &make_device});
        devices::register_module({"Throwing", "MODS_DEVICE_THROWING", "Throwing Device",
                                  [](pugi::xml_node const&) -> std::shared_ptr<IDevice> {
                                      throw common::exception_hardware_malfunction(std::string("camera gone"), 1);
                                  }});
        // A generator that fails without throwing: it returns an empty pointer.
        devices::register_module({"Nothing", "MODS_DEVICE_NOTHING", "No Device",
                                  [](pugi::xml_node const&) { return std::shared_ptr<IDevice>(); }});
        // Brings out the announcements of the modules now. Left to the first getDevice of a test,
        // they would land in its capture among the expected lines.
        device_factory::getInstance();
    });
}

// Keeps the document alive for the element taken from it: an xml_node is just a handle into its
// document, so a parsed must outlive the nodes it gives out.
struct parsed {
    explicit parsed(std::string const& text) { EXPECT_TRUE(document.load_string(text.c_str())) << text; }
    pugi::xml_node element() const { return document.document_element(); }
    pugi::xml_document document;
};

TEST(DeviceFactory, ANullElementIsRefusedWithoutALogLine) {
    register_fake_drivers();
    scoped_capture capture;
    try {
        device_factory::getInstance()->getDevice(pugi::xml_node());
        ADD_FAILURE() << "no exception";
    } catch (common::exception_parse_error const& error) {
        EXPECT_EQ(get_msgid(error.message), "Node was empty");
    }
    // Not even the "loading node" line may appear, so the element has to be checked before the
    // first log call.
    EXPECT_TRUE(capture.texts().empty());
}

TEST(DeviceFactory, AnUnknownPluginIsLoggedAndRaised) {
    register_fake_drivers();
    struct named {
        char const* attribute;  // the whole plugin attribute, or nothing
        char const* name;       // as the error line shows it
    };
    // The lookup is exact: another case, a trailing space and a missing attribute all miss the
    // registered "Baumer2" and "Vimba".
    for (named const& each :
         {named{" plugin=\"baumer2\"", "baumer2"}, named{" plugin=\"Vimba \"", "Vimba "}, named{"", ""}}) {
        parsed const element(std::string("<device displayName=\"d\"") + each.attribute + "/>");
        scoped_capture capture;
        try {
            device_factory::getInstance()->getDevice(element.element());
            ADD_FAILURE() << "no exception for '" << each.name << "'";
        } catch (common::plugin_exception const& error) {
            EXPECT_EQ(get_msgid(error.message), "plug-in/mod exception");
        }
        // The name goes in untrimmed: "Vimba " gives "plug-in Vimba  not found" with two spaces,
        // and so does the empty name.
        std::string const not_found =
            std::string("plug-in ") + each.name + " not found (shared lib missing or currpted?)";
        EXPECT_EQ(capture.entries(), (std::vector<entry>{{level::debug, "loading node name=d", ""},
                                                         {level::error, not_found, "hspex_libs"},
                                                         {level::error, "Failed to load node", "hspex_libs"},
                                                         {level::error, "plug-in/mod exception", "hspex_libs"}}));
    }
}

TEST(DeviceFactory, AFailingGeneratorIsLoggedAndItsExceptionReachesTheCaller) {
    register_fake_drivers();
    parsed const throwing(R"(<device plugin="Throwing" displayName="t"/>)");
    scoped_capture capture;
    try {
        device_factory::getInstance()->getDevice(throwing.element());
        ADD_FAILURE() << "no exception";
    } catch (common::exception_hardware_malfunction const& error) {
        EXPECT_EQ(get_msgid(error.message), "camera gone");
    }
    // The hardware exception keeps its type on the way through getDevice, and its own text is the
    // last line logged.
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"loading node name=t", "Failed to load node", "camera gone"}));

    // An empty pointer from a generator counts as a failure too: the caller gets a
    // plugin_exception, never a null device.
    parsed const nothing(R"(<device plugin="Nothing" displayName="n"/>)");
    EXPECT_THROW(device_factory::getInstance()->getDevice(nothing.element()), common::plugin_exception);
}

TEST(DeviceFactory, AWorkingGeneratorGetsTheWholeElement) {
    register_fake_drivers();
    parsed const element(R"(<device plugin="Baumer2" displayName="cam" id="c7"><node/></device>)");
    scoped_capture capture;
    auto const device = device_factory::getInstance()->getDevice(element.element());
    ASSERT_NE(device, nullptr);
    // The id can only come from the element passed to the generator. The cast to a reference
    // throws std::bad_cast if the device is not the fake.
    EXPECT_EQ(dynamic_cast<fake_device const&>(*device).id, "c7");
    EXPECT_EQ(capture.entries(), (std::vector<entry>{{level::debug, "loading node name=cam", ""},
                                                     {level::debug, "done node name=cam", ""}}));
}

TEST(HostFactoryRegistration, ModulesAreAnnouncedOnceInTheOrderTheyRegistered) {
    // Announcing starts with the first getInstance, so no other test may have called it before.
    // Until then find misses even a registered "A"; the second getInstance repeats nothing, and
    // "C", registered afterwards, is announced without a further call.
    HSPEX_IN_FRESH_PROCESS({
        scoped_capture capture;
        devices::register_module({"B", "MODS_DEVICE_B", "Second", &make_device});
        devices::register_module({"A", "MODS_DEVICE_A", "First", &make_device});
        devices::register_module({"B", "MODS_DEVICE_B", "Second again", &make_device});  // replaces, keeps its place
        EXPECT_TRUE(capture.texts().empty());
        EXPECT_FALSE(devices::find("A"));

        device_factory::getInstance();
        device_factory::getInstance();
        devices::register_module({"C", "MODS_DEVICE_C", "Late", &make_device});
        EXPECT_EQ(capture.texts(),
                  (std::vector<std::string>{"announce MODS_DEVICE_B (Second again)", "announce MODS_DEVICE_A (First)",
                                            "announce MODS_DEVICE_C (Late)"}));
        EXPECT_TRUE(devices::find("C"));
    });
}

// Registrations and a registry constructed again write the table while other threads build devices from it.
// (A thread-sanitizer build reports any unguarded access; others mostly crash.)
TEST(HostFactoryRegistration, RegistrationsNeverRaceBuilds) {
    register_fake_drivers();
    parsed const element(R"(<device plugin="Vimba" displayName="v"/>)");
    std::atomic<bool> writing{true};
    std::vector<std::future<bool>> builders;
    for (int t = 0; t < 4; ++t)
        builders.push_back(std::async(std::launch::async, [&] {
            bool all_built = true;
            // The loop tests its flag last, so that a builder makes at least one device even if
            // the writes end before its thread starts.
            do all_built &= device_factory::getInstance()->getDevice(element.element()) != nullptr;
            while (writing);
            return all_built;
        }));
    // Enough rounds for the builders to meet every kind of write; a thread-sanitizer build needs only one.
    for (int i = 0; i < 2000; ++i) {
        // A new name in each round makes the table grow, so lookups meet insertions and not just
        // replaced entries.
        devices::register_module({"Extra" + std::to_string(i), "MODS_DEVICE_EXTRA", "Extra", &make_device});
        // Constructs a further factory beside the shared one at i = 0, 500, 1000 and 1500.
        if (i % 500 == 0) device_factory const again;
    }
    // Has to come before the gets: the builders loop until they see it, and get would wait for
    // them forever.
    writing = false;
    for (auto& builder : builders) EXPECT_TRUE(builder.get());
}

// Each generator waits for the other to be running: both return a device only when builds run in parallel,
// that is when no generator runs under the table's lock.
TEST(HostFactoryRegistration, GeneratorsRunOutsideTheLock) {
    // Static, because the generator captures nothing and stays in the registry after this test has
    // returned.
    static std::mutex mutex;
    static std::condition_variable arrived;
    static int running = 0;
    devices::register_module({"Rendezvous", "MODS_DEVICE_RENDEZVOUS", "Rendezvous", [](pugi::xml_node const& node) {
                                  std::unique_lock lock(mutex);
                                  // The count is not lowered again: the first generator may wake
                                  // after the second has left, and must still find 2.
                                  ++running;
                                  arrived.notify_all();
                                  // Waiting gives up the mutex, which lets the other generator in.
                                  // If builds ran one after the other, the first would return
                                  // false after 20 seconds instead of hanging.
                                  bool const met =
                                      arrived.wait_for(lock, std::chrono::seconds(20), [] { return running >= 2; });
                                  // Without a meeting the device is empty, getDevice throws, and
                                  // the exception comes out of get below and fails the test.
                                  return met ? make_device(node) : nullptr;
                              }});
    register_fake_drivers();
    parsed const element(R"(<device plugin="Rendezvous" displayName="r"/>)");
    auto build = [&] { return device_factory::getInstance()->getDevice(element.element()) != nullptr; };
    // The async policy is needed: the default one may defer both builds to their get, where they
    // would run in turn.
    auto first = std::async(std::launch::async, build);
    auto second = std::async(std::launch::async, build);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
}

}  // namespace
}  // namespace vexlar::mods
