#pragma once
// The private implementation of the live acquisition context, shared by the sources that build it: its
// construction and shut-down, its scripts and commands, the fan-out of its settings and its device queries.
#include "bounded_queue.hpp"
#include "context_threads.hpp"
#include "trigger_intake.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/acquisition/auto_exposure_calculator.hpp"
#include "vexlar/acquisition/device_map.hpp"
#include "vexlar/acquisition/time_synchronizer.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/common/relayed.hpp"
#include "vexlar/factory/calibration.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
    device_claim(device_claim const&) = delete;
    device_claim& operator=(device_claim const&) = delete;

private:
    std::vector<mods::IDevice const*> held;
};

// Thread safety: `state`, `operation_mode` and `credentials` are locked_types; the queues and the trigger
// bookkeeping have their own mutexes; `devices`, `capabilities` and `scripts` do not change after
// construction and are read without a lock. Threads started for scripts, setting changes and captures go
// through `detached`, so that the destructor waits for them.
struct AcquisitionContext::pimpl {
    using update_future = GenericAcquisitionContext::update_future;
    using measurement_ptr = GenericAcquisitionContext::measurement_ptr;
    using OperatingMode = data::OperatingMode::OperatingMode;
    using state_t = common::locked_type<AcquisitionState>;
    using operation_mode_t = common::locked_type<common::relayed<OperatingMode>>;
    using credentials_t = common::locked_type<GenericAcquisitionContext::file_credentials>;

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
    // Stops and joins everything started so far; used by the destructor and by a failed construction.
    void shut_down();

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
    // ends `change` when they have taken it. Instances: IDevice and ICam, with double and bool values.
    template <class F, class P, class D>
    void async_on_all(F method, P AcquisitionState::*property, update_future change);
    // Resets the trigger bookkeeping: `next_trigger_ids`, `base_trigger_id`, `averaging_index`.
    void init_datahandler();

    // Members in the order of their construction.
    std::shared_ptr<trigger_intake> intake;  // statistics, busy and the trigger queue
    std::shared_ptr<credentials_t> credentials;
    std::shared_ptr<data::AssemblyData const> assembly_data;
    std::shared_ptr<data::ProductData const> product_data;
    device_map devices;
    device_claim claim;
    factory::Calibration::time_point factory_calibration_date;
    std::string calibration_id;
    std::mutex trigger_ids_mutex;  // next_trigger_ids and base_trigger_id
    std::map<std::string, std::uint64_t> next_trigger_ids;
    std::uint64_t base_trigger_id = 0;
    std::atomic<int> averaging_index{0};
    factory::capabilities_t capabilities;
    bounded_queue<measurement_ptr> measurement_queue;
    std::shared_ptr<state_t> state;
    std::shared_ptr<operation_mode_t> operation_mode;
    std::shared_ptr<AutoExposureCalculator> auto_exposure;
    TimeSynchronizer synchronizer;  // used by the coordinator thread only
    factory::scripts_t scripts;
    std::shared_ptr<factory::Calibration const> calibration;
    std::shared_ptr<computation::preprocessing::Preprocessor> preprocessor;
    bool const deferred_ready;
    std::atomic<bool> stop{false};
    std::atomic<bool> initialised{false};
    std::atomic<bool> ready{false};
    std::mutex init_mutex;
    std::condition_variable init_condition;  // notified when `initialised` becomes true
    std::mutex stop_mutex;
    std::condition_variable stop_condition;  // notified when `stop` becomes true
    detached_threads detached;
    std::thread init_thread;
    std::thread coordinator_thread;
};

}  // namespace vexlar::acquisition
