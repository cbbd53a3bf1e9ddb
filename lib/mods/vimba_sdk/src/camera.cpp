// How a simulated camera keeps its features, makes frames and delivers them, and how the camera list tells
// its observers.
#include "world_state.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/tools.hpp"
#include "vexlar/mods/simsensor/frame_pattern.hpp"

#include <algorithm>
#include <array>

namespace vexlar::mods::vimba::sim {

namespace {

// One row ties the name used as a "PixelFormat" entry to the code a frame reports and to the
// encoding render fills the buffer with, so the three cannot drift apart.
struct format_description {
    char const* name;
    VmbCPP::VmbPixelFormatType code;
    simsensor::pixel_encoding encoding;
    bool layout_a = false;  // Mono12Packed: the first pixel's high bits in the first byte
};

using simsensor::pixel_packing;

// The row order is also the order of the default "PixelFormat" entries and of pixel_format_codes.
// The size must match the number of rows: with fewer rows the rest would be filled up with null
// names, and described compares every name as text.
std::array<format_description, 23> const formats{{
    {"Mono8", VmbCPP::VmbPixelFormatMono8, {8, pixel_packing::byte}},
    {"Mono10", VmbCPP::VmbPixelFormatMono10, {10, pixel_packing::le16}},
    {"Mono12", VmbCPP::VmbPixelFormatMono12, {12, pixel_packing::le16}},
    {"Mono14", VmbCPP::VmbPixelFormatMono14, {14, pixel_packing::le16}},
    {"Mono16", VmbCPP::VmbPixelFormatMono16, {16, pixel_packing::le16}},
    {"Mono10p", VmbCPP::VmbPixelFormatMono10p, {10, pixel_packing::packed_lsb}},
    {"Mono12p", VmbCPP::VmbPixelFormatMono12p, {12, pixel_packing::packed}},
    {"Mono12Packed", VmbCPP::VmbPixelFormatMono12Packed, {12, pixel_packing::packed}, true},
    {"Rgb8", VmbCPP::VmbPixelFormatRgb8, {8, pixel_packing::byte, 3}},
    {"Rgb10", VmbCPP::VmbPixelFormatRgb10, {10, pixel_packing::le16, 3}},
    {"Rgb12", VmbCPP::VmbPixelFormatRgb12, {12, pixel_packing::le16, 3}},
    {"Rgb14", VmbCPP::VmbPixelFormatRgb14, {14, pixel_packing::le16, 3}},
    {"Rgb16", VmbCPP::VmbPixelFormatRgb16, {16, pixel_packing::le16, 3}},
    {"BayerRG8", VmbCPP::VmbPixelFormatBayerRG8, {8, pixel_packing::byte}},
    {"BayerBG8", VmbCPP::VmbPixelFormatBayerBG8, {8, pixel_packing::byte}},
    {"BayerRG10", VmbCPP::VmbPixelFormatBayerRG10, {10, pixel_packing::le16}},
    {"BayerBG10", VmbCPP::VmbPixelFormatBayerBG10, {10, pixel_packing::le16}},
    {"BayerRG12", VmbCPP::VmbPixelFormatBayerRG12, {12, pixel_packing::le16}},
    {"BayerBG12", VmbCPP::VmbPixelFormatBayerBG12, {12, pixel_packing::le16}},
    {"BayerRG10p", VmbCPP::VmbPixelFormatBayerRG10p, {10, pixel_packing::packed_lsb}},
    {"BayerBG10p", VmbCPP::VmbPixelFormatBayerBG10p, {10, pixel_packing::packed_lsb}},
    {"BayerRG12p", VmbCPP::VmbPixelFormatBayerRG12p, {12, pixel_packing::packed}},
    {"BayerBG12p", VmbCPP::VmbPixelFormatBayerBG12p, {12, pixel_packing::packed}},
}};

// Exact, case-sensitive match. The result points into the static table, so it may be kept; null
// means that no frame can be made in that format.
format_description const* described(std::string const& name) {
    auto const found = std::find_if(formats.begin(), formats.end(), [&](auto const& f) { return name == f.name; });
    return found == formats.end() ? nullptr : &*found;
}

}  // namespace

std::vector<std::pair<std::string, VmbCPP::VmbPixelFormatType>> const& pixel_format_codes() {
    // Built from the table on the first call. Concurrent first calls wait for that one
    // initialisation, and later calls hand out the same vector.
    static threads::immortal<std::vector<std::pair<std::string, VmbCPP::VmbPixelFormatType>> const> const codes([] {
        std::vector<std::pair<std::string, VmbCPP::VmbPixelFormatType>> made;
        for (auto const& format : formats) made.emplace_back(format.name, format.code);
        return made;
    }());
    return *codes;
}

std::vector<std::uint8_t> render(std::string const& format, std::uint32_t width, std::uint32_t height,
                                 std::uint64_t id) {
    auto const* const description = described(format);
    if (!description)
        throw common::exception_invalid_argument(
            to_wmsg("A simulated camera cannot render pixel format " + format + "."), 1);
    return simsensor::render_pattern(description->encoding,
                                     description->layout_a ? baumer::literals::packed_layout_a_sensor : "", width,
                                     height, id);
}

namespace detail {

namespace {

using simsensor::setting;

// Features kept once per entry of the selector that chooses them.
std::string const* selector_of(std::string const& name) {
    // The caller gets the address of these strings, so they have to be static.
    static threads::immortal<std::string const> const trigger("TriggerSelector");
    static threads::immortal<std::string const> const line("LineSelector");
    // A name listed here is looked up as "name[entry]" by feature_key, so power_up has to store it
    // through add_selected and not add_plain; otherwise feature_of would not find it.
    if (name == "TriggerMode" || name == "TriggerSource" || name == "TriggerActivation") return &*trigger;
    if (name == "LineMode" || name == "LineSource") return &*line;
    return nullptr;
}

// Features that a running acquisition fixes.
bool fixed_while_acquiring(std::string const& name) {
    // Matched against the plain feature name, not the key with its selector entry.
    static std::array<std::string_view, 7> const names{
        "PixelFormat", "Width", "Height", "OffsetY", "BinningHorizontal", "BinningVertical", "AcquisitionMode"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool changes_trigger(std::string const& name) {
    // Writing one of these while the trigger runs makes written_locked hand the engine a fresh
    // setup.
    static std::array<std::string_view, 6> const names{
        "TriggerSelector",     "TriggerMode", "TriggerSource", "TriggerActivation", "AcquisitionFrameRateEnable",
        "AcquisitionFrameRate"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Reads a feature of the camera itself (container 0); a feature it lacks reads as empty text.
std::string text_of(camera_state& camera, std::string const& name) {
    auto const* const feature = feature_of(camera, 0, name);
    return feature ? feature->text : std::string();
}

}  // namespace

// Works out from the stored features what makes the camera take frames. It reads the
// "[FrameStart]" keys directly, whatever "TriggerSelector" currently shows. Writing "TriggerMode"
// = "On" while "AcquisitionStart" is selected lands in "TriggerMode[AcquisitionStart]", so the
// camera still counts as untriggered.
simsensor::trigger_setup trigger_setup_of(camera_state& camera) {
    auto const frame_start = [&](std::string const& name) {
        auto* const feature = find_feature(camera.features, name + "[FrameStart]");
        return feature ? feature->text : std::string();
    };
    // A missing "TriggerMode" reads as empty text and counts as off. A missing "TriggerActivation"
    // likewise differs from "FallingEdge" and so means the rising edge.
    if (frame_start("TriggerMode") == "On")
        return simsensor::triggered(frame_start("TriggerSource"), frame_start("TriggerActivation") != "FallingEdge");
    auto const* const enable = feature_of(camera, 0, "AcquisitionFrameRateEnable");
    auto const* const rate = feature_of(camera, 0, "AcquisitionFrameRate");
    // The set rate counts only while its enable feature exists and is on. At power-up the enable
    // is off, so no rate is passed and frame_rate_max (120 by default) is what remains; switching
    // it on passes the stored 30.
    return simsensor::untriggered(enable && enable->flag && rate ? std::optional(rate->real) : std::nullopt,
                                  camera.setup.frame_rate_max);
}

namespace {

// Body of the delivery thread. It holds the world's lock except while it waits and while the
// observer runs, so the queues are only touched under the lock.
void deliver(camera_state& camera, acquisition_state& acquisition) {
    common::detail::setOwnThreadNameInternal("vmb_deliver");
    auto lock = lock_world();
    while (true) {
        // Stopping is part of the condition so that a withheld or idle acquisition can still be
        // ended. Clearing `withheld` alone does not wake this wait; whoever clears it must notify
        // `delivery` too.
        acquisition.delivery.wait(
            lock, [&] { return acquisition.stopping || (!camera.withheld && !acquisition.awaiting.empty()); });
        // Checked before the queue: frames still awaiting when the acquisition stops are never
        // delivered.
        if (acquisition.stopping) return;
        auto frame = std::move(acquisition.awaiting.front());
        acquisition.awaiting.pop_front();
        // Cleared under the lock and before the observer is called, so a QueueFrame made from
        // inside FrameReceived already sees the frame as out of the camera.
        access::state_of(*frame).with_camera = false;
        // A slow delivery that a test injected: the frame reaches the observer that much later, or not at all
        // once the acquisition stops.
        if (acquisition.delivery.wait_for(lock, camera.delivery_delay, [&] { return acquisition.stopping; })) return;
        // A copy of the pointer keeps the observer alive during the call, which runs without the
        // lock.
        auto const observer = acquisition.observer;
        // The observer may call back into the SDK.
        lock.unlock();
        observer->FrameReceived(frame);
        // Dropped before the lock is taken again, so if this was the last reference the frame is
        // destroyed outside the lock.
        frame.reset();
        lock.lock();
    }
}

// Body of the notification thread. It turns each posted change, which carries only a camera id,
// into calls of the observers registered at that moment.
void notify_observers() {
    common::detail::setOwnThreadNameInternal("vmb_camera_list");
    auto& world = the_world();
    while (!world.notifier_stopping.load()) {
        // The timeout bounds how long stop_notifier waits: an idle thread looks at the stop flag
        // about every 100 ms.
        auto const change = world.notifications.poll(std::chrono::milliseconds(100));
        if (!change) continue;
        std::vector<VmbCPP::ICameraListObserverPtr> observers;
        VmbCPP::CameraPtr camera;
        {
            auto const lock = lock_world();
            auto state = find_camera_locked(change->id);
            // The camera may have been removed from the world since the change was posted; such a
            // change is dropped.
            if (!state) continue;
            // Copied so that the calls below run without the lock. An observer unregistered after
            // this copy can therefore still get this one notification.
            observers = world.list_observers;
            camera = access::camera(std::move(state));
        }
        for (auto const& observer : observers) observer->CameraListChanged(camera, change->reason);
    }
}

}  // namespace

// The counter runs at 1,000,000,000 ticks a second, so one tick is a nanosecond.
camera_state::camera_state(camera description, duration now)
    : setup(std::move(description)), counter(1'000'000'000, now) {
    power_up(now);
}

// Rebuilds the feature store from `setup`, which drops every value written since. Pointers into
// the old store become invalid. The journal and the holders are left as they are.
void camera_state::power_up(duration now) {
    std::vector<std::string> pixel_formats = setup.pixel_formats;
    if (pixel_formats.empty())
        for (auto const& format : formats) pixel_formats.emplace_back(format.name);
    // A camera given other selector entries keeps its selected features once per entry it has.
    auto const entries_of = [&](std::string const& selector, std::vector<std::string> usual) {
        auto const given = setup.features.find(selector);
        // Only an enumeration can supply entries; a selector replaced by a setting of another kind
        // leaves the usual ones in use.
        bool const other = given != setup.features.end() && given->second.kind == simsensor::setting_kind::enumeration;
        return other ? given->second.entries : usual;
    };
    auto const trigger_selectors = entries_of("TriggerSelector", {"FrameStart", "AcquisitionStart"});
    auto const lines = entries_of("LineSelector", {"Line0", "Line1"});

    features.clear();
    // The order decides which wish wins: an absent feature is never stored, even if it is also
    // replaced, and the read-only mark is put on after the replacement, so it applies to the
    // test's own setting too.
    auto const add = [this](std::string const& name, setting feature, std::string const& key) {
        if (setup.absent_features.contains(name)) return;
        if (auto const replaced = setup.features.find(name); replaced != setup.features.end())
            feature = replaced->second;
        if (setup.read_only_features.contains(name)) feature.writeable = false;
        features.emplace_back(key, std::move(feature));
    };
    auto const add_plain = [&](std::string const& name, setting feature) { add(name, std::move(feature), name); };
    auto const add_selected = [&](std::string const& name, std::vector<std::string> const& entries, setting feature) {
        // Each entry gets its own copy with the same start value. With the usual selectors
        // "TriggerMode" becomes "TriggerMode[FrameStart]" and "TriggerMode[AcquisitionStart]"; a
        // replacement given for "TriggerMode" goes into both.
        for (auto const& entry : entries) add(name, feature, name + "[" + entry + "]");
    };

    add_plain("Width", setting::integer_in(setup.width, 1, setup.width));
    add_plain("Height", setting::integer_in(setup.height, 1, setup.height));
    // The largest offset leaves one row: a height of 48 gives 0 to 47. Height is unsigned, so for
    // 0 the subtraction would wrap to 4294967295 without the test.
    add_plain("OffsetY", setting::integer_in(0, 0, setup.height > 0 ? setup.height - 1 : 0));
    add_plain("PixelFormat", setting::enumeration_of(pixel_formats, setup.pixel_format));
    add_plain("ExposureTime", setting::real_in(10'000, 20, 1'000'000));
    add_plain("Gain", setting::real_in(0, 0, 24));
    add_plain("BalanceRatioSelector", setting::enumeration_of({"Red", "Blue"}, "Red"));
    add_plain("BalanceRatio", setting::real_in(1, 0, 8));
    add_plain("BinningHorizontal", setting::integer_in(1, 1, 8));
    add_plain("BinningVertical", setting::integer_in(1, 1, 8));
    add_plain("BinningHorizontalMode", setting::enumeration_of({"Sum", "Average"}, "Sum"));
    add_plain("BinningVerticalMode", setting::enumeration_of({"Sum", "Average"}, "Sum"));
    add_plain("ReverseX", setting::boolean_of(false));
    add_plain("ReverseY", setting::boolean_of(false));
    add_plain("TriggerSelector", setting::enumeration_of(trigger_selectors, "FrameStart"));
    add_selected("TriggerMode", trigger_selectors, setting::enumeration_of({"Off", "On"}, "Off"));
    add_selected("TriggerSource", trigger_selectors,
                 setting::enumeration_of({"Software", "Line0", "Line1"}, "Software"));
    add_selected("TriggerActivation", trigger_selectors,
                 setting::enumeration_of({"RisingEdge", "FallingEdge"}, "RisingEdge"));
    add_plain("TriggerSoftware", setting::command());
    add_plain("LineSelector", setting::enumeration_of(lines, "Line0"));
    add_selected("LineMode", lines, setting::enumeration_of({"Input", "Output"}, "Input"));
    add_selected("LineSource", lines, setting::enumeration_of({"Off", "ExposureActive", "FrameActive"}, "Off"));
    add_plain("AcquisitionMode", setting::enumeration_of({"Continuous", "SingleFrame", "MultiFrame"}, "Continuous"));
    auto status = setting::boolean_of(false);
    // Read-only for the driver; stop_acquisition changes the flag directly in the store.
    status.writeable = false;
    add_plain("AcquisitionStatus", status);
    add_plain("AcquisitionFrameRate", setting::real_in(30, 1, setup.frame_rate_max));
    add_plain("AcquisitionFrameRateEnable", setting::boolean_of(false));
    add_plain("DeviceLinkThroughputLimitMode", setting::enumeration_of({"Off", "On"}, "Off"));
    add_plain("DeviceLinkThroughputLimit", setting::integer_in(450'000'000, 100'000, 450'000'000));
    auto temperature = setting::real_in(40.0, -273, 1000);
    temperature.writeable = false;
    add_plain("DeviceTemperature", temperature);
    add_plain("TimestampReset", setting::command());
    if (setup.user_id) add_plain("DeviceUserID", setting::text_of(*setup.user_id));
    // Features a test adds beyond the usual ones.
    for (auto const& [name, feature] : setup.features)
        if (!find_feature(features, feature_key(*this, name))) add_plain(name, feature);

    // One store per stream, emptied on every power-up; stream i is container i + 1 in feature_of.
    streams.assign(setup.streams.size(), {});
    for (std::size_t i = 0; i < setup.streams.size(); ++i)
        if (setup.streams[i].adjust_packet_size) streams[i].emplace_back("GVSPAdjustPacketSize", setting::command());

    // Timestamps and frame ids start over, and no frame comes due until the trigger is started
    // again.
    counter.restart(now);
    trigger.stop();
    next_frame_id = 0;
}

// `besides` leaves out the object that is asking. Holders are weak references, so a camera object
// that was released no longer counts, and read access never does.
bool camera_state::held_with_full_access(holder_state const* besides) const {
    if (held_elsewhere) return true;
    return std::any_of(holders.begin(), holders.end(), [&](auto const& weak) {
        auto const holder = weak.lock();
        return holder && holder.get() != besides && holder->mode == VmbCPP::VmbAccessModeFull;
    });
}

// Gives the key under which the feature is stored for the current selector entry: "LineMode" with
// "LineSelector" at "Line1" becomes "LineMode[Line1]". If the camera lacks the selector the key is
// "LineMode[]", which matches none of the usual entries.
std::string feature_key(camera_state const& camera, std::string const& name) {
    auto const* const selector = selector_of(name);
    if (!selector) return name;
    auto const found = std::find_if(camera.features.begin(), camera.features.end(),
                                    [&](auto const& entry) { return entry.first == *selector; });
    return name + "[" + (found == camera.features.end() ? std::string() : found->second.text) + "]";
}

// The pointer is into the store and holds only until the store changes, as in power_up.
simsensor::setting* find_feature(feature_store& store, std::string const& key) {
    auto const found = std::find_if(store.begin(), store.end(), [&](auto const& entry) { return entry.first == key; });
    return found == store.end() ? nullptr : &found->second;
}

simsensor::setting* feature_of(camera_state& camera, std::size_t container, std::string const& name) {
    if (container == 0) return find_feature(camera.features, feature_key(camera, name));
    // Container 0 is the camera and n its stream n - 1, so with one stream 1 is the last valid
    // number. Stream features have no selector and are looked up by plain name.
    if (container > camera.streams.size()) return nullptr;
    return find_feature(camera.streams[container - 1], name);
}

bool writable_now(camera_state const& camera, std::string const& name, simsensor::setting const& feature) {
    return feature.writeable && !(camera.trigger.running() && fixed_while_acquiring(name));
}

// To be called once the new value is in the store, because trigger_setup_of reads it back from
// there.
void written_locked(camera_state& camera, std::string const& name, std::string const& text) {
    camera.journal.write(name, text);
    if (changes_trigger(name) && camera.trigger.running()) {
        camera.trigger.change(the_world().now(), trigger_setup_of(camera));
        // Must follow the change, so that the clock works out the next due frame from the new
        // pacing.
        the_world().clock.pacing_changed_locked();
    }
}

void executed_locked(camera_state& camera, std::string const& name) {
    camera.journal.command(name);
    auto const now = the_world().now();
    if (name == "TriggerSoftware") {
        // A software trigger makes a frame only if the engine is set to fire on it; otherwise the
        // command is journaled and nothing more. The frame is made here, on the caller's thread,
        // and only its delivery is left to the other one.
        if (camera.trigger.fires_on_software_trigger()) make_frame_locked(camera, now);
    } else if (name == "TimestampReset") {
        camera.counter.restart(now);
    }
}

void make_frame_locked(camera_state& camera, duration when) {
    // The id is used up before a buffer is looked for, so a lost image leaves a gap: after frames
    // 0 and 1, a loss of 2 makes the next delivered frame 3.
    auto const id = camera.next_frame_id++;
    auto* const acquisition = camera.acquisition.get();
    if (!acquisition || acquisition->queued.empty()) {
        camera.journal.call("Lost", simsensor::integer_text(static_cast<std::int64_t>(id)));
        return;
    }
    auto frame = std::move(acquisition->queued.front());
    acquisition->queued.pop_front();
    auto& contents = access::state_of(*frame).contents;
    // Size comes from the current feature values, so a written "Width" shows in the next frame;
    // the setup is used only if the feature is absent.
    auto const dimension = [&](std::string const& name, std::uint32_t fallback) {
        auto const* const feature = feature_of(camera, 0, name);
        return feature ? static_cast<std::uint32_t>(feature->integer) : fallback;
    };
    std::string format = text_of(camera, "PixelFormat");
    auto const* const description = described(format);
    contents.width = dimension("Width", camera.setup.width);
    contents.height = dimension("Height", camera.setup.height);
    // Code and bytes fall back to Mono8 together for a format the table lacks, so the frame stays
    // consistent and render does not raise for it.
    contents.pixel_format = description ? description->code : VmbCPP::VmbPixelFormatMono8;
    contents.bytes = render(description ? format : "Mono8", contents.width, contents.height, id);
    contents.id = id;
    // `when` is the time the image was taken, so withheld or slow delivery does not shift the
    // timestamp.
    contents.timestamp = camera.counter.ticks(when);
    contents.status = VmbCPP::VmbFrameStatusComplete;
    // Only images that found a buffer count down; lost ones returned above. The bytes are filled
    // as usual and just the status differs.
    if (camera.incomplete_frames > 0) {
        --camera.incomplete_frames;
        contents.status = VmbCPP::VmbFrameStatusIncomplete;
    }
    acquisition->awaiting.push_back(std::move(frame));
    acquisition->delivery.notify_one();
}

std::optional<duration> produce_due_locked(duration now) {
    return simsensor::produce_due(
        the_world().cameras, now, [](auto const& camera) -> simsensor::trigger_engine& { return camera->trigger; },
        [](auto const& camera, duration when) { make_frame_locked(*camera, when); });
}

// Changes before Startup are not queued. Posting only queues the change, so no observer runs under
// the caller's lock.
void notify_locked(camera_state const& camera, VmbCPP::UpdateTriggerType reason) {
    if (the_world().started) the_world().notifications.post({camera.setup.id, reason});
}

void start_delivery_locked(camera_state& camera) {
    auto& acquisition = *camera.acquisition;
    // The thread keeps plain references, so the camera and the acquisition must outlive it;
    // stop_acquisition joins it before giving the acquisition away. Until the caller releases the
    // world's lock the new thread waits in lock_world.
    acquisition.thread = std::thread([&camera, &acquisition] { deliver(camera, acquisition); });
}

// Called with the lock held and returns with it held, but lets it go while joining, so the caller
// must not rely on world state it read before. Returns the ended acquisition, or null if there was
// none.
std::unique_ptr<acquisition_state> stop_acquisition(std::unique_lock<std::mutex>& lock, camera_state& camera) {
    camera.trigger.stop();
    the_world().clock.pacing_changed_locked();
    if (auto* const status = find_feature(camera.features, "AcquisitionStatus")) status->flag = false;
    // Taken out of the camera while the lock is still held, so a second stop, or an image made
    // during the join, finds no acquisition.
    auto acquisition = std::move(camera.acquisition);
    if (!acquisition) return acquisition;
    acquisition->stopping = true;
    acquisition->delivery.notify_all();
    auto thread = std::move(acquisition->thread);
    // The delivery thread needs the lock to see `stopping`, and a running observer may call back
    // into the SDK; joining with the lock held would deadlock.
    lock.unlock();
    if (thread.joinable()) thread.join();
    lock.lock();
    // Frames still queued or awaiting never passed through deliver, so their mark is cleared here,
    // once no thread uses them.
    for (auto const& frame : acquisition->frames) access::state_of(*frame).with_camera = false;
    return acquisition;
}

void start_notifier_locked() {
    auto& world = the_world();
    // Changes left from an earlier run are discarded, and the flag is reset before the thread
    // starts, since the loop would otherwise end at once.
    world.notifications.clear();
    world.notifier_stopping = false;
    world.notifier = std::thread(notify_observers);
}

void stop_notifier(std::unique_lock<std::mutex>& lock) {
    auto& world = the_world();
    world.notifier_stopping = true;
    auto thread = std::move(world.notifier);
    // The notifier takes the lock for every change, so it could not finish while this thread held
    // it.
    lock.unlock();
    if (thread.joinable()) thread.join();
    lock.lock();
}

}  // namespace detail

}  // namespace vexlar::mods::vimba::sim
