#pragma once
// Our own stand-in for the Allied Vision camera SDK (VmbCPP): the classes and calls the Vimba driver uses,
// over the simulated cameras of sim_world.hpp, so that the driver builds and is tested without vendor
// software.
//
// Every call returns an error code: VmbErrorSuccess (0) or a negative code; the driver relies on 0 and on
// VmbErrorDeviceNotOpen (-5) only. Every call may come from any thread and takes the world's lock for its
// duration. A frame observer runs on its camera's delivery thread and a camera-list observer on the SDK's
// notification thread, both without any lock held, so they may call back. Objects handed out stay valid as
// long as they are held; a camera that was unplugged answers with errors.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexlar::mods::vimba::sim::detail {
struct holder_state;
struct frame_state;
struct access;
}  // namespace vexlar::mods::vimba::sim::detail

namespace VmbCPP {

// The SDK's own reference-counted pointer.
template <class T>
using shared_ptr = std::shared_ptr<T>;

enum VmbErrorType : std::int32_t {
    VmbErrorSuccess = 0,
    VmbErrorFailed = -1,         // the SDK cannot be used, or a fault was injected
    VmbErrorNotStarted = -2,     // the system was not started
    VmbErrorNotFound = -3,       // no such camera or feature
    VmbErrorBadParameter = -4,   // a null or unusable argument
    VmbErrorDeviceNotOpen = -5,  // the camera is not open through this object
    VmbErrorAccessDenied = -6,   // held by another, opened read-only, or a read-only feature
    VmbErrorInvalidValue = -7,   // out of range, or no entry of the enumeration
    VmbErrorWrongType = -8,      // the feature is of another type
    VmbErrorMoreData = -9,       // the buffer is too small for the text
    VmbErrorInvalidCall = -10,   // not possible now (already started, stopping from the observer, ...)
    VmbErrorDisconnected = -11,  // the camera was unplugged
};

enum VmbAccessModeType : std::int32_t { VmbAccessModeNone = 0, VmbAccessModeFull = 1, VmbAccessModeRead = 2 };

enum VmbFeatureDataType : std::int32_t {
    VmbFeatureDataUnknown = 0,
    VmbFeatureDataInt = 1,
    VmbFeatureDataFloat = 2,
    VmbFeatureDataEnum = 3,
    VmbFeatureDataString = 4,
    VmbFeatureDataBool = 5,
    VmbFeatureDataCommand = 6,
};

// Why the camera list changed.
enum UpdateTriggerType : std::int32_t {
    UpdateTriggerPluggedIn = 0,
    UpdateTriggerPluggedOut = 1,
    UpdateTriggerOpenStateChanged = 3,
};

enum FrameAllocationMode : std::int32_t { FrameAllocation_AnnounceFrame = 0 };

// 0 complete; anything else is a frame that did not arrive whole.
enum VmbFrameStatusType : std::int32_t { VmbFrameStatusComplete = 0, VmbFrameStatusIncomplete = -1 };

// The pixel-format codes of the camera standard.
enum VmbPixelFormatType : std::uint32_t {
    VmbPixelFormatMono8 = 0x01080001,
    VmbPixelFormatMono10 = 0x01100003,
    VmbPixelFormatMono12 = 0x01100005,
    VmbPixelFormatMono14 = 0x01100025,
    VmbPixelFormatMono16 = 0x01100007,
    VmbPixelFormatMono10p = 0x010A0046,
    VmbPixelFormatMono12p = 0x010C0047,
    VmbPixelFormatMono12Packed = 0x010C0006,
    VmbPixelFormatRgb8 = 0x02180014,
    VmbPixelFormatRgb10 = 0x02300018,
    VmbPixelFormatRgb12 = 0x0230001A,
    VmbPixelFormatRgb14 = 0x0230005E,
    VmbPixelFormatRgb16 = 0x02300033,
    VmbPixelFormatBayerRG8 = 0x01080009,
    VmbPixelFormatBayerBG8 = 0x0108000B,
    VmbPixelFormatBayerGR8 = 0x01080008,
    VmbPixelFormatBayerRG10 = 0x0110000D,
    VmbPixelFormatBayerBG10 = 0x0110000F,
    VmbPixelFormatBayerRG12 = 0x01100011,
    VmbPixelFormatBayerBG12 = 0x01100013,
    VmbPixelFormatBayerRG10p = 0x010A0058,
    VmbPixelFormatBayerBG10p = 0x010A0052,
    VmbPixelFormatBayerRG12p = 0x010C0059,
    VmbPixelFormatBayerBG12p = 0x010C0053,
};

struct VmbVersionInfo {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
};

class Feature;
class Camera;
class Stream;
class Frame;
class IFrameObserver;
class ICameraListObserver;

using FeaturePtr = shared_ptr<Feature>;
using CameraPtr = shared_ptr<Camera>;
using StreamPtr = shared_ptr<Stream>;
using FramePtr = shared_ptr<Frame>;
using IFrameObserverPtr = shared_ptr<IFrameObserver>;
using ICameraListObserverPtr = shared_ptr<ICameraListObserver>;
using CameraPtrVector = std::vector<CameraPtr>;
using StreamPtrVector = std::vector<StreamPtr>;

// One feature of a camera or a stream, reachable while the camera is open through the object it came from.
class Feature {
public:
    ~Feature();
    Feature(Feature const&) = delete;
    Feature& operator=(Feature const&) = delete;

    VmbErrorType GetValue(bool& value) const;
    VmbErrorType GetValue(double& value) const;
    VmbErrorType GetValue(long long& value) const;
    // Texts and enumeration entries: without a buffer `length` becomes the text's length (no terminator);
    // with one of at least that length the text is copied into it. A shorter buffer gives VmbErrorMoreData.
    VmbErrorType GetValue(char* buffer, unsigned int& length) const;
    // The entries of an enumeration.
    VmbErrorType GetValues(std::vector<std::string>& entries) const;
    VmbErrorType SetValue(bool value);
    VmbErrorType SetValue(long long value);
    VmbErrorType SetValue(double value);
    VmbErrorType SetValue(char const* value);
    VmbErrorType IsWritable(bool& writable) const;
    VmbErrorType RunCommand();
    VmbErrorType GetDataType(VmbFeatureDataType& type) const;

private:
    friend struct vexlar::mods::vimba::sim::detail::access;
    Feature(shared_ptr<vexlar::mods::vimba::sim::detail::holder_state> holder, std::size_t container, std::string name);

    shared_ptr<vexlar::mods::vimba::sim::detail::holder_state> holder;
    std::size_t container;  // 0 the camera, 1 + n its stream n
    std::string name;
};

class FeatureContainer {
public:
    virtual ~FeatureContainer();
    // VmbErrorDeviceNotOpen while the camera is not open through this object, VmbErrorNotFound for a
    // feature it does not have.
    VmbErrorType GetFeatureByName(char const* name, FeaturePtr& feature);

protected:
    friend struct vexlar::mods::vimba::sim::detail::access;
    FeatureContainer(shared_ptr<vexlar::mods::vimba::sim::detail::holder_state> holder, std::size_t container);

    shared_ptr<vexlar::mods::vimba::sim::detail::holder_state> holder;
    std::size_t container;
};

class Stream : public FeatureContainer {
private:
    friend struct vexlar::mods::vimba::sim::detail::access;
    using FeatureContainer::FeatureContainer;
};

// One holder of a camera: each object opens and closes the camera for itself.
class Camera : public FeatureContainer {
public:
    ~Camera() override;

    // Full access is refused while another object holds the camera with full access; read access is not.
    VmbErrorType Open(VmbAccessModeType mode);
    VmbErrorType Close();
    VmbErrorType GetID(std::string& id) const;
    // The text protocol of Feature::GetValue; `extended` asks for the id with its transport prefix.
    VmbErrorType GetID(char* buffer, unsigned int& length, bool extended) const;
    VmbErrorType GetModel(std::string& model) const;
    VmbErrorType GetSerialNumber(std::string& serial) const;
    VmbErrorType GetStreams(StreamPtrVector& streams);

    // Announces `buffer_count` frames, queues them and delivers filled ones to the observer on a thread of
    // this camera; a delivered frame is filled again only after QueueFrame. Needs full access.
    VmbErrorType StartContinuousImageAcquisition(int buffer_count, IFrameObserverPtr const& observer,
                                                 FrameAllocationMode mode = FrameAllocation_AnnounceFrame);
    // Returns once a running FrameReceived has returned; refused from the observer's own thread.
    VmbErrorType StopContinuousImageAcquisition();
    VmbErrorType EndCapture();
    VmbErrorType FlushQueue();
    VmbErrorType RevokeAllFrames();
    VmbErrorType QueueFrame(FramePtr const& frame);

private:
    friend struct vexlar::mods::vimba::sim::detail::access;
    using FeatureContainer::FeatureContainer;
};

class Frame {
public:
    ~Frame();
    Frame(Frame const&) = delete;
    Frame& operator=(Frame const&) = delete;

    VmbErrorType GetReceiveStatus(VmbFrameStatusType& status) const;
    VmbErrorType GetFrameID(unsigned long long& id) const;
    VmbErrorType GetWidth(unsigned int& width) const;
    VmbErrorType GetHeight(unsigned int& height) const;
    VmbErrorType GetPixelFormat(VmbPixelFormatType& format) const;
    // The filled buffer; valid until the frame is queued again.
    VmbErrorType GetImage(unsigned char*& image) const;
    // Camera ticks (nanoseconds since the camera's last timestamp reset).
    VmbErrorType GetTimestamp(unsigned long long& timestamp) const;
    // Bytes of the buffer behind GetImage.
    VmbErrorType GetBufferSize(unsigned int& size) const;

private:
    friend struct vexlar::mods::vimba::sim::detail::access;
    explicit Frame(std::unique_ptr<vexlar::mods::vimba::sim::detail::frame_state> state);

    std::unique_ptr<vexlar::mods::vimba::sim::detail::frame_state> state;
};

class IFrameObserver {
public:
    virtual ~IFrameObserver();
    virtual void FrameReceived(FramePtr const frame) = 0;

protected:
    explicit IFrameObserver(CameraPtr camera);

    // The camera the frames come from, to hand them back to.
    CameraPtr m_pCamera;
};

class ICameraListObserver {
public:
    virtual ~ICameraListObserver();
    virtual void CameraListChanged(CameraPtr camera, UpdateTriggerType reason) = 0;
};

// The SDK's system: one per process.
class VmbSystem {
public:
    static VmbSystem& GetInstance();

    VmbErrorType QueryVersion(VmbVersionInfo& version) const;
    // VmbErrorInvalidCall when already started.
    VmbErrorType Startup();
    // Stops every acquisition, closes every camera and forgets the camera-list observers.
    VmbErrorType Shutdown();
    VmbErrorType RegisterCameraListObserver(ICameraListObserverPtr const& observer);
    // Does not wait for a notification that is running.
    VmbErrorType UnregisterCameraListObserver(ICameraListObserverPtr const& observer);
    // The plugged cameras in the order they were added; the same objects on every call.
    VmbErrorType GetCameras(CameraPtrVector& cameras);
    // A new object of that camera, closed.
    VmbErrorType GetCameraByID(char const* id, CameraPtr& camera);

private:
    VmbSystem() = default;
};

}  // namespace VmbCPP
