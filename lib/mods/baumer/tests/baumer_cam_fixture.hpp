#pragma once
// What the Baumer camera tests share beyond the link's: cameras built from device elements, a recorder of
// their data callbacks and a way to hold the "BaumerAcquisition" pool.
#include "baumer2_pixel_data.hpp"
#include "baumer_link_fixture.hpp"

#include <condition_variable>
#include <future>
#include <latch>

namespace vexlar::mods::baumer::testing_support {

// The calls of a data callback.
struct callback_recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::uint64_t, double>> calls;

    IDevice::data_callback callback() {
        return [this](std::uint64_t id, double value) { add(id, value); };
    }
    void add(std::uint64_t id, double value) {
        std::lock_guard const lock(mutex);
        calls.emplace_back(id, value);
        changed.notify_all();
    }
    // Waits (generously) until `count` calls came; the calls then.
    std::vector<std::pair<std::uint64_t, double>> wait_for(std::size_t count,
                                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return calls.size() >= count; });
        return calls;
    }
};

// Occupies every worker of the "BaumerAcquisition" pool until released.
class pool_blocker {
public:
    explicit pool_blocker(int workers) : started(workers) {
        for (int i = 0; i < workers; ++i)
            common::runSingleOnThreadPool(
                // Each worker waits on its own share of the gate: the blocker may be gone when it wakes.
                [this, gate = released] {
                    started.count_down();
                    gate.wait();
                },
                getBaumerThreadPool(), false);
        started.wait();
    }
    ~pool_blocker() { release(); }
    void release() {
        if (!done.exchange(true)) opened.set_value();
    }

private:
    std::latch started;
    std::promise<void> opened;
    std::shared_future<void> released = opened.get_future().share();
    std::atomic<bool> done{false};
};

// The world clock driven by the test, and the driver's host time following it from where the system clock
// stood: frames come only as the test advances the clock, and are stamped with that time.
class driven_clock {
public:
    driven_clock() {
        sim::world::instance().drive_clock();
        base = std::chrono::system_clock::now() -
               std::chrono::duration_cast<std::chrono::system_clock::duration>(sim::world::instance().now());
        Baumer2DeviceLink::host_clock = &now;
    }
    ~driven_clock() { Baumer2DeviceLink::host_clock = &system_now; }
    driven_clock(driven_clock const&) = delete;
    driven_clock& operator=(driven_clock const&) = delete;

    // Advances `steps` times by `step`; after each step, waits until `delivered()` reaches the steps made.
    template <class Delivered>
    static bool run(int steps, std::chrono::milliseconds step, Delivered delivered) {
        for (int made = 1; made <= steps; ++made) {
            sim::world::instance().advance_clock(step);
            if (!eventually([&] { return delivered() >= static_cast<std::size_t>(made); }, std::chrono::seconds(20)))
                return false;
        }
        return true;
    }

private:
    static std::chrono::system_clock::time_point now() {
        return base + std::chrono::duration_cast<std::chrono::system_clock::duration>(sim::world::instance().now());
    }
    static std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }
    static inline std::chrono::system_clock::time_point base{};
};

class BaumerCam : public BaumerLink {
protected:
    static std::shared_ptr<ICam> make_cam(std::string const& xml) {
        pugi::xml_document document;
        EXPECT_TRUE(document.load_string(xml.c_str())) << xml;
        return std::dynamic_pointer_cast<ICam>(Baumer2::generate(document.document_element()));
    }
    static std::shared_ptr<ICam> make_cam(element_items const& items = {}, std::string const& name = "cam") {
        return make_cam(device_xml(items, name));
    }
    // Online in full, as the link logged it once more than when last asked: a test that makes its camera
    // anew in a loop must not take the previous camera's line for the new one's.
    bool cam_online(ICam& cam, std::string const& name = "cam") {
        std::string const line = "***    " + name + " => online    ***";
        auto& seen = online_lines[line];
        bool const reached = eventually([&] { return cam.get_IsAvailable() && logged(line) > seen; });
        seen = logged(line);
        return reached;
    }
    // A camera that came online with its callbacks recorded.
    std::shared_ptr<ICam> online_cam(callback_recorder& recorder, element_items const& items = {}) {
        auto cam = make_cam(items);
        cam->registerDataCallback(recorder.callback());
        EXPECT_TRUE(cam_online(*cam));
        return cam;
    }
    // Triggers one frame, waits for its report and takes it; the trigger id in `id`.
    static data::frame_data_map triggered_frame(ICam& cam, callback_recorder& recorder, std::uint64_t* id = nullptr) {
        std::size_t before = 0;
        {
            std::lock_guard const lock(recorder.mutex);
            before = recorder.calls.size();
        }
        auto const given = cam.trigger();
        if (id) *id = given;
        EXPECT_EQ(recorder.wait_for(before + 1).size(), before + 1);
        return cam.getData(given, 100);
    }
    static state_ptr state_of(ICam& cam) { return link_test_access::state(dynamic_cast<Baumer2&>(cam)); }
    static sim::camera sized(std::uint32_t width, std::uint32_t height, std::string sensor = "SimSensor") {
        auto setup = camera("S1");
        setup.width = width;
        setup.height = height;
        setup.sensor_type = std::move(sensor);
        return setup;
    }
};

}  // namespace vexlar::mods::baumer::testing_support
