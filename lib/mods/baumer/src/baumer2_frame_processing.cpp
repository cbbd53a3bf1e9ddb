// The road of one Baumer buffer: from the SDK's new-buffer callback through the bounded processing queue and
// a "BaumerAcquisition" pool job to a frame delivered to the facade, then back to the stream.
#include "baumer2_link_common.hpp"
#include "baumer2_pixel_data.hpp"

#include "vexlar/common/event_queue.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/literals.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/threads/callbacks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <numeric>
#include <sstream>

namespace vexlar::mods::baumer {

using BGAPI2::Exceptions::IException;
using clock = std::chrono::system_clock;

namespace {

// Limits how long the SDK's callback waits for room in the queue. That wait holds up the delivery
// thread, hence the short time.
constexpr auto queue_wait = std::chrono::milliseconds(10);
// Limits how long a job waits for a buffer. Jobs may outnumber buffers, since a dropped buffer
// still posts one and closeStream empties the queue.
constexpr auto job_wait = std::chrono::milliseconds(250);
// How far a capture may seem to lie after its buffer's arrival before the buffer counts as stamped by the counter
// before its restart: the restart command's own latency and the two clocks' drift stay far below it, while a
// running camera's counter restarts no sooner than ten seconds after its last synchronisation (the one at the
// start comes before the first frame).
constexpr auto counter_restart_tolerance = std::chrono::seconds(1);
// The averaging window in frames stays within this, whatever the period and rate.
constexpr double window_limit = 1'000'000;

// In seconds. Read on the first call and kept in a static, so a changed setting takes effect with
// the next start of the process. A missing or unreadable setting gives 10.
std::int64_t averaging_period_s() {
    static std::int64_t const period = [] {
        auto const setting = common::settings_file::instance("").get_property("fpsAveragingPeriod");
        return common::pugixml::evaluate_attribute_optional<std::int64_t>(
                   common::pugixml::property_node(setting).get_value_attribute())
            .value_or(10);
    }();
    return period;
}

bool profiling_on() {
    // Fixed at first use, like the averaging period, which also spares a settings lookup per
    // frame.
    static bool const on =
        common::settings_file::instance("").get(common::literals_settings_file::enable_measurement_profiling);
    return on;
}

// Whether a rate report is due for the whole process; at most one per averaging period.
bool rate_report_due() {
    // Shared by all links: whichever asks first once the period is over gets true and restarts it
    // for the others. With a period of 10, a call 9.9 s after the last report gets false and one
    // at 10 s gets true. The clock starts at the first call.
    static threads::mutex mutex;
    static clock::time_point last = clock::now();
    std::lock_guard const lock(mutex);
    auto const now = clock::now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count() < averaging_period_s() * 1000)
        return false;
    last = now;
    return true;
}

// Pads to 16 digits, the full width of 64 bits: 255 becomes 00000000000000FF.
std::string hex16(std::uint64_t value) {
    std::ostringstream text;
    text << std::uppercase << std::hex << std::setw(16) << std::setfill('0') << value;
    return text.str();
}

// The flag shows in the exponent: at the stream's default precision 125000000 is written as
// 1.25E+08.
std::string upper_double(double value) {
    std::ostringstream text;
    text << std::uppercase << value;
    return text.str();
}

}  // namespace

// Counts a job of the link from its posting until it has run or was dropped unrun.
struct Baumer2DeviceLink::job_ticket {
    explicit job_ticket(Baumer2DeviceLink& link) : link(link) {
        std::lock_guard const lock(link.jobs_mutex);
        ++link.jobs_outstanding;
    }
    // Notifies while still holding the mutex: a thread waiting for zero, which may go on to
    // destroy the link, cannot get past its wait before notify_all has been called.
    ~job_ticket() {
        std::lock_guard const lock(link.jobs_mutex);
        if (--link.jobs_outstanding == 0) link.jobs_done.notify_all();
    }
    // A copy would lower the count a second time. The posted job therefore shares one ticket
    // through a shared_ptr, however often the job itself is copied.
    job_ticket(job_ticket const&) = delete;
    job_ticket& operator=(job_ticket const&) = delete;

    Baumer2DeviceLink& link;
};

// Hands the image back to the SDK. As with buffer_deleter, nothing may leave a deleter, so a
// failure is only logged.
void types::image_deleter(BGAPI2::Image* image) {
    try {
        log_debug("release image");
        image->Release();
    } catch (...) {
        log_debug("failed to release image. Connection lost?");
    }
}

clock::time_point impl::convert_baumer_timestamp_to_vexlar_timestamp(Baumer2DeviceState const& state,
                                                                     std::uint64_t ticks) {
    return convert_baumer_timestamp_to_vexlar_timestamp(state.clock_sync_time, state.clock_sync_ticks,
                                                        state.device_time_frequency, ticks);
}

// Measures the distance in ticks from the last synchronisation, a moment known on both clocks, and
// adds it to the host time of that moment. At 1,000,000,000 ticks per second a microsecond has
// 1000 ticks, so a stamp 5,000,000 ticks after the synchronisation lies 5000 µs after sync_time.
clock::time_point impl::convert_baumer_timestamp_to_vexlar_timestamp(clock::time_point sync_time,
                                                                     std::uint64_t sync_ticks,
                                                                     std::uint64_t ticks_per_second,
                                                                     std::uint64_t ticks) {
    // Unsigned subtraction wraps, and the signed view of the result is the true distance: 400 -
    // 1000 becomes -600. Stamps from before the synchronisation are thus placed before sync_time.
    auto const delta = static_cast<std::int64_t>(ticks - sync_ticks);
    double const ticks_per_us = static_cast<double>(ticks_per_second) / 1'000'000.0;
    // 64-bit microseconds: a count of 32 bits would wrap after 71.6 minutes without a synchronisation.
    auto const microseconds = [&](std::int64_t amount) {
        return std::chrono::microseconds(static_cast<std::int64_t>(static_cast<double>(amount) / ticks_per_us));
    };
    if (delta > 0) return sync_time + microseconds(delta);
    return sync_time - microseconds(-delta);
}

// Zero unless the legacy mode is on. The effective integration time is in milliseconds, so the
// factor 1000 yields microseconds: 2.5 ms gives 2500, and fractions of a microsecond are cut off.
std::chrono::microseconds impl::readout_correction(Baumer2DeviceState const& state) {
    if (state.timestamp_mode != 1) return {};
    return std::chrono::microseconds(
        static_cast<std::uint32_t>(state.exposure.value.effective_integration_time.value * 1000));
}

// Averages the newest intervals and returns the inverse as frames per second. The window is period
// times rate, rounded up: 10 s at 25.5 fps keeps 255 intervals. Older ones are erased from the
// caller's vector, which also stops it from growing. A mean of 40,000 µs gives 25 fps.
double impl::received_frame_rate(std::vector<std::uint64_t>& intervals_us, std::int64_t period_s, double fps) {
    double const wanted = std::ceil(static_cast<double>(period_s) * fps);
    // A NaN would pass through clamp, and converting it to an integer is undefined, so it is
    // replaced by a window of 1.
    auto const window = static_cast<std::uint32_t>(std::isnan(wanted) ? 1.0 : std::clamp(wanted, 1.0, window_limit));
    if (intervals_us.size() > window)
        intervals_us.erase(intervals_us.begin(), intervals_us.end() - static_cast<std::ptrdiff_t>(window));
    if (intervals_us.empty()) return 0;
    double const mean =
        std::accumulate(intervals_us.begin(), intervals_us.end(), 0.0) / static_cast<double>(intervals_us.size());
    // Frames with equal stamps give intervals of 0; the rate is then reported as 0 instead of
    // dividing by zero.
    if (mean <= 0) return 0;
    return 1.0 / (mean / 1'000'000.0);
}

void Baumer2DeviceLink::newBufferEventHandler(void* user, BGAPI2::Buffer* buffer) {
    // Taken before anything else, logging included: processBuffer compares this time with the
    // capture time to recognise stamps from before a counter restart, and uses it to put buffers
    // in order.
    auto const arrival = host_now();
    // Closing the stream waits for this call to return: an application callback that waited for the link's
    // device thread, which closes it, would never return.
    threads::callbacks_passed_on const passed;
    log_debug("Baumer2DeviceLink: New 'new buffer event' received");
    if (!buffer) return;
    log_debug("Baumer2DeviceLink: New buffer has frame ID " + std::to_string(buffer->GetFrameID()));
    static_cast<Baumer2DeviceLink*>(user)->insertNewBufferToProcessingQueue(buffer, arrival);
}

// Runs on the SDK's delivery thread. It waits briefly for room and hands the pixel work to the
// pool; if the queue stays full, the frame is lost but its buffer returns to the stream at once,
// so the camera doesn't run out of buffers.
void Baumer2DeviceLink::insertNewBufferToProcessingQueue(BGAPI2::Buffer* buffer, clock::time_point arrival) {
    bool queued = false;
    {
        std::unique_lock lock(processing_queue_mutex);
        // With a predicate, wait_until returns the predicate's last result, so true means there is
        // room now. The mutex is held again at that point, and no other thread can fill the place
        // before emplace_back.
        queued = processing_queue_cv.wait_until(lock, clock::now() + queue_wait,
                                                [&] { return processing_queue.size() < processing_queue_limit; });
        if (queued) {
            processing_queue.emplace_back(buffer, arrival);
            processing_queue_cv.notify_one();
        }
    }
    if (!queued) {
        log_warning(translate("Frame buffer queue full! Dropped frame!"), detail::channel);
        types::buffer_deleter(buffer);
    }
    // One job per buffer, also for a dropped one: the job then takes the next buffer waiting, if any.
    try {
        // The job's application calls wait until its ticket has gone: a callback may then end the link, whose
        // destruction, like closing the stream, waits for the job's buffer and ticket.
        common::runSingleOnThreadPool(
            [this, ticket = std::make_shared<job_ticket>(*this)]() mutable {
                threads::callbacks_held const deferred;
                // Declared after deferred and so destroyed before it: the ticket is given back
                // first, and the held-back calls run after that. It is moved out of the capture
                // because the closure itself may outlive this run in the pool.
                auto const counted = std::move(ticket);
                processBufferThreadFun();
            },
            getBaumerThreadPool(), false);
    } catch (std::exception const& failure) {
        // The buffer is still in the processing queue; a later job takes it, or closeStream clears
        // it.
        log_debug(name + " could not post a frame job: " + failure.what());
    }
}

// Takes the oldest waiting buffer, numbers its frame and passes it on. Buffers leave the queue in
// arrival order, but several jobs may run at once, so frames can finish in another order;
// processBuffer allows for that.
void Baumer2DeviceLink::processBufferThreadFun() {
    BGAPI2::Buffer* taken = nullptr;
    clock::time_point arrival;
    {
        std::unique_lock lock(processing_queue_mutex);
        if (!processing_queue_cv.wait_until(lock, std::chrono::steady_clock::now() + job_wait,
                                            [&] { return !processing_queue.empty(); }))
            return;
        std::tie(taken, arrival) = processing_queue.front();
        processing_queue.pop_front();
        // Raised under the same mutex hold as the pop. closeStream empties the queue and tests
        // this count under that mutex, so it cannot miss a buffer that has just changed from one
        // to the other.
        ++buffers_in_process;
    }
    // Counted until the buffer is back in the stream, so that closing the stream can wait for it.
    struct in_process {
        Baumer2DeviceLink& link;
        ~in_process() {
            std::lock_guard const lock(link.processing_queue_mutex);
            --link.buffers_in_process;
            // Wakes all waiters because they wait for different things on one condition variable:
            // room in the queue, a buffer to process, or the last buffer's return in closeStream.
            link.processing_queue_cv.notify_all();
        }
    } const counted{*this};
    // Declared after counted and so destroyed before it: the buffer is queued again first, and
    // only then does the count go down and let closeStream proceed.
    types::buffer_handle buffer(taken, &types::buffer_deleter);
    // Nothing leaves a job: the frame is then not delivered, and the buffer goes back with its handle.
    try {
        // Shifts the numbering so that the lowest ID becomes 1: a camera that starts at 0 gets
        // offset 1, one that starts at 1 gets offset 0. processBuffer reads the same offset for
        // its own numbering.
        auto const frame_id_min = buffer->GetNode("FrameIDMin")->GetInt();
        frame_id_offset = static_cast<std::int32_t>(1 - frame_id_min);
        auto const frame_id =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(buffer->GetFrameID()) + frame_id_offset);
        {
            // The scope ends before any delivery, so the application's callback isn't called with
            // the state held. An incomplete frame also answers a trigger, hence the pending count
            // goes down for both kinds.
            auto locked = state->get_mutable_accessor();
            locked->last_frame_id = frame_id;
            --locked->pending_trigger_count;
            log_debug(name + " ID: " + std::to_string(locked->last_frame_id) +
                      " blockOffset: " + std::to_string(locked->block_offset));
        }
        if (buffer->GetIsIncomplete()) {
            log_info(format_t(translate("Problems with obtained image (image incomplete) on device {1}. Skipping "
                                        "this one.")) %
                         to_valid_wstr(name),
                     detail::channel);
            get_event_queue().raise<common::dropped_frame_event>(name, frame_id);
            // The receiver still gets a call for an incomplete frame, with an empty map, trigger
            // number 0 and integration time 0, besides the dropped-frame event.
            data_callback({}, 0, 0.0);
        } else {
            // processBuffer binds a reference and doesn't take the handle over, so the buffer is
            // still given back at the end of this method.
            processBuffer(std::move(buffer), arrival);
        }
    } catch (IException const& failure) {
        log_debug(name + " frame processing failed: " + detail::details_compact(failure));
        detail::error("A frame of device {1} could not be processed and was dropped.", name);
    } catch (common::exception_base const& failure) {
        log_debug(name + " frame processing failed: " + failure.pretty());
        detail::error("A frame of device {1} could not be processed and was dropped.", name);
    } catch (std::exception const& failure) {
        log_debug(name + " frame processing failed: " + failure.what());
        detail::error("A frame of device {1} could not be processed and was dropped.", name);
    }
}

void Baumer2DeviceLink::processBuffer(types::buffer_handle&& buffer, clock::time_point arrival) {
    std::uint64_t const camera_frame_id = buffer->GetFrameID();
    std::int64_t const offset = frame_id_offset;
    // Other payloads end here without a data callback and without entering the statistics; the
    // caller's handle returns the buffer.
    if (buffer->GetPayloadType() != "Image") return;
    std::uint64_t width = buffer->GetWidth();
    std::uint64_t height = buffer->GetHeight();
    std::uint64_t const timestamp = buffer->GetTimestamp();

    std::string channel_id;
    std::string sensor_type;
    bool allow_fragmentation = true;
    bool binning = false;
    double integration_time = 0;
    double gain = 0;
    double temperature = 0;
    clock::time_point capture;
    // Cleared by a timestamp corruption or an unsupported pixel format. The method then still runs
    // to its end and calls data_callback with an empty map under the frame's own trigger number.
    bool image_wanted = true;
    {
        // Whatever the frame needs is copied in this one scope, so the pixel copy and the callback
        // run without holding the state.
        auto locked = state->get_mutable_accessor();
        channel_id = locked->channel_id;
        sensor_type = locked->sensor_type;
        allow_fragmentation = locked->allow_fragmentation;
        binning = locked->stopped_vars.value.binning;
        integration_time = locked->exposure.value.effective_integration_time.value;
        gain = locked->gain.value.value;
        temperature = locked->temperature;
        capture = impl::convert_baumer_timestamp_to_vexlar_timestamp(*locked, timestamp);
        // No buffer is stamped after it arrived: one that seems so was stamped by the counter before its restart,
        // reached its job after the restart, and says nothing of the new counter's order.
        bool const old_counter = before_counter_restart && capture > arrival + counter_restart_tolerance;
        if (old_counter)
            capture = impl::convert_baumer_timestamp_to_vexlar_timestamp(
                before_counter_restart->time, before_counter_restart->ticks, locked->device_time_frequency, timestamp);
        // Jobs run side by side: a buffer that arrived before the one last seen is merely late, not corrupt.
        bool const late = arrival < last_buffer_arrival;
        // With a last stamp of 5000, a stamp of 6000 is accepted below. A stamp of 4000 on a
        // buffer that arrived later means the counter jumped back, which is the corruption. A
        // stamp of 4000 on a buffer that arrived earlier is just late: it matches neither branch,
        // so the frame is delivered while the last stamp and the intervals stay untouched.
        if (!old_counter && locked->last_buffer_timestamp > timestamp && !late) {
            log_debug(locked->display_name + " detected timestamp corruption. Last timestamp: " +
                      std::to_string(locked->last_buffer_timestamp) +
                      " current timestamp: " + std::to_string(timestamp));
            image_wanted = false;
        } else if (!old_counter && locked->last_buffer_timestamp <= timestamp) {
            // The first frame of a run has no predecessor to measure from.
            if (locked->last_buffer_timestamp != 0) {
                // Both times come from the same synchronisation, so their difference is purely the
                // tick distance. Frames lost in between show up as one long interval and lower the
                // measured rate.
                auto const previous =
                    impl::convert_baumer_timestamp_to_vexlar_timestamp(*locked, locked->last_buffer_timestamp);
                frame_intervals_us.push_back(static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(capture - previous).count()));
            }
            locked->last_buffer_timestamp = timestamp;
            last_buffer_arrival = arrival;
        }
        // Subtracted last on purpose: previous is uncorrected, so correcting capture earlier would
        // shorten the measured intervals. Frames 40 ms apart with a 10 ms exposure would count as
        // 30 ms.
        capture -= impl::readout_correction(*locked);
    }
    if (!image_wanted) {
        detail::error("Detected timestamp corruption. Resetting device {1}.", name);
        // Makes detectFrameDrop return early from now on. The current frame is still reported to
        // the receiver below, without an image.
        offline = true;
    }
    auto const frame_id = static_cast<std::uint64_t>(offset + static_cast<std::int64_t>(camera_frame_id));

    data::frame_data_map frame;
    std::shared_ptr<data::IData> image;
    std::string const pixel_format = buffer->GetPixelFormat();
    // Describes the delivered pixels, not the sensor: Mono10, Mono12 and the packed formats arrive
    // in 16-bit pixels and report 16; Mono8 alone reports 8.
    std::uint8_t bit_depth = 16;
    if (image_wanted) {
        bool const force_no_fragment = !allow_fragmentation;
        if (pixel_format == "Mono8") {
            image = copy_sensor_data<std::uint8_t>(buffer.get(), force_no_fragment);
            bit_depth = 8;
        } else if (pixel_format == "Mono10" || pixel_format == "Mono12" || pixel_format == "Mono14" ||
                   pixel_format == "Mono16") {
            image = copy_sensor_data<std::uint16_t>(buffer.get(), force_no_fragment);
        } else if (pixel_format == "Mono12Packed" || pixel_format == "Mono12p" || pixel_format == "Mono10Packed" ||
                   pixel_format == "Mono10p") {
            // Pixels share bytes in these formats, two Mono12p pixels taking three bytes for
            // instance, so they need unpacking rather than a plain 16-bit copy.
            image = copy_sensor_data_packed(buffer.get(), force_no_fragment, sensor_type);
        } else {
            detail::error("Unsupported raw data format in device {1}.", name);
            image_wanted = false;
        }
    }
    if (!image_wanted) {
        log_debug(name + " processBuffer not an image");
    } else {
        std::string user_field;
        std::optional<Baumer2DeviceState::binning_t> software_binning;
        {
            auto const locked = state->get_accessor();
            user_field = locked->user_field;
            software_binning = locked->software_binning;
        }
        if (software_binning && image) {
            // The cast is to a reference and throws std::bad_cast if the image is of another kind;
            // processBufferThreadFun catches that and drops the frame.
            auto binned =
                bin_image(dynamic_cast<data::IGenericData const&>(*image), software_binning->x, software_binning->y);
            // Replaced by the binned size, so that the frame's info and the statistics line
            // describe the image as delivered.
            width = binned->getColumns();
            height = binned->getRows();
            image = std::move(binned);
        }
        // If the copy yielded no image, the info entry below still goes out on its own.
        if (image) frame.emplace(channel_id, image);
        auto info = std::make_shared<data::CamDataInfo>();
        info->timestamp = capture;
        info->integration_time = integration_time;
        info->gain = gain;
        info->bit_depth = bit_depth;
        // Whole degrees, cut towards zero: 41.8 becomes 41.
        info->temperature = std::trunc(temperature);
        info->width = static_cast<std::int32_t>(width);
        info->height = static_cast<std::int32_t>(height);
        info->sensor_info = sensor_type;
        info->driver = "Baumer2";
        info->user_field = user_field;
        info->averages = 1;
        info->raw_frame_id = static_cast<std::int64_t>(frame_id);
        info->pixel_format = pixel_format;
        info->binning = binning;
        // Image and info travel in one map under related keys: a channel "A" has its image under
        // "A" and its info under "A_info".
        frame.emplace(channel_id + "_info", std::move(info));
        if (profiling_on()) {
            frame.emplace(common::literals::profiling_data_key,
                          std::make_shared<data::ProfileData>(frame_id, capture, name));
            // arrival was taken in the SDK's callback, so the span between the two points includes
            // the wait in the processing queue.
            data::addProfilingPointToDatamap("enter_BaumerDeviceLink_" + name, arrival, frame);
            data::addProfilingPointToDatamap("leave_BaumerDeviceLink_" + name, clock::now(), frame);
        }
    }

    // block_offset shifts the camera's numbering to the trigger number: frame 5 with an offset of
    // 100 is trigger 105. The sum is formed in 64 bits before it is narrowed.
    std::uint64_t const trigger_sum = frame_id + state->get_accessor()->block_offset;
    auto const trigger_id = common::secure_cast_throwing<unsigned int>(trigger_sum, to_wmsg("I5W5F4O473"));
    data_callback(frame, trigger_id, integration_time);
    updateReceiveStatistics(trigger_sum, width, height);
}

// Runs after the frame was handed over. The SDK is read first and the state taken afterwards, so
// slow node reads don't hold up other users of the state. Without a stream there is nothing to
// measure.
void Baumer2DeviceLink::updateReceiveStatistics(std::uint64_t trigger_sum, std::uint64_t width, std::uint64_t height) {
    auto* const stream = data_stream.load();
    if (!stream) return;
    auto* const buffers = stream->GetBufferList();
    std::uint64_t const awaiting = buffers->GetAwaitDeliveryCount();
    std::optional<double> bitrate;
    // Bitrate and buffer counts are read out and logged when the trigger number divides by 100: at
    // 300, but not at 301. In between, bandwidth keeps its last value, as bitrate stays empty.
    if (trigger_sum % 100 == 0 && stream->GetNodeList()->GetNodePresent("Bitrate")) {
        auto* const node = stream->GetNode("Bitrate");
        bitrate = node->GetDouble();
        log_debug(name + " stats:  BlockID: " + hex16(trigger_sum) + " W: " + std::to_string(width) +
                  " H: " + std::to_string(height) + " Bitrate: " + upper_double(*bitrate) + node->GetUnit());
        log_debug(name + " buffers: AnnouncedCount: " + std::to_string(buffers->GetAnnouncedCount()) +
                  ", AwaitDeliveryCount: " + std::to_string(awaiting) +
                  ", QueuedCount: " + std::to_string(buffers->GetQueuedCount()));
        if (auto* const held = device.load())
            log_debug(name + " trigger source: " + held->GetRemoteNode("TriggerSource")->GetValue());
    }
    double received = 0;
    {
        auto locked = state->get_mutable_accessor();
        locked->hardware_queue_used = awaiting;
        if (bitrate) locked->bandwidth = static_cast<std::uint32_t>(*bitrate);
        // Called with the state held because it trims frame_intervals_us, to which other jobs
        // append in processBuffer under the same accessor.
        received = impl::received_frame_rate(frame_intervals_us, averaging_period_s(), locked->fps.value.value);
        locked->received_fps = received;
    }
    // Only the log line is held back here; received_fps in the state is refreshed with each call
    // that gets this far.
    if (rate_report_due()) {
        char text[64];
        std::snprintf(text, sizeof text, "%f", received);
        log_debug(name + " Avg FPS received from device: " + text);
    }
}

}  // namespace vexlar::mods::baumer
