#pragma once
// The driver of one Baumer GenICam camera: the ICam that the device factory builds for a device element with
// the plug-in "Baumer2". Settings are clamped and relayed to the link's device thread; frames come back from
// the link's frame processing into the frame buffer.
//
// Threads: every operation may be called from any thread, concurrently. The data callback runs on the
// "BaumerAcquisition" pool, possibly on several threads at once, and may call back into the driver; it is never
// called after unregisterDataCallback has returned. A link that gives up its camera is replaced on the driver's
// own restart thread.
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/mods/baumer/baumer2_device_state.hpp"
#include "vexlar/mods/chrono_frame_buffer.hpp"
#include "vexlar/mods/device.hpp"
#include "vexlar/threads/thread.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

namespace vexlar::mods::baumer {

// Registers the driver under "Baumer2" with the device registry.
void register_module();

// The link to the camera through the vendor SDK, private to the driver so that no SDK header reaches its users.
class Baumer2DeviceLink;

class Baumer2 : public ICam {
public:
    // The registry's generator; a failure is logged ("Error creating device node.") and raised.
    static std::shared_ptr<IDevice> generate(pugi::xml_node const& element);

    // Reads the element and starts the link; a failure is logged ("Failed to initialize device node.") and
    // raised.
    explicit Baumer2(pugi::xml_node const& element);
    // Waits for a restart in progress; never restarted afterwards: the link ends with its threads and every
    // delivery.
    ~Baumer2() override;
    Baumer2(Baumer2 const&) = delete;
    Baumer2& operator=(Baumer2 const&) = delete;
    void release() override;

    std::uint64_t trigger() override;
    std::uint64_t get_NextTriggerID() const override;
    double get_AcquisitionTime() const override;
    double get_temperature() const override;
    void setNode(int node, bool enable) override;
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
    std::vector<data::TriggerMode::TriggerMode> get_SupportedTriggerModes() const override;
    data::TriggerMode::TriggerMode get_TriggerMode() const override;
    update_future set_TriggerMode(data::TriggerMode::TriggerMode mode) override;
    bool get_Run() const override;
    update_future set_Run(bool run) override;
    update_future set_FPS(double fps) override;
    double get_FPS() const override;
    update_future adjust_internalClock(int milliseconds) override;
    std::uint32_t get_bandwidth() const override;
    int get_driver_queue_size() const override;
    int get_hardware_queue_size() const override;
    std::uint64_t get_driver_queue_used() const override;
    std::uint64_t get_hardware_queue_used() const override;

    update_future set_IntegrationTime(double milliseconds) override;
    double get_IntegrationTime() const override;
    double get_IntegrationTimeFacts() const override;
    update_future set_IntegrationTimeFacts(double factor) override;
    double get_Gain() const override;
    update_future set_Gain(double gain) override;
    update_future set_pixelFormat(std::string const& format) override;
    std::string get_pixelFormat() const override;
    std::vector<std::string> get_availablePixelFormats() const override;
    update_future set_binning(bool binning) override;
    std::pair<std::uint64_t, std::int64_t> findClosestTriggerToTimestamp(time_point target,
                                                                         time_point deadline) const override;
    void dropOldBuffers(time_point limit) override;
    std::uint64_t get_availableFramesCount() const override;
    bool get_binning() const override;
    std::string get_channelName() const override;

    // A frame from the link: stored under its trigger id and reported, or only reported (see the data
    // callback of IDevice).
    void dataCallback_fromLink(data::frame_data_map data, std::uint64_t frame_id, double value);

private:
    friend class link_test_access;

    // Shared with the link's reset callback, which asks for a new link, and with the restart worker, which
    // builds it; both do nothing once the driver is no longer `alive`.
    struct restart_guard_t {
        threads::mutex mutex;
        threads::condition_variable changed;  // notified when `alive` or `requested` changes
        bool alive = true;
        bool requested = false;
    };

    // A new link with this driver's state and callbacks; the reset callback asks `restarter` for the next one.
    std::unique_ptr<Baumer2DeviceLink> makeLink();
    // The restarter's loop: a new link per request, swapped in while the driver is alive, until it is not.
    void restartLinks();
    // Relays the exposure after `change` (told the camera's display name), with the effective time following it.
    update_future relay_exposure(
        std::function<void(Baumer2DeviceState::exposure_t&, std::string const& display_name)> const& change);
    // Calls the registered callback, if any, without holding callback_mutex.
    void report(std::uint64_t frame_id, double value);

    data_callback frame_callback;
    // Locks itself: getData waits in it for the frames the link inserts.
    std::shared_ptr<data::tools::ChronoFrameBuffer> frame_buffer;
    std::unique_ptr<Baumer2DeviceLink> link;
    std::shared_ptr<common::locked_type<Baumer2DeviceState>> state;
    std::string id;
    // Guards frame_callback and the threads inside it, which unregisterDataCallback waits for.
    mutable threads::mutex callback_mutex;
    threads::condition_variable callbacks_idle;
    std::vector<std::thread::id> callbacks_running;
    mutable threads::mutex link_mutex;
    std::shared_ptr<restart_guard_t> restart_guard = std::make_shared<restart_guard_t>();
    threads::thread restarter;  // joined by the destructor
    std::uint32_t driver_queue_size = 0;
};

namespace impl {
// How far (ms) a frame may lie from the target of a time search at this frame rate: one frame period, 100 for
// rates above 1000 and for rates that give no period, at most a minute.
std::uint32_t closest_frame_tolerance_ms(double fps);
}  // namespace impl

}  // namespace vexlar::mods::baumer
