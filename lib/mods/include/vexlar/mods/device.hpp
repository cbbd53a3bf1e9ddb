#pragma once
// The interfaces through which the acquisition drives every camera driver.
#include "vexlar/common/data_enums.hpp"
#include "vexlar/common/relayed.hpp"
#include "vexlar/data/ForeignDelete.h"
#include "vexlar/data/IData.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace vexlar::mods {

// Anything that delivers frames on a trigger and reports its state. Drivers are handed out in shared pointers
// whose deleter is ForeignDelete::static_release. Operations may be called from any thread; each driver guards
// its own state. Setters return a future that ends `done` once the driver's thread has applied the value, or
// `overwritten` when a newer value for the same setting came first.
class IDevice : public data::ForeignDelete {
public:
    using update_future = std::shared_future<common::relayed_types::update_status>;
    // (frame id, driver's value); frame id 0 reports a frame that was not stored. Runs on driver threads.
    using data_callback = std::function<void(std::uint64_t, double)>;

    ~IDevice() override;

    // The id under which the triggered frame will be stored; 0 when no trigger was issued.
    virtual std::uint64_t trigger() = 0;
    virtual std::uint64_t get_NextTriggerID() const = 0;
    // Milliseconds.
    virtual double get_AcquisitionTime() const = 0;
    virtual double get_temperature() const = 0;
    virtual void setNode(int node, bool enable) = 0;
    // Takes the frame out of the driver's frame buffer; empty when it did not arrive in time. Frame id 0 takes
    // whatever frame is buffered.
    virtual data::frame_data_map getData(std::uint64_t frame_id, int timeout_ms) = 0;
    virtual void flush() = 0;
    virtual std::string get_ID() const = 0;
    virtual std::string get_DisplayName() const = 0;
    virtual std::string get_SensorInfo() const = 0;
    virtual std::string get_UserField() const = 0;
    virtual std::string get_Plugin() const = 0;
    virtual bool get_IsBusy() const = 0;
    virtual bool get_IsAvailable() const = 0;
    // Replaces the one callback held.
    virtual void registerDataCallback(data_callback callback) = 0;
    virtual void unregisterDataCallback() = 0;
    virtual std::vector<data::TriggerMode::TriggerMode> get_SupportedTriggerModes() const = 0;
    virtual data::TriggerMode::TriggerMode get_TriggerMode() const = 0;
    virtual update_future set_TriggerMode(data::TriggerMode::TriggerMode mode) = 0;
    virtual bool get_Run() const = 0;
    virtual update_future set_Run(bool run) = 0;
    virtual update_future set_FPS(double fps) = 0;
    virtual double get_FPS() const = 0;
    // Shifts the device clock by a signed number of milliseconds.
    virtual update_future adjust_internalClock(int milliseconds) = 0;
    virtual std::uint32_t get_bandwidth() const = 0;
    // Drivers without queues of their own keep these: sizes 1, usage 0.
    virtual int get_driver_queue_size() const;
    virtual int get_hardware_queue_size() const;
    virtual std::uint64_t get_driver_queue_used() const;
    virtual std::uint64_t get_hardware_queue_used() const;
};

// A camera. Times are in milliseconds.
class ICam : public IDevice {
public:
    using time_point = std::chrono::system_clock::time_point;

    ~ICam() override;

    virtual update_future set_IntegrationTime(double milliseconds) = 0;
    virtual double get_IntegrationTime() const = 0;
    virtual double get_IntegrationTimeFacts() const = 0;
    virtual update_future set_IntegrationTimeFacts(double factor) = 0;
    virtual double get_Gain() const = 0;
    virtual update_future set_Gain(double gain) = 0;
    virtual update_future set_pixelFormat(std::string const& format) = 0;
    virtual std::string get_pixelFormat() const = 0;
    virtual std::vector<std::string> get_availablePixelFormats() const = 0;
    virtual update_future set_binning(bool binning) = 0;
    // Waits until `deadline` for the buffered frame closest in time to `target`: (frame id, deviation in ms),
    // (0, 0) when there is none.
    virtual std::pair<std::uint64_t, std::int64_t> findClosestTriggerToTimestamp(time_point target,
                                                                                 time_point deadline) const = 0;
    // Removes buffered frames older than `limit`.
    virtual void dropOldBuffers(time_point limit) = 0;
    virtual std::uint64_t get_availableFramesCount() const = 0;
    virtual bool get_binning() const = 0;
    // The name of the camera's image in its frame data map.
    virtual std::string get_channelName() const = 0;
};

}  // namespace vexlar::mods
