/*
 * Builds, runs and tears down a live acquisition context and holds the facade through which an
 * application steers it. Construction claims the devices, starts one thread for the start scripts
 * and one that coordinates frames, then hooks the primary device's triggers into the shared
 * intake. Teardown takes the callbacks off, stops and joins the threads and gives up the claim; it
 * must not run on a thread that it joins. The facade reaches settings through locking accessors
 * and takes finished measurements from a limited queue.
 */
#include "change_waits.hpp"
#include "live_acquisition_context_impl.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/threads/future.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/thread.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/common/tools.hpp"
#include "vexlar/data/AutoExposureMetrics.h"
#include "vexlar/mods/device.hpp"
#include "vexlar/mods/product.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

namespace vexlar::acquisition {

namespace {

using namespace std::chrono_literals;
using update_status = common::relayed_types::update_status;

// Guards claimed_devices and the held list of a claim, so that the check and the insertion are one
// step for all contexts of the process.
threads::mutex claims_mutex;
threads::immortal<std::set<mods::IDevice const*>> claimed_devices;  // read while the process exits

std::vector<mods::IDevice const*> devices_of(device_map const& devices) {
    std::vector<mods::IDevice const*> list;
    for (std::size_t index = 0; index < devices.size(); ++index) list.push_back(devices.at(index));
    return list;
}

// The settings' queue length: 5 when absent, unreadable or negative.
std::size_t queue_length() {
    auto const& settings = common::settings_file::instance("");
    auto const read = common::pugixml::evaluate_attribute_optional<int>(
        common::pugixml::property_node(settings.get_property("acquisition_queue_length")).get_value_attribute());
    if (!read) return 5;
    if (*read < 0) {
        log_warning(format_t(translate("Acquisition queue length {1} is negative; 5 is used.")) % *read, "hspex_libs");
        return 5;
    }
    return static_cast<std::size_t>(*read);
}

}  // namespace

// All or nothing: the throw comes before the insertion, so a refused claim leaves the set
// unchanged, even when just one of its devices is taken.
device_claim::device_claim(device_map const& devices) {
    auto const wanted = devices_of(devices);
    std::scoped_lock const lock(claims_mutex);
    if (std::ranges::any_of(wanted, [](auto const* device) { return claimed_devices->contains(device); }))
        throw common::exception_invalid_state(
            translate("A device of this calibration is held by another acquisition context."), 1);
    claimed_devices->insert(wanted.begin(), wanted.end());
    held = wanted;
}

device_claim::~device_claim() { release(); }

// Clearing the list makes a second call do nothing: after let_go_of_devices() the destructor
// cannot erase a claim that another context has made on the same devices since.
void device_claim::release() {
    std::scoped_lock const lock(claims_mutex);
    for (auto const* device : held) claimed_devices->erase(device);
    held.clear();
}

// claim and synchronizer are built from devices, and members are initialised in declaration order,
// so the class has to declare devices before both. A refused claim ends the construction before
// any thread starts.
AcquisitionContext::pimpl::pimpl(std::shared_ptr<factory::Calibration const> calibration_in, bool deferred_ready)
    : intake(std::make_shared<trigger_intake>()),
      credentials(credentials_t::make_shared()),
      assembly_data(calibration_in->getAssemblyData()),
      product_data(calibration_in->getProductData()),
      devices(calibration_in->get_devices()),
      claim(devices),
      factory_calibration_date(calibration_in->getFactoryCalibrationDate()),
      calibration_id(calibration_in->getUniqueId()),
      capabilities(calibration_in->get_capabilities()),
      state(state_t::make_shared()),
      operation_mode(operation_mode_t::make_shared()),
      auto_exposure(std::make_shared<AutoExposureCalculator>([held = calibration_in](measurement_ptr measurement) {
          return held->get_product()->calcExposureMetrics(measurement);
      })),
      synchronizer(devices),
      scripts(calibration_in->get_scripts()),
      calibration(calibration_in),
      preprocessor(calibration_in->getPreprocessor()),
      deferred_ready(deferred_ready) {
    // The measurement assembly reads this entry; made here, no thread inserts it while others read the map.
    capabilities.try_emplace(data::OperatingMode::dict2->at(data::OperatingMode::Software));
    {
        auto written = credentials->get_mutable_accessor();
        *written = {"Auto", 0, 0};
    }
    log_debug("create Acquisition Context");
    auto const length = queue_length();
    log_debug("Acquisition Context: set queue limits to " + std::to_string(length));
    // One length limits both queues: triggers waiting for the coordinator and measurements waiting
    // for the application. set_measurement_queue_size() later changes the second only.
    intake->trigger_queue.set_limit(length);
    measurement_queue.set_limit(length);
    {
        log_debug("Acquisition Context: acquire state lock");
        auto written = state->get_mutable_accessor();
        auto const largest = std::numeric_limits<double>::max();
        written->running = false;
        written->auto_exp_max_time.set_limits(
            0.00001, common::settings_file::instance("").get<double>("autoexp_max_time_max", 500.0));
        written->auto_exp_max_time.set(500);
        log_debug("Acquisition Context: set fps limit to 0.01 min ");
        // The coordinator divides by this value for its frame deadline: 1.0 gives 1000000
        // microseconds, one second, and the lower bound of 0.01 gives 100 seconds. A rate of 0
        // would leave no finite deadline.
        written->fps = common::clampy<double>(1.0, 0.01, largest);
        log_debug("Acquisition Context: set integration time limit to 0.01 min ");
        written->integration_time = common::clampy<double>(100.0, 0.01, largest);
        log_debug("Acquisition Context: set averaging to 1");
        written->averaging = 1u;
        log_debug("Acquisition Context: set continuous integration to false");
        written->continuous = false;
        log_debug("Acquisition Context: set auto-exposure to false");
        written->auto_exp = false;
        log_debug("Acquisition Context: set preview mode to false");
        written->binning = false;
        log_debug("Acquisition Context: release state lock");
    }
    // Until the start script sets Changing, the mode is the one it sets first.
    operation_mode->get_mutable_accessor()->value = data::OperatingMode::Changing;
    // Outside the try block: without a primary this throws while no thread runs yet, so there is
    // nothing to shut down.
    auto const primary = devices.get_primary();
    try {
        log_debug("Acquisition Context: detach hardware initialization thread");
        init_thread = threads::thread([this, mode = scripts.start_mode] { initialise(mode); });
        log_debug("Acquisition Context: start data handler thread");
        coordinator_thread = threads::thread([this] { datahandler2_async(); });
        thread_role::high_priority_processing().apply_priority(coordinator_thread);
        log_debug("Acquisition Context: register primary data callback");
        // Registered last, when the coordinator is there to take the triggers. Through the weak
        // pointer, a callback that comes after the intake has gone does nothing, and the
        // registration does not keep the intake alive.
        primary.device->registerDataCallback(
            [weak = std::weak_ptr<trigger_intake>(intake)](std::uint64_t frame_id, double integration_time) {
                if (auto const held = weak.lock()) held->primary_trigger_callback(frame_id, integration_time);
            });
    } catch (...) {
        // No destructor runs for an object whose constructor throws, so the threads already
        // started are joined here; the claim is given up by its own destructor.
        shut_down();
        throw;
    }
}

AcquisitionContext::pimpl::~pimpl() { let_go_of_devices(); }

// Does its work once, for release_devices() or the destructor, whichever comes first. The
// callbacks go first, so that the devices stop feeding triggers, and the claim goes last, so that
// another context gets the devices only after this one's threads have ended.
void AcquisitionContext::pimpl::let_go_of_devices() {
    if (devices_let_go.exchange(true)) return;
    for (std::size_t index = 0; index < devices.size(); ++index) devices.at(index)->unregisterDataCallback();
    shut_down();
    claim.release();
}

// Also the way out of a failed constructor, hence the joinable() tests for threads that were not
// started. The stop flag and the closed queue must precede the joins, or a thread could go on
// looping and its join would not return.
void AcquisitionContext::pimpl::shut_down() {
    ++intake->busy;
    {
        // Under the mutex of the applier's wait, so that the applier cannot miss it.
        std::scoped_lock const lock(init_mutex);
        stop = true;
    }
    init_condition.notify_all();
    // The coordinator's wait for a trigger and the capture waiter's wait end at once.
    intake->trigger_queue.close();
    abandon_pending_capture();
    if (init_thread.joinable()) init_thread.join();
    if (coordinator_thread.joinable()) coordinator_thread.join();
    operation_threads.wait_all();
}

// True on the threads that shut_down() joins: the script runner, the coordinator and the running
// operation threads. A teardown there would make the thread wait for itself.
bool AcquisitionContext::pimpl::teardown_waits_for_this_thread() const {
    auto const here = std::this_thread::get_id();
    return here == init_thread.get_id() || here == coordinator_thread.get_id() || operation_threads.runs_this_thread();
}

// Runs on init_thread: the start script first, then the script of the initial mode, then the news
// to those who wait for both. A stop in between returns early, with neither initialised nor ready
// set and busy not lowered.
void AcquisitionContext::pimpl::initialise(OperatingMode initial_mode) {
    thread_role::device_communication().apply_to_own_thread();
    common::setOwnThreadName("AcquisitionStartScriptRunner");
    std::shared_future<update_status> mode_script;
    try {
        log_debug("Acquisition Context: execute start script");
        execute_start_script();
        log_debug("Acquisition Context: execute initial operation mode script");
        mode_script = execute_script(initial_mode);
        if (!wait_unless_stopped(mode_script, stop)) return;
        threads::get_result(mode_script);
    } catch (...) {
        if (stop) return;
        common::exception_handler(translate("Fatal error in AquisitionContext intitialization. Aborting"),
                                  common::level::fatal, false, "hspex_libs");
    }
    {
        // Set under the mutex, so that a waiter that has just tested the flag cannot miss the
        // notification below.
        std::scoped_lock const lock(init_mutex);
        initialised = true;
    }
    --intake->busy;
    log_debug("Acquisition Context: successfully initialized!");
    init_condition.notify_all();
    // With deferred_ready this thread leaves ready alone. The facade's constructor below passes
    // false, so get_isReady() turns true here.
    if (!deferred_ready) ready = true;
}

// --- the facade

AcquisitionContext::AcquisitionContext(std::shared_ptr<factory::Calibration> calibration)
    : impl(std::make_unique<pimpl>(std::move(calibration), false)) {
    // The threads of impl already run, so the coordinator can raise a dropped_frame_event before
    // the owner is set.
    impl->owner.set(this);
}

// On any other thread the early return leaves impl to its normal destruction, which blocks until
// the context's threads are joined.
AcquisitionContext::~AcquisitionContext() {
    // Dropped from an application callback on one of the context's own threads: the teardown joins them, so it
    // runs on a thread of its own once this one has left the context, and names this facade no more.
    if (!impl->teardown_waits_for_this_thread()) return;
    impl->owner.set(nullptr);
    common::destroy_on_separate_thread(std::move(impl));
}

// Sets running to false in the state and passes the same change on to set_Run of the devices; the
// returned future is that change's. The state's accessor is held until the return.
AcquisitionContext::update_future AcquisitionContext::abort() {
    auto written = impl->state->get_mutable_accessor();
    auto change = written->running.set(false);
    impl->async_on_all<update_future (mods::IDevice::*)(bool), common::relayed<bool>, mods::IDevice>(
        &mods::IDevice::set_Run, &AcquisitionState::running, change);
    return change;
}

AcquisitionContext::update_future AcquisitionContext::set_running(bool on) {
    return impl->state->get_mutable_accessor()->running.set(on);
}

AcquisitionContext::update_future AcquisitionContext::set_binning(bool on) {
    auto written = impl->state->get_mutable_accessor();
    auto change = written->binning.set(on);
    impl->async_on_all<update_future (mods::ICam::*)(bool), common::relayed<bool>, mods::ICam>(
        &mods::ICam::set_binning, &AcquisitionState::binning, change);
    return change;
}

bool AcquisitionContext::get_binning() { return impl->state->get_accessor()->binning.value; }
unsigned AcquisitionContext::get_average() { return impl->state->get_accessor()->averaging.value; }
// The first value is that of the relayed setting, the second the number inside its clampy; the
// integration time is read alike.
double AcquisitionContext::get_fps() { return impl->state->get_accessor()->fps.value.value; }
double AcquisitionContext::get_integration_time() { return impl->state->get_accessor()->integration_time.value.value; }
bool AcquisitionContext::get_auto_exp() { return impl->state->get_accessor()->auto_exp.value; }
bool AcquisitionContext::get_running() { return impl->state->get_accessor()->running.value; }

data::OperatingMode::OperatingMode AcquisitionContext::get_operation_mode() {
    return impl->operation_mode->get_accessor()->value;
}

bool AcquisitionContext::get_isReady() { return impl->ready; }

// Replaces all three fields under one accessor, so the coordinator cannot number a measurement
// from a mix of old and new. advance_sequence() moves the numbers on before a measurement takes
// them.
void AcquisitionContext::set_session_info(session_info_t const& info) {
    *impl->credentials->get_mutable_accessor() = {info.name, info.session_no, info.sequence_no};
}

AcquisitionContext::session_info_t AcquisitionContext::get_session_info() {
    auto const read = impl->credentials->get_accessor();
    return {read->name, read->session_no, read->sequence_no};
}

std::optional<AcquisitionContext::measurement_ptr> AcquisitionContext::get_next_measurement(
    std::chrono::milliseconds timeout) {
    // A negative timeout counts as 0: with -50 ms the deadline is the present moment, not one in
    // the past.
    return impl->measurement_queue.pop_until(std::chrono::steady_clock::now() + std::max(timeout, 0ms));
}

bool AcquisitionContext::has_next_measurement() { return impl->measurement_queue.size() != 0; }

// Empties the queue by lowering its limit to 0, checks that nothing is left and puts the former
// limit back.
void AcquisitionContext::flush_measurements() {
    auto const limit = impl->measurement_queue.limit();
    impl->measurement_queue.set_limit(0);
    if (impl->measurement_queue.size() != 0)
        throw common::exception_invalid_state(translate("Video queue was not flushed."), 1);
    impl->measurement_queue.set_limit(limit);
}

void AcquisitionContext::set_measurement_queue_size(std::size_t limit) { impl->measurement_queue.set_limit(limit); }
std::size_t AcquisitionContext::get_measurement_queue_size() { return impl->measurement_queue.limit(); }
std::size_t AcquisitionContext::get_measurement_queue_used() { return impl->measurement_queue.size(); }

int AcquisitionContext::get_bandwidth() {
    std::int32_t total = 0;
    for (std::size_t index = 0; index < impl->devices.size(); ++index)
        total += static_cast<std::int32_t>(impl->devices.at(index)->get_bandwidth());
    return total;
}

// Looks the current mode up by its name in dict2; a mode without an entry gives empty
// capabilities. Software has one in any case, since the constructor adds it.
AcquisitionContext::capabilities_t AcquisitionContext::get_capabilities() {
    auto const mode = impl->operation_mode->get_accessor()->value;
    auto const found = impl->capabilities.find(data::OperatingMode::dict2->at(mode));
    return found == impl->capabilities.end() ? capabilities_t{} : found->second;
}

AcquisitionContext::update_future AcquisitionContext::set_auto_exp_comp(double value) {
    impl->auto_exposure->set_auto_exp_comp(value);
    return common::relayed_types::noop_promise();
}

AcquisitionContext::update_future AcquisitionContext::set_auto_exp_comp_2(double value) {
    impl->auto_exposure->set_auto_exp_comp_2(value);
    return common::relayed_types::noop_promise();
}

double AcquisitionContext::get_auto_exp_comp() { return impl->auto_exposure->get_auto_exp_comp(); }
double AcquisitionContext::get_auto_exp_comp_2() { return impl->auto_exposure->get_auto_exp_comp_2(); }

// Before the scripts are done the answer is 0, the same as for a missing primary; afterwards it is
// 0, 1 or 2 from device_map::availability().
int AcquisitionContext::get_hardware_state() const {
    if (!impl->initialised) return 0;
    return impl->devices.availability();
}

// The pointer does not own the device, and an index at or past get_device_cnt() throws.
mods::IDevice* AcquisitionContext::get_device(unsigned index) const { return impl->devices.at(index); }

void AcquisitionContext::release_devices() {
    // The stop joins the context's own threads: on one of them, the devices go with the teardown instead.
    if (impl->teardown_waits_for_this_thread()) return;
    // The device map stays filled, so get_device() and get_device_cnt() still answer after the
    // release, though another context may hold the devices by then.
    impl->let_go_of_devices();
}
std::size_t AcquisitionContext::get_device_cnt() const { return impl->devices.size(); }

}  // namespace vexlar::acquisition
