// The Baumer camera facade: the device interface over the device state, the frame buffer and the link.
#include "vexlar/mods/baumer/baumer2.hpp"

#include "baumer2_device_link.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/thread.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/mods/host_factory.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

namespace vexlar::mods::baumer {

using data::TriggerMode::TriggerMode;

namespace {

// Setters copy one record of the shared state, change it under the state's guard and relay it
// whole, returning a future. The link works on the same state and hands its frames to
// dataCallback_fromLink, which stores a frame before reporting it, so that the callback can fetch
// it with getData. When a link asks to be replaced, restartLinks builds another and swaps it in.
// The registered callback runs without callback_mutex, and a link is destroyed without link_mutex,
// because both may lead back into the driver.
constexpr char const* channel = "hspex_libs";
constexpr double longest_tolerance_ms = 60'000;

// Uses only the two bounds of `limits`; the value stored in it plays no part, so a setter can pass
// the very setting it is about to change.
template <class T>
T clamped_into(T value, common::clampy<T> const& limits) {
    if (value < limits.minimum) return limits.minimum;
    return std::min(value, limits.maximum);
}

}  // namespace

void register_module() {
    HostFactory<IDevice>::register_module({"Baumer2", "MODS_DEVICE_BAUMER", "Baumer2", &Baumer2::generate});
}

std::uint32_t impl::closest_frame_tolerance_ms(double fps) {
    // 25 fps gives 40 ms. 0 fps gives infinity, which passes the test below and is cut to 60000,
    // whereas a negative or NaN rate fails it and yields 100, as does 2000 fps with its period of
    // 0.5 ms.
    double const period = 1000.0 / fps;
    // Near 0 fps the period has no bound, and the buffer's search scales its polling by it.
    if (!(period >= 1)) return 100;
    return static_cast<std::uint32_t>(std::min(period, longest_tolerance_ms));
}

std::shared_ptr<IDevice> Baumer2::generate(pugi::xml_node const& element) {
    try {
        // The explicit deleter takes the place of the plain delete that shared_ptr would otherwise
        // use.
        return std::shared_ptr<IDevice>(new Baumer2(element), &data::ForeignDelete::static_release);
    } catch (...) {
        log_exception(translate("Error creating device node."), channel);
        throw;
    }
}

// The order of the steps matters: the state supplies the buffer's name and size, the buffer must
// exist before a link can deliver into it, and the restarter comes last because it replaces the
// link made here.
Baumer2::Baumer2(pugi::xml_node const& element) {
    try {
        id = element.attribute("id").value();
        state = common::locked_type<Baumer2DeviceState>::make_shared(element);
        std::string display_name;
        {
            // The guard is given up at the end of this block, before the link, which shares the
            // state, is built. The queue size is kept in a member, so its getter needs no lock.
            auto const locked = state->get_accessor();
            display_name = locked->display_name;
            driver_queue_size = locked->driver_queue_size;
        }
        frame_buffer = std::make_shared<data::tools::ChronoFrameBuffer>(display_name, driver_queue_size);
        link = makeLink();
        restarter = threads::thread([this] { restartLinks(); });
    } catch (...) {
        log_exception(translate("Failed to initialize device node."), channel);
        throw;
    }
}

Baumer2::~Baumer2() {
    {
        // Changed under the mutex so that the restarter cannot test `alive`, miss this change and
        // then sleep through the notification.
        std::lock_guard const lock(restart_guard->mutex);
        restart_guard->alive = false;
    }
    restart_guard->changed.notify_all();
    // Waits for a restart in progress: its new link is swapped in, or dropped, before the restarter ends. When a
    // log callback of the restarter freed the driver, the restarter only ends its loop after this returns, holding
    // no link and touching nothing but the shared guard.
    restarter.join_unless_self();
    std::unique_ptr<Baumer2DeviceLink> ending;
    {
        std::lock_guard const lock(link_mutex);
        // Moved out under the lock but destroyed after it. A callback that calls trigger or
        // get_IsAvailable while the link is ending can then take link_mutex, finds no link and
        // gets 0 or false.
        ending = std::move(link);
    }
    // Must happen here and not through member destruction: callback_mutex and callbacks_idle are
    // declared after `link`, so they would be destroyed first while a last delivery could still
    // use them in report.
    ending.reset();
}

// Requires an object created with new, as generate does; nothing may touch the driver afterwards.
void Baumer2::release() { delete this; }

// Reading, changing and setting happen under one guard, so concurrent changes of time and factor
// do not lose each other. A time of 20 ms with factor 0.5 gives an effective 10 ms; were the
// effective maximum 8, the camera would get 8 while the stored time stays 20.
IDevice::update_future Baumer2::relay_exposure(
    std::function<void(Baumer2DeviceState::exposure_t&, std::string const& display_name)> const& change) {
    auto locked = state->get_mutable_accessor();
    auto exposure = locked->exposure.value;
    change(exposure, locked->display_name);
    // The camera gets time × factor, within its own limits.
    exposure.effective_integration_time.value = clamped_into(
        exposure.integration_time.value * exposure.integration_time_factor.value, exposure.effective_integration_time);
    return locked->exposure.set(exposure);
}

std::unique_ptr<Baumer2DeviceLink> Baumer2::makeLink() {
    // Holds the shared guard instead of `this`, so a late request does no harm once the driver is
    // gone. It only raises a flag, and several requests made before the restarter wakes merge into
    // one restart.
    auto request = [guard = restart_guard] {
        {
            std::lock_guard const lock(guard->mutex);
            if (!guard->alive) return;
            guard->requested = true;
        }
        guard->changed.notify_all();
    };
    // Captures `this` without owning it, so every link has to end before the driver's members do.
    auto deliver = [this](data::frame_data_map data, unsigned int frame_id, double value) {
        dataCallback_fromLink(std::move(data), frame_id, value);
    };
    return std::make_unique<Baumer2DeviceLink>(state, std::move(request), std::move(deliver));
}

void Baumer2::restartLinks() {
    // An own reference keeps the guard alive if a deferred log callback frees the driver on this
    // thread; the loop then reads `alive` from it and returns without touching the driver.
    auto const guard = restart_guard;
    while (true) {
        {
            std::unique_lock lock(guard->mutex);
            // The condition also catches a request raised while the previous restart was under
            // way, whose notification found nobody waiting.
            guard->changed.wait(lock, [&] { return !guard->alive || guard->requested; });
            if (!guard->alive) return;
            // Cleared before the build, so a request made by the new link itself leads to another
            // round instead of being lost.
            guard->requested = false;
        }
        // Log callbacks of the restart wait until the new link is in place and the old one has ended: one that
        // frees the driver then finds no restart half done.
        threads::callbacks_held const deferred;
        std::unique_ptr<Baumer2DeviceLink> fresh;
        try {
            fresh = makeLink();
        } catch (...) {
            // After a failed build `fresh` stays empty, the current link remains in place and the
            // loop waits for the next request.
            common::exception_handler(translate("Failed to initialize device node."), common::level::error, false,
                                      channel);
        }
        {
            std::lock_guard const lock(guard->mutex);
            // `alive` is tested again because the destructor may have started during the build.
            // link_mutex is taken inside the guard's mutex here; the destructor takes the two one
            // after the other, so they cannot deadlock.
            if (fresh && guard->alive) {
                std::lock_guard const swap(link_mutex);
                std::swap(link, fresh);
            }
        }
        // The previous link, or a new one that came too late, ends here, outside both mutexes.
        fresh.reset();
    }
}

// The callback is copied and the thread entered in the list under one lock. unregisterDataCallback
// therefore either sees this call and waits for it, or has already cleared the callback so that
// nothing is called.
void Baumer2::report(std::uint64_t frame_id, double value) {
    data_callback call;
    {
        std::lock_guard const lock(callback_mutex);
        if (!frame_callback) return;
        call = frame_callback;
        callbacks_running.push_back(std::this_thread::get_id());
    }
    // A destructor does the cleanup so that the entry also goes when the callback throws. It
    // removes a single entry, since a thread whose callback leads to another report is listed once
    // for each call.
    struct leaving {
        Baumer2& self;
        ~leaving() {
            std::lock_guard const lock(self.callback_mutex);
            auto const mine =
                std::find(self.callbacks_running.begin(), self.callbacks_running.end(), std::this_thread::get_id());
            self.callbacks_running.erase(mine);
            // Notified with the lock still held: a waiter cannot leave unregisterDataCallback, and
            // perhaps free the driver, before this use of the condition variable is over.
            self.callbacks_idle.notify_all();
        }
    } const left{*this};
    call(frame_id, value);
}

void Baumer2::dataCallback_fromLink(data::frame_data_map data, std::uint64_t frame_id, double value) {
    std::string const info_name = state->get_accessor()->channel_id + "_info";
    if (data.empty()) {
        // Without data the reported id is 0. A nonzero id turns the value into -1, so id 7 with
        // value 3.5 is reported as (0, -1); with id 0 the value passes unchanged.
        report(0, frame_id != 0 ? -1.0 : value);
        return;
    }
    // Data without an id is reported but not stored, so 0 never names a frame in the buffer.
    if (frame_id == 0) {
        report(0, value);
        return;
    }
    // Stays at the clock's epoch when the camera information is absent or of another type; the
    // frame is stored all the same.
    data::tools::ChronoFrameBuffer::time_point stamp{};
    if (auto const found = data.find(info_name); found != data.end())
        if (auto const* const info = dynamic_cast<data::CamDataInfo const*>(found->second.get()))
            stamp = info->timestamp;
    // Stored before it is reported, so that the callback can ask for this id at once.
    frame_buffer->insert(frame_id, stamp, data);
    report(frame_id, value);
}

std::uint64_t Baumer2::trigger() {
    std::uint64_t id_predicted = 0;
    std::uint64_t last_frame = 0;
    std::uint64_t offset = 0;
    std::int32_t pending = 0;
    std::string name;
    {
        auto locked = state->get_mutable_accessor();
        // 0 tells the caller that no frame was triggered.
        if (locked->stopped_vars.value.trigger_mode != TriggerMode::Software) return 0;
        // Counted before the camera is triggered, so that a concurrent call predicts the following
        // id. With offset 100, last frame 5 and one trigger already pending, this call predicts
        // 107.
        pending = ++locked->pending_trigger_count;
        last_frame = locked->last_frame_id;
        offset = locked->block_offset;
        name = locked->display_name;
        id_predicted = offset + last_frame + static_cast<std::uint32_t>(pending);
    }
    // The state's lock is not held here: the link takes the SDK lock before it.
    bool triggered = false;
    {
        // Held during the whole call, so that the restarter cannot swap out and destroy the link
        // while it is in use.
        std::lock_guard const lock(link_mutex);
        triggered = link && link->executeSoftwareTrigger();
    }
    if (!triggered) {
        // No frame will come for it: the next trigger predicts this id again.
        --state->get_mutable_accessor()->pending_trigger_count;
        return 0;
    }
    log_debug(name + " SW triggered frame " + std::to_string(id_predicted) + " [" + std::to_string(last_frame) + ", " +
              std::to_string(offset) + ", " + std::to_string(pending) + "]");
    return id_predicted;
}

std::uint64_t Baumer2::get_NextTriggerID() const {
    auto const locked = state->get_accessor();
    return locked->block_offset + locked->last_frame_id + 1;
}

double Baumer2::get_AcquisitionTime() const { return get_IntegrationTime(); }

double Baumer2::get_temperature() const { return state->get_accessor()->temperature; }

void Baumer2::setNode(int, bool) { log_debug("Baumer::setNode() not implemented"); }

// The name is copied first so that the state's guard is not held while waiting, when the link may
// need it. An empty map means that the time ran out.
data::frame_data_map Baumer2::getData(std::uint64_t frame_id, int timeout_ms) {
    std::string const name = state->get_accessor()->display_name;
    // A zero time-out still looks once more a millisecond later, as this driver's getData always has.
    auto const timeout = std::chrono::milliseconds(std::max(timeout_ms, 1));
    if (auto taken = frame_buffer->wait_extract(frame_id, timeout)) return std::move(*taken);
    log_debug(name + " polling data timeout");
    return {};
}

void Baumer2::flush() { log_debug("Baumer::flush() not implemented"); }

std::string Baumer2::get_ID() const { return id; }

std::string Baumer2::get_DisplayName() const { return state->get_accessor()->display_name; }

std::string Baumer2::get_SensorInfo() const { return state->get_accessor()->sensor_type; }

std::string Baumer2::get_UserField() const { return state->get_accessor()->user_field; }

std::string Baumer2::get_Plugin() const { return "BAUMER2"; }

bool Baumer2::get_IsBusy() const {
    log_debug("Baumer::get_IsBusy() not implemented");
    return false;
}

bool Baumer2::get_IsAvailable() const {
    // The link is empty once the destructor has taken it, hence the test before the call.
    std::lock_guard const lock(link_mutex);
    return link && link->is_online();
}

// Replaces an earlier callback without waiting: calls already under way continue with their own
// copy of the old one.
void Baumer2::registerDataCallback(data_callback callback) {
    std::lock_guard const lock(callback_mutex);
    frame_callback = std::move(callback);
}

void Baumer2::unregisterDataCallback() {
    std::unique_lock lock(callback_mutex);
    // Cleared before the wait, so report starts no further calls and the list can run empty.
    frame_callback = nullptr;
    // Calls on other threads end first; a callback that unregisters itself does not wait for itself.
    auto const self = std::this_thread::get_id();
    // The wait releases callback_mutex, which finishing calls need to remove their entries. The
    // caller must not hold a lock that a running callback is waiting for, or neither would ever
    // continue.
    callbacks_idle.wait(lock, [&] {
        return std::all_of(callbacks_running.begin(), callbacks_running.end(), [&](auto id) { return id == self; });
    });
}

std::vector<TriggerMode> Baumer2::get_SupportedTriggerModes() const {
    std::vector<TriggerMode> modes;
    for (auto const& [mode, name] : state->get_accessor()->trigger_mode_names) modes.push_back(mode);
    return modes;
}

TriggerMode Baumer2::get_TriggerMode() const { return state->get_accessor()->stopped_vars.value.trigger_mode; }

IDevice::update_future Baumer2::set_TriggerMode(TriggerMode mode) {
    auto locked = state->get_mutable_accessor();
    // These two modes also start the camera, under the same guard as the mode change; other modes
    // leave `running` as it is. The returned future belongs to the mode change alone.
    if (mode == TriggerMode::External || mode == TriggerMode::Free) locked->running.set(true);
    // The whole record is relayed, so it starts from the current one to keep pixel format and
    // binning.
    auto stopped = locked->stopped_vars.value;
    stopped.trigger_mode = mode;
    return locked->stopped_vars.set(stopped);
}

bool Baumer2::get_Run() const { return state->get_accessor()->running.value; }

IDevice::update_future Baumer2::set_Run(bool run) { return state->get_mutable_accessor()->running.set(run); }

IDevice::update_future Baumer2::set_FPS(double fps) {
    auto locked = state->get_mutable_accessor();
    auto rate = locked->fps.value;
    // Clamped silently, unlike gain and exposure, which warn when the request was out of range.
    rate.value = clamped_into(fps, rate);
    return locked->fps.set(rate);
}

double Baumer2::get_FPS() const { return state->get_accessor()->fps.value.value; }

IDevice::update_future Baumer2::adjust_internalClock(int milliseconds) {
    return state->get_mutable_accessor()->internal_clock_adjust.set(milliseconds);
}

std::uint32_t Baumer2::get_bandwidth() const { return state->get_accessor()->bandwidth; }

int Baumer2::get_driver_queue_size() const { return static_cast<int>(driver_queue_size); }

int Baumer2::get_hardware_queue_size() const {
    return static_cast<int>(state->get_accessor()->device_buffer_count.value);
}

std::uint64_t Baumer2::get_driver_queue_used() const { return get_availableFramesCount(); }

std::uint64_t Baumer2::get_hardware_queue_used() const { return state->get_accessor()->hardware_queue_used; }

// The time is clamped into its own limits first; relay_exposure then derives the effective time
// from the clamped value, not from the requested one.
IDevice::update_future Baumer2::set_IntegrationTime(double milliseconds) {
    return relay_exposure([&](Baumer2DeviceState::exposure_t& exposure, std::string const& display_name) {
        exposure.integration_time.value = clamped_into(milliseconds, exposure.integration_time);
        common::warn_when_clamped("integration time", display_name, milliseconds, exposure.integration_time.value);
    });
}

double Baumer2::get_IntegrationTime() const { return state->get_accessor()->exposure.value.integration_time.value; }

double Baumer2::get_IntegrationTimeFacts() const {
    return state->get_accessor()->exposure.value.integration_time_factor.value;
}

// Changes what the camera gets although the integration time stays: at 10 ms, going from factor
// 0.5 to 0.8 moves the effective time from 5 to 8 ms, if its limits allow.
IDevice::update_future Baumer2::set_IntegrationTimeFacts(double factor) {
    return relay_exposure([&](Baumer2DeviceState::exposure_t& exposure, std::string const& display_name) {
        exposure.integration_time_factor.value = clamped_into(factor, exposure.integration_time_factor);
        common::warn_when_clamped("integration time factor", display_name, factor,
                                  exposure.integration_time_factor.value);
    });
}

double Baumer2::get_Gain() const { return state->get_accessor()->gain.value.value; }

IDevice::update_future Baumer2::set_Gain(double gain) {
    auto locked = state->get_mutable_accessor();
    auto value = locked->gain.value;
    value.value = clamped_into(gain, value);
    common::warn_when_clamped("gain", locked->display_name, gain, value.value);
    return locked->gain.set(value);
}

IDevice::update_future Baumer2::set_pixelFormat(std::string const& format) {
    // Requested name -> the camera's name.
    static std::array<std::pair<char const*, char const*>, 16> const names{{
        {"MULTI8", "Mono8"},
        {"Mono8", "Mono8"},
        {"MULTI10", "Mono10"},
        {"Mono10", "Mono10"},
        {"MULTI12", "Mono12"},
        {"Mono12", "Mono12"},
        {"MULTI14", "Mono14"},
        {"Mono14", "Mono14"},
        {"MULTI16", "Mono16"},
        {"Mono16", "Mono16"},
        {"MULTI10P", "Mono10p"},
        {"Mono10p", "Mono10p"},
        {"MULTI12P", "Mono12p"},
        {"Mono12p", "Mono12p"},
        {"MULTI14P", "Mono14p"},
        {"Mono14p", "Mono14p"},
    }};
    // Accepted as they are, with no second spelling to translate.
    static std::array<char const*, 3> const packed{"Mono10Packed", "Mono12Packed", "Mono14Packed"};
    auto locked = state->get_mutable_accessor();
    auto stopped = locked->stopped_vars.value;
    // Compares exactly, case included: "MULTI12P" becomes "Mono12p", while "mono8" counts as
    // unknown.
    auto const named =
        std::find_if(names.begin(), names.end(), [&](auto const& entry) { return format == entry.first; });
    if (named != names.end())
        stopped.pixel_format = named->second;
    else if (std::find(packed.begin(), packed.end(), format) != packed.end())
        stopped.pixel_format = format;
    else
        log_error(format_t(translate("Unknown or unsupported pixel format '{1}' on device {2}")) %
                      to_valid_wstr(format) % to_valid_wstr(locked->display_name),
                  channel);
    // Reached for an unknown format too: the record is then relayed with its previous format, and
    // the caller still gets a future.
    return locked->stopped_vars.set(stopped);
}

std::string Baumer2::get_pixelFormat() const { return state->get_accessor()->stopped_vars.value.pixel_format; }

std::vector<std::string> Baumer2::get_availablePixelFormats() const {
    return state->get_accessor()->stopped_vars.value.available_pixel_formats;
}

IDevice::update_future Baumer2::set_binning(bool binning) {
    auto locked = state->get_mutable_accessor();
    auto stopped = locked->stopped_vars.value;
    stopped.binning = binning;
    return locked->stopped_vars.set(stopped);
}

std::pair<std::uint64_t, std::int64_t> Baumer2::findClosestTriggerToTimestamp(time_point target,
                                                                              time_point deadline) const {
    // Read in a statement of its own, so the state's guard is free again before a search that may
    // last until the deadline. At 25 fps a frame may lie up to 40 ms from the target.
    auto const tolerance = impl::closest_frame_tolerance_ms(state->get_accessor()->fps.value.value);
    auto const [found, deviation] = frame_buffer->find(target, deadline, tolerance);
    // The buffer's -1 becomes id 0, which cannot be mistaken for a match because no frame is
    // stored under 0.
    if (found == -1) return {0, 0};
    return {static_cast<std::uint64_t>(found), deviation};
}

void Baumer2::dropOldBuffers(time_point limit) { frame_buffer->dropOlderThan(limit); }

std::uint64_t Baumer2::get_availableFramesCount() const { return frame_buffer->size(); }

bool Baumer2::get_binning() const { return state->get_accessor()->stopped_vars.value.binning; }

std::string Baumer2::get_channelName() const { return state->get_accessor()->channel_id; }

}  // namespace vexlar::mods::baumer
