/*
 * Turns the frames the Vimba SDK delivers into images with metadata and hands them to the data
 * callback. FrameReceived is called by the SDK, sorts out incomplete frames, passes complete ones
 * to processFrame and then queues the buffer again. processFrame looks the pixel format up in a
 * table, checks the buffer's size against it, decodes by copying, unpacking or Bayer conversion,
 * and bins if asked. Its settings are copied from the shared device state under a lock, and the
 * clock offset comes from a shared atomic. A frame that cannot be decoded ends as a dropped-frame
 * event.
 */
#include "vimba_frame_observer.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/event_queue.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/string.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/MemoryFactory.h"
#include "vexlar/data/ProfileData.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

namespace vexlar::mods::vimba {

namespace detail {

namespace {

using decoding = pixel_format_entry::decoding;
using namespace VmbCPP;

// Each row gives the camera's code, the recorded name, the decoding, the bytes per element after
// decoding, the channels and the OpenCV code of a Bayer mosaic. Mono12p has 2 bytes per element
// here although it arrives with 1.5 per pixel. OpenCV names Bayer patterns differently from the
// cameras: its COLOR_BayerRG2BGR, applied to a camera's RG mosaic, puts red first, like the Rgb
// rows.
std::array<pixel_format_entry, 23> const pixel_formats{{
    {VmbPixelFormatMono8, "Mono8", decoding::copy, 1, 1, std::nullopt},
    {VmbPixelFormatMono10, "Mono10", decoding::copy, 2, 1, std::nullopt},
    {VmbPixelFormatMono12, "Mono12", decoding::copy, 2, 1, std::nullopt},
    {VmbPixelFormatMono14, "Mono14", decoding::copy, 2, 1, std::nullopt},
    {VmbPixelFormatMono16, "Mono16", decoding::copy, 2, 1, std::nullopt},
    {VmbPixelFormatMono10p, "Mono10p", decoding::unpack_10p, 2, 1, std::nullopt},
    {VmbPixelFormatMono12p, "Mono12p", decoding::unpack_12p, 2, 1, std::nullopt},
    // The legacy packing keeps its own bit order but is recorded under its successor's name.
    {VmbPixelFormatMono12Packed, "Mono12p", decoding::unpack_12_packed, 2, 1, std::nullopt},
    {VmbPixelFormatRgb8, "Rgb8", decoding::copy, 1, 3, std::nullopt},
    {VmbPixelFormatRgb10, "Rgb10", decoding::copy, 2, 3, std::nullopt},
    {VmbPixelFormatRgb12, "Rgb12", decoding::copy, 2, 3, std::nullopt},
    {VmbPixelFormatRgb14, "Rgb14", decoding::copy, 2, 3, std::nullopt},
    {VmbPixelFormatRgb16, "Rgb16", decoding::copy, 2, 3, std::nullopt},
    {VmbPixelFormatBayerRG8, "BayerRG8", decoding::copy, 1, 1, cv::COLOR_BayerRG2BGR},
    {VmbPixelFormatBayerBG8, "BayerBG8", decoding::copy, 1, 1, cv::COLOR_BayerBG2BGR},
    {VmbPixelFormatBayerRG10, "BayerRG10", decoding::copy, 2, 1, cv::COLOR_BayerRG2BGR},
    {VmbPixelFormatBayerBG10, "BayerBG10", decoding::copy, 2, 1, cv::COLOR_BayerBG2BGR},
    {VmbPixelFormatBayerRG12, "BayerRG12", decoding::copy, 2, 1, cv::COLOR_BayerRG2BGR},
    {VmbPixelFormatBayerBG12, "BayerBG12", decoding::copy, 2, 1, cv::COLOR_BayerBG2BGR},
    {VmbPixelFormatBayerRG10p, "BayerRG10p", decoding::unpack_10p, 2, 1, cv::COLOR_BayerRG2BGR},
    {VmbPixelFormatBayerBG10p, "BayerBG10p", decoding::unpack_10p, 2, 1, cv::COLOR_BayerBG2BGR},
    {VmbPixelFormatBayerRG12p, "BayerRG12p", decoding::unpack_12p, 2, 1, cv::COLOR_BayerRG2BGR},
    {VmbPixelFormatBayerBG12p, "BayerBG12p", decoding::unpack_12p, 2, 1, cv::COLOR_BayerBG2BGR},
}};

std::shared_ptr<data::GenericData<std::uint16_t>> unpacked_array(std::uint32_t width, std::uint32_t height,
                                                                 array_args const& args) {
    auto memory = data::MemoryFactory::create(std::size_t{width} * height * 2, args.memory);
    return std::make_shared<data::GenericData<std::uint16_t>>(
        height, width, 1, std::move(memory), args.force_no_fragment, data::MemoryLayout::rows_columns_channels);
}

// The bytes of one group, zero beyond the buffer.
template <std::size_t N>
std::array<std::uint8_t, N> group_at(std::uint8_t const* bytes, std::size_t size, std::size_t at) {
    std::array<std::uint8_t, N> group{};
    // With 4 bytes in the buffer and a 3-byte group at 3, one byte is copied and two stay 0. The
    // test comes first because size - at would wrap for a start beyond the end.
    if (at < size) std::memcpy(group.data(), bytes + at, std::min(N, size - at));
    return group;
}

}  // namespace

pixel_format_entry const* find_pixel_format(VmbPixelFormatType code) {
    auto const found = std::find_if(pixel_formats.begin(), pixel_formats.end(),
                                    [code](auto const& entry) { return entry.code == code; });
    return found == pixel_formats.end() ? nullptr : &*found;
}

// Counts the bytes the decoders need, with a started group rounded up. Five pixels in 10p need 5 +
// (10 + 7) / 8 = 7 bytes, and three pixels in a 12-bit packing need 3 + 2 = 5. processFrame drops
// shorter buffers by this number, so a new decoding needs its case here.
std::size_t needed_bytes(pixel_format_entry const& format, std::uint32_t width, std::uint32_t height) {
    auto const pixels = std::size_t{width} * height;
    switch (format.how) {
    case decoding::copy: return pixels * format.channels * format.element_bytes;
    case decoding::unpack_10p: return pixels / 4 * 5 + (pixels % 4 * 10 + 7) / 8;
    case decoding::unpack_12p:
    case decoding::unpack_12_packed: return pixels / 2 * 3 + (pixels % 2) * 2;
    }
    return 0;
}

// Unpacks two 12-bit pixels from each group of three bytes; the middle byte carries four bits of
// both. Whole groups go through the first loop and what is left through a zero-padded copy, so the
// result has width × height pixels whatever the size.
std::shared_ptr<data::GenericData<std::uint16_t>> unpack_12p(std::uint8_t const* bytes, std::size_t size,
                                                             std::uint32_t width, std::uint32_t height,
                                                             bool packed_layout, array_args const& args) {
    auto image = unpacked_array(width, height, args);
    auto* const pixels = image->get_data();
    std::size_t const count = std::size_t{width} * height;
    std::size_t const whole = std::min(count / 2, size / 3);
    for (std::size_t pair = 0; pair < whole; ++pair) {
        std::uint8_t const* const b = bytes + pair * 3;
        // For the bytes 0x12 0x34 0x56 the packed layout yields 0x124 and 0x563, the other one
        // 0x412 and 0x563. The first byte holds the high bits of its pixel in one case and the low
        // bits in the other.
        if (packed_layout) {
            pixels[2 * pair] = static_cast<std::uint16_t>(16 * b[0] + (b[1] & 0x0F));
            pixels[2 * pair + 1] = static_cast<std::uint16_t>(16 * b[2] + (b[1] >> 4));
        } else {
            pixels[2 * pair] = static_cast<std::uint16_t>(b[0] + 256 * (b[1] & 0x0F));
            pixels[2 * pair + 1] = static_cast<std::uint16_t>((b[1] >> 4) + 16 * b[2]);
        }
    }
    // An odd last pixel, or pixels the buffer ends before, from the bytes present.
    for (std::size_t pixel = whole * 2; pixel < count; ++pixel) {
        auto const b = group_at<3>(bytes, size, pixel / 2 * 3);
        bool const second = pixel % 2 == 1;
        if (packed_layout)
            pixels[pixel] = static_cast<std::uint16_t>(second ? 16 * b[2] + (b[1] >> 4) : 16 * b[0] + (b[1] & 0x0F));
        else
            pixels[pixel] = static_cast<std::uint16_t>(second ? (b[1] >> 4) + 16 * b[2] : b[0] + 256 * (b[1] & 0x0F));
    }
    return image;
}

// Unpacks four 10-bit pixels from each group of five bytes. A last group with fewer pixels or
// bytes is read from a zero-padded copy, so the source is never read past size.
std::shared_ptr<data::GenericData<std::uint16_t>> unpack_10p(std::uint8_t const* bytes, std::size_t size,
                                                             std::uint32_t width, std::uint32_t height,
                                                             array_args const& args) {
    auto image = unpacked_array(width, height, args);
    auto* const pixels = image->get_data();
    std::size_t const count = std::size_t{width} * height;
    // A group of five bytes read as one 40-bit little-endian number.
    auto const unpack = [&](std::uint8_t const* b, std::size_t first, std::size_t n) {
        std::uint64_t const value = std::uint64_t{b[0]} | std::uint64_t{b[1]} << 8 | std::uint64_t{b[2]} << 16 |
                                    std::uint64_t{b[3]} << 24 | std::uint64_t{b[4]} << 32;
        // Pixel i lies in bits 10i to 10i + 9: the bytes 0x01 0x04 0 0 0 make 0x401, so pixel 0 is
        // 1 and pixel 1 is also 1.
        for (std::size_t i = 0; i < n; ++i) pixels[first + i] = static_cast<std::uint16_t>((value >> (10 * i)) & 0x3FF);
    };
    std::size_t const whole = std::min(count / 4, size / 5);
    for (std::size_t group = 0; group < whole; ++group) unpack(bytes + group * 5, group * 4, 4);
    // With six pixels and enough bytes this runs once, from pixel 4 and byte 5, for min(4, 2) = 2
    // pixels. The padded copy is a temporary that lives until unpack returns.
    for (std::size_t first = whole * 4; first < count; first += 4)
        unpack(group_at<5>(bytes, size, first / 4 * 5).data(), first, std::min<std::size_t>(4, count - first));
    return image;
}

// With correct set, the mosaic is converted to three channels by the given OpenCV code; otherwise
// the code goes unused and the mosaic is kept with the channels it came with. T has to match the
// mosaic's element size.
template <class T>
std::shared_ptr<data::GenericData<T>> bayer(cv::Mat const& mosaic, int code, bool correct, array_args const& args) {
    auto const rows = static_cast<std::uint64_t>(mosaic.rows);
    auto const columns = static_cast<std::uint64_t>(mosaic.cols);
    if (correct) {
        auto memory = data::MemoryFactory::create(rows * columns * 3 * sizeof(T), args.memory);
        auto image = std::make_shared<data::GenericData<T>>(rows, columns, 3, std::move(memory), args.force_no_fragment,
                                                            data::MemoryLayout::rows_columns_channels);
        // The target must have the size and type cvtColor produces. If they differed, OpenCV would
        // allocate another buffer and the image would stay unwritten.
        cv::Mat target = image->_getMatHeader();
        cv::cvtColor(mosaic, target, code);
        return image;
    }
    // total() times elemSize() counts the pixels without row padding, so the mosaic has to be
    // continuous.
    auto memory = data::MemoryFactory::create_from(mosaic.data, mosaic.total() * mosaic.elemSize(), args.memory);
    return std::make_shared<data::GenericData<T>>(rows, columns, static_cast<std::uint64_t>(mosaic.channels()),
                                                  std::move(memory), args.force_no_fragment,
                                                  data::MemoryLayout::rows_columns_channels);
}

// The template's body is in a .cpp, so other sources can link only to the two element types
// instantiated here.
template std::shared_ptr<data::GenericData<std::uint8_t>> bayer<std::uint8_t>(cv::Mat const&, int, bool,
                                                                              array_args const&);
template std::shared_ptr<data::GenericData<std::uint16_t>> bayer<std::uint16_t>(cv::Mat const&, int, bool,
                                                                                array_args const&);

namespace {

// Adds up each block of x by y source elements, channel by channel, into one target element. The
// target's size sets the range, so columns and rows that fill no whole block are left out.
template <class T>
void sum_bins(data::GenericData<T> const& source, data::GenericData<std::uint16_t>& target, std::uint32_t x,
              std::uint32_t y) {
    auto const columns = source.getColumns();
    auto const channels = source.getChannels();
    T const* const in = source.get_data();
    std::uint16_t* const out = target.get_data();
    auto const binned_columns = target.getColumns();
    for (std::uint64_t r = 0; r < target.getRows(); ++r)
        for (std::uint64_t c = 0; c < binned_columns; ++c)
            for (std::uint64_t k = 0; k < channels; ++k) {
                // Sixty-four bits keep the sum from wrapping before the limit is applied: four
                // elements of 20000 add up to 80000 and are stored as 65535.
                std::uint64_t sum = 0;
                // With 2 × 2 bins on 4 columns and one channel, the bin at r = 1, c = 1 adds
                // elements 10, 11, 14 and 15.
                for (std::uint64_t dr = 0; dr < y; ++dr)
                    for (std::uint64_t dc = 0; dc < x; ++dc)
                        sum += in[((r * y + dr) * columns + c * x + dc) * channels + k];
                // A bin beyond the element's range saturates.
                out[(r * binned_columns + c) * channels + k] =
                    static_cast<std::uint16_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint16_t>::max()));
            }
}

}  // namespace

// Returns a new 16-bit image whose elements are sums, not averages, so values grow with the size
// of the bins. Only 8-bit and 16-bit unsigned sources are taken; another type makes it throw, and
// processFrame then drops the frame.
std::shared_ptr<data::GenericData<std::uint16_t>> software_binning(data::IGenericData const& source, std::uint32_t x,
                                                                   std::uint32_t y) {
    auto const* const bytes = dynamic_cast<data::GenericData<std::uint8_t> const*>(&source);
    auto const* const words = dynamic_cast<data::GenericData<std::uint16_t> const*>(&source);
    if (!bytes && !words) {
        log_debug("Binning unsupported data type");
        throw common::exception_not_implemented(translate("not implemented exception"), 1);
    }
    x = std::max(x, 1u);
    y = std::max(y, 1u);
    // Columns come first here, unlike in the rows-first constructor used for unpacked images. A
    // width of 1921 with x = 2 gives 960, and the last column is left out.
    std::uint64_t const dims[3] = {source.getColumns() / x, source.getRows() / y, source.getChannels()};
    auto binned = data::GenericData<std::uint16_t>::create(
        dims, data::MemoryFactory::FactoryArgs{source.getMemoryType(), true, std::nullopt, false}, false,
        data::MemoryLayout::rows_columns_channels);
    if (source.get_forceNoFragment()) binned->set_forceNoFragment(true);
    if (bytes)
        sum_bins(*bytes, *binned, x, y);
    else
        sum_bins(*words, *binned, x, y);
    return binned;
}

}  // namespace detail

// timestampResetTime and timestampResetTicks form a pair: processFrame takes a camera timestamp's
// distance from the ticks and adds it to the time. clockOffset is shared, so a change made through
// another holder counts from the next frame that loads it.
VimbaFrameObserver::VimbaFrameObserver(VmbCPP::CameraPtr camera, VimbaFrameObserverArgs_t const& args,
                                       std::shared_ptr<std::atomic<int>> clockOffset)
    : VmbCPP::IFrameObserver(std::move(camera)),
      displayName(args.displayName),
      dataCallback(args.dataCallback),
      deviceState(args.deviceState),
      timestampResetTime(args.timestampResetTime),
      timestampResetTicks(args.timestampResetTicks),
      clockOffset(std::move(clockOffset)) {
    log_debug("Start Frame Observer");
}

VimbaFrameObserver::~VimbaFrameObserver() { log_debug("closing Frame Observer"); }

// Catches what the processing throws, so that the frame still gets back to the SDK. A frame whose
// status cannot be read is queued again without an event.
void VimbaFrameObserver::FrameReceived(VmbCPP::FramePtr const frame) {
    static threads::immortal<data::frame_data_map> const emptyData;
    // The SDK's stop waits for this call to return: an application callback that waited for the link's worker,
    // which makes the stop, would never return.
    threads::callbacks_passed_on const passed;
    try {
        VmbCPP::VmbFrameStatusType status = VmbCPP::VmbFrameStatusComplete;
        if (frame->GetReceiveStatus(status) == VmbCPP::VmbErrorSuccess) {
            if (status != VmbCPP::VmbFrameStatusComplete) {
                log_info(format_t(translate("Problems with obtained image (image incomplete) on device {1}. Skipping "
                                            "this one.")) %
                             to_valid_wstr(displayName),
                         "hspex_libs");
                unsigned long long cameraFrameId = 0;
                frame->GetFrameID(cameraFrameId);
                get_event_queue().raise<common::dropped_frame_event>(displayName, cameraFrameId);
                // The receiver still gets a call for an incomplete frame, with an empty map, id 0
                // and exposure 0, so it must not expect an image in each call.
                dataCallback(*emptyData, 0, 0.0);
            } else {
                processFrame(frame);
            }
        }
    } catch (...) {
        common::exception_handler(translate("Unexpected exception processing frame"), common::level::error, false,
                                  "hspex_libs");
        get_event_queue().raise<common::dropped_frame_event>(displayName, -1);
    }
    // From here on the SDK may fill the buffer again, so nothing given to the callback may still
    // point into it.
    m_pCamera->QueueFrame(frame);
}

// Decodes one complete frame and passes it to the data callback. Each way out before that call
// raises a dropped-frame event, either at an early return or in the handler at the end, so a gap
// in the images can be traced by number.
void VimbaFrameObserver::processFrame(VmbCPP::FramePtr const& frame) {
    using clock = std::chrono::system_clock;
    // The number in the dropped-frame event: as far as the frame got.
    std::uint64_t eventId = 0;
    try {
        // Static, so this setting and the next are read at the first frame and then hold for all
        // observers until the program ends.
        static bool const useCameraTimestamp =
            common::settings_file::instance("").get(common::literals_settings_file::use_internal_timestamp_vimba);
        static bool const profiling_enabled =
            common::settings_file::instance("").get(common::literals_settings_file::enable_measurement_profiling);
        // Taken before the decoding, so the time that needs does not shift the frame's host
        // timestamp.
        auto const entry = clock::now();

        unsigned int width = 0;
        unsigned int height = 0;
        unsigned long long cameraFrameId = 0;
        VmbCPP::VmbPixelFormatType code{};
        frame->GetFrameID(cameraFrameId);
        eventId = cameraFrameId;
        // A frame whose size or format cannot be read cannot be decoded.
        if (frame->GetWidth(width) != VmbCPP::VmbErrorSuccess || frame->GetHeight(height) != VmbCPP::VmbErrorSuccess ||
            frame->GetPixelFormat(code) != VmbCPP::VmbErrorSuccess) {
            log_debug(displayName + " could not read the size or pixel format of frame " +
                      std::to_string(cameraFrameId));
            get_event_queue().raise<common::dropped_frame_event>(displayName, eventId);
            return;
        }

        std::uint64_t internalId = 0;
        bool doBayerCorrection = false;
        double exposureTime = 0;
        double temperature = 0;
        double gain = 0;
        std::string channel, sensorType, userField;
        std::uint64_t blockOffsets = 0;
        std::optional<VimbaDeviceState::binning_t> swBinning;
        detail::array_args args{{2, true, std::nullopt, false}, true};
        {
            // One access copies all the settings, so they belong to the same moment and the state
            // is not locked during the decoding. It also records the new blockID, before it is
            // known whether the frame can be decoded.
            auto state = deviceState->get_mutable_accessor(std::chrono::milliseconds(1000));
            internalId = cameraFrameId + state->countingOffset;
            doBayerCorrection = state->doBayerCorrection;
            exposureTime = state->integration.value.exposureTime.value;
            temperature = state->temperature;
            args.force_no_fragment = !state->allowFragmentation;
            channel = state->channel;
            gain = state->gain.value.value;
            sensorType = state->sensor_type;
            userField = state->user_field;
            blockOffsets = state->blockOffsets;
            swBinning = state->swBinning;
            state->blockID = internalId;
            log_debug(state->displayName + " -> internal frame id: " + std::to_string(internalId));
        }
        eventId = internalId;

        unsigned char* image = nullptr;
        if (frame->GetImage(image) != VmbCPP::VmbErrorSuccess || !image)
            throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
        auto const* const format = detail::find_pixel_format(code);
        if (!format) {
            log_error("Unsupported pixel format from camera! Image cannot be processed.");
            get_event_queue().raise<common::dropped_frame_event>(displayName, eventId);
            return;
        }
        // Never read past the buffer: a frame shorter than its format needs is dropped.
        unsigned int bufferSize = 0;
        if (frame->GetBufferSize(bufferSize) != VmbCPP::VmbErrorSuccess ||
            bufferSize < detail::needed_bytes(*format, width, height)) {
            log_debug(displayName + " frame " + std::to_string(internalId) + " is shorter than its pixel format needs");
            get_event_queue().raise<common::dropped_frame_event>(displayName, eventId);
            return;
        }

        using decoding = detail::pixel_format_entry::decoding;
        std::shared_ptr<data::IGenericData> decoded;
        std::shared_ptr<data::GenericData<std::uint16_t>> unpacked;
        if (format->how == decoding::unpack_10p)
            unpacked = detail::unpack_10p(image, bufferSize, width, height, args);
        else if (format->how != decoding::copy)
            unpacked =
                detail::unpack_12p(image, bufferSize, width, height, format->how == decoding::unpack_12_packed, args);
        // Tested before unpacked, because packed Bayer formats have an unpacked mosaic too and
        // would otherwise pass as plain images. The Mat built over the raw buffer makes no copy.
        if (format->bayer_code) {
            int const type = format->element_bytes == 1 ? CV_8UC1 : CV_16UC1;
            cv::Mat const mosaic = unpacked ? unpacked->to_mat_const()
                                            : cv::Mat(static_cast<int>(height), static_cast<int>(width), type, image);
            if (format->element_bytes == 1)
                decoded = detail::bayer<std::uint8_t>(mosaic, *format->bayer_code, doBayerCorrection, args);
            else
                decoded = detail::bayer<std::uint16_t>(mosaic, *format->bayer_code, doBayerCorrection, args);
        } else if (unpacked) {
            decoded = unpacked;
        } else {
            std::uint64_t const dims[3] = {width, height, format->channels};
            void* target = nullptr;
            if (format->element_bytes == 1) {
                auto copy = data::GenericData<std::uint8_t>::create(dims, args.memory, args.force_no_fragment);
                target = copy->get_data();
                decoded = copy;
            } else {
                auto copy = data::GenericData<std::uint16_t>::create(dims, args.memory, args.force_no_fragment);
                target = copy->get_data();
                decoded = copy;
            }
            std::memcpy(target, image, decoded->totalBytes());
        }
        unpacked.reset();
        // The width of the stored element, not the number of bits in the format: Mono10 gives 16.
        std::uint8_t const bitDepth = format->element_bytes == 1 ? 8 : 16;

        if (swBinning) decoded = detail::software_binning(*decoded, swBinning->x, swBinning->y);

        data::frame_data_map map;
        map[channel] = decoded;

        auto capture = entry;
        if (useCameraTimestamp) {
            unsigned long long ticks = 0;
            if (frame->GetTimestamp(ticks) != VmbCPP::VmbErrorSuccess) {
                log_debug("problems with timestamp");
                ticks = 0;
            }
            // Signed, in whole microseconds: camera ticks are nanoseconds and may lie before the reset.
            auto const difference = static_cast<std::int64_t>(ticks - timestampResetTicks);
            capture = timestampResetTime + std::chrono::milliseconds(clockOffset->load()) +
                      std::chrono::microseconds(difference / 1000);
            log_debug(" rcv timestamp " + std::to_string(ticks) + " " + common::timestamp_to_string(capture));
        }

        auto info = std::make_shared<data::CamDataInfo>();
        info->timestamp = capture;
        info->integration_time = exposureTime;
        info->gain = gain;
        info->bit_depth = bitDepth;
        // Cuts the fraction off without rounding, so 41.9 is recorded as 41.
        info->temperature = std::trunc(temperature);
        // Taken from decoded, so it is the size after binning: a frame 1920 wide, binned by 2, is
        // recorded with 960.
        info->width = static_cast<std::int32_t>(decoded->getColumns());
        info->height = static_cast<std::int32_t>(decoded->getRows());
        info->sensor_info = sensorType;
        info->driver = "Vimba";
        info->user_field = userField;
        info->averages = 1;
        info->raw_frame_id = static_cast<std::int64_t>(internalId);
        info->pixel_format = format->name;
        info->binning = false;
        // Image and details share the channel's name: a channel called left fills the keys left
        // and left_info.
        map[channel + "_info"] = info;

        if (profiling_enabled) {
            map[common::literals::profiling_data_key] =
                std::make_shared<data::ProfileData>(internalId, capture, displayName);
            data::addProfilingPointToDatamap("enter_VimbaFrameObserver_" + displayName, entry, map);
            data::addProfilingPointToDatamap("leave_VimbaFrameObserver_" + displayName, clock::now(), map);
        }

        std::uint64_t const sum = internalId + blockOffsets;
        // From here a dropped-frame event carries the id the receiver would have seen.
        eventId = sum;
        // 4294967295 is the facade's flush signal: no frame may carry it.
        if (sum >= std::numeric_limits<unsigned int>::max())
            throw common::exception_cast_error_overflow(to_wmsg("I5WZD64O473"), 1);
        auto const callbackId =
            common::secure_cast_throwing<unsigned int, unsigned long long, unsigned int>(sum, to_wmsg("I5WZD64O473"));
        dataCallback(map, callbackId, exposureTime);
    } catch (...) {
        // Exceptions of the data callback end here too, so a receiver that throws also causes a
        // dropped-frame event.
        log_debug("VIMBA: FrameObserver - internal error");
        get_event_queue().raise<common::dropped_frame_event>(displayName, eventId);
    }
}

}  // namespace vexlar::mods::vimba
