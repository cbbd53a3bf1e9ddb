#pragma once
// What the acquisition tests share: devices built through the device registry from a calibration's elements:
// plug-in "AcqCam" is a camera, "AcqSensor" a device that is not. Each takes its id from the element's `id`
// attribute, and the test reaches it through the context's get_device. The test sets what it reports and
// reads what the context asked of it.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/mods/device.hpp"

#include "hspex_test/eventually.hpp"
#include "hspex_test/fake_cam.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexlar::acquisition::test {

// What both kinds record and report; the data callback is kept after unregistering, as a driver whose
// call was already on its way would. With `hold` set, frame-rate changes are answered by futures that only
// `release` (or the device's end) ends.
struct device_probe {
    std::atomic<bool> hold{false};
    std::atomic<int> fps_changes{0};
    std::atomic<bool> available{true};
    std::atomic<std::uint32_t> bandwidth{0};
    mutable std::atomic<int> availability_asked{0};
    std::atomic<int> registered{0};
    std::atomic<int> unregistered{0};

    void keep(mods::IDevice::data_callback callback) {
        std::scoped_lock const lock(mutex);
        last_callback = std::move(callback);
        ++registered;
    }
    // Calls the last registered callback, whether or not it was unregistered since.
    void deliver(std::uint64_t frame_id, double integration_time) {
        mods::IDevice::data_callback callback;
        {
            std::scoped_lock const lock(mutex);
            callback = last_callback;
        }
        if (callback) callback(frame_id, integration_time);
    }

    mods::IDevice::update_future fps_change() {
        ++fps_changes;
        if (!hold) return common::relayed_types::noop_promise();
        std::scoped_lock const lock(mutex);
        return held.emplace_back().get_future().share();
    }
    void release() {
        std::scoped_lock const lock(mutex);
        for (auto& promise : held) promise.set_value(common::relayed_types::update_status::done);
        held.clear();
    }

private:
    std::mutex mutex;
    mods::IDevice::data_callback last_callback;
    std::vector<std::promise<common::relayed_types::update_status>> held;
};

class test_cam : public hspex_test::fake_cam {
public:
    explicit test_cam(std::string id) : fake_cam(std::move(id)) {}
    bool get_IsAvailable() const override {
        ++probe.availability_asked;
        return probe.available;
    }
    std::uint32_t get_bandwidth() const override { return probe.bandwidth; }
    update_future set_FPS(double) override { return probe.fps_change(); }
    void registerDataCallback(data_callback callback) override { probe.keep(std::move(callback)); }
    void unregisterDataCallback() override { ++probe.unregistered; }

    device_probe probe;
};

// The camera operations of a device that is not a camera are not there; the rest answers as the camera.
class test_sensor : public mods::IDevice {
public:
    explicit test_sensor(std::string id) : cam(std::move(id)) {}
    std::uint64_t trigger() override { return cam.trigger(); }
    std::uint64_t get_NextTriggerID() const override { return cam.get_NextTriggerID(); }
    double get_AcquisitionTime() const override { return cam.get_AcquisitionTime(); }
    double get_temperature() const override { return cam.get_temperature(); }
    void setNode(int node, bool enable) override { cam.setNode(node, enable); }
    data::frame_data_map getData(std::uint64_t frame_id, int timeout_ms) override {
        return cam.getData(frame_id, timeout_ms);
    }
    void flush() override { cam.flush(); }
    std::string get_ID() const override { return cam.get_ID(); }
    std::string get_DisplayName() const override { return cam.get_DisplayName(); }
    std::string get_SensorInfo() const override { return cam.get_SensorInfo(); }
    std::string get_UserField() const override { return cam.get_UserField(); }
    std::string get_Plugin() const override { return cam.get_Plugin(); }
    bool get_IsBusy() const override { return cam.get_IsBusy(); }
    bool get_IsAvailable() const override { return cam.get_IsAvailable(); }
    void registerDataCallback(data_callback callback) override { cam.registerDataCallback(std::move(callback)); }
    void unregisterDataCallback() override { cam.unregisterDataCallback(); }
    std::vector<data::TriggerMode::TriggerMode> get_SupportedTriggerModes() const override {
        return cam.get_SupportedTriggerModes();
    }
    data::TriggerMode::TriggerMode get_TriggerMode() const override { return cam.get_TriggerMode(); }
    update_future set_TriggerMode(data::TriggerMode::TriggerMode mode) override { return cam.set_TriggerMode(mode); }
    bool get_Run() const override { return cam.get_Run(); }
    update_future set_Run(bool run) override { return cam.set_Run(run); }
    update_future set_FPS(double fps) override { return cam.set_FPS(fps); }
    double get_FPS() const override { return cam.get_FPS(); }
    update_future adjust_internalClock(int milliseconds) override { return cam.adjust_internalClock(milliseconds); }
    std::uint32_t get_bandwidth() const override { return cam.get_bandwidth(); }

    test_cam cam;
};

// The probe of a device the context holds.
inline device_probe& probe_of(mods::IDevice* device) {
    if (auto* cam = dynamic_cast<test_cam*>(device)) return cam->probe;
    return dynamic_cast<test_sensor&>(*device).cam.probe;
}

// Registers the two kinds and the simulated product once per process.
void register_test_devices();

// The text of a calibration of the simulated product with the given device elements and operation element
// content (a start mode of Internal when empty).
std::string calibration_text(std::string const& devices, std::string operation = "");
// That calibration.
std::shared_ptr<factory::Calibration> calibration_with(std::string const& devices, std::string operation = "");

// One device element.
std::string device(std::string const& plugin, std::string const& id, std::string const& roles = "");

// The untranslated message of the E that `call` raises, or "no exception".
template <class E = common::exception_base>
std::string message_of(std::function<void()> const& call) {
    try {
        call();
    } catch (E const& error) {
        return get_msgid(error.message);
    }
    return "no exception";
}

// A setting for the lifetime of one case; an empty value reads as absent.
class scoped_setting {
public:
    scoped_setting(std::string id, std::string const& value) : id(std::move(id)) {
        common::settings_file::instance("").force_property(this->id, value);
    }
    ~scoped_setting() { common::settings_file::instance("").force_property(id, ""); }
    scoped_setting(scoped_setting const&) = delete;
    scoped_setting& operator=(scoped_setting const&) = delete;

private:
    std::string id;
};

using hspex_test::eventually;

}  // namespace vexlar::acquisition::test
