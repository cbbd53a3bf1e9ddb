#pragma once
// The private implementation of the live acquisition context, shared by the sources that build it: its
// construction and shut-down, its scripts and commands, the fan-out of its settings and its device queries.
#include "bounded_queue.hpp"
#include "context_owner.hpp"
#include "context_threads.hpp"
#include "trigger_intake.hpp"
#include "wait_time.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/acquisition/auto_exposure_calculator.hpp"
#include "vexlar/acquisition/device_map.hpp"
#include "vexlar/acquisition/time_synchronizer.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/common/relayed.hpp"
#include "vexlar/data/IData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/threads/thread.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexlar::mods {
class ICam;
}

namespace vexlar::acquisition {

// The acquisition properties of a live context; lives in a locked_type and is used through its accessors.
struct AcquisitionState {
    common::relayed<common::clampy<double>> fps;               // frames per second
    common::relayed<common::clampy<double>> integration_time;  // milliseconds
    common::relayed<unsigned int> averaging;                   // frames per measurement
    common::relayed<bool> auto_exp;
    common::relayed<bool> continuous;
    common::clampy<double> auto_exp_max_time;  // milliseconds, the auto exposure's limit
    common::relayed<bool> running;
    common::relayed<bool> binning;
};

// The devices that living live contexts hold, claimed for the life of one context: two contexts over one
// set of devices would replace each other's data callback, and the first one's frames would vanish.
class device_claim {
public:
    // exception_invalid_state when a living context holds one of the devices.
    explicit device_claim(device_map const& devices);
    ~device_claim();
    // Lets go of the devices before the claim ends; safe to call repeatedly.
    void release();
    device_claim(device_claim const&) = delete;
    device_claim& operator=(device_claim const&) = delete;

private:
    std::vector<mods::IDevice const*> held;
};

// A capture waiting for the next measurement of its context.
struct pending_capture {
    std::promise<GenericAcquisitionContext::measurement_ptr> promise;
    std::chrono::system_clock::time_point trigger_sent;  // when the software trigger went out
    std::uint64_t expected_frame_id = 0;                 // the primary's frame id the capture waits for
    std::uint64_t capture_no = 0;                        // tells a capture's own entry from a newer one
};

// Thread safety: `state`, `operation_mode` and `credentials` are locked_types; the queues, the trigger
// bookkeeping and the pending capture have their own mutexes; `devices`, `capabilities` and `scripts` do not
// change after construction and are read without a lock. Threads started for scripts, setting changes and
// captures go through `operation_threads`, so that the destructor waits for them.
struct AcquisitionContext::pimpl {
    using update_future = GenericAcquisitionContext::update_future;
    using measurement_ptr = GenericAcquisitionContext::measurement_ptr;
    using OperatingMode = data::OperatingMode::OperatingMode;
    using state_t = common::locked_type<AcquisitionState>;
    using operation_mode_t = common::locked_type<common::relayed<OperatingMode>>;
    using credentials_t = common::locked_type<GenericAcquisitionContext::file_credentials>;
    using file_credentials = GenericAcquisitionContext::file_credentials;
    using drop_cause = AcquisitionContext::drop_cause;
    using capability_set = data::Measurement::capability_set;
    // The key of the one pending capture a context has at a time.
    static constexpr char const* pending_capture_key = "dummyID";

    // With `deferred_ready` the initialisation leaves `ready` to the one who builds the context.
    pimpl(std::shared_ptr<factory::Calibration const> calibration, bool deferred_ready);
    ~pimpl();
    pimpl(pimpl const&) = delete;
    pimpl& operator=(pimpl const&) = delete;

    // --- construction and lifecycle
    // Body of `init_thread`: the start script, then the initial operating mode's script.
    void initialise(OperatingMode initial_mode);
    // Body of `coordinator_thread`.
    void datahandler2_async();
    static constexpr std::uint64_t no_group = ~std::uint64_t{0};
    // What the coordinator keeps from one trigger to the next.
    struct coordinator_records {
        data::shot_data_map accumulated_frames;   // of the averaging group collected so far
        std::uint64_t group_frame_id = no_group;  // of the group's first trigger
        std::uint64_t taken = 0;                  // triggers taken from the queue
    };
    // One cycle of the coordinator: the triggers lost meanwhile, then at most one trigger from the queue.
    void coordinate_one(coordinator_records& records);
    // A trigger that announces a lost primary frame: the secondaries' expected ids move on.
    void lost_primary_frame();
    // Stops and joins everything started so far; used by the destructor and by a failed construction.
    void shut_down();
    // Unregisters the data callbacks, shuts down and releases the claim, once: by release_devices() or the
    // destructor, whichever comes first. Not on a thread that shut_down() joins.
    void let_go_of_devices();

    // --- scripts and commands
    // Returns when the start script has ended or the context stops.
    void execute_start_script();
    // Enters `mode` and starts its script; the future ends when the script has.
    update_future execute_script(OperatingMode mode);
    update_future set_operation_mode(OperatingMode mode);
    update_future execute_command(factory::command_wrapper command);

    // --- settings fan-out
    update_future set_fps(double fps);
    update_future set_integration_time(double ms);
    update_future set_average(unsigned int count);
    update_future set_auto_exp(bool on);
    update_future continuous(bool on);
    update_future set_trigger_mode(std::string const& id, data::TriggerMode::TriggerMode mode);
    update_future set_pixel_format(std::string const& id, std::string const& format);
    update_future set_gain(std::string const& id, double gain);
    update_future set_integration_time_multiplier(std::string const& id, double factor);
    // Applies the state's `property` to every device of kind D through `method` on a thread of its own and
    // ends `change` when they have taken it. When a device refuses it and no newer change came, `undo` (when
    // given) puts the state back as it was before. Instances: IDevice and ICam, with double and bool values.
    using state_undo = std::function<void(AcquisitionState&)>;
    template <class F, class P, class D>
    void async_on_all(F method, P AcquisitionState::*property, update_future change, state_undo undo = {});
    // Resets the trigger bookkeeping: `next_trigger_ids`, `base_trigger_id`, `averaging_index`.
    void init_datahandler();

    // --- capture and injection
    // Triggers one measurement in the Software mode; with `to_queue` a waiter moves it into the queue.
    std::shared_future<measurement_ptr> capture(bool to_queue);
    // Assembles and delivers a frame set read from image files, on the caller's thread. False when no file
    // was read or the delivery did not take place.
    bool inject(std::uint64_t index, std::map<std::string, std::filesystem::path> files);

    // --- measurement assembly
    // Builds the measurement of a complete group and hands it to the pending capture or the measurement
    // queue. False when the context stops or the queue was full (the drop is accounted).
    bool process_raw_data(std::uint64_t frame_id, file_credentials credentials, data::shot_data_map& frames,
                          double integration_time, std::chrono::system_clock::time_point arrival);
    measurement_ptr process_measurement(data::shot_data_map& frames, double integration_time,
                                        file_credentials const& credentials, capability_set const& capabilities,
                                        OperatingMode mode, std::optional<double> fps, std::uint64_t frame_id);
    // Sets the integration time the auto exposure proposes for `measurement`, within its limit.
    void auto_exposure_hook(measurement_ptr const& measurement, double integration_time, std::uint64_t count);
    // Advances the sequence number (a new session number past its limit) and returns the counters after it.
    file_credentials advance_sequence();

    // --- lost frames
    // Counts the loss, raises a dropped_frame_event for the primary's `frame_id` naming this context, fails
    // a pending capture that waits for that frame or an earlier one and, for a trigger or a frame set lost
    // at averaging 1, leaves a gap in the sequence numbers.
    void account_dropped_frame(drop_cause cause, std::uint64_t frame_id);
    // Fails the pending capture when it waits for `frame_id` or an earlier frame; any pending one for 0.
    void fail_pending_capture(std::uint64_t frame_id);
    std::uint64_t dropped_frames(drop_cause cause) const;

    // --- capture's steps
    // `passes` times every device in id order; the capture is registered just before the primary's first
    // trigger. An exception withdraws the capture and passes on.
    std::shared_future<measurement_ptr> trigger_passes(std::int32_t passes, unsigned averaging,
                                                       std::chrono::milliseconds spacing);
    // Enters the pending capture, replacing an older one; returns its future and its number.
    std::pair<std::shared_future<measurement_ptr>, std::uint64_t> register_capture(
        std::chrono::system_clock::time_point sent, std::uint64_t expected_frame_id);
    // Removes the pending capture of that number, unless a newer one has taken its place.
    void withdraw_capture(std::uint64_t capture_no);
    // Ends the pending capture with a broken promise, as its destruction with the context would.
    void abandon_pending_capture();
    // The thread ("SoftwareTriggerHandler") that appends the captured measurement to the queue.
    void start_capture_waiter(std::shared_future<measurement_ptr> result);
    // Whether the teardown joins this thread: the start script's, the coordinator's or an operation's.
    bool teardown_waits_for_this_thread() const;

    // Members in the order of their construction.
    context_owner owner;                     // the facade, named by the events the context raises
    std::shared_ptr<trigger_intake> intake;  // statistics, busy and the trigger queue
    std::shared_ptr<credentials_t> credentials;
    std::shared_ptr<data::AssemblyData const> assembly_data;
    std::shared_ptr<data::ProductData const> product_data;
    device_map devices;
    device_claim claim;
    factory::Calibration::time_point factory_calibration_date;
    std::string calibration_id;
    threads::mutex trigger_ids_mutex;  // next_trigger_ids and base_trigger_id
    std::map<std::string, std::uint64_t> next_trigger_ids;
    std::uint64_t base_trigger_id = 0;
    std::atomic<int> averaging_index{0};
    factory::capabilities_t capabilities;
    bounded_queue<measurement_ptr> measurement_queue;
    threads::mutex pending_captures_mutex;
    std::map<std::string, pending_capture> pending_captures;
    std::uint64_t captures_registered = 0;  // under pending_captures_mutex
    std::array<std::atomic<std::uint64_t>, AcquisitionContext::drop_cause_count> drops{};
    std::atomic<bool> report_clock_malfunction{true};  // until the first camera time in the future
    std::int64_t const frame_wait_margin_ms = 1000;
    std::shared_ptr<state_t> state;
    std::shared_ptr<operation_mode_t> operation_mode;
    std::shared_ptr<AutoExposureCalculator> auto_exposure;
    TimeSynchronizer synchronizer;  // used by the coordinator thread only
    factory::scripts_t scripts;
    std::shared_ptr<factory::Calibration const> calibration;
    std::shared_ptr<computation::preprocessing::Preprocessor> preprocessor;
    wait_time const wait_times;
    bool const deferred_ready;
    std::atomic<bool> stop{false};
    std::atomic<bool> devices_let_go{false};
    std::atomic<bool> initialised{false};
    std::atomic<bool> ready{false};
    threads::mutex init_mutex;                   // `stop` is set under it too
    threads::condition_variable init_condition;  // notified when `initialised` or `stop` becomes true
    joined_threads operation_threads;
    threads::thread init_thread;
    threads::thread coordinator_thread;
};

}  // namespace vexlar::acquisition
