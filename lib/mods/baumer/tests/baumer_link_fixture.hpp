#pragma once
// What the Baumer device link tests share: a simulated world with one Baumer system, device states built
// from device elements, links with their callbacks counted, a log capture and the link's inner operations.
#include "baumer2_device_link.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/mods/baumer/baumer2.hpp"
#include "vexlar/mods/baumer_sdk/sim_world.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/eventually.hpp"
#include "hspex_test/settings_directory.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::mods::baumer {

using state_ptr = std::shared_ptr<common::locked_type<Baumer2DeviceState>>;

// The link's inner operations, for tests that drive them one by one after the device thread has ended.
class link_test_access {
public:
    // Ends the device thread the way the destructor does; the camera and its stream stay as they are, and
    // the link no longer counts as cancelled, so that its operations run in full.
    static void halt(Baumer2DeviceLink& link) {
        link.request_cancel();
        link.worker_thread.join();
        link.cancel_requested = false;
    }
    static BGAPI2::Device* device(Baumer2DeviceLink& link) { return link.device.load(); }
    static BGAPI2::DataStream* stream(Baumer2DeviceLink& link) { return link.data_stream.load(); }
    static std::string serial(Baumer2DeviceLink& link) { return link.device_serial; }
    static std::string name(Baumer2DeviceLink& link) { return link.name; }
    static std::atomic<bool>& offline(Baumer2DeviceLink& link) { return link.offline; }
    static std::vector<std::uint64_t>& frame_intervals(Baumer2DeviceLink& link) { return link.frame_intervals_us; }
    static bool connect(Baumer2DeviceLink& link) { return link.connectDevice(); }
    static void tear_down(Baumer2DeviceLink& link) { link.tearDown(false); }
    static void reconnect(Baumer2DeviceLink& link) { link.attemptReconnect(); }
    static void detect_loss(Baumer2DeviceLink& link) { link.detectConnectionLoss(); }
    static void close_stream(Baumer2DeviceLink& link) { link.closeStream(); }
    static bool prepare(Baumer2DeviceLink& link) { return link.prepareAcquisition(); }
    static void update(Baumer2DeviceLink& link, bool force) { link.updateParams(force); }
    static void update_temperature(Baumer2DeviceLink& link) { link.updateTemperature(); }
    static void sync_clock(Baumer2DeviceLink& link) { link.syncClock(); }
    static std::size_t jobs(Baumer2DeviceLink& link) {
        std::lock_guard const lock(link.jobs_mutex);
        return link.jobs_outstanding;
    }
    static state_ptr state(Baumer2& cam) { return cam.state; }
    static Baumer2DeviceLink::reset_callback_t restart_of(Baumer2& cam) {
        std::lock_guard const lock(cam.link_mutex);
        return cam.link->reset_callback;
    }
    static void statistics(Baumer2DeviceLink& link, std::uint64_t trigger_sum) {
        link.updateReceiveStatistics(trigger_sum, 64, 48);
    }
};

namespace testing_support {

using hspex_test::eventually;

// Items of a device element: properties of the device and of its "node" child.
struct element_items {
    std::vector<std::pair<std::string, std::string>> device{{"model", "M1"}, {"deviceTimeFreq", "1000000000"}};
    std::vector<std::pair<std::string, std::string>> node{{"sensor_type", "SimSensor"}};
    std::string flip_x = "false";

    element_items& with_device(std::string id, std::string value) {
        std::erase_if(device, [&](auto const& item) { return item.first == id; });
        device.emplace_back(std::move(id), std::move(value));
        return *this;
    }
    element_items& with_node(std::string id, std::string value) {
        std::erase_if(node, [&](auto const& item) { return item.first == id; });
        node.emplace_back(std::move(id), std::move(value));
        return *this;
    }
};

// The device element of a camera.
inline std::string device_xml(element_items const& items, std::string const& display_name = "cam") {
    auto const properties = [](auto const& list) {
        std::string text;
        for (auto const& [id, value] : list) text += "<property id=\"" + id + "\" value=\"" + value + "\"/>";
        return text;
    };
    std::string const xml = "<device plugin=\"Baumer2\" id=\"c1\" displayName=\"" + display_name + "\">" +
                            properties(items.device) + "<node flipX=\"" + items.flip_x +
                            "\" flipY=\"false\" gain=\"1\" integrationTimeFact=\"1\"><channel id=\"ch0\"/>" +
                            properties(items.node) + "</node></device>";
    return xml;
}

inline state_ptr make_state(element_items const& items, std::string const& display_name = "cam") {
    std::string const xml = device_xml(items, display_name);
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(xml.c_str())) << xml;
    return common::locked_type<Baumer2DeviceState>::make_shared(document.document_element());
}

inline std::size_t count(std::vector<std::string> const& lines, std::string const& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Whether `sequence` appears in `lines` as consecutive entries.
inline bool contains_run(std::vector<std::string> const& lines, std::vector<std::string> const& sequence) {
    return std::search(lines.begin(), lines.end(), sequence.begin(), sequence.end()) != lines.end();
}

class BaumerLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_settings({}); }

    // Plain scheduling and the `extra` settings.
    static void use_settings(hspex_test::settings_properties extra) {
        set_global_loglevel(common::level::debug);
        extra.insert(extra.end(), hspex_test::plain_scheduling.begin(), hspex_test::plain_scheduling.end());
        hspex_test::settings_directory const directory("baumer_link_" + std::to_string(getpid()), extra);
        common::settings_file::instance(directory.path.string());
    }

    void SetUp() override {
        world().reset();
        world().add_system("Baumer", "baumer");
    }

    static sim::world& world() { return sim::world::instance(); }

    static sim::camera camera(std::string serial, std::string model = "M1") {
        sim::camera setup;
        setup.serial = std::move(serial);
        setup.model = std::move(model);
        return setup;
    }

    // Camera "S1" of model "M1" on the USB interface "If0".
    static void one_camera(sim::camera setup = camera("S1")) {
        world().add_interface("baumer", "If0", "U3V");
        world().add_camera("If0", std::move(setup));
    }

    std::unique_ptr<Baumer2DeviceLink> make_link(state_ptr state) {
        return std::make_unique<Baumer2DeviceLink>(
            std::move(state), [this] { ++resets; }, [](data::frame_data_map, unsigned int, double) {});
    }

    // Online in full: connected, prepared and its parameters written (the link logged it once more than
    // when last asked).
    bool online(Baumer2DeviceLink& link, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::string const line = "***    " + link_test_access::name(link) + " => online    ***";
        auto& seen = online_lines[line];
        bool const reached = eventually([&] { return link.is_online() && logged(line) > seen; }, limit);
        seen = logged(line);
        return reached;
    }

    // A link to camera "S1" that went online, its device thread ended so that the test drives it alone.
    std::unique_ptr<Baumer2DeviceLink> halted_link(state_ptr state) {
        auto link = make_link(std::move(state));
        EXPECT_TRUE(online(*link));
        link_test_access::halt(*link);
        return link;
    }

    std::size_t logged(std::string const& text) const { return count(capture.texts(), text); }
    std::vector<std::string> journal() const { return world().journal("S1"); }

    hspex_test::scoped_capture capture;
    std::atomic<int> resets{0};
    std::map<std::string, std::size_t> online_lines;
};

}  // namespace testing_support

}  // namespace vexlar::mods::baumer
