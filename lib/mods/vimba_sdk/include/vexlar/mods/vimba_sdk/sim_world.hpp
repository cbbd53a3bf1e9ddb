#pragma once
// The simulated cameras behind our VmbCPP stand-in: cameras that a test adds, plugs and unplugs, with the
// faults it injects, the world clock it may drive and the journal of what each camera was told. Cameras are
// named by their id. Every member may be called from any thread; each takes the world's lock.
#include "vexlar/mods/simsensor/setting.hpp"
#include "vexlar/mods/vimba_sdk/vmbcpp.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vexlar::mods::vimba::sim {

struct stream {
    bool adjust_packet_size = true;  // has the command "GVSPAdjustPacketSize"
};

// One camera. Its features are those the Vimba driver uses, changed by `features` (replaced or added by
// name), less `absent_features`. A "TriggerSelector" or "LineSelector" given there brings the features it
// selects once per entry.
struct camera {
    std::string id;
    std::string model;
    std::string serial;
    std::optional<std::string> user_id;  // "DeviceUserID"; none: no such feature
    std::uint32_t width = 64;
    std::uint32_t height = 48;
    std::string pixel_format = "Mono8";  // the "PixelFormat" at power-up

    std::vector<std::string> pixel_formats;  // empty: every format frames can be made in
    std::map<std::string, simsensor::setting> features;
    std::set<std::string> absent_features;
    std::set<std::string> read_only_features;
    std::vector<stream> streams{stream{}};
    double frame_rate_max = 120;  // also the free-running rate
};

// A frame a test builds to hand to a frame observer directly.
struct frame {
    VmbCPP::VmbFrameStatusType status = VmbCPP::VmbFrameStatusComplete;
    std::uint64_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    VmbCPP::VmbPixelFormatType pixel_format = VmbCPP::VmbPixelFormatMono8;
    std::vector<std::uint8_t> bytes;  // the whole buffer: its size is the buffer size
    std::uint64_t timestamp = 0;
    // Calls that fail (VmbErrorFailed).
    bool status_fails = false;
    bool width_fails = false;
    bool height_fails = false;
    bool pixel_format_fails = false;
    bool image_fails = false;
    bool timestamp_fails = false;
};

// The names and codes of the pixel formats a simulated camera can make frames in.
std::vector<std::pair<std::string, VmbCPP::VmbPixelFormatType>> const& pixel_format_codes();

// The frame with FrameID `id` in `format` as a camera of that size makes it: pixel (r, c) is
// (r × width + c + id) mod 2^bits, every channel alike. Raises exception_invalid_argument for an unknown
// format.
std::vector<std::uint8_t> render(std::string const& format, std::uint32_t width, std::uint32_t height,
                                 std::uint64_t id);

VmbCPP::FramePtr make_frame(frame contents);

class world {
public:
    static world& instance();

    // Forgets everything and follows the steady clock again; refused (exception_invalid_state) while the
    // SDK is started, that is while a driver link lives.
    void reset();

    void add_camera(camera setup);
    // Unplugging closes the camera and stops its frames; the camera leaves the list. Replugging powers it up
    // again with its first settings. Each notifies the camera-list observers (1, 0).
    void unplug(std::string const& id);
    void replug(std::string const& id);
    // Someone outside holds the camera with full access: opening it with full access is refused.
    void hold_elsewhere(std::string const& id, bool held);

    // The next access, or every access, of that feature fails.
    void fail_feature(std::string const& id, std::string const& name, bool always);
    // The camera's id cannot be read through its camera objects.
    void fail_id(std::string const& id, bool fail);
    // The next `count` frames arrive incomplete.
    void incomplete_frames(std::string const& id, std::uint32_t count);
    // Filled frames wait undelivered while withheld and go out, in order, once released.
    void withhold_delivery(std::string const& id, bool withheld);
    // Each delivery takes `delay` before the observer is called, as a slow observer would.
    void slow_delivery(std::string const& id, std::chrono::milliseconds delay);
    // An edge on a camera input line.
    void signal_line(std::string const& id, std::string const& line, bool rising);

    // false: QueryVersion fails.
    void set_sdk_usable(bool usable);
    // true: Startup fails.
    void fail_startup(bool fail);

    // From now on the world clock moves only by advance_clock, which also makes the paced frames due.
    void drive_clock();
    void advance_clock(std::chrono::nanoseconds step);

    // What the camera was told, in order: feature writes as "<feature>=<value>", commands as "<feature>()",
    // the calls "Open(1)", "Open(2)", "Close()", "Start(20)", "Stop()", "EndCapture()", "FlushQueue()",
    // "RevokeAllFrames()", and "Lost(<FrameID>)" for an image that found no queued frame.
    std::vector<std::string> journal(std::string const& id) const;
    // The feature's current value as the journal writes it (for the current selector entry); none for a
    // command or a feature the camera does not have.
    std::optional<std::string> feature_value(std::string const& id, std::string const& name) const;
    // Frames handed back through QueueFrame, counted per camera, also those a test built.
    std::uint64_t requeues(std::string const& id) const;
    std::uint64_t startups() const;
    bool started() const;

private:
    world() = default;
};

}  // namespace vexlar::mods::vimba::sim
