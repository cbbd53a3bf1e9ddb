// The replaying context: construction from a session file, capture, the free run at the session's frame rate,
// the measurement queue and the fixed answers of a context without devices.
#include "recorded_session.hpp"
#include "session_counters.hpp"
#include "session_replay.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/event_queue.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/thread.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/settings_keys.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/factory/calibration.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vexlar::acquisition {

namespace {

using namespace std::chrono_literals;
using update_status = common::relayed_types::update_status;
using update_future = SessionAcquisitionContext::update_future;
using measurement_ptr = SessionAcquisitionContext::measurement_ptr;
using continuous_lock = threads::callback_safe_lock<threads::mutex>;

// Returned by every setter here: the value is already stored by then, so there is nothing left to
// wait for.
update_future done() { return common::relayed_types::noop_promise(); }

// The failure travels inside the returned future: the call that gets it does not throw, the
// caller's get() on the future does.
update_future not_stopping() {
    std::promise<update_status> promise;
    promise.set_exception(std::make_exception_ptr(
        common::exception_invalid_state(translate("Internal continuous thread not stopping properly."), 1)));
    return promise.get_future().share();
}

// The profiling item of a measurement being handed out, with the step "capture" now.
void add_capture_step(data::Measurement& measurement, std::uint64_t start) {
    // A copy of the measurement's items is extended and then put back with set_Data; without that
    // the insertion would be lost along with the copy.
    auto items = measurement.getData();
    data::insertProfileDataToDatamap(start, items);
    measurement.set_Data(items);
    measurement.addProfilePoint("capture", std::chrono::system_clock::now());
}

bool capture_profiling() {
    // Read once, at the first capture, and kept for the life of the process; a setting changed
    // later has no effect until a restart.
    static bool const on =
        common::settings_file::instance("").get(common::literals_settings_file::enable_measurement_profiling);
    return on;
}

}  // namespace

SessionAcquisitionContext::replay::replay(std::shared_ptr<factory::Calibration const> calibration)
    : calibration(std::move(calibration)) {}

// Reads session_info, so the caller holds continuous_mutex and has already moved the counters on.
// Session "Auto" with numbers 1 and 12 gives the name "Auto_001_0012"; the session number is also
// stored as the video number.
void SessionAcquisitionContext::replay::stamp(data::Measurement& measurement) const {
    measurement.setName(measurement_name(session_info.name, session_info.session_no, session_info.sequence_no));
    measurement.set_sessionName(session_info.name);
    measurement.set_sequenceNo(session_info.sequence_no);
    measurement.set_videoNo(session_info.session_no);
}

// Call it after stamp(), since the event carries the measurement's name.
void SessionAcquisitionContext::replay::account_dropped(data::Measurement const& measurement) {
    ++dropped;
    common::dropped_frame_event event(measurement.getName(), measurement.getFrameID());
    event.acquisition_context = owner.get();
    get_event_queue().raise<common::dropped_frame_event>(std::move(event));
}

void SessionAcquisitionContext::replay::free_run_changed() {
    {
        // Empty: the pacing checks its predicate under this mutex, so the change cannot slip in unseen.
        std::scoped_lock const lock(free_run_mutex);
    }
    free_run_condition.notify_all();
}

// One thread serves all free runs of a context, one after the other. It holds free_run_mutex
// except while a run is going on, so requests, generations and the shut-down are seen consistently
// between runs.
void SessionAcquisitionContext::replay::free_runner() {
    std::unique_lock lock(free_run_mutex);
    while (true) {
        free_run_condition.wait(lock, [&] { return shutting_down || free_run_requested; });
        if (shutting_down) return;
        auto const generation = free_run_generation.load();
        // Published under the mutex before the run starts: continuous(false) waits until this
        // differs from the generation it switched off.
        running_generation = generation;
        lock.unlock();
        // An exception ends only this run. The thread survives it, resets running_generation below
        // and so still releases a waiting switch-off.
        try {
            free_running(generation);
        } catch (...) {
            common::exception_handler(translate("The free run of the session replay ended with an error."),
                                      common::level::error, false, "hspex_libs");
        }
        lock.lock();
        running_generation = 0;
        free_run_condition.notify_all();
        // A free run that ended by itself waits for the next switch-on.
        free_run_condition.wait(lock, [&] { return shutting_down || free_run_generation.load() != generation; });
    }
}

void SessionAcquisitionContext::replay::free_running(std::uint64_t generation) {
    // The generation matters when the run is switched off and on again quickly: the flag is true
    // once more, but a run started as 1 sees 2, ends, and free_runner() starts the new one.
    auto const active = [&] {
        return !shutting_down && free_run_requested && free_run_generation.load() == generation;
    };
    while (active()) {
        // Taken before the fetch, so waiting for a frame and handing it out count towards the
        // period. A cycle that overruns is followed by the next at once, without catching up on
        // missed ones.
        auto const t0 = std::chrono::steady_clock::now();
        // Fetched before continuous_mutex is taken, as this can wait long for the preloader and
        // would block capture() and the switch-off meanwhile. Null means that the run is no longer
        // wanted or that preloading has ended.
        auto measurement = take_preloaded(active);
        if (!measurement) return;
        {
            continuous_lock const lock(continuous_mutex);
            // Nothing enters the queue once the free run has been switched off.
            if (!active()) return;
            // Advanced only after the check above, so a frame discarded at a switch-off leaves no
            // gap in the numbers. Advancing comes before stamping: after a capture numbered 4/0
            // the free run goes on with 4/1.
            advance_sequence(session_info.session_no, session_info.sequence_no);
            stamp(*measurement);
            add_capture_step(*measurement, session_info.sequence_no);
            bool const queued = measurement_queue.push(std::move(measurement));
            statistics.display_fps(queued ? 1.0 : 0.0, average);
        }
        // Pacing: one frame period per cycle; a switch, a new frame rate or the shut-down ends it at once.
        double const observed = fps.load();
        // In microseconds: 30 fps gives 33333, 0.5 fps gives 2000000, and a rate of 0 or below
        // keeps this default of one second. Rates under one frame a day are capped at a day, which
        // keeps the cast within the range of the integer.
        std::int64_t period_us = 1'000'000;
        if (observed > 0)
            period_us = 1.0 / observed > 86400 ? 86'400'000'000 : static_cast<std::int64_t>(1e6 / observed);
        std::unique_lock lock(free_run_mutex);
        // The predicate compares with the rate read at the start of the pacing, so a change made
        // between that read and this wait is noticed too.
        free_run_condition.wait_until(lock, t0 + std::chrono::microseconds(period_us),
                                      [&] { return !active() || fps.load() != observed; });
    }
}

namespace {

// The free run's and the preloader's threads of a context that goes, joined when this goes.
struct ending_threads {
    ending_threads(threads::thread free_run, threads::thread preloader)
        : free_run(std::move(free_run)), preloader(std::move(preloader)) {}
    // The free-run thread is not joinable if no free run was ever switched on. This must not run
    // on either of the two threads, as a thread cannot join itself.
    ~ending_threads() {
        for (auto* const thread : {&free_run, &preloader})
            if (thread->joinable()) thread->join();
    }
    ending_threads(ending_threads const&) = delete;
    ending_threads& operator=(ending_threads const&) = delete;

    bool include_this_thread() const {
        auto const here = std::this_thread::get_id();
        return here == free_run.get_id() || here == preloader.get_id();
    }

    threads::thread free_run;
    threads::thread preloader;
};

}  // namespace

// The session must not be null. It supplies the calibration, the path and the header; the frames
// are read through four handles of the replay's own, so that each of the preloader's parallel
// reads has one to itself.
SessionAcquisitionContext::SessionAcquisitionContext(std::shared_ptr<data::SessionFile> session) {
    shared = std::make_shared<replay>(stored_calibration(session.get()));
    shared->owner.set(this);
    for (int handle = 0; handle < 4; ++handle)
        shared->read_handles.push_back(std::make_shared<data::SessionFile>(
            session->get_path(), data::SessionFile::IOmode::Read,
            data::SessionFile::session_file_settings_t{
                .write_positions = true, .verify_index = false, .use_index = true}));
    shared->frame_count = shared->read_handles.front()->frames(data::SessionFile::ReadType::FramesWithoutGaps);
    // Without a header, or for values it lacks, the replay keeps its defaults of 1 fps and
    // software mode.
    if (auto const* header = session->get_header()) {
        if (header->fps) shared->fps = *header->fps;
        if (auto const mode = named_operating_mode(header->operation_mode)) shared->operation_mode = *mode;
    }
    // Started last, because the loader uses the handles and the frame count without a lock;
    // neither changes afterwards. The lambda's share keeps the replay alive for as long as the
    // thread runs.
    preloader_thread = threads::thread([held = shared] { held->loader(); });
}

SessionAcquisitionContext::~SessionAcquisitionContext() {
    {
        // The same lock order as in continuous(): continuous_mutex first, then free_run_mutex.
        // Reversing it in one place could deadlock the two.
        continuous_lock const lock(shared->continuous_mutex);
        std::scoped_lock const changing(shared->free_run_mutex);
        shared->shutting_down = true;
        shared->free_run_requested = false;
    }
    shared->free_run_condition.notify_all();
    // The preloader's wait for room and a free run's wait for a preloaded measurement end at once.
    shared->exhausted = true;
    // Closed after `exhausted` is set: a waiter in take_preloaded() that the close wakes then
    // finds the flag and gives up instead of waiting again.
    shared->preload_queue.close();
    // Unless it is handed over below, this joins both threads when the destructor's scope ends, so
    // the destructor waits for a hand-out in progress.
    auto ending = std::make_unique<ending_threads>(std::move(free_run_thread), std::move(preloader_thread));
    // Dropped from an application callback on one of them: they are joined on a thread of their own once this one
    // has left the context, and name this facade no more. They hold the replay they use.
    if (ending->include_this_thread()) {
        shared->owner.set(nullptr);
        common::destroy_on_separate_thread(std::move(ending));
    }
}

// Takes the next preloaded frame, waiting for it without a time limit, and opens a new session
// with it: after 3/17 the capture is 4/0. Captures and the free run draw on the same frames, so
// each stored frame goes to one of them per round. The returned future is already fulfilled.
std::shared_future<measurement_ptr> SessionAcquisitionContext::capture(bool to_queue) {
    if (shared->frame_count == 0)
        throw common::exception_invalid_state(translate("The session file holds no stored frames to replay."), 1);
    // Taken without the lock, as the free run takes it: the preloader reads and logs meanwhile.
    auto measurement = shared->take_preloaded([] { return true; });
    if (!measurement)
        throw common::exception_invalid_state(
            translate("No frame of the session file is available: the replay stops or cannot read its file."), 1);
    continuous_lock const lock(shared->continuous_mutex);
    auto& info = shared->session_info;
    ++info.session_no;
    info.sequence_no = 0;
    shared->stamp(*measurement);
    if (capture_profiling()) add_capture_step(*measurement, info.session_no);
    if (to_queue) {
        // A full queue loses the measurement, as the live context's does; the caller's future still holds it.
        bool const queued = shared->measurement_queue.push(measurement);
        if (!queued) shared->account_dropped(*measurement);
        shared->statistics.display_fps(queued ? 1.0 : 0.0, shared->average);
    }
    std::promise<measurement_ptr> taken;
    taken.set_value(std::move(measurement));
    return taken.get_future().share();
}

// Switching to the state already requested does nothing. Switching on returns at once, while
// switching off waits for the run to end and reports a run that does not through the future.
update_future SessionAcquisitionContext::continuous(bool on) {
    std::uint64_t generation = 0;
    {
        continuous_lock const lock(shared->continuous_mutex);
        if (on == shared->free_run_requested) return done();
        if (shared->shutting_down) return not_stopping();
        if (on) {
            log_debug("Acquisition Context: detach simulated continuous capturing thread");
            // Created at the first switch-on and reused by later runs.
            if (!free_run_thread.joinable())
                free_run_thread = threads::thread([held = shared] { held->free_runner(); });
        }
        {
            std::scoped_lock const changing(shared->free_run_mutex);
            if (on) ++shared->free_run_generation;
            shared->free_run_requested = on;
            generation = shared->free_run_generation.load();
        }
        shared->free_run_condition.notify_all();
        if (on) return done();
        log_debug("Acquisition Context: stopping simulated continuous capturing thread");
    }
    // The free run ends within one hand-out; its end releases this wait, 2 s at the most.
    std::unique_lock lock(shared->free_run_mutex);
    // Met by 0, when no run is going on, and also by a newer generation if another caller has
    // switched on again meanwhile.
    if (!shared->free_run_condition.wait_for(lock, 2s, [&] { return shared->running_generation != generation; }))
        return not_stopping();
    return done();
}

// Measurements already queued stay there; flush_measurements() removes them.
update_future SessionAcquisitionContext::abort() { return continuous(false); }

// These are the last numbers used, not the next: after 2/5 the free run hands out 2/6, and a
// capture 3/0.
void SessionAcquisitionContext::set_session_info(session_info_t const& info) {
    continuous_lock const lock(shared->continuous_mutex);
    shared->session_info = info;
}

SessionAcquisitionContext::session_info_t SessionAcquisitionContext::get_session_info() {
    continuous_lock const lock(shared->continuous_mutex);
    return shared->session_info;
}

// Empty when nothing arrives in time. A negative timeout counts as 0 and only takes what is
// already queued.
std::optional<measurement_ptr> SessionAcquisitionContext::get_next_measurement(std::chrono::milliseconds timeout) {
    return shared->measurement_queue.pop_until(std::chrono::steady_clock::now() + std::max(timeout, 0ms));
}

bool SessionAcquisitionContext::has_next_measurement() { return shared->measurement_queue.size() != 0; }
void SessionAcquisitionContext::flush_measurements() { shared->measurement_queue.clear(); }
void SessionAcquisitionContext::set_measurement_queue_size(std::size_t limit) {
    shared->measurement_queue.set_limit(limit);
}
std::size_t SessionAcquisitionContext::get_measurement_queue_size() { return shared->measurement_queue.limit(); }
std::size_t SessionAcquisitionContext::get_measurement_queue_used() { return shared->measurement_queue.size(); }

// A mode the calibration does not list gives default capabilities rather than an error.
SessionAcquisitionContext::capabilities_t SessionAcquisitionContext::get_capabilities(
    std::string const& mode_name) const {
    auto const all = shared->calibration->get_capabilities();
    auto const found = all.find(mode_name);
    return found == all.end() ? capabilities_t{} : found->second;
}

SessionAcquisitionContext::capabilities_t SessionAcquisitionContext::get_capabilities() {
    return get_capabilities(data::OperatingMode::dict2->at(shared->operation_mode.load()));
}

std::int32_t SessionAcquisitionContext::inject(unsigned long, std::map<std::string, std::filesystem::path>) {
    throw common::exception_not_implemented(translate("not implemented exception"), 1);
}

// --- stored values

update_future SessionAcquisitionContext::set_fps(double fps) {
    // Stored before the wake-up, as the pacing compares the new value with the one it started
    // from; the next frame then follows at once instead of after the old period.
    shared->fps = fps;
    shared->free_run_changed();
    return done();
}
update_future SessionAcquisitionContext::set_integration_time(double ms) {
    shared->integration_time = ms;
    return done();
}
update_future SessionAcquisitionContext::set_average(unsigned count) {
    // Only passed on to the frame-rate statistics; the replayed frames are not averaged.
    shared->average = count;
    return done();
}
update_future SessionAcquisitionContext::auto_exp_cancel() { return done(); }
update_future SessionAcquisitionContext::auto_exp_start() { return done(); }
update_future SessionAcquisitionContext::set_auto_exp(bool on) {
    shared->auto_exp = on;
    return done();
}
update_future SessionAcquisitionContext::set_running(bool on) {
    shared->running = on;
    return done();
}
update_future SessionAcquisitionContext::set_trigger_mode(std::string const&,
                                                          data::TriggerMode::TriggerMode const& mode) {
    shared->trigger_mode = mode;
    return done();
}
update_future SessionAcquisitionContext::set_pixel_format(std::string const&, std::string const& format) {
    // A string cannot be an atomic like the other properties, so it has a mutex of its own.
    std::scoped_lock const lock(shared->pixel_format_mutex);
    shared->pixel_format = format;
    return done();
}
// The device name is ignored: one value serves all names, and get_gain() returns it for any of
// them.
update_future SessionAcquisitionContext::set_gain(std::string const&, double gain) {
    shared->gain = gain;
    return done();
}
update_future SessionAcquisitionContext::set_integration_time_multiplier(std::string const&, double factor) {
    shared->integration_time_multiplier = factor;
    return done();
}
void SessionAcquisitionContext::enable_node(std::string const&, int, bool on) { shared->node_enabled = on; }
update_future SessionAcquisitionContext::set_operation_mode(data::OperatingMode::OperatingMode mode) {
    // Selects which calibration entry get_capabilities() answers with; the replayed frames stay
    // the same.
    shared->operation_mode = mode;
    return done();
}
update_future SessionAcquisitionContext::set_binning(bool on) {
    shared->binning = on;
    return done();
}
update_future SessionAcquisitionContext::set_auto_exp_comp(double value) {
    shared->auto_exp_comp = value;
    return done();
}
update_future SessionAcquisitionContext::set_auto_exp_comp_2(double value) {
    shared->auto_exp_comp_2 = value;
    return done();
}

bool SessionAcquisitionContext::get_binning() { return shared->binning; }
std::string SessionAcquisitionContext::get_pixel_format(std::string const&) const {
    std::scoped_lock const lock(shared->pixel_format_mutex);
    return shared->pixel_format;
}
std::vector<std::string> SessionAcquisitionContext::get_available_pixel_formats(std::string const& device) const {
    return {get_pixel_format(device)};
}
double SessionAcquisitionContext::get_gain(std::string const&) const { return shared->gain; }
double SessionAcquisitionContext::get_integration_time_multiplier(std::string const&) const {
    return shared->integration_time_multiplier;
}
unsigned SessionAcquisitionContext::get_average() { return shared->average; }
double SessionAcquisitionContext::get_fps() { return shared->fps; }
double SessionAcquisitionContext::get_integration_time() { return shared->integration_time; }
bool SessionAcquisitionContext::get_auto_exp() { return shared->auto_exp; }
data::OperatingMode::OperatingMode SessionAcquisitionContext::get_operation_mode() { return shared->operation_mode; }
bool SessionAcquisitionContext::get_running() { return shared->running; }
double SessionAcquisitionContext::get_auto_exp_comp() { return shared->auto_exp_comp; }
double SessionAcquisitionContext::get_auto_exp_comp_2() { return shared->auto_exp_comp_2; }

// --- a context without devices

std::size_t SessionAcquisitionContext::get_driver_queue_size(std::string const&) const { return 0; }
std::size_t SessionAcquisitionContext::get_hardware_queue_size(std::string const&) const { return 0; }
std::size_t SessionAcquisitionContext::get_driver_queue_used(std::string const&) const { return 0; }
std::size_t SessionAcquisitionContext::get_hardware_queue_used(std::string const&) const { return 0; }
int SessionAcquisitionContext::get_bandwidth() { return 0; }
int SessionAcquisitionContext::get_bandwidth(std::string const&) const { return 0; }
double SessionAcquisitionContext::get_temperature(std::string const&) const { return -1.0; }
// Online and ready although there are no devices, so callers that wait for either can go ahead
// with the replay.
bool SessionAcquisitionContext::get_isOnline(std::string) const { return true; }
bool SessionAcquisitionContext::get_isReady() { return true; }
int SessionAcquisitionContext::get_hardware_state() const { return 2; }
// Null for every index, in line with a device count of 0; callers must check before using it.
mods::IDevice* SessionAcquisitionContext::get_device(unsigned) const { return nullptr; }
std::size_t SessionAcquisitionContext::get_device_cnt() const { return 0; }

void SessionAcquisitionContext::release_devices() {}

}  // namespace vexlar::acquisition
