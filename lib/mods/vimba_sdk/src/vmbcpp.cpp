// The VmbCPP classes over the simulated world.
#include "world_state.hpp"

#include "vexlar/mods/simsensor/journal.hpp"

#include <algorithm>
#include <cstring>

namespace vexlar::mods::vimba::sim::detail {

// Wraps the camera state in a new holder_state, which carries the access mode. Two Camera objects
// made for the same camera are therefore opened and closed independently. The callers hold the
// world lock, because the camera's holder list is changed here. Container 0 stands for the
// camera's own features.
VmbCPP::CameraPtr access::camera(std::shared_ptr<camera_state> camera) {
    auto holder = std::make_shared<holder_state>();
    holder->camera = std::move(camera);
    // Reached through the holder, since the parameter has just been moved from.
    auto& holders = holder->camera->holders;
    // The list holds weak pointers, so a dropped Camera object leaves an expired entry behind.
    // Clearing these on each call keeps repeated lookups from growing the list.
    std::erase_if(holders, [](auto const& weak) { return weak.expired(); });
    holders.push_back(holder);
    return VmbCPP::CameraPtr(new VmbCPP::Camera(std::move(holder), 0));
}

// The stream shares the Camera object's holder, so closing that Camera object makes the stream's
// features unreachable as well.
VmbCPP::StreamPtr access::stream(std::shared_ptr<holder_state> holder, std::size_t container) {
    return VmbCPP::StreamPtr(new VmbCPP::Stream(std::move(holder), container));
}

VmbCPP::FeaturePtr access::feature(std::shared_ptr<holder_state> holder, std::size_t container, std::string name) {
    return VmbCPP::FeaturePtr(new VmbCPP::Feature(std::move(holder), container, std::move(name)));
}

VmbCPP::FramePtr access::frame(std::unique_ptr<frame_state> state) {
    return VmbCPP::FramePtr(new VmbCPP::Frame(std::move(state)));
}

}  // namespace vexlar::mods::vimba::sim::detail

namespace VmbCPP {

namespace {

namespace detail = vexlar::mods::vimba::sim::detail;
namespace simsensor = vexlar::mods::simsensor;
using detail::lock_world;
using simsensor::setting_kind;

// The text protocol: the length first, then the text into a buffer at least that long.
VmbErrorType give_text(std::string const& text, char* buffer, unsigned int& length) {
    // A null buffer asks for the length only.
    if (!buffer) {
        length = static_cast<unsigned int>(text.size());
        return VmbErrorSuccess;
    }
    // On this refusal neither the buffer nor length changes. For "Mono8" a length of 4 is refused,
    // while 5 is enough because no terminator is written.
    if (length < text.size()) return VmbErrorMoreData;
    std::memcpy(buffer, text.data(), text.size());
    // Tells the caller how much of a larger buffer was filled. With no terminator in the buffer,
    // this is the only mark of where the text ends.
    length = static_cast<unsigned int>(text.size());
    return VmbErrorSuccess;
}

// The caller must hold the world lock. The plug is tested before the mode because unplugging also
// resets the mode, and the caller should then see a disconnection rather than a camera that was
// never opened.
VmbErrorType check_open(detail::holder_state const& holder) {
    if (!holder.camera->plugged) return VmbErrorDisconnected;
    if (holder.mode == VmbAccessModeNone) return VmbErrorDeviceNotOpen;
    return VmbErrorSuccess;
}

// Needs full access to change the camera.
VmbErrorType check_full(detail::holder_state const& holder) {
    // Passing on the code of check_open keeps a closed or unplugged camera distinct from one
    // opened for reading only.
    if (auto const code = check_open(holder); code != VmbErrorSuccess) return code;
    return holder.mode == VmbAccessModeFull ? VmbErrorSuccess : VmbErrorAccessDenied;
}

// Every access runs through here: the camera open through the object, an injected fault, the feature there.
template <class Body>
VmbErrorType reach(detail::holder_state& holder, std::size_t container, std::string const& name, Body body) {
    // The lock stays held while body runs, so body must not call lock_world again: the mutex is
    // not recursive.
    auto const lock = lock_world();
    if (auto const code = check_open(holder); code != VmbErrorSuccess) return code;
    auto& camera = *holder.camera;
    // The fault is looked up by name before the feature is, so one can be armed even for a name
    // the camera does not have. A closed camera returns earlier and does not reach the fault.
    if (auto const failing = camera.failing.find(name); failing != camera.failing.end() && failing->second.fire())
        return VmbErrorFailed;
    auto* const feature = detail::feature_of(camera, container, name);
    if (!feature) return VmbErrorNotFound;
    return body(camera, *feature);
}

// A write: full access, a writable feature of the kind, a value the feature takes; journalled.
template <class T>
VmbErrorType write(detail::holder_state& holder, std::size_t container, std::string const& name, T value,
                   std::string const& text) {
    // The order of the checks decides which error is seen: a command written through a read-only
    // handle gives VmbErrorAccessDenied, not VmbErrorWrongType. take comes last because it is the
    // step that may change the feature.
    return reach(holder, container, name, [&](detail::camera_state& camera, simsensor::setting& feature) {
        if (auto const code = check_full(holder); code != VmbErrorSuccess) return code;
        if (!detail::writable_now(camera, name, feature)) return VmbErrorAccessDenied;
        if (feature.kind == setting_kind::command) return VmbErrorWrongType;
        if (!feature.take(value)) return VmbErrorInvalidValue;
        // Reached only after take accepted the value, so refused writes are not journalled as
        // written.
        detail::written_locked(camera, name, text);
        return VmbErrorSuccess;
    });
}

// The three calls that end a capture: each told to the camera; the frames go with the acquisition.
template <class Body>
VmbErrorType end_call(detail::holder_state& holder, char const* name, Body body) {
    auto const lock = lock_world();
    if (auto const code = check_full(holder); code != VmbErrorSuccess) return code;
    // Journalled once access is granted, whether or not an acquisition is running. Calls refused
    // by check_full leave no entry.
    holder.camera->journal.call(name, "");
    body(*holder.camera);
    return VmbErrorSuccess;
}

}  // namespace

// A feature keeps its container and name, not a pointer to the setting, and reach looks the
// setting up again on each access. The shared holder keeps the camera state alive even after the
// Camera object is gone.
Feature::Feature(shared_ptr<detail::holder_state> holder, std::size_t container, std::string name)
    : holder(std::move(holder)), container(container), name(std::move(name)) {}

Feature::~Feature() = default;

VmbErrorType Feature::GetValue(bool& value) const {
    return reach(*holder, container, name, [&](detail::camera_state&, simsensor::setting& feature) {
        // Kinds must match exactly, with no conversion between them: reading an integer feature as
        // a double gives VmbErrorWrongType. On an error the caller's value stays as it was.
        if (feature.kind != setting_kind::boolean) return VmbErrorWrongType;
        value = feature.flag;
        return VmbErrorSuccess;
    });
}

VmbErrorType Feature::GetValue(double& value) const {
    return reach(*holder, container, name, [&](detail::camera_state&, simsensor::setting& feature) {
        if (feature.kind != setting_kind::real) return VmbErrorWrongType;
        value = feature.real;
        return VmbErrorSuccess;
    });
}

VmbErrorType Feature::GetValue(long long& value) const {
    return reach(*holder, container, name, [&](detail::camera_state&, simsensor::setting& feature) {
        if (feature.kind != setting_kind::integer) return VmbErrorWrongType;
        value = feature.integer;
        return VmbErrorSuccess;
    });
}

VmbErrorType Feature::GetValue(char* buffer, unsigned int& length) const {
    return reach(*holder, container, name, [&](detail::camera_state&, simsensor::setting& feature) {
        // An enumeration is read as text too, through the same field. Its possible entries come
        // from GetValues.
        if (feature.kind != setting_kind::text && feature.kind != setting_kind::enumeration) return VmbErrorWrongType;
        return give_text(feature.text, buffer, length);
    });
}

VmbErrorType Feature::GetValues(std::vector<std::string>& entries) const {
    return reach(*holder, container, name, [&](detail::camera_state&, simsensor::setting& feature) {
        if (feature.kind != setting_kind::enumeration) return VmbErrorWrongType;
        entries = feature.entries;
        return VmbErrorSuccess;
    });
}

VmbErrorType Feature::SetValue(bool value) {
    return write(*holder, container, name, value, simsensor::boolean_text(value));
}

VmbErrorType Feature::SetValue(long long value) {
    // long long and std::int64_t are distinct types on platforms where the latter is long. The
    // cast gives write the same type everywhere.
    return write(*holder, container, name, static_cast<std::int64_t>(value), simsensor::integer_text(value));
}

VmbErrorType Feature::SetValue(double value) {
    return write(*holder, container, name, value, simsensor::real_text(value));
}

VmbErrorType Feature::SetValue(char const* value) {
    // Building a std::string from a null pointer is undefined, so this has to come first.
    if (!value) return VmbErrorBadParameter;
    std::string const text(value);
    // The same text serves as the new value and as the journal entry.
    return write(*holder, container, name, text, text);
}

VmbErrorType Feature::IsWritable(bool& writable) const {
    return reach(*holder, container, name, [&](detail::camera_state& camera, simsensor::setting& feature) {
        // Gives the answer that write would act on: false for a read-only handle and for a
        // command, although RunCommand may still run that command. A false answer is still a
        // successful call.
        writable = holder->mode == VmbAccessModeFull && feature.kind != setting_kind::command &&
                   detail::writable_now(camera, name, feature);
        return VmbErrorSuccess;
    });
}

VmbErrorType Feature::RunCommand() {
    return reach(*holder, container, name, [&](detail::camera_state& camera, simsensor::setting& feature) {
        // reach only proves that the camera is open. Running a command changes the camera, so it
        // needs full access as a write does.
        if (auto const code = check_full(*holder); code != VmbErrorSuccess) return code;
        if (feature.kind != setting_kind::command) return VmbErrorWrongType;
        detail::executed_locked(camera, name);
        return VmbErrorSuccess;
    });
}

VmbErrorType Feature::GetDataType(VmbFeatureDataType& type) const {
    // Going through reach means that the camera must be open and that a fault armed for this name
    // hits the type query too.
    return reach(*holder, container, name, [&](detail::camera_state&, simsensor::setting& feature) {
        switch (feature.kind) {
        case setting_kind::integer: type = VmbFeatureDataInt; break;
        case setting_kind::real: type = VmbFeatureDataFloat; break;
        case setting_kind::enumeration: type = VmbFeatureDataEnum; break;
        case setting_kind::text: type = VmbFeatureDataString; break;
        case setting_kind::boolean: type = VmbFeatureDataBool; break;
        case setting_kind::command: type = VmbFeatureDataCommand; break;
        }
        return VmbErrorSuccess;
    });
}

FeatureContainer::FeatureContainer(shared_ptr<detail::holder_state> holder, std::size_t container)
    : holder(std::move(holder)), container(container) {}

FeatureContainer::~FeatureContainer() = default;

VmbErrorType FeatureContainer::GetFeatureByName(char const* name, FeaturePtr& feature) {
    if (!name) return VmbErrorBadParameter;
    {
        // The block limits the lock to the checks. The assignment below may release the feature
        // the caller's pointer held before, and that then happens outside the lock.
        auto const lock = lock_world();
        if (auto const code = check_open(*holder); code != VmbErrorSuccess) return code;
        // The feature is looked up directly rather than through reach, so an armed fault does not
        // fire here but on a later access through the Feature.
        if (!detail::feature_of(*holder->camera, container, name)) return VmbErrorNotFound;
    }
    feature = detail::access::feature(holder, container, name);
    return VmbErrorSuccess;
}

Camera::~Camera() = default;

VmbErrorType Camera::Open(VmbAccessModeType mode) {
    auto const lock = lock_world();
    auto& camera = *holder->camera;
    if (!camera.plugged) return VmbErrorDisconnected;
    if (mode != VmbAccessModeFull && mode != VmbAccessModeRead) return VmbErrorBadParameter;
    // Journalled ahead of the next two checks, so an attempt refused because the camera is already
    // open or held is recorded. An unplugged camera or a bad mode leaves no entry.
    camera.journal.call("Open", simsensor::integer_text(mode));
    // Concerns this object only; other Camera objects for the same camera have their own mode.
    if (holder->mode != VmbAccessModeNone) return VmbErrorInvalidCall;
    // Full access is exclusive, but opening for reading is not refused while another holder has
    // full access.
    if (mode == VmbAccessModeFull && camera.held_with_full_access(holder.get())) return VmbErrorAccessDenied;
    holder->mode = mode;
    detail::notify_locked(camera, UpdateTriggerOpenStateChanged);
    return VmbErrorSuccess;
}

VmbErrorType Camera::Close() {
    // Declared before the lock so that it is destroyed after the lock is released, on early
    // returns too. The acquisition owns the frames and a reference to the observer, whose
    // destructors should not run under the world lock.
    std::unique_ptr<detail::acquisition_state> stopped;
    auto lock = lock_world();
    auto& camera = *holder->camera;
    camera.journal.call("Close", "");
    if (holder->mode == VmbAccessModeNone) return VmbErrorDeviceNotOpen;
    // Only the holder with full access can have started the acquisition, so closing a read-only
    // handle leaves another holder's capture running.
    if (holder->mode == VmbAccessModeFull && camera.acquisition) {
        // An observer calling Close runs on the delivery thread, which cannot wait for its own
        // end. The call is refused and the camera stays open.
        if (camera.acquisition->thread.get_id() == std::this_thread::get_id()) return VmbErrorInvalidCall;
        stopped = detail::stop_acquisition(lock, camera);
    }
    holder->mode = VmbAccessModeNone;
    detail::notify_locked(camera, UpdateTriggerOpenStateChanged);
    lock.unlock();
    return VmbErrorSuccess;
}

VmbErrorType Camera::GetID(std::string& id) const {
    auto const lock = lock_world();
    // An unreadable id is the only failure here: identity can be read without opening the camera.
    if (holder->camera->id_unreadable) return VmbErrorFailed;
    id = holder->camera->setup.id;
    return VmbErrorSuccess;
}

VmbErrorType Camera::GetID(char* buffer, unsigned int& length, bool extended) const {
    auto const lock = lock_world();
    if (holder->camera->id_unreadable) return VmbErrorFailed;
    return give_text(extended ? "sim://" + holder->camera->setup.id : holder->camera->setup.id, buffer, length);
}

VmbErrorType Camera::GetModel(std::string& model) const {
    auto const lock = lock_world();
    model = holder->camera->setup.model;
    return VmbErrorSuccess;
}

VmbErrorType Camera::GetSerialNumber(std::string& serial) const {
    auto const lock = lock_world();
    serial = holder->camera->setup.serial;
    return VmbErrorSuccess;
}

VmbErrorType Camera::GetStreams(StreamPtrVector& streams) {
    std::size_t count = 0;
    {
        auto const lock = lock_world();
        if (auto const code = check_open(*holder); code != VmbErrorSuccess) return code;
        count = holder->camera->streams.size();
    }
    // Cleared only after the checks passed, so a failed call leaves the caller's vector untouched.
    streams.clear();
    // Container 0 is the camera itself, so streams are numbered from 1: a camera with two streams
    // yields containers 1 and 2.
    for (std::size_t i = 0; i < count; ++i) streams.push_back(detail::access::stream(holder, i + 1));
    return VmbErrorSuccess;
}

VmbErrorType Camera::StartContinuousImageAcquisition(int buffer_count, IFrameObserverPtr const& observer,
                                                     FrameAllocationMode) {
    if (!observer || buffer_count < 1) return VmbErrorBadParameter;
    auto const lock = lock_world();
    auto& camera = *holder->camera;
    if (auto const code = check_full(*holder); code != VmbErrorSuccess) return code;
    // Journalled before the check for a running acquisition, so a second start is recorded
    // although it is refused.
    camera.journal.call("Start", simsensor::integer_text(buffer_count));
    if (camera.acquisition) return VmbErrorInvalidCall;
    auto acquisition = std::make_unique<detail::acquisition_state>();
    // The number marks every frame of this run. QueueFrame compares it to turn away frames kept
    // from an earlier acquisition.
    acquisition->number = ++detail::the_world().acquisitions;
    acquisition->observer = observer;
    for (int i = 0; i < buffer_count; ++i) {
        auto state = std::make_unique<detail::frame_state>();
        // The frame refers to the camera weakly. The camera owns the acquisition and the
        // acquisition owns the frames, so a strong reference would form a cycle.
        state->camera = holder->camera;
        state->acquisition = acquisition->number;
        // Must agree with membership in queued: true exactly while the frame waits there for the
        // camera.
        state->with_camera = true;
        acquisition->frames.push_back(detail::access::frame(std::move(state)));
        // Both lists share the same Frame objects. A buffer_count of 3 gives three frames, all
        // queued at the start.
        acquisition->queued.push_back(acquisition->frames.back());
    }
    // Installed before delivery starts, because start_delivery_locked receives only the camera and
    // has to find the acquisition there.
    camera.acquisition = std::move(acquisition);
    // Frame ids start again from 0 with each acquisition.
    camera.next_frame_id = 0;
    // Cameras set up without this feature are allowed.
    if (auto* const status = detail::find_feature(camera.features, "AcquisitionStatus")) status->flag = true;
    detail::start_delivery_locked(camera);
    camera.trigger.start(detail::the_world().now(), detail::trigger_setup_of(camera));
    // Told last, once the trigger has its start time and setup, so that the clock sees the new
    // pacing.
    detail::the_world().clock.pacing_changed_locked();
    return VmbErrorSuccess;
}

VmbErrorType Camera::StopContinuousImageAcquisition() {
    std::unique_ptr<detail::acquisition_state> stopped;
    auto lock = lock_world();
    auto& camera = *holder->camera;
    if (auto const code = check_full(*holder); code != VmbErrorSuccess) return code;
    camera.journal.call("Stop", "");
    // The same refusal as in Close: an observer on the delivery thread cannot wait for that thread
    // to end.
    if (camera.acquisition && camera.acquisition->thread.get_id() == std::this_thread::get_id())
        return VmbErrorInvalidCall;
    // Called whether or not an acquisition is running; stopping an idle camera reports success.
    // The access mode stays, so the camera can be started again without reopening.
    stopped = detail::stop_acquisition(lock, camera);
    lock.unlock();
    return VmbErrorSuccess;
}

VmbErrorType Camera::EndCapture() {
    return end_call(*holder, "EndCapture", [](detail::camera_state&) {});
}

VmbErrorType Camera::FlushQueue() {
    return end_call(*holder, "FlushQueue", [](detail::camera_state& camera) {
        if (!camera.acquisition) return;
        // The flags must be cleared along with the queue. QueueFrame reports success without
        // queueing when with_camera is set, so a flag left true would keep that frame out for the
        // rest of the acquisition.
        for (auto const& frame : camera.acquisition->queued) detail::access::state_of(*frame).with_camera = false;
        camera.acquisition->queued.clear();
    });
}

VmbErrorType Camera::RevokeAllFrames() {
    return end_call(*holder, "RevokeAllFrames", [](detail::camera_state&) {});
}

VmbErrorType Camera::QueueFrame(FramePtr const& frame) {
    if (!frame) return VmbErrorBadParameter;
    auto const lock = lock_world();
    auto& camera = *holder->camera;
    // Counts each call with a frame, including those refused below.
    ++camera.requeues;
    auto& state = detail::access::state_of(*frame);
    auto* const acquisition = camera.acquisition.get();
    // A frame from make_frame has no camera, so lock gives null and it is refused, as are frames
    // of another camera or an earlier acquisition.
    if (state.camera.lock() != holder->camera || !acquisition || state.acquisition != acquisition->number)
        return VmbErrorInvalidCall;
    // Queueing a frame twice is harmless: it keeps its single place in the queue.
    if (state.with_camera) return VmbErrorSuccess;
    state.with_camera = true;
    acquisition->queued.push_back(frame);
    return VmbErrorSuccess;
}

Frame::Frame(std::unique_ptr<detail::frame_state> state) : state(std::move(state)) {}

Frame::~Frame() = default;

// The frame's own data is not shared with the camera while an observer reads it; no world lock is needed.
VmbErrorType Frame::GetReceiveStatus(VmbFrameStatusType& status) const {
    // Each of these switches makes one getter fail on its own, leaving the output parameter
    // unchanged, so a frame can have a readable size and an unreadable image.
    if (state->contents.status_fails) return VmbErrorFailed;
    status = state->contents.status;
    return VmbErrorSuccess;
}

VmbErrorType Frame::GetFrameID(unsigned long long& id) const {
    id = state->contents.id;
    return VmbErrorSuccess;
}

VmbErrorType Frame::GetWidth(unsigned int& width) const {
    if (state->contents.width_fails) return VmbErrorFailed;
    width = state->contents.width;
    return VmbErrorSuccess;
}

VmbErrorType Frame::GetHeight(unsigned int& height) const {
    if (state->contents.height_fails) return VmbErrorFailed;
    height = state->contents.height;
    return VmbErrorSuccess;
}

VmbErrorType Frame::GetPixelFormat(VmbPixelFormatType& format) const {
    if (state->contents.pixel_format_fails) return VmbErrorFailed;
    format = state->contents.pixel_format;
    return VmbErrorSuccess;
}

VmbErrorType Frame::GetImage(unsigned char*& image) const {
    if (state->contents.image_fails) return VmbErrorFailed;
    // Points into the frame's own storage without copying, so the pointer must not outlive the
    // Frame.
    image = state->contents.bytes.data();
    return VmbErrorSuccess;
}

VmbErrorType Frame::GetTimestamp(unsigned long long& timestamp) const {
    if (state->contents.timestamp_fails) return VmbErrorFailed;
    timestamp = state->contents.timestamp;
    return VmbErrorSuccess;
}

VmbErrorType Frame::GetBufferSize(unsigned int& size) const {
    // Taken from the stored bytes, not computed from width, height and pixel format.
    size = static_cast<unsigned int>(state->contents.bytes.size());
    return VmbErrorSuccess;
}

// The observer keeps its Camera object alive, and a running acquisition keeps the observer alive.
// That ring is broken when the acquisition is stopped, so a capture must be ended explicitly.
IFrameObserver::IFrameObserver(CameraPtr camera) : m_pCamera(std::move(camera)) {}

IFrameObserver::~IFrameObserver() = default;

ICameraListObserver::~ICameraListObserver() = default;

VmbSystem& VmbSystem::GetInstance() {
    static VmbSystem system;
    return system;
}

VmbErrorType VmbSystem::QueryVersion(VmbVersionInfo& version) const {
    auto const lock = lock_world();
    // The version can be asked for before Startup; only an unusable SDK refuses.
    if (!detail::the_world().usable) return VmbErrorFailed;
    version = {1, 2, 3};
    return VmbErrorSuccess;
}

VmbErrorType VmbSystem::Startup() {
    auto const lock = lock_world();
    auto& world = detail::the_world();
    if (!world.usable || world.startup_fails) return VmbErrorFailed;
    // Startups are not nested: a second one without a Shutdown between is refused and not counted.
    if (world.started) return VmbErrorInvalidCall;
    world.started = true;
    ++world.startups;
    detail::start_notifier_locked();
    return VmbErrorSuccess;
}

VmbErrorType VmbSystem::Shutdown() {
    // These three are declared before the lock so that they are destroyed after it is released.
    // Dropping the last reference to an observer or a Camera may run destructors that must not
    // find the world locked.
    std::vector<std::unique_ptr<detail::acquisition_state>> stopped;
    std::vector<ICameraListObserverPtr> observers;
    std::map<std::string, CameraPtr> listed;
    auto lock = lock_world();
    auto& world = detail::the_world();
    if (!world.started) return VmbErrorSuccess;
    for (auto const& camera : world.cameras) {
        stopped.push_back(detail::stop_acquisition(lock, *camera));
        // Closes the Camera objects that callers still hold, so their later feature accesses give
        // VmbErrorDeviceNotOpen.
        for (auto const& weak : camera->holders)
            if (auto const holder = weak.lock()) holder->mode = VmbAccessModeNone;
    }
    // The notifier is stopped before the observers are taken out of the list.
    detail::stop_notifier(lock);
    observers = std::move(world.list_observers);
    // A moved-from container is only promised to be in some valid state; clear makes it empty for
    // certain.
    world.list_observers.clear();
    listed = std::move(world.listed);
    world.listed.clear();
    world.started = false;
    lock.unlock();
    return VmbErrorSuccess;
}

VmbErrorType VmbSystem::RegisterCameraListObserver(ICameraListObserverPtr const& observer) {
    if (!observer) return VmbErrorBadParameter;
    auto const lock = lock_world();
    auto& world = detail::the_world();
    if (!world.started) return VmbErrorNotStarted;
    // Duplicates are kept: an observer registered twice has two entries, and each unregister call
    // removes one.
    world.list_observers.push_back(observer);
    return VmbErrorSuccess;
}

VmbErrorType VmbSystem::UnregisterCameraListObserver(ICameraListObserverPtr const& observer) {
    // Keeps the observer alive past the erase, so that if this is the last reference its
    // destructor runs after the unlock.
    ICameraListObserverPtr removed;
    auto lock = lock_world();
    auto& observers = detail::the_world().list_observers;
    auto const found = std::find(observers.begin(), observers.end(), observer);
    if (found == observers.end()) return VmbErrorNotFound;
    removed = *found;
    observers.erase(found);
    lock.unlock();
    return VmbErrorSuccess;
}

VmbErrorType VmbSystem::GetCameras(CameraPtrVector& cameras) {
    auto const lock = lock_world();
    auto& world = detail::the_world();
    if (!world.started) return VmbErrorNotStarted;
    cameras.clear();
    for (auto const& camera : world.cameras) {
        // An unplugged camera is left out, but its entry in listed stays, so after replugging the
        // caller gets the same Camera object again.
        if (!camera->plugged) continue;
        // Creates an empty entry on first sight, filled on the next line. Repeated calls thus
        // return the same Camera object, with its open mode.
        auto& listed = world.listed[camera->setup.id];
        if (!listed) listed = detail::access::camera(camera);
        cameras.push_back(listed);
    }
    return VmbErrorSuccess;
}

VmbErrorType VmbSystem::GetCameraByID(char const* id, CameraPtr& camera) {
    if (!id) return VmbErrorBadParameter;
    auto const lock = lock_world();
    if (!detail::the_world().started) return VmbErrorNotStarted;
    auto state = detail::find_camera_locked(id);
    if (!state || !state->plugged) return VmbErrorNotFound;
    // Unlike GetCameras, this makes a new Camera with its own holder each time. Opening it does
    // not open the listed object, and the two compete for full access.
    camera = detail::access::camera(std::move(state));
    return VmbErrorSuccess;
}

}  // namespace VmbCPP
