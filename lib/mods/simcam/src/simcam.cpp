/*
 * Runs a simulated camera: one worker thread wakes every 20 ms, settles the settings and triggers
 * left in a locked state, and draws a text image when the frame rate or a software trigger calls
 * for one. Setters store their value and hand back a future that the worker completes; getters
 * read the same state under a read lock. Finished frames go into a buffer with a lock of its own,
 * where getData waits for them by number. The data callback runs on the worker after the state is
 * let go. The constructor starts the worker last, and the destructor requests the stop before it
 * joins.
 */
#include "vexlar/mods/simcam/simcam.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/threads/future.hpp"
#include "vexlar/threads/thread.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/tools.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/mods/chrono_frame_buffer.hpp"
#include "vexlar/mods/host_factory.hpp"
#include "vexlar/mods/simcam/simcam_device_state.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace vexlar::mods::simcam {

namespace {

using namespace std::chrono_literals;
using common::relayed_types::update_status;
using milliseconds = std::chrono::milliseconds;
using locked_state = common::locked_type<SimCamDeviceState>;
using TriggerMode = data::TriggerMode::TriggerMode;

// The worker's pace: how often it takes up settings and triggers and looks whether a frame is due.
constexpr auto cycle = 20ms;

// Whole milliseconds derived from a frame rate, kept within 1 .. 2^31 - 1 while still a double: the smallest
// rate gives an infinite period, a rate above 1000 a period of 0.
std::int64_t whole_ms(double milliseconds) {
    // Clamped before the cast, since converting a double beyond the integer's range is undefined.
    // A rate of 5000 gives 1000 / 5000 = 0.2, rounded to 0 by the caller and lifted to 1 here.
    return static_cast<std::int64_t>(std::clamp(milliseconds, 1.0, 2147483647.0));
}

// Gives a refused setting the same form as an accepted one: a future, already ready, that rethrows
// the error from get(). The shared result outlives the local promise.
std::shared_future<update_status> failed(std::exception_ptr error) {
    std::promise<update_status> promise;
    promise.set_exception(std::move(error));
    return promise.get_future().share();
}

// The worker's drawing of a frame's text, kept from frame to frame. The first three lines change only with the
// camera's channel or size: drawn once on black into `heading`, which then starts every frame's drawing, so
// that a frame is drawn exactly as all six lines in order on black.
struct frame_canvas {
    // The text `heading` was drawn with, compared with the wanted lines to see whether the stored
    // image still holds. Empty at first, so the first frame draws it.
    std::vector<std::string> heading_lines;
    cv::Mat heading;
    cv::Mat drawing;
};

// `lines` in white from the `first`-th line on (counted from 0), 80 pixels apart.
void draw_lines(cv::Mat& image, std::vector<std::string> const& lines, int first) {
    // putText takes the bottom left corner of the text: the first line stands at y = 80 and, with
    // `first` = 3, the fourth at 320. OpenCV clips whatever falls outside, so a small image just
    // shows fewer lines.
    int y = 80 * (first + 1);
    for (auto const& line : lines) {
        cv::putText(image, line, cv::Point(10, y), cv::FONT_HERSHEY_SIMPLEX, 2.0, cv::Scalar(255), 2, cv::LINE_AA);
        y += 80;
    }
}

// Six lines about the frame, drawn white on black, then × 16 into the 12-bit range of 16-bit pixels, straight
// into the new frame's memory.
std::shared_ptr<data::GenericData<std::uint16_t>> render_frame(frame_canvas& canvas, SimCamDeviceState const& state,
                                                               std::string const& id, std::uint64_t number,
                                                               std::int64_t time_ms) {
    std::vector<std::string> heading_lines{"SimCam Raw IMAGE", "source = " + id, "channel name = " + state.channel};
    if (heading_lines != canvas.heading_lines || canvas.heading.rows != state.rows ||
        canvas.heading.cols != state.columns) {
        canvas.heading = cv::Mat(state.rows, state.columns, CV_8UC1, cv::Scalar(0));
        draw_lines(canvas.heading, heading_lines, 0);
        canvas.heading_lines = std::move(heading_lines);
    }
    // Copied, not assigned: assigning a cv::Mat shares its pixels, and each frame's own lines
    // would then pile up on the heading.
    canvas.heading.copyTo(canvas.drawing);
    draw_lines(canvas.drawing,
               {"frame-no = " + std::to_string(number),
                "inttime = " + std::to_string(state.integration.value.exposureTime.value),
                "time = " + std::to_string(time_ms)},
               3);
    auto frame = data::GenericData<std::uint16_t>::create(static_cast<std::uint64_t>(state.rows),
                                                          static_cast<std::uint64_t>(state.columns), 1,
                                                          data::MemoryFactory::host_args());
    // Of the frame's size and type, so convertTo writes into it rather than allocating.
    cv::Mat pixels = frame->_getMatHeader();
    // White becomes 255 × 16 = 4080, just below the 12-bit maximum of 4095.
    canvas.drawing.convertTo(pixels, CV_16U, 16, 0);
    return frame;
}

std::shared_ptr<data::CamDataInfo> frame_info(SimCamDeviceState const& state, ICam::time_point timestamp) {
    auto info = std::make_shared<data::CamDataInfo>();
    info->timestamp = timestamp;
    info->integration_time = state.integration.value.exposureTime.value;
    info->gain = 1.0;
    // Fits the pixels of render_frame, which need 12 bits at most. The pixel format held in the
    // state has no influence on the drawing.
    info->bit_depth = 12;
    info->temperature = 1.0;
    info->width = state.rows;
    info->height = state.columns;
    info->sensor_info = "SimCam";
    info->driver = "SimCam";
    info->user_field = "simcam image";
    info->averages = 1;
    info->raw_frame_id = 0;
    info->pixel_format = "";
    info->binning = false;
    return info;
}

// Folds the accepted spellings into one stored name: MULTI12P, Mono12p and Mono12Packed all give
// Mono12Packed. The match is exact, case included; an unknown name gives an empty string, which
// set_pixelFormat takes as a refusal.
std::string stored_pixel_format(std::string const& requested) {
    static threads::immortal<std::map<std::string, std::string>> const formats({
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
        {"MULTI10P", "Mono10Packed"},
        {"Mono10p", "Mono10Packed"},
        {"Mono10Packed", "Mono10Packed"},
        {"MULTI12P", "Mono12Packed"},
        {"Mono12p", "Mono12Packed"},
        {"Mono12Packed", "Mono12Packed"},
        {"MULTI14P", "Mono14Packed"},
        {"Mono14p", "Mono14Packed"},
        {"Mono14Packed", "Mono14Packed"},
    });
    auto const found = formats->find(requested);
    return found == formats->end() ? std::string() : found->second;
}

}  // namespace

// What the callers' threads and the worker share. The lock order is the state first, then
// callbackMutex, as make_frame takes them; asking for the state while holding callbackMutex could
// deadlock.
struct SimCam::pimpl {
    // The same clock is handed to the state, so the simulated boot and the frame times follow one
    // source of time.
    std::shared_ptr<sim_clock> clock;
    // Replaced and emptied only under the state's lock.
    data_callback dataCallback;
    // Locks itself: getData waits in it for the frames the worker inserts.
    std::shared_ptr<data::tools::ChronoFrameBuffer> frameBuffer;
    // Null when the element could not be used.
    std::shared_ptr<locked_state> state;
    // Written before the worker starts and only read afterwards, so it is used without a lock.
    std::string id;
    sim_clock::time_point workerStart;
    // Set under the state's lock when the worker hands a callback over, cleared when the call has ended.
    threads::mutex callbackMutex;
    threads::condition_variable callbackIdle;
    bool callbackRunning = false;
    // The worker's alone: only it makes frames.
    frame_canvas canvas;
    threads::thread worker;

    void run(std::stop_token const& stop);
    // Returns the frame's data callback, to be made once the state is let go; empty without a callback.
    std::function<void()> make_frame(SimCamDeviceState& state);
    void call_back(data_callback const& callback, std::uint64_t number, double exposure);
    void replace_callback(data_callback callback);

    // A setter's change under the state's write lock; a value the change refuses ends up in the future.
    template <class Change>
    update_future change(Change&& apply) {
        if (!state) return unusable();
        try {
            // The accessor is a temporary that lives until the return value is complete, so all of
            // `apply` runs under the lock. Exceptions other than an invalid value leave through
            // the setter.
            return apply(*state->get_mutable_accessor());
        } catch (common::exception_invalid_value const&) {
            return failed(std::current_exception());
        }
    }

    // Sets the time or the factor and makes the exposure time their product, within its own limits.
    update_future change_integration(common::clampy<double> SimCamDeviceState::integration_t::*part,
                                     char const* setting, double value) {
        return change([part, setting, value](SimCamDeviceState& s) {
            // Worked on as a copy, so that a refused value leaves the stored one untouched. The
            // product uses the clamped part: with a factor maximum of 50, asking for 250 makes the
            // exposure 50 times the integration time, before its own limits apply.
            auto times = s.integration.value;
            (times.*part).set(value);
            common::warn_when_clamped(setting, s.displayName, value, (times.*part).value);
            times.exposureTime.set(times.integrationTime.value * times.integrationTimeFact.value);
            return s.integration.set(times);
        });
    }

    // A getter's answer under the state's read lock; `fallback` without a state.
    template <class Read, class T = std::invoke_result_t<Read, SimCamDeviceState const&>>
    T read(Read&& answer, T fallback = T{}) const {
        if (!state) return fallback;
        // The answers are plain values, copied before the lock is dropped, so no caller keeps a
        // reference into the state.
        return answer(*state->get_accessor());
    }

    static update_future unusable() {
        return failed(std::make_exception_ptr(
            common::exception_invalid_state(translate("The simulated camera could not read its device element."), 1)));
    }
};

void register_module() {
    // generate is registered rather than a constructor, because it can answer with a null pointer
    // for an element that cannot be used.
    HostFactory<IDevice>::register_module({"SimCam", "MODS_DEVICE_SIMCAM", "Simulated Device", &SimCam::generate});
}

std::shared_ptr<IDevice> SimCam::generate(pugi::xml_node const& device) {
    std::shared_ptr<SimCam> camera(new SimCam(device), &data::ForeignDelete::static_release);
    // The constructor logs a bad element instead of throwing, so a missing state is the sign of
    // failure.
    if (!camera->impl->state) return nullptr;
    return camera;
}

SimCam::SimCam(pugi::xml_node const& device, std::shared_ptr<sim_clock> clock) : impl(std::make_unique<pimpl>()) {
    impl->clock = std::move(clock);
    impl->id = device.attribute("id").value();
    try {
        auto state = locked_state::make_shared(device, impl->clock);
        std::stop_token stop;
        {
            auto const read = state->get_accessor();
            // Copied out so that the worker can watch for a stop without locking the state.
            stop = read->stopRequested.get_token();
            impl->frameBuffer = std::make_shared<data::tools::ChronoFrameBuffer>(
                read->displayName, static_cast<std::uint32_t>(read->maxBufHeld));
        }
        // In place before the thread starts, because run() uses the state without testing it for
        // null.
        impl->state = std::move(state);
        // Taken here rather than on the thread, so that frame times never depend on when the thread starts.
        impl->workerStart = impl->clock->now();
        impl->worker = threads::thread([this, stop] { impl->run(stop); });
    } catch (...) {
        // The thread's start can fail after the state was stored, so both are taken back here. A
        // null state is what makes getters fall back, setters fail and generate() return null.
        impl->state.reset();
        impl->frameBuffer.reset();
        common::exception_handler(translate("WN0498H7XO"), common::level::error, false, "hspex_libs");
    }
}

SimCam::~SimCam() {
    // The accessor is gone at the end of this statement, before the join. Holding it longer would
    // deadlock, since the worker may need the lock to finish its cycle. The request also cuts the
    // simulated boot short.
    if (impl->state) impl->state->get_mutable_accessor()->stopRequested.request_stop();
    if (impl->worker.joinable()) impl->worker.join();
}

// Each cycle waits, settles pending settings under the lock, decides whether a frame is due, makes
// it under a second lock and makes the callback under none.
void SimCam::pimpl::run(std::stop_token const& stop) {
    // The setters of a callback's call wait for this thread, which the camera's destruction joins.
    threads::callbacks_passed_on const passed;
    common::setOwnThreadName("SimCam");
    auto lastFrameTime = workerStart;
    bool announced = false;
    // Guards no data; the condition variable needs a lock to wait with, and the wait serves as a
    // sleep that a stop can interrupt.
    threads::mutex pace_mutex;
    threads::condition_variable_any paced;
    while (true) {
        {
            // Real time even on a driven clock, so that triggers and settings are served while it stands still;
            // nothing but a stop request ends the wait early, and the state is not locked meanwhile.
            std::unique_lock lock(pace_mutex);
            paced.wait_for(lock, stop, cycle, [] { return false; });
        }
        if (stop.stop_requested()) return;
        TriggerMode mode;
        bool triggered;
        {
            auto const access = state->get_mutable_accessor();
            SimCamDeviceState& current = *access;
            // Until the boot is over nothing is settled: a setter called earlier has its value
            // stored, but its future stays open.
            if (!current.startupTask.ready()) continue;
            if (!announced) {
                log_debug("[" + id + "] online!");
                announced = true;
            }
            // Completes the futures the setters handed out. No device stands behind the values, so
            // acknowledging them is all there is to do.
            current.fps.set_done();
            current.gain.set_done();
            current.integration.set_done();
            current.stoppedVariables.set_done();
            // Applied once per request, because it moves startTime: adding the same value in every
            // cycle would make the frame times run away. An adjustment of 500 puts later frames
            // 500 ms ahead.
            if (current.clockAdjustment.pending) {
                current.startTime += milliseconds(current.clockAdjustment.value);
                current.clockAdjustment.set_done();
            }
            // Copied out so that the choice below needs no lock. A mode changed in between counts
            // from the next cycle.
            mode = current.stoppedVariables.value.triggerMode;
            triggered = current.softwareTrigger.pending;
            current.running.set_done();
            // A stopped camera still acknowledges settings but leaves a software trigger pending.
            // It is served once the camera runs, while the caller of trigger() may have timed out
            // by then.
            if (!current.running.value) continue;
        }
        auto const now = clock->now();
        std::function<void()> delivery;
        try {
            if (mode == data::TriggerMode::InternalClock) {
                auto const access = state->get_mutable_accessor();
                double const fps = access->fps.value.value;
                // Looked at once per cycle: at 30 fps the period is round(33.33) = 33 ms, and with
                // wake-ups 20 ms apart a frame falls due at the second one, after about 40 ms. The
                // rate is read afresh, so a new one applies to the period already running.
                if (std::chrono::duration_cast<milliseconds>(now - lastFrameTime).count() >
                    whole_ms(std::round(1000.0 / fps))) {
                    log_info("SimCam FPS: " + std::to_string(fps));
                    delivery = make_frame(*access);
                    // Reached only when make_frame did not throw. Otherwise the frame is still
                    // due, and the next cycle tries again under a new number.
                    lastFrameTime = now;
                }
            } else if (triggered) {
                {
                    auto const access = state->get_mutable_accessor();
                    delivery = make_frame(*access);
                    // Done only after the frame is in the buffer, so that a trigger() whose wait
                    // succeeds is followed by a getData that need not wait for the worker.
                    access->softwareTrigger.set_done();
                }
                lastFrameTime = now;
            }
        } catch (...) {
            // A frame that cannot be made (no memory for it) is lost; the camera carries on.
            common::exception_handler(translate("The simulated camera could not make a frame."), common::level::error,
                                      false, "hspex_libs");
        }
        // Called with no lock held, so the callback may take its time and use the camera's getters
        // and setters.
        if (delivery) delivery();
    }
}

// Needs the state's write lock, which run() holds around the call: it advances the frame counter
// and copies the callback.
std::function<void()> SimCam::pimpl::make_frame(SimCamDeviceState& current) {
    auto const now = clock->now();
    // Adjustments of startTime shift the frame's time but not the pace, which run() measures on
    // the clock itself. With startTime 500 ms after workerStart, a frame made 1000 ms after
    // workerStart is stamped 1500 ms after it, and time_ms is 1500.
    auto const timestamp = current.startTime + std::chrono::duration_cast<milliseconds>(now - workerStart);
    // Counted up before use, so the number is the old counter + 1, which is what trigger() and
    // get_NextTriggerID() foretell.
    std::uint64_t const number = ++current.frameCounter;
    std::int64_t const time_ms = std::chrono::duration_cast<milliseconds>(timestamp - workerStart).count();

    data::frame_data_map frame;
    frame[current.channel] = render_frame(canvas, current, id, number, time_ms);
    // Image and description travel in one map: for a channel `raw` the keys are `raw` and
    // `raw_info`.
    frame[current.channel + "_info"] = frame_info(current, timestamp);
    // Inserted before the callback is handed over, so that the callback can already fetch the
    // frame by its number.
    frameBuffer->insert(number, timestamp, frame);

    if (!dataCallback) return {};
    log_debug("[" + id + "] calling ACQ trigger for frame [" + std::to_string(number) + "]");
    {
        std::lock_guard const lock(callbackMutex);
        // Set now and not when the call begins: replace_callback swaps under the state's lock, so
        // it would otherwise see no call running in the gap between this function and the call,
        // and return too early.
        callbackRunning = true;
    }
    // Callback, number and exposure are captured by value, because the state may change as soon as
    // it is let go.
    return [this, callback = dataCallback, number, exposure = current.integration.value.exposureTime.value] {
        call_back(callback, number, exposure);
    };
}

void SimCam::pimpl::call_back(data_callback const& callback, std::uint64_t number, double exposure) {
    // Clears the flag in a destructor, so that it happens even when the callback throws. A flag
    // left set would keep replace_callback waiting forever.
    struct call_ended {
        pimpl& owner;
        ~call_ended() {
            {
                std::lock_guard const lock(owner.callbackMutex);
                owner.callbackRunning = false;
            }
            owner.callbackIdle.notify_all();
        }
    } const ended{*this};
    callback(number, exposure);
}

void SimCam::pimpl::replace_callback(data_callback callback) {
    if (!state) return;
    {
        auto const access = state->get_mutable_accessor();
        // `callback` now holds the old one, which is destroyed on return, outside the state's
        // lock, so destructors of what it captured cannot meet that lock held by this thread.
        std::swap(dataCallback, callback);
    }
    // The worker itself may replace its callback from inside a call.
    if (std::this_thread::get_id() == worker.get_id()) return;
    std::unique_lock lock(callbackMutex);
    // From here on no call of the replaced callback is under way, so a caller on another thread
    // may destroy what it refers to.
    callbackIdle.wait(lock, [this] { return !callbackRunning; });
}

// Asks for one frame and waits for the worker to make it. Returns the number foretold for it, or 0
// without a usable camera or while the internal clock sets the pace.
std::uint64_t SimCam::trigger() {
    if (!impl->state) return 0;
    std::uint64_t number = 0;
    std::string name;
    std::shared_future<update_status> request;
    {
        auto const access = impl->state->get_mutable_accessor();
        if (access->stoppedVariables.value.triggerMode == data::TriggerMode::InternalClock) return 0;
        // Taken under the same lock as the request, so that no frame can slip in between and use
        // up the number. Two triggers within one cycle foretell the same number: the earlier
        // request ends as `overwritten`, and one frame serves both.
        number = access->frameCounter + 1;
        name = access->displayName;
        request = access->softwareTrigger.set({});
    }
    // Stands outside the block above because read() takes the state's lock itself.
    double const integration = impl->read([](auto const& s) { return s.integration.value.integrationTime.value; });
    // Kept within 32 bits before the conversion: the largest integration time would overflow it.
    double const wait = std::min(std::ceil(1.5 * integration) + 100.0, 4294967295.0);
    if (threads::wait_result_for(request, milliseconds(static_cast<std::uint32_t>(wait))) !=
        std::future_status::ready) {
        // The request is not withdrawn, so the frame may still arrive under the returned number.
        log_error(format_t(translate("{1} trigger timed out.")) % to_valid_wstr(name), "hspex_libs");
        return number;
    }
    if (threads::get_result(request) == update_status::overwritten)
        log_warning(format_t(translate("{1} trigger skipped.")) % to_valid_wstr(name), "hspex_libs");
    return number;
}

std::uint64_t SimCam::get_NextTriggerID() const {
    // A forecast that holds until the next frame is made; 0 without a state.
    return impl->read([](auto const& s) { return s.frameCounter + 1; });
}

double SimCam::get_AcquisitionTime() const { return get_IntegrationTime(); }

double SimCam::get_temperature() const { return 0.0; }

void SimCam::setNode(int, bool) { log_debug("SimCam::setNode() not implemented"); }

data::frame_data_map SimCam::getData(std::uint64_t frame_id, int timeout_ms) {
    if (!impl->state) return {};
    std::string const name = get_DisplayName();
    // The state is not locked during this wait: the worker needs it to make the very frame
    // awaited. A time-out and an unusable camera both give an empty map.
    if (auto frame = impl->frameBuffer->wait_extract(frame_id, milliseconds(timeout_ms))) return std::move(*frame);
    log_debug(name + " polling data timeout");
    return {};
}

void SimCam::flush() {}

std::string SimCam::get_ID() const { return impl->id; }

std::string SimCam::get_DisplayName() const {
    return impl->read([](auto const& s) { return s.displayName; });
}

std::string SimCam::get_SensorInfo() const { return "SimCam"; }

std::string SimCam::get_UserField() const { return "SimCam"; }

std::string SimCam::get_Plugin() const { return "SimCam2"; }

bool SimCam::get_IsBusy() const { return false; }

bool SimCam::get_IsAvailable() const {
    // False during the simulated boot, and also without a state.
    return impl->read([](auto const& s) { return s.startupTask.ready(); });
}

void SimCam::registerDataCallback(data_callback callback) { impl->replace_callback(std::move(callback)); }

// With an empty callback make_frame still stores frames but hands over no call.
void SimCam::unregisterDataCallback() { impl->replace_callback({}); }

std::vector<TriggerMode> SimCam::get_SupportedTriggerModes() const {
    return {data::TriggerMode::Software, data::TriggerMode::InternalClock};
}

TriggerMode SimCam::get_TriggerMode() const {
    return impl->read([](auto const& s) { return s.stoppedVariables.value.triggerMode; }, data::TriggerMode::Software);
}

IDevice::update_future SimCam::set_TriggerMode(TriggerMode mode) {
    return impl->change([mode](SimCamDeviceState& s) {
        auto stopped = s.stoppedVariables.value;
        // These two modes also set the camera running. In run(), a mode other than InternalClock
        // makes a frame only on a software trigger.
        if (mode == data::TriggerMode::External || mode == data::TriggerMode::Free) s.running.set(true);
        stopped.triggerMode = mode;
        return s.stoppedVariables.set(stopped);
    });
}

bool SimCam::get_Run() const {
    return impl->read([](auto const& s) { return s.running.value; });
}

IDevice::update_future SimCam::set_Run(bool run) {
    return impl->change([run](SimCamDeviceState& s) { return s.running.set(run); });
}

IDevice::update_future SimCam::set_FPS(double fps) {
    if (!impl->state) return pimpl::unusable();
    // Written as a negation so that NaN is refused along with 100 and above. Zero and negative
    // rates pass and are left to the clamping.
    if (!(fps < 100))
        return failed(std::make_exception_ptr(common::exception_invalid_value(translate("FPS test exception"), 1)));
    return impl->change([fps](SimCamDeviceState& s) {
        // Copied together with its limits, so that the new rate is clamped to those read from the
        // element.
        auto rate = s.fps.value;
        rate.set(fps);
        return s.fps.set(rate);
    });
}

double SimCam::get_FPS() const {
    return impl->read([](auto const& s) { return s.fps.value.value; });
}

IDevice::update_future SimCam::adjust_internalClock(int milliseconds) {
    if (!impl->state) return pimpl::unusable();
    log_info("Sim Cam adjust clock by " + std::to_string(milliseconds));
    // The worker moves startTime by this amount; a negative number sets the frame times back.
    return impl->change([milliseconds](SimCamDeviceState& s) { return s.clockAdjustment.set(milliseconds); });
}

std::uint32_t SimCam::get_bandwidth() const { return 0; }

IDevice::update_future SimCam::set_IntegrationTime(double milliseconds) {
    // The member pointer names the part to replace; the factor keeps its value and enters the new
    // product.
    return impl->change_integration(&SimCamDeviceState::integration_t::integrationTime, "integration time",
                                    milliseconds);
}

double SimCam::get_IntegrationTime() const {
    return impl->read([](auto const& s) { return s.integration.value.integrationTime.value; });
}

double SimCam::get_IntegrationTimeFacts() const {
    return impl->read([](auto const& s) { return s.integration.value.integrationTimeFact.value; });
}

IDevice::update_future SimCam::set_IntegrationTimeFacts(double factor) {
    return impl->change_integration(&SimCamDeviceState::integration_t::integrationTimeFact, "integration time factor",
                                    factor);
}

double SimCam::get_Gain() const {
    return impl->read([](auto const& s) { return s.gain.value.value; });
}

IDevice::update_future SimCam::set_Gain(double gain) {
    return impl->change([gain](SimCamDeviceState& s) {
        auto value = s.gain.value;
        value.set(gain);
        common::warn_when_clamped("gain", s.displayName, gain, value.value);
        return s.gain.set(value);
    });
}

IDevice::update_future SimCam::set_pixelFormat(std::string const& format) {
    // Capturing by reference is sound because change() runs the lambda before it returns.
    return impl->change([&format](SimCamDeviceState& s) {
        auto stopped = s.stoppedVariables.value;
        // An unknown format is logged and the current one kept. The future then completes as for a
        // valid one, so the caller can tell only from the log or get_pixelFormat.
        if (std::string const stored = stored_pixel_format(format); !stored.empty())
            stopped.pixelFormat = stored;
        else
            log_error(format_t(translate("{1} unknown/unsupported pixel format: '{2}'")) %
                          to_valid_wstr(s.displayName) % to_valid_wstr(format),
                      "hspex_libs");
        return s.stoppedVariables.set(stopped);
    });
}

std::string SimCam::get_pixelFormat() const {
    return impl->read([](auto const& s) { return s.stoppedVariables.value.pixelFormat; });
}

std::vector<std::string> SimCam::get_availablePixelFormats() const {
    return impl->read([](auto const& s) { return s.stoppedVariables.value.availpixelFormat; });
}

IDevice::update_future SimCam::set_binning(bool) {
    if (!impl->state) return pimpl::unusable();
    return common::relayed_types::noop_promise();
}

std::pair<std::uint64_t, std::int64_t> SimCam::findClosestTriggerToTimestamp(time_point target,
                                                                             time_point deadline) const {
    if (!impl->state) return {0, 0};
    double const fps = get_FPS();
    // The tolerance is one frame period in whole milliseconds: at 30 fps, 33.33 is cut to 33.
    auto const tolerance = static_cast<std::uint32_t>(whole_ms(std::trunc(1000.0 / fps)));
    auto const [id, offset] = impl->frameBuffer->find(target, deadline, tolerance);
    // A negative id means that no frame matched; the answer is then the number of the next frame,
    // with an offset of 0.
    if (id < 0) return {get_NextTriggerID(), 0};
    return {static_cast<std::uint32_t>(id), offset};
}

void SimCam::dropOldBuffers(time_point limit) {
    // The buffer is null when the constructor failed, just like the state.
    if (impl->frameBuffer) impl->frameBuffer->dropOlderThan(limit);
}

std::uint64_t SimCam::get_availableFramesCount() const {
    if (!impl->frameBuffer) return 0;
    return impl->frameBuffer->size();
}

bool SimCam::get_binning() const { return false; }

std::string SimCam::get_channelName() const {
    return impl->read([](auto const& s) { return s.channel; });
}

}  // namespace vexlar::mods::simcam
