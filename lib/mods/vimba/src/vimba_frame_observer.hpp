#pragma once
// The receiving end of the Vimba driver: turns each frame the SDK delivers into the driver's frame data map
// (decoded image, camera information, profiling) and hands it to the link's data callback; every frame goes
// back to the camera, whatever became of it, and every frame that is not delivered is posted as a dropped
// frame event.
#include "vexlar/common/locked_type.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/IData.h"
#include "vexlar/mods/vimba/vimba_device_state.hpp"
#include "vexlar/mods/vimba_sdk/vmbcpp.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace vexlar::mods::vimba {

// Called by the SDK on its delivery thread only; holds no lock of its own and takes the device state for
// at most 1000 ms per frame, only to copy values out. The data callback and the events run without it, and the
// application calls it makes (its log lines) run on a thread of the library's, after it has returned.
class VimbaFrameObserver : virtual public VmbCPP::IFrameObserver {
public:
    struct VimbaFrameObserverArgs_t {
        std::string displayName;
        std::function<void(data::frame_data_map, unsigned int, double)> dataCallback;
        std::shared_ptr<common::locked_type<VimbaDeviceState>> deviceState;
        std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> timestampResetTime;
        std::uint64_t timestampResetTicks = 0;
    };

    VimbaFrameObserver(VmbCPP::CameraPtr camera, VimbaFrameObserverArgs_t const& args,
                       std::shared_ptr<std::atomic<int>> clockOffset);
    ~VimbaFrameObserver() override;

    void FrameReceived(VmbCPP::FramePtr const frame) override;

private:
    void processFrame(VmbCPP::FramePtr const& frame);

    std::string const displayName;
    std::function<void(data::frame_data_map, unsigned int, double)> const dataCallback;
    std::shared_ptr<common::locked_type<VimbaDeviceState>> const deviceState;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> const timestampResetTime;
    std::uint64_t const timestampResetTicks;
    std::shared_ptr<std::atomic<int>> const clockOffset;
};

namespace detail {

// How the observer decodes the pixels of one format.
struct pixel_format_entry {
    enum class decoding { copy, unpack_10p, unpack_12p, unpack_12_packed };

    VmbCPP::VmbPixelFormatType code;
    char const* name;  // recorded in the camera information
    decoding how;
    unsigned element_bytes;         // of the decoded image: 1 or 2
    unsigned channels;              // of the image as delivered
    std::optional<int> bayer_code;  // cv::cvtColor code of a mosaic
};

// None for a format the observer does not decode.
pixel_format_entry const* find_pixel_format(VmbCPP::VmbPixelFormatType code);
// The bytes a frame of this format and size fills.
std::size_t needed_bytes(pixel_format_entry const& format, std::uint32_t width, std::uint32_t height);

// The arrays of one frame: memory of the kind the library computes with, fragmented as the state allows.
struct array_args {
    data::MemoryFactory::FactoryArgs memory;
    bool force_no_fragment = false;
};

// Fill exactly width × height pixels: whole groups, then what the bytes of a partial last group give. Never
// read more than `size` bytes (missing bytes read as 0).
std::shared_ptr<data::GenericData<std::uint16_t>> unpack_12p(std::uint8_t const* bytes, std::size_t size,
                                                             std::uint32_t width, std::uint32_t height,
                                                             bool packed_layout, array_args const& args);
std::shared_ptr<data::GenericData<std::uint16_t>> unpack_10p(std::uint8_t const* bytes, std::size_t size,
                                                             std::uint32_t width, std::uint32_t height,
                                                             array_args const& args);
// The mosaic demosaiced into three channels (`correct`), or copied as it is.
template <class T>
std::shared_ptr<data::GenericData<T>> bayer(cv::Mat const& mosaic, int code, bool correct, array_args const& args);
// Sums of x × y blocks into uint16, each sum saturated at 65535; raises exception_not_implemented for an
// array that is neither uint8 nor uint16.
std::shared_ptr<data::GenericData<std::uint16_t>> software_binning(data::IGenericData const& source, std::uint32_t x,
                                                                   std::uint32_t y);

}  // namespace detail

}  // namespace vexlar::mods::vimba
