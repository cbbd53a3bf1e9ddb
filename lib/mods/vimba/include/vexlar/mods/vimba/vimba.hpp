#pragma once
// The driver for Allied Vision cameras as the acquisition sees it: a facade over the device state, the frame
// buffer and the device link, registered as "Vimba".
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/mods/chrono_frame_buffer.hpp"
#include "vexlar/mods/device.hpp"
#include "vexlar/mods/vimba/vimba_device_state.hpp"
#include "vexlar/threads/thread.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

namespace vexlar::mods::vimba {

// The link to the camera, private to the leaf like everything that sees the camera SDK.
class VimbaDeviceLink;

// Registers the driver under "Vimba" with the device registry.
void register_module();

// Every operation may be called from several threads at once. Setters store the value and return the future
// that the link's thread settles; frames arrive on the SDK's thread through dataCallback_fromLink. A facade
// whose device element could not be read stays unavailable: its setters' futures hold
// exception_invalid_state, its getters give defaults and it delivers nothing.
class Vimba : public ICam {
public:
    // The driver, or empty when even the facade could not be built.
    static std::shared_ptr<IDevice> generate(pugi::xml_node const& device);

    explicit Vimba(pugi::xml_node const& device);
    ~Vimba() override;
    Vimba(Vimba const&) = delete;
    Vimba& operator=(Vimba const&) = delete;

    // A new link in place of the current one, which is destroyed once the new one runs.
    void startLink();
    // A frame from the link: stored, then announced to the registered callback. The id 4294967295 asks to
    // forget every frame.
    void dataCallback_fromLink(data::frame_data_map frame, unsigned int frameId, double value);

    std::uint64_t trigger() override;
    std::uint64_t get_NextTriggerID() const override;
    double get_AcquisitionTime() const override;
    double get_temperature() const override;
    void setNode(int node, bool enable) override;
    data::frame_data_map getData(std::uint64_t frameId, int timeoutMs) override;
    void flush() override;
    std::string get_ID() const override;
    std::string get_DisplayName() const override;
    std::string get_SensorInfo() const override;
    std::string get_UserField() const override;
    std::string get_Plugin() const override;
    bool get_IsBusy() const override;
    bool get_IsAvailable() const override;
    void registerDataCallback(data_callback callback) override;
    // Returns once no call of the old callback runs on another thread.
    void unregisterDataCallback() override;
    std::vector<data::TriggerMode::TriggerMode> get_SupportedTriggerModes() const override;
    data::TriggerMode::TriggerMode get_TriggerMode() const override;
    update_future set_TriggerMode(data::TriggerMode::TriggerMode mode) override;
    bool get_Run() const override;
    update_future set_Run(bool run) override;
    update_future set_FPS(double fps) override;
    double get_FPS() const override;
    update_future adjust_internalClock(int steps) override;
    std::uint32_t get_bandwidth() const override;

    update_future set_IntegrationTime(double time) override;
    double get_IntegrationTime() const override;
    double get_IntegrationTimeFacts() const override;
    update_future set_IntegrationTimeFacts(double factor) override;
    double get_Gain() const override;
    update_future set_Gain(double gain) override;
    update_future set_pixelFormat(std::string const& name) override;
    std::string get_pixelFormat() const override;
    std::vector<std::string> get_availablePixelFormats() const override;
    update_future set_binning(bool binning) override;
    std::pair<std::uint64_t, std::int64_t> findClosestTriggerToTimestamp(time_point reference,
                                                                         time_point deadline) const override;
    void dropOldBuffers(time_point limit) override;
    std::uint64_t get_availableFramesCount() const override;
    bool get_binning() const override;
    std::string get_channelName() const override;

private:
    // The registered callback, called without any lock of the facade held; unregistering waits for the calls
    // that run on other threads.
    struct callback_slot {
        threads::mutex mutex;
        threads::condition_variable idle;
        std::shared_ptr<data_callback> callback;
        std::vector<std::thread::id> running;
    };
    // The give-up restart of a link, served by the facade's own thread.
    struct restarter {
        threads::mutex mutex;
        threads::condition_variable wake;
        bool requested = false;
        bool stopping = false;
        threads::thread thread;
    };

    void callDataCallback(std::uint64_t frameId, double value);
    void requestRestart();
    void serveRestarts();
    // A copy of a value of the state, or `fallback` without one.
    template <class Read, class T>
    T read(Read read, T fallback) const;
    // The relayed set that `change` makes on the state, or a future that holds exception_invalid_state.
    template <class Change>
    update_future relay(Change change);

    callback_slot dataCallback;
    // Locks itself: getData waits in it for the frames the link inserts.
    std::shared_ptr<data::tools::ChronoFrameBuffer> frameBuffer;
    std::unique_ptr<VimbaDeviceLink> link;
    mutable threads::mutex linkMutex;
    std::shared_ptr<common::locked_type<VimbaDeviceState>> state;
    std::string id;
    restarter restarts;
};

}  // namespace vexlar::mods::vimba
