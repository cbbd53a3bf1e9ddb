#pragma once
// What the simulated camera's tests share: device elements, a driven clock, a recorder of data callbacks and
// waits for the events a test expects.
#include "vexlar/mods/simcam/sim_clock.hpp"
#include "vexlar/mods/simcam/simcam.hpp"

#include "hspex_test/eventually.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

namespace vexlar::mods::simcam::test {

using namespace std::chrono_literals;
using hspex_test::eventually;

// Generous: the tests run on loaded machines.
constexpr auto patience = 60s;

// The smallest positive double: what an exposure or rate at or below zero is raised to.
constexpr double smallest = 2.2250738585072014e-308;

// 2026-03-01 09:00:00 UTC, where every driven clock starts.
inline sim_clock::time_point const t0 = std::chrono::sys_days{std::chrono::year(2026) / 3 / 1} + 9h;

// A device element: displayName "cam", id "cam7", a model, the given device properties and a node with the
// given attributes and content.
struct element {
    explicit element(std::string const& device_properties = "", std::string const& node_attributes = R"(gain="1")",
                     std::string const& node_content = "") {
        std::string const xml = R"(<device plugin="SimCam" displayName="cam" id="cam7">)"
                                R"(<property id="model" value="sim"/>)" +
                                device_properties + "<node " + node_attributes + ">" + node_content +
                                "</node></device>";
        document.load_string(xml.c_str());
    }
    explicit element(char const* whole) { document.load_string(whole); }

    pugi::xml_node node() const { return document.document_element(); }

    pugi::xml_document document;
};

inline std::string property(std::string const& id, std::string const& value) {
    return R"(<property id=")" + id + R"(" value=")" + value + R"("/>)";
}

// The data callback's calls, in order.
class callback_recorder {
public:
    IDevice::data_callback callback() {
        return [this](std::uint64_t frame, double exposure) {
            {
                std::lock_guard const lock(mutex);
                received.emplace_back(frame, exposure);
            }
            arrived.notify_all();
        };
    }

    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, patience, [&] { return received.size() >= count; });
    }

    std::vector<std::pair<std::uint64_t, double>> calls() const {
        std::lock_guard const lock(mutex);
        return received;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::uint64_t, double>> received;
};

// A camera of 64 × 64 pixels on its own driven clock, with the given device properties and node content, whose
// data callback is recorded.
struct recorded_camera {
    explicit recorded_camera(std::string const& properties = "", std::string const& node_content = "")
        : device(property("res_x", "64") + properties, R"(gain="1")", node_content), camera(device.node(), clock) {
        camera.registerDataCallback(recorder.callback());
    }

    std::shared_ptr<sim_clock> const clock = sim_clock::driven(t0);
    element const device;
    callback_recorder recorder;
    SimCam camera;
};

// Passes the boot second of a camera built at the clock's present time and waits until it is online.
inline void boot(SimCam const& camera, sim_clock& clock) {
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return camera.get_IsAvailable(); }));
}

// Returns once the worker of an online camera has run a whole cycle after the call, frames and data callbacks
// included: the second of two changes in a row is acknowledged only in the cycle after the first.
inline void settle(SimCam& camera) {
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(camera.set_Gain(camera.get_Gain()).wait_for(patience), std::future_status::ready);
}

}  // namespace vexlar::mods::simcam::test
