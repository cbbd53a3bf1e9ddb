#pragma once
// The link to one Allied Vision camera through the VmbCPP SDK (finding, connecting, configuring and keeping it
// on its own worker thread), and the small toolkit it works with: feature
// handles, the feature names, the process-wide start of the SDK's system and the camera-list observer.
#include "vexlar/threads/immortal.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/data/IData.h"
#include "vexlar/mods/vimba/vimba_device_state.hpp"
#include "vexlar/mods/vimba/vimba_link_timing.hpp"
#include "vexlar/mods/vimba_sdk/vmbcpp.hpp"
#include "vexlar/threads/thread.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vexlar::mods::vimba {

// The id with which the frame observer's owner is told to forget every frame.
inline constexpr unsigned int forget_all_frames = 4294967295u;

// The camera features the link addresses; two are named otherwise than their constant.
inline constexpr char const* Gain = "Gain";
inline constexpr char const* BalanceRatioSelector = "BalanceRatioSelector";
inline constexpr char const* BalanceRatio = "BalanceRatio";
inline constexpr char const* BinningVerticalMode = "BinningVerticalMode";
inline constexpr char const* BinningHorizontalMode = "BinningHorizontalMode";
inline constexpr char const* BinningVertical = "BinningVertical";
inline constexpr char const* BinningHorizontal = "BinningHorizontal";
inline constexpr char const* ReverseY = "ReverseY";
inline constexpr char const* ReverseX = "ReverseX";
inline constexpr char const* PixelFormat = "PixelFormat";
inline constexpr char const* TriggerMode = "TriggerMode";
inline constexpr char const* DeviceTemperature = "DeviceTemperature";
inline constexpr char const* ROIOffsetY = "OffsetY";
inline constexpr char const* ROIHeight = "Height";
inline constexpr char const* TriggerActivation = "TriggerActivation";
inline constexpr char const* TriggerSoftware = "TriggerSoftware";
inline constexpr char const* TriggerSource = "TriggerSource";
inline constexpr char const* TriggerSelector = "TriggerSelector";
inline constexpr char const* LineSource = "LineSource";
inline constexpr char const* LineMode = "LineMode";
inline constexpr char const* LineSelector = "LineSelector";
inline constexpr char const* AcquisitionMode = "AcquisitionMode";
inline constexpr char const* AcquisitionFrameRate = "AcquisitionFrameRate";
inline constexpr char const* AcquisitionFrameRateEnable = "AcquisitionFrameRateEnable";
inline constexpr char const* ExposureTime = "ExposureTime";
inline constexpr char const* DeviceLinkThroughputLimitMode = "DeviceLinkThroughputLimitMode";
inline constexpr char const* DeviceLinkThroughputLimit = "DeviceLinkThroughputLimit";

// One feature of one camera, looked up once at construction and then written, read or run with the same
// checks and messages everywhere. A lookup failure is never an error: the handle stays empty and every
// later access fails quietly or with its "non existent" message. `quiet` silences lookup and access
// messages and chooses the wording of raised errors. No locking: used by one thread at a time.
class feature_ptr {
public:
    feature_ptr(VmbCPP::CameraPtr const& camera, std::string const& deviceName, char const* const& featureName,
                bool quiet);

    // true when the camera took the value; with `raise` a failure on an existing feature raises
    // exception_hardware_malfunction instead. T: bool, int, unsigned int, double, char const* (null raises
    // std::logic_error before any SDK call), std::string.
    template <class T>
    bool set_value(T value, bool raise);
    // Empty on failure, unless `raise` asks for exception_hardware_malfunction. T: bool, std::string, double.
    template <class T>
    std::optional<T> get_value(bool raise);
    // Runs a command feature; true when it was started.
    bool execute(bool raise);

    std::optional<VmbCPP::FeaturePtr> feature;
    std::string deviceName;
    std::string featureName;
    bool quiet;
};

namespace detail {

// The text write shared by both text instances of feature_ptr::set_value; never raises.
template <class T>
bool set_value(VmbCPP::FeaturePtr const& feature, std::string const& deviceName, std::string const& featureName,
               T const& value, bool quiet);
template <>
bool set_value<std::string>(VmbCPP::FeaturePtr const& feature, std::string const& deviceName,
                            std::string const& featureName, std::string const& value, bool quiet);

// Reports the SDK's camera-list changes and tells the owning link when its own camera comes or goes. The
// three fields below are shared with the link's thread and read or written only under *sdkMutex; the
// callbacks run on the SDK's notification thread after the mutex is released, its log lines reach the
// application on a thread of the library's.
class CameraListObserver : public VmbCPP::ICameraListObserver {
public:
    explicit CameraListObserver(threads::mutex* sdkMutex) : sdkMutex(sdkMutex) {}

    void CameraListChanged(VmbCPP::CameraPtr camera, VmbCPP::UpdateTriggerType reason) override;

    std::string watchedCameraId;
    std::function<void()> onPluggedIn;
    std::function<void()> onPluggedOut;
    threads::mutex* sdkMutex;
};

// Marks an SDK call that waits for the SDK's frame thread to leave the frame observer (a stop, a close) as a
// check point of the lock audit. vimba_sdk_static_mutex, which the worker holds for its passes, is left out of
// the check: the observer never takes it and passes its application calls on.
void waits_for_frames();

}  // namespace detail

// Built and destroyed by its owner; is_online may be asked from any thread. Everything else runs on the
// link's worker thread, which takes vimba_sdk_static_mutex around its SDK work so that the links of a process
// take turns, and the camera-list callbacks on the SDK's notification thread.
class VimbaDeviceLink {
public:
    using data_callback = std::function<void(data::frame_data_map, unsigned int, double)>;

    // Read by every link; link_timing() gives it to the tests of other modules.
    static VimbaLinkTiming timing;

    // How many device links use the SDK's system: the first link starts it, the last shuts it down. Read and
    // written only through the counter's accessor, held for the whole test, start-up or shut-down and update.
    struct VimbaInstance {
        struct Counter {
            int users = 0;
        };
        std::shared_ptr<common::locked_type<Counter>> counter = common::locked_type<Counter>::make_shared();

        // One more user; the first starts the system. A system that cannot be used or started raises
        // exception_shared_lib and leaves the count at 0, so that the next user tries again.
        void add();
    };
    static threads::immortal<VimbaInstance> vimb;  // used by device threads while the process exits
    // Serialises the links' use of the SDK, and guards the camera-list observers' shared fields.
    static threads::mutex vimba_sdk_static_mutex;

    // Registers with the SDK and starts the worker, which finds, connects and keeps the camera. Raises
    // exception_hardware_malfunction when the SDK cannot be started. `restartCallback` asks the owner to
    // replace this link; it only passes the request on, the owner rebuilds on a thread of its own.
    VimbaDeviceLink(std::shared_ptr<common::locked_type<VimbaDeviceState>> const& state,
                    std::function<void()> restartCallback, data_callback dataCallback);
    // Stops the worker (waiting at most for its current step), unregisters and releases the camera; the last
    // link shuts the SDK down.
    ~VimbaDeviceLink();
    VimbaDeviceLink(VimbaDeviceLink const&) = delete;
    VimbaDeviceLink& operator=(VimbaDeviceLink const&) = delete;

    // Connected, prepared and synchronised once; any thread.
    bool is_online() const;

    // The rest runs on the worker thread (the camera-list callbacks on the SDK's), public for the tests that
    // drive the link's steps one by one.
    void printState() const;
    bool discoverDevice();
    // The caller holds vimba_sdk_static_mutex.
    bool connectDevice();
    void tearDown(bool stopAcquisitionFirst);
    bool stopAcquisition();
    void disconnectDevice();
    void stopAllTriggerSources();
    void updateTemperature();
    feature_ptr get_feature(char const* const& name, bool quiet) const;
    // Marks the camera lost and asks the worker for the tear-down; it never touches the camera itself.
    void declareCameraDisconnected();
    void declareCameraReconnected();
    bool prepareAcquisition();
    void updateParams(bool resync);

    void worker();
    void acquisitionLoop();
    void attemptReconnect();

private:
    // Waits `wait`, returning early on cancellation; true when cancelled.
    bool pause(std::chrono::milliseconds wait);
    void setCamera(VmbCPP::CameraPtr newCamera);
    // The tear-down a plug-out asked for, done by the worker.
    void tearDownIfRequested();

    std::string displayName;
    std::shared_ptr<common::locked_type<VimbaDeviceState>> state;
    threads::thread workerThread;
    std::function<void()> restartCallback;
    data_callback dataCallback;
    std::atomic<bool> cancelRequested{false};
    std::string cameraId;
    std::atomic<bool> deviceLost{true};
    VmbCPP::shared_ptr<detail::CameraListObserver> cameraListObserver;
    VmbCPP::CameraPtr camera;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> timestampResetTime{};
    std::uint64_t timestampResetTicks = 0;
    std::atomic<bool> paramsSynchronized{false};
    std::shared_ptr<std::atomic<int>> clockOffset;

    // `camera` is the worker's; other threads see only whether it is set.
    std::atomic<bool> cameraSet{false};
    std::atomic<bool> tearDownRequested{false};
    // Wakes the worker's waits on cancellation.
    threads::mutex waitMutex;
    threads::condition_variable cancelled;
    // The camera-list callbacks reach the link through this gate, closed by the destructor: a notification
    // that copied its callback before the observer was unregistered finds the link gone, not destroyed.
    struct gate {
        threads::mutex mutex;
        VimbaDeviceLink* link = nullptr;
    };
    std::shared_ptr<gate> callbackGate;
};

// One for the whole library (the class above is complete only here).
inline threads::immortal<VimbaDeviceLink::VimbaInstance> VimbaDeviceLink::vimb;
inline threads::mutex VimbaDeviceLink::vimba_sdk_static_mutex;
inline VimbaLinkTiming VimbaDeviceLink::timing;

}  // namespace vexlar::mods::vimba
