#pragma once
// The simulated camera: a driver without hardware that boots for a second, takes its settings
// asynchronously like a real camera and makes numbered, time-stamped 16-bit frames of text, by itself at a
// frame rate (InternalClock) or on software triggers (every other mode).
#include "vexlar/mods/device.hpp"
#include "vexlar/mods/simcam/sim_clock.hpp"

#include <memory>

#include <pugixml.hpp>

namespace vexlar::mods::simcam {

// Registers "SimCam" with the device registry.
void register_module();

// Every operation may be called from any thread. Frames are made on the camera's worker thread, which then
// calls the data callback after letting go of the camera's locks, so the callback may call back into the
// camera; registering or removing a callback from another thread waits for a running call to end. The camera
// must not be destroyed from its own data callback.
//
// An element the camera cannot use leaves an object without state: it reports itself unavailable, its
// setters' futures hold exception_invalid_state, its getters give defaults and it makes no frames.
class SimCam : public ICam {
public:
    // The registry's generator: an empty pointer for an element the camera cannot use.
    static std::shared_ptr<IDevice> generate(pugi::xml_node const& device);

    // Failures to read the element are logged ("WN0498H7XO"), not raised.
    explicit SimCam(pugi::xml_node const& device, std::shared_ptr<sim_clock> clock = sim_clock::system());
    // Stops the worker at once, after the frame it may be making; a running start-up is cut short and waited for.
    ~SimCam() override;
    SimCam(SimCam const&) = delete;
    SimCam& operator=(SimCam const&) = delete;

    // Software triggers wait up to ceil(1.5 × integration time) + 100 ms for their frame and return its number
    // in any case; InternalClock makes no frame for them and returns 0.
    std::uint64_t trigger() override;
    std::uint64_t get_NextTriggerID() const override;
    double get_AcquisitionTime() const override;
    double get_temperature() const override;
    void setNode(int node, bool enable) override;
    // Polls the frame buffer every millisecond until the time-out.
    data::frame_data_map getData(std::uint64_t frame_id, int timeout_ms) override;
    void flush() override;
    std::string get_ID() const override;
    std::string get_DisplayName() const override;
    std::string get_SensorInfo() const override;
    std::string get_UserField() const override;
    std::string get_Plugin() const override;
    bool get_IsBusy() const override;
    bool get_IsAvailable() const override;
    void registerDataCallback(data_callback callback) override;
    void unregisterDataCallback() override;
    // Software and InternalClock; External, Free and Passive are accepted and work like Software.
    std::vector<data::TriggerMode::TriggerMode> get_SupportedTriggerModes() const override;
    data::TriggerMode::TriggerMode get_TriggerMode() const override;
    // External and Free also switch the camera on.
    update_future set_TriggerMode(data::TriggerMode::TriggerMode mode) override;
    bool get_Run() const override;
    update_future set_Run(bool run) override;
    // Rates of 100 and more, and NaN, are refused through the future (exception_invalid_value).
    update_future set_FPS(double fps) override;
    double get_FPS() const override;
    update_future adjust_internalClock(int milliseconds) override;
    std::uint32_t get_bandwidth() const override;

    update_future set_IntegrationTime(double milliseconds) override;
    double get_IntegrationTime() const override;
    double get_IntegrationTimeFacts() const override;
    update_future set_IntegrationTimeFacts(double factor) override;
    double get_Gain() const override;
    update_future set_Gain(double gain) override;
    // An unknown name is logged and keeps the format; the frames are 16-bit whatever the format.
    update_future set_pixelFormat(std::string const& format) override;
    std::string get_pixelFormat() const override;
    std::vector<std::string> get_availablePixelFormats() const override;
    // Binning is not simulated: an ended future, nothing changes.
    update_future set_binning(bool binning) override;
    // Within a tolerance of 1000 / fps milliseconds; (get_NextTriggerID(), 0) when no frame is that close.
    std::pair<std::uint64_t, std::int64_t> findClosestTriggerToTimestamp(time_point target,
                                                                         time_point deadline) const override;
    void dropOldBuffers(time_point limit) override;
    std::uint64_t get_availableFramesCount() const override;
    bool get_binning() const override;
    std::string get_channelName() const override;

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::mods::simcam
