/*
 * Stubs out a camera interface with constant answers. Getters return zero, false or an empty
 * value; setters drop their argument and, where a future is due, return the one that `done`
 * supplies. The id given at construction is the only state, so the calls may come in any order and
 * none changes what a later one returns.
 */
#pragma once
// A camera driver that does nothing, for tests that build devices through the device factory: it keeps the
// element's `id` and answers every operation with an empty value, overriding none of the queue operations.
// Only for test programs that link the mods module.
#include "vexlar/mods/device.hpp"

#include <string>
#include <utility>

namespace hspex_test {

class fake_cam : public vexlar::mods::ICam {
public:
    // Inside the parentheses `id` is the parameter, outside them the member, so the move fills the
    // member from the argument.
    explicit fake_cam(std::string id) : id(std::move(id)) {}

    // No counter runs: repeated triggers all return 0, so callers cannot tell them apart by this
    // number.
    std::uint64_t trigger() override { return 0; }
    std::uint64_t get_NextTriggerID() const override { return 0; }
    double get_AcquisitionTime() const override { return 0; }
    double get_temperature() const override { return 0; }
    void setNode(int, bool) override {}
    vexlar::data::frame_data_map getData(std::uint64_t, int) override { return {}; }
    void flush() override {}
    std::string get_ID() const override { return id; }
    std::string get_DisplayName() const override { return {}; }
    std::string get_SensorInfo() const override { return {}; }
    std::string get_UserField() const override { return {}; }
    std::string get_Plugin() const override { return {}; }
    bool get_IsBusy() const override { return false; }
    bool get_IsAvailable() const override { return false; }
    // The callback is discarded, so no data ever reaches it, and unregistering needs no earlier
    // registration.
    void registerDataCallback(data_callback) override {}
    void unregisterDataCallback() override {}
    std::vector<vexlar::data::TriggerMode::TriggerMode> get_SupportedTriggerModes() const override { return {}; }
    vexlar::data::TriggerMode::TriggerMode get_TriggerMode() const override { return {}; }
    update_future set_TriggerMode(vexlar::data::TriggerMode::TriggerMode) override { return done(); }
    bool get_Run() const override { return false; }
    // Settings do not read back: after set_Run(true), get_Run still gives false, just as
    // set_FPS(50) leaves get_FPS at 0.
    update_future set_Run(bool) override { return done(); }
    update_future set_FPS(double) override { return done(); }
    double get_FPS() const override { return 0; }
    update_future adjust_internalClock(int) override { return done(); }
    std::uint32_t get_bandwidth() const override { return 0; }

    update_future set_IntegrationTime(double) override { return done(); }
    double get_IntegrationTime() const override { return 0; }
    double get_IntegrationTimeFacts() const override { return 0; }
    update_future set_IntegrationTimeFacts(double) override { return done(); }
    double get_Gain() const override { return 0; }
    update_future set_Gain(double) override { return done(); }
    update_future set_pixelFormat(std::string const&) override { return done(); }
    std::string get_pixelFormat() const override { return {}; }
    std::vector<std::string> get_availablePixelFormats() const override { return {}; }
    update_future set_binning(bool) override { return done(); }
    std::pair<std::uint64_t, std::int64_t> findClosestTriggerToTimestamp(time_point, time_point) const override {
        return {0, 0};
    }
    void dropOldBuffers(time_point) override {}
    std::uint64_t get_availableFramesCount() const override { return 0; }
    bool get_binning() const override { return false; }
    std::string get_channelName() const override { return {}; }

    // Readable directly as well as through get_ID; being const, it also rules out assigning one
    // object to another.
    std::string const id;

private:
    // Shared by the setters that return a future, so that they all answer alike; static, as it
    // needs no object state.
    static update_future done() { return vexlar::common::relayed_types::noop_promise(); }
};

}  // namespace hspex_test
