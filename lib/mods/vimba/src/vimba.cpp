/*
 * Puts one camera behind the generic device interface. Callers read and change a shared
 * VimbaDeviceState through read and relay, while a VimbaDeviceLink does the work with the camera.
 * Frames return from the link through dataCallback_fromLink into the frame buffer, and the
 * registered callback hears of them afterwards. When the link asks to be replaced, a thread of the
 * driver builds the new one. Construction can fail halfway, so the methods check for the state or
 * the buffer before they use it.
 */
#include "vexlar/mods/vimba/vimba.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/thread.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/string.hpp"
#include "vexlar/common/tools.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/mods/host_factory.hpp"
#include "vimba_device_link.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexlar::mods::vimba {

namespace {

// The answer to a change without a state: a future that is ready at once and throws when its
// result is asked for.
IDevice::update_future refused() {
    std::promise<common::relayed_types::update_status> promise;
    promise.set_exception(
        std::make_exception_ptr(common::exception_invalid_state(translate("invalid state exception"), 1)));
    return promise.get_future().share();
}

// The names set_pixelFormat takes and the format each stands for.
std::optional<std::string> mapped_pixel_format(std::string const& name) {
    static threads::immortal<std::vector<std::pair<std::vector<std::string>, std::string>>> const formats({
        {{"MULTI8", "Mono8"}, "Mono8"},
        {{"MULTI10", "Mono10"}, "Mono10"},
        {{"MULTI12", "Mono12"}, "Mono12"},
        {{"MULTI14", "Mono14"}, "Mono14"},
        {{"MULTI16", "Mono16"}, "Mono16"},
        {{"MULTI10P", "Mono10p", "Mono10Packed"}, "Mono10p"},
        {{"MULTI12P", "Mono12p", "Mono12Packed"}, "Mono12p"},
    });
    // The comparison is exact: "Mono12Packed" gives "Mono12p", while "mono12p" finds nothing and
    // gives nullopt.
    for (auto const& [names, stored] : *formats)
        if (std::ranges::find(names, name) != names.end()) return stored;
    return std::nullopt;
}

// The change of the base time or of its factor; the exposure follows both, within its own limits.
auto retimed(common::clampy<double> VimbaDeviceState::integration_t::*part, char const* setting, double value) {
    return [part, setting, value](VimbaDeviceState& d) {
        // Works on a copy, so that the new part and the exposure derived from it reach set
        // together. The product uses the part after clamping: a factor of 0.5 and an accepted base
        // time of 20 ms give 10 ms.
        auto integration = d.integration.value;
        (integration.*part).set(value);
        common::warn_when_clamped(setting, d.displayName, value, (integration.*part).value);
        integration.exposureTime.set(integration.integrationTime.value * integration.integrationTimeFact.value);
        return d.integration.set(integration);
    };
}

// The search tolerance: one frame period in whole milliseconds, kept where the search can use it (a rate of
// 0 or above 1000 frames per second has no such period).
std::uint32_t frame_period_ms(double fps) {
    // 30 fps give 33.3, cut to 33 ms; 2000 fps give 0.5, cut to 0 and raised to 1; 0 fps give
    // infinity, lowered to 2147483647. NaN is replaced first because clamp would let it through
    // and its conversion to an integer is undefined.
    double const period = std::trunc(1000.0 / fps);
    return static_cast<std::uint32_t>(std::clamp(std::isnan(period) ? 1.0 : period, 1.0, 2147483647.0));
}

}  // namespace

void register_module() {
    HostFactory<IDevice>::register_module({"Vimba", "MODS_DEVICE_VIMBA", "VIMBA", &Vimba::generate});
}

// Null tells the caller that no device was made. The constructor handles failures of state, buffer
// and link itself; a restart thread that cannot start ends up here.
std::shared_ptr<IDevice> Vimba::generate(pugi::xml_node const& device) {
    try {
        return std::shared_ptr<IDevice>(new Vimba(device), &data::ForeignDelete::static_release);
    } catch (...) {
        try {
            log_exception(translate("Error creating device node."), "hspex_libs");
        } catch (...) {}
        return nullptr;
    }
}

Vimba::Vimba(pugi::xml_node const& element) {
    restarts.thread = threads::thread([this] { serveRestarts(); });
    try {
        id = element.attribute("id").value();
        state = std::make_shared<common::locked_type<VimbaDeviceState>>(new VimbaDeviceState(element));
        std::string displayName;
        std::uint32_t capacity = 0;
        {
            auto const device = state->get_accessor();
            displayName = device->displayName;
            capacity = device->maxBufHeld;
        }
        frameBuffer = std::make_shared<data::tools::ChronoFrameBuffer>(displayName, capacity);
        startLink();
    } catch (...) {
        // The failure stays inside: if it left the constructor, the destructor would not run and
        // the restart thread, already working on this object, would not be told to stop. Members
        // that were not reached stay empty.
        try {
            log_exception(translate("Failed to initialize device node."), "hspex_libs");
        } catch (...) {}
    }
}

// The restart thread ends first, otherwise it could install a new link after the old one was taken
// out. The link is destroyed outside linkMutex, so its shutdown holds up nobody there.
Vimba::~Vimba() {
    {
        std::lock_guard const lock(restarts.mutex);
        restarts.stopping = true;
    }
    restarts.wake.notify_all();
    restarts.thread.join();
    // The link first: once it is gone no frame arrives that would need the state or the buffer.
    std::unique_ptr<VimbaDeviceLink> stopped;
    {
        std::lock_guard const lock(linkMutex);
        stopped = std::move(link);
    }
    stopped.reset();
}

// Only raises a flag, because the caller is a callback of the very link that startLink will
// destroy. Several requests before the thread wakes become one restart.
void Vimba::requestRestart() {
    {
        std::lock_guard const lock(restarts.mutex);
        restarts.requested = true;
    }
    restarts.wake.notify_all();
}

void Vimba::serveRestarts() {
    // The driver's destruction joins this thread: a callback's call might end the driver.
    threads::callbacks_passed_on const passed;
    std::unique_lock lock(restarts.mutex);
    while (true) {
        restarts.wake.wait(lock, [this] { return restarts.requested || restarts.stopping; });
        if (restarts.stopping) return;
        // Cleared before the work, so that a request arriving while startLink runs leads to
        // another round. The mutex is free meanwhile, and requestRestart does not block.
        restarts.requested = false;
        lock.unlock();
        try {
            startLink();
        } catch (...) {
            common::exception_handler(translate("Failed to initialize device node."), common::level::error, false,
                                      "hspex_libs");
        }
        lock.lock();
    }
}

// If building the new link throws, the former one stays in place. The lambdas hold a bare this, so
// a link must be gone before the driver's members are.
void Vimba::startLink() {
    auto next = std::make_unique<VimbaDeviceLink>(
        state, [this] { requestRestart(); },
        [this](data::frame_data_map frame, unsigned int frameId, double value) {
            dataCallback_fromLink(std::move(frame), frameId, value);
        });
    {
        std::lock_guard const lock(linkMutex);
        std::swap(link, next);
    }
    // The old link goes after the swap: get_IsAvailable never sees it half destroyed.
    next.reset();
}

// The accessor is a temporary that lives until the result is made. The lambdas return by value, so
// the copy is taken under the guard; a reference would outlive it.
template <class Read, class T>
T Vimba::read(Read read, T fallback) const {
    if (!state) return fallback;
    return read(*state->get_accessor());
}

template <class Change>
IDevice::update_future Vimba::relay(Change change) {
    if (!state) return refused();
    auto const device = state->get_mutable_accessor();
    return change(*device);
}

void Vimba::callDataCallback(std::uint64_t frameId, double value) {
    auto const self = std::this_thread::get_id();
    std::shared_ptr<data_callback> callback;
    {
        // The copy and the running entry are made under one lock, so unregisterDataCallback either
        // sees this call or has already emptied the slot. The shared_ptr keeps the function alive
        // even if another is registered during the call.
        std::lock_guard const lock(dataCallback.mutex);
        callback = dataCallback.callback;
        if (!callback) return;
        dataCallback.running.push_back(self);
    }
    // Removes the entry also when the callback throws; one left behind would keep
    // unregisterDataCallback waiting forever. Just one entry goes, so a thread in nested calls
    // stays listed until the outermost returns.
    struct finished {
        callback_slot& slot;
        std::thread::id self;
        ~finished() {
            {
                std::lock_guard const lock(slot.mutex);
                slot.running.erase(std::ranges::find(slot.running, self));
            }
            slot.idle.notify_all();
        }
    } const done{dataCallback, self};
    (*callback)(frameId, value);
}

void Vimba::dataCallback_fromLink(data::frame_data_map frame, unsigned int frameId, double value) {
    if (!state || !frameBuffer) return;
    if (frameId == forget_all_frames) {
        flush();
        return;
    }
    std::string displayName;
    std::string channel;
    {
        auto const device = state->get_accessor();
        displayName = device->displayName;
        channel = device->channel;
    }
    log_debug(displayName + " called with ID " + std::to_string(frameId));
    // ID 7 without data is not stored, and the callback gets (0, -1.0). ID 0 is stored even
    // without data, and the callback gets (0, value).
    bool const stored = !frame.empty() || frameId == 0;
    if (stored) {
        time_point time{};
        // For channel "A" the time comes from the entry "A_info". If that is absent or of another
        // type, the time stays at the clock's epoch.
        if (auto const found = frame.find(channel + "_info"); found != frame.end())
            if (auto const* const info = dynamic_cast<data::CamDataInfo const*>(found->second.get()))
                time = info->timestamp;
        // Stored before the callback runs, so that the callback can already fetch the frame by its
        // ID.
        frameBuffer->insert(frameId, time, frame);
    }
    log_debug("done");
    if (stored)
        callDataCallback(frameId, value);
    else
        callDataCallback(0, -1.0);
}

std::uint64_t Vimba::trigger() {
    if (!state) return 0;
    // Request and number are taken under one accessor, so blockID cannot move between them. A
    // blockID of 41 and blockOffsets of 100 give 142.
    auto const device = state->get_mutable_accessor();
    device->softwareTrigger = VimbaDeviceState::request_t{};
    return device->blockID + device->blockOffsets + 1;
}

std::uint64_t Vimba::get_NextTriggerID() const {
    if (!state) return 0;
    std::uint64_t next = 0;
    std::string message;
    {
        auto const device = state->get_accessor();
        next = device->blockID + device->blockOffsets + 1;
        message = device->displayName + " next ID " + std::to_string(next) +
                  " blockID=" + std::to_string(device->blockID) +
                  " blockOffsets=" + std::to_string(device->blockOffsets);
    }
    log_debug(message);
    return next;
}

double Vimba::get_AcquisitionTime() const { return get_IntegrationTime(); }

double Vimba::get_temperature() const {
    return read([](VimbaDeviceState const& d) { return d.temperature; }, 0.0);
}

void Vimba::setNode(int, bool) { log_debug("Vimba::setNode() not implemented"); }

data::frame_data_map Vimba::getData(std::uint64_t frameId, int timeoutMs) {
    if (!frameBuffer) return {};
    auto const displayName = get_DisplayName();
    log_debug(displayName + " Obtaining image nr " + std::to_string(frameId) + " from cache");
    // An empty map means a timeout or a missing buffer, but also an ID 0 stored without data; the
    // caller cannot tell these apart by the map.
    if (auto frame = frameBuffer->wait_extract(frameId, std::chrono::milliseconds(timeoutMs))) return std::move(*frame);
    log_debug(displayName + " polling data timeout");
    return {};
}

void Vimba::flush() {
    if (frameBuffer) frameBuffer->clear();
}

std::string Vimba::get_ID() const { return id; }

std::string Vimba::get_DisplayName() const {
    return read([](VimbaDeviceState const& d) { return d.displayName; }, std::string());
}

std::string Vimba::get_SensorInfo() const {
    return read([](VimbaDeviceState const& d) { return d.sensor_type; }, std::string());
}

std::string Vimba::get_UserField() const {
    return read([](VimbaDeviceState const& d) { return d.user_field; }, std::string());
}

std::string Vimba::get_Plugin() const { return "VIMBA"; }

bool Vimba::get_IsBusy() const {
    log_debug("Vimba::get_IsBusy() not implemented");
    return false;
}

bool Vimba::get_IsAvailable() const {
    std::lock_guard const lock(linkMutex);
    return link && link->is_online();
}

void Vimba::registerDataCallback(data_callback callback) {
    // An empty function is kept as null, meaning no callback. stored is declared before the lock,
    // so the replaced function is destroyed after the mutex is released. Calls of it still running
    // are not waited for.
    auto stored = callback ? std::make_shared<data_callback>(std::move(callback)) : nullptr;
    std::lock_guard const lock(dataCallback.mutex);
    std::swap(dataCallback.callback, stored);
}

void Vimba::unregisterDataCallback() {
    std::shared_ptr<data_callback> removed;
    {
        std::unique_lock lock(dataCallback.mutex);
        removed = std::move(dataCallback.callback);
        // A callback that unregisters itself does not wait for its own call.
        auto const self = std::this_thread::get_id();
        // Waits until no other thread is inside a call. After that the caller may destroy what the
        // callback used.
        dataCallback.idle.wait(lock, [&] {
            return std::ranges::all_of(dataCallback.running, [&](auto const& thread) { return thread == self; });
        });
    }
}

std::vector<data::TriggerMode::TriggerMode> Vimba::get_SupportedTriggerModes() const {
    return {data::TriggerMode::InternalClock, data::TriggerMode::Software, data::TriggerMode::External};
}

data::TriggerMode::TriggerMode Vimba::get_TriggerMode() const {
    return read([](VimbaDeviceState const& d) { return d.triggerMode.value; }, data::TriggerMode::Software);
}

IDevice::update_future Vimba::set_TriggerMode(data::TriggerMode::TriggerMode mode) {
    return relay([&](VimbaDeviceState& d) { return d.triggerMode.set(mode); });
}

bool Vimba::get_Run() const {
    return read([](VimbaDeviceState const& d) { return d.run.value; }, false);
}

IDevice::update_future Vimba::set_Run(bool run) {
    auto future = relay([&](VimbaDeviceState& d) { return d.run.set(run); });
    // Starting and stopping both drop the frames buffered so far; relay has released the state's
    // guard by now.
    flush();
    return future;
}

IDevice::update_future Vimba::set_FPS(double fps) {
    return relay([&](VimbaDeviceState& d) { return d.fps.set(common::clampy<double>(fps)); });
}

double Vimba::get_FPS() const {
    return read([](VimbaDeviceState const& d) { return d.fps.value.value; }, 0.0);
}

IDevice::update_future Vimba::adjust_internalClock(int steps) {
    return relay([&](VimbaDeviceState& d) { return d.clockAdjustment.set(steps); });
}

std::uint32_t Vimba::get_bandwidth() const {
    return read([](VimbaDeviceState const& d) { return d.bandwidth; }, std::uint32_t{0});
}

IDevice::update_future Vimba::set_IntegrationTime(double time) {
    return relay(retimed(&VimbaDeviceState::integration_t::integrationTime, "integration time", time));
}

double Vimba::get_IntegrationTime() const {
    return read([](VimbaDeviceState const& d) { return d.integration.value.integrationTime.value; }, 0.0);
}

double Vimba::get_IntegrationTimeFacts() const {
    return read([](VimbaDeviceState const& d) { return d.integration.value.integrationTimeFact.value; }, 0.0);
}

IDevice::update_future Vimba::set_IntegrationTimeFacts(double factor) {
    return relay(retimed(&VimbaDeviceState::integration_t::integrationTimeFact, "integration time factor", factor));
}

double Vimba::get_Gain() const {
    return read([](VimbaDeviceState const& d) { return d.gain.value.value; }, 0.0);
}

IDevice::update_future Vimba::set_Gain(double gain) {
    return relay([&](VimbaDeviceState& d) {
        auto clamped = d.gain.value;
        clamped.set(gain);
        common::warn_when_clamped("gain", d.displayName, gain, clamped.value);
        return d.gain.set(clamped);
    });
}

IDevice::update_future Vimba::set_pixelFormat(std::string const& name) {
    // Without a state the future carries the error, whereas an unknown name is logged and thrown
    // at once, before the state is touched.
    if (!state) return refused();
    auto const stored = mapped_pixel_format(name);
    if (!stored) {
        log_error(format_t(translate("Unknown or unsupported pixel format '{1}' on device {2}")) % to_valid_wstr(name) %
                      to_valid_wstr(get_DisplayName()),
                  "hspex_libs");
        throw common::exception_invalid_value(translate("invalid value exception"), 1);
    }
    return relay([&](VimbaDeviceState& d) { return d.pixelFormat.set(*stored); });
}

std::string Vimba::get_pixelFormat() const {
    return read([](VimbaDeviceState const& d) { return d.pixelFormat.value; }, std::string());
}

std::vector<std::string> Vimba::get_availablePixelFormats() const {
    return read([](VimbaDeviceState const& d) { return d.availpixelFormat; }, std::vector<std::string>());
}

IDevice::update_future Vimba::set_binning(bool) { return common::relayed_types::noop_promise(); }

std::pair<std::uint64_t, std::int64_t> Vimba::findClosestTriggerToTimestamp(time_point reference,
                                                                            time_point deadline) const {
    if (!state || !frameBuffer) return {0, 0};
    // At 25 fps a frame may lie up to 40 ms from the reference.
    auto const period = frame_period_ms(get_FPS());
    auto const [frameId, deviation] = frameBuffer->find(reference, deadline, period);
    // A negative ID means no match. The caller then gets the ID of the next frame with deviation
    // 0, so a deviation of 0 does not prove a hit.
    if (frameId < 0) return {get_NextTriggerID(), 0};
    return {static_cast<std::uint32_t>(frameId), deviation};
}

void Vimba::dropOldBuffers(time_point limit) {
    if (frameBuffer) frameBuffer->dropOlderThan(limit);
}

std::uint64_t Vimba::get_availableFramesCount() const { return frameBuffer ? frameBuffer->size() : 0; }

bool Vimba::get_binning() const { return false; }

std::string Vimba::get_channelName() const {
    return read([](VimbaDeviceState const& d) { return d.channel; }, std::string());
}

}  // namespace vexlar::mods::vimba
