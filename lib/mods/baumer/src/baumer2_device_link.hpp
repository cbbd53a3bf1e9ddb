#pragma once
// The link to one Baumer GenICam camera through the BGAPI2 SDK: its device thread finds the camera, connects
// it, keeps its settings current and reconnects after a loss. The facade owns one link at a time.
//
// Threads: is_online and executeSoftwareTrigger may be called from any thread; the other operations run on
// the link's device thread, or on the destroying thread after that thread has ended. The SDK's delivery
// thread calls newBufferEventHandler. The reset callback runs on a detached thread of its own.
#include "vexlar/threads/immortal.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/data/IData.h"
#include "vexlar/mods/baumer/baumer2_device_state.hpp"
#include "vexlar/mods/baumer_sdk/bgapi2.hpp"
#include "vexlar/threads/thread.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexlar::mods::baumer {

namespace types {
// Hands a buffer back to its stream; a failure (a lost camera) is logged and the buffer stays with the SDK.
void buffer_deleter(BGAPI2::Buffer* buffer);
using buffer_handle = std::unique_ptr<BGAPI2::Buffer, decltype(&buffer_deleter)>;
// Releases an image of the SDK's image processing; a failure is logged.
void image_deleter(BGAPI2::Image* image);
}  // namespace types

namespace impl {
// The host time of a camera timestamp, by the clock synchronisation held in the state.
std::chrono::system_clock::time_point convert_baumer_timestamp_to_vexlar_timestamp(Baumer2DeviceState const& state,
                                                                                   std::uint64_t ticks);
// The same by a synchronisation given apart from the state: the host time `sync_time` at camera time `sync_ticks`.
std::chrono::system_clock::time_point convert_baumer_timestamp_to_vexlar_timestamp(
    std::chrono::system_clock::time_point sync_time, std::uint64_t sync_ticks, std::uint64_t ticks_per_second,
    std::uint64_t ticks);
// How far a capture time lies after the start of the exposure: the effective integration time with legacy
// timestamps (taken at readout start), else nothing.
std::chrono::microseconds readout_correction(Baumer2DeviceState const& state);
// Frames per second from the intervals between frames (µs), after trimming them to the averaging window of
// `period_s` × `fps` frames; 0 without intervals.
double received_frame_rate(std::vector<std::uint64_t>& intervals_us, std::int64_t period_s, double fps);
}  // namespace impl

namespace impl::sync_helper {
// 0: "GevTimestampControlReset", 1: "GevTimestampControlLatch", 2: "TimestampLatch".
using sync_method = int;
inline constexpr sync_method timestamp_reset = 0;
inline constexpr sync_method gev_latch = 1;
inline constexpr sync_method latch = 2;

// The method the camera's nodes offer; exception_hardware_malfunction when it offers none.
sync_method determine_method_for_sync(BGAPI2::Device* device, std::string const& name);
// Pairs the host time with the camera's timestamp; every failure becomes exception_hardware_malfunction.
// Returns the method used.
sync_method synchronize_device(BGAPI2::Device* device, std::chrono::system_clock::time_point& sync_time,
                               std::uint64_t& sync_ticks, std::string const& name);
}  // namespace impl::sync_helper

class Baumer2DeviceLink {
public:
    using reset_callback_t = std::function<void()>;
    using data_callback_t = std::function<void(data::frame_data_map, unsigned int, double)>;

    // How many device links use the SDK's system list: the first link loads it, the last releases it. Read
    // and written only through the counter's accessor, held for the whole test, load or release and update.
    struct BaumerInstance {
        struct Counter {
            int users = 0;
        };
        std::shared_ptr<common::locked_type<Counter>> counter = common::locked_type<Counter>::make_shared();
    };
    static threads::immortal<BaumerInstance> baum;  // used by device threads while the process exits
    // Serialises the SDK work of all links.
    static threads::mutex baumer_sdk_static_mutex;
    // The host time that frames and clock synchronisations are stamped with; a test that drives the camera's
    // clock makes it follow that clock.
    using host_clock_t = std::chrono::system_clock::time_point (*)();
    static std::atomic<host_clock_t> host_clock;
    static std::chrono::system_clock::time_point host_now() { return host_clock.load()(); }

    // Starts the device thread; raises the SDK's exception when the first load of the system list fails.
    Baumer2DeviceLink(std::shared_ptr<common::locked_type<Baumer2DeviceState>> state, reset_callback_t reset_callback,
                      data_callback_t data_callback);
    ~Baumer2DeviceLink();
    Baumer2DeviceLink(Baumer2DeviceLink const&) = delete;
    Baumer2DeviceLink& operator=(Baumer2DeviceLink const&) = delete;

    bool is_online() const;
    // One software trigger; false (with the error logged) when no camera is held or the camera refused it.
    bool executeSoftwareTrigger();

    // Queues the buffer for processing and posts a job to the "BaumerAcquisition" pool; `user` is the link. Its log
    // lines reach the application on a thread of the library's.
    static void newBufferEventHandler(void* user, BGAPI2::Buffer* buffer);

private:
    friend class link_test_access;
    struct job_ticket;

    void insertNewBufferToProcessingQueue(BGAPI2::Buffer* buffer, std::chrono::system_clock::time_point arrival);
    void processBufferThreadFun();
    void processBuffer(types::buffer_handle&& buffer, std::chrono::system_clock::time_point arrival);
    // The receive statistics after a frame with `trigger_sum` of width × height went out.
    void updateReceiveStatistics(std::uint64_t trigger_sum, std::uint64_t width, std::uint64_t height);

    void worker();
    bool discoverDevice();
    bool connectDevice();
    void disconnectDevice();
    void tearDown(bool stop_acquisition);
    void detectConnectionLoss();
    void attemptReconnect();
    // Ends the device thread's waits and loops.
    void request_cancel();
    // Waits up to `limit`, or less once cancellation is requested; true when it was.
    bool pause(std::chrono::milliseconds limit);

    bool openStream();
    void closeStream();
    bool stopAcquisition();

    bool prepareAcquisition();
    void updateParams(bool force);
    void acquisitionLoop();

    void updateTemperature();
    void syncClock();
    // Synchronises the device clock into the state (its accessor held by the caller); a timestamp reset
    // also restarts the order of buffer timestamps.
    void synchronizeDeviceLocked(Baumer2DeviceState& state_locked);

    void detectFrameDrop();

    // Keeps the counter alive for as long as this link, however late the link is destroyed.
    std::shared_ptr<common::locked_type<BaumerInstance::Counter>> instance_counter = baum->counter;
    // Bounded: a buffer that finds the queue full for 10 ms goes back to the stream unprocessed (drop newest).
    std::size_t processing_queue_limit = 0;
    std::deque<std::pair<BGAPI2::Buffer*, std::chrono::system_clock::time_point>> processing_queue;
    // Taken out of the queue by a job and not yet back in the stream; guarded by the queue's mutex.
    std::size_t buffers_in_process = 0;
    threads::mutex processing_queue_mutex;
    threads::condition_variable processing_queue_cv;
    // Pool jobs posted for this link and not yet ended (run or dropped); the destructor waits for none.
    std::size_t jobs_outstanding = 0;
    threads::mutex jobs_mutex;
    threads::condition_variable jobs_done;
    std::shared_ptr<common::locked_type<Baumer2DeviceState>> state;
    threads::thread worker_thread;
    reset_callback_t reset_callback;
    data_callback_t data_callback;
    BGAPI2::String device_serial;
    std::atomic<BGAPI2::Device*> device{nullptr};
    std::atomic<BGAPI2::DataStream*> data_stream{nullptr};
    std::atomic<bool> offline{true};
    std::atomic<bool> cancel_requested{false};
    threads::mutex cancel_mutex;
    threads::condition_variable cancel_changed;  // notified by request_cancel()
    std::string name;
    // Guarded by the state's lock.
    std::vector<std::uint64_t> frame_intervals_us;
    // When the buffer of the state's last_buffer_timestamp arrived; guarded by the state's lock.
    std::chrono::system_clock::time_point last_buffer_arrival{};
    // The synchronisation in force before the camera's counter last restarted, for the buffers stamped before the
    // restart and processed after it. Guarded by the state's lock.
    struct synchronisation {
        std::chrono::system_clock::time_point time;
        std::uint64_t ticks = 0;
    };
    std::optional<synchronisation> before_counter_restart;
    std::shared_ptr<BGAPI2::ImageProcessor> image_processor;
    std::atomic<std::int32_t> frame_id_offset{0};
    // Set while a preparation runs its closing parameter update, which then must not prepare again.
    bool preparing = false;
};

// One for the whole library (the class above is complete only here).
inline threads::immortal<Baumer2DeviceLink::BaumerInstance> Baumer2DeviceLink::baum;
inline threads::mutex Baumer2DeviceLink::baumer_sdk_static_mutex;
inline std::atomic<Baumer2DeviceLink::host_clock_t> Baumer2DeviceLink::host_clock{
    +[] { return std::chrono::system_clock::now(); }};

}  // namespace vexlar::mods::baumer
