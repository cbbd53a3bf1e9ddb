// Pixel payloads of Baumer buffers into typed arrays, and the pool that processes them.
#include "baumer2_pixel_data.hpp"

#include "baumer2_link_common.hpp"

#include "vexlar/common/device_literals.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/process_pool.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/thread_role.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace vexlar::mods::baumer {

using BGAPI2::Exceptions::IException;

namespace {

// CUDA optimised memory with a pinned host side when the library computes with CUDA, host memory otherwise.
data::MemoryFactory::FactoryArgs image_memory() { return {2, true, std::nullopt, false}; }

// The setting is read once, on the first call, and kept for the life of the process, so a later
// change to it has no effect here. When the attribute gives no value the count is 1, which makes
// unpack_pairs take its single-job path.
int unpacking_threads() {
    static int const threads = [] {
        auto const setting = common::settings_file::instance("").get_property("thread_count_raw_image_unpacking");
        return common::pugixml::evaluate_attribute_optional<int>(
                   common::pugixml::property_node(setting).get_value_attribute())
            .value_or(1);
    }();
    return threads;
}

// Bytes the image needs: 1.5 per pixel when packed.
std::uint64_t needed_bytes(std::uint64_t pixels, double bytes_per_pixel) {
    // Rounds up so that half a byte still counts: 15 packed pixels at 1.5 bytes each are 22.5, so
    // 23 bytes are required.
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(pixels) * bytes_per_pixel));
}

// Runs `make`; every failure gives no image and the error.
template <class Make>
std::shared_ptr<data::IData> guarded_copy(Make&& make) {
    // The SDK's exceptions have their own handler because details_compact needs an IException to
    // read the type, description and function from. Everything else, including the size error
    // thrown by checked_size, goes to the general handler.
    try {
        return make();
    } catch (IException const& failure) {
        log_debug("Unhandled exception while creating copy buffer. Internal code: STTJ521S. Reason: " +
                  detail::details_compact(failure));
        log_error(translate("Failed to create copy buffer."), detail::channel);
    } catch (...) {
        common::exception_handler(translate("Failed to create copy buffer."), common::level::error, false,
                                  detail::channel);
    }
    // Callers must test the pointer, since a failure shows itself only as null and in the log.
    return nullptr;
}

template <class T>
std::shared_ptr<data::GenericData<T>> new_image(std::uint64_t width, std::uint64_t height, bool force_no_fragment) {
    std::uint64_t const dims[3] = {width, height, 1};
    auto image = data::GenericData<T>::create(dims, image_memory(), false, data::MemoryLayout::rows_columns_channels);
    if (force_no_fragment) image->set_forceNoFragment(true);
    return image;
}

// The buffer's width and height, once it is known to hold `bytes_per_pixel` for each of its pixels.
std::pair<std::uint64_t, std::uint64_t> checked_size(BGAPI2::Buffer* buffer, double bytes_per_pixel) {
    std::uint64_t const width = buffer->GetWidth();
    std::uint64_t const height = buffer->GetHeight();
    // The test uses the filled size, so a partly filled buffer is refused before a copy or an
    // unpacking reads past its data. The check has to come before each use of GetMemPtr. The
    // exception does not leave this source file, as both callers run inside guarded_copy.
    if (buffer->GetFilledPayloadSize() < needed_bytes(width * height, bytes_per_pixel))
        throw common::exception_corrupted_data(
            to_wmsg("The buffer holds fewer bytes than its " + std::to_string(width) + " x " + std::to_string(height) +
                    " image."),
            1);
    return {width, height};
}

// The bounds count pairs, not pixels: pair n reads bytes 3n to 3n + 2 and writes elements 2n and
// 2n + 1. Disjoint ranges therefore touch disjoint memory and can run at the same time without a
// lock.
void unpack_range(std::uint8_t const* packed, std::uint16_t* target, std::uint64_t first, std::uint64_t last,
                  bool layout_a) {
    for (std::uint64_t pair = first; pair < last; ++pair) {
        // For the bytes AB CD EF (hex), layout A gives ABD for the first pixel and the other
        // layout gives DAB. The second pixel is EFC in both, because only the place of the first
        // pixel's low nibble differs. Results stay within 0 to 4095.
        std::uint8_t const* const bytes = packed + 3 * pair;
        std::uint16_t const high_nibble = bytes[1] >> 4;
        target[2 * pair] = layout_a ? static_cast<std::uint16_t>(bytes[0] * 16 + (bytes[1] & 0x0F))
                                    : static_cast<std::uint16_t>(bytes[0] + (bytes[1] & 0x0F) * 256);
        target[2 * pair + 1] = static_cast<std::uint16_t>(bytes[2] * 16 + high_nibble);
    }
}

template <class T>
std::shared_ptr<data::IGenericData> bin_typed(data::GenericData<T> const& image, std::uint32_t x, std::uint32_t y) {
    // The conversion cuts off the fraction: 7 columns with x = 2 give 3, and the seventh column is
    // never read. Both factors must be at least 1, as they are divisors.
    auto const columns = static_cast<std::uint32_t>(static_cast<double>(image.getColumns()) / x);
    auto const rows = static_cast<std::uint32_t>(static_cast<double>(image.getRows()) / y);
    auto const channels = image.getChannels();
    std::uint64_t const dims[3] = {columns, rows, channels};
    // The result takes its memory type and its no-fragment flag from the source image, not from
    // image_memory(), so binning keeps an image in the kind of memory it came in.
    auto binned = data::GenericData<std::uint16_t>::create(dims, {image.getMemoryType(), true, std::nullopt, false},
                                                           image.get_forceNoFragment(),
                                                           data::MemoryLayout::rows_columns_channels);
    T const* const source = image.get_data();
    std::uint16_t* const target = binned->get_data();
    std::uint64_t const source_columns = image.getColumns();
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t c = 0; c < columns; ++c)
            for (std::uint64_t k = 0; k < channels; ++k) {
                // 32 bits hold the sum of 65537 pixels of value 65535, so a block of up to 256 x
                // 256 cannot wrap before it is clamped below.
                std::uint32_t sum = 0;
                // With 4 source columns, one channel and x = y = 2, the target pixel at row 0,
                // column 1 sums the source elements 2, 3, 6 and 7.
                for (std::uint64_t row = r * y; row < r * y + y; ++row)
                    for (std::uint64_t column = c * x; column < c * x + x; ++column)
                        sum += source[(row * source_columns + column) * channels + k];
                // Saturates: a wrapped sum would turn the brightest blocks dark.
                target[(r * columns + c) * channels + k] =
                    static_cast<std::uint16_t>(std::min<std::uint32_t>(sum, std::numeric_limits<std::uint16_t>::max()));
            }
    return binned;
}

}  // namespace

std::shared_ptr<common::VexlarThreadPool> getBaumerThreadPool() {
    static threads::immortal<common::process_pool> pool([] {
        namespace keys = common::literals_settings_file;
        // Read inside the factory, so that a pool takes the scheduling settings in force when it
        // is made.
        auto role = common::thread_role::read(keys::critical_thread_prio, keys::critical_thread_sched,
                                              keys::critical_thread_core_affinity);
        return common::VexlarThreadPool::createThreadPool(
            common::settings_file::instance("").get(keys::baumer_worker_thread_count), role.priority,
            std::move(role.scheduler), std::move(role.cores), "BaumerAcquisition");
    });
    return pool->get();
}

template <class T>
std::shared_ptr<data::GenericData<T>> copy_pixels(void const* pixels, std::uint64_t width, std::uint64_t height,
                                                  bool force_no_fragment) {
    auto image = new_image<T>(width, height, force_no_fragment);
    // Copies width x height x sizeof(T) bytes without checking the source. The caller must know
    // that much is readable, which copy_sensor_data ensures through checked_size.
    std::memcpy(image->get_data(), pixels, image->length() * sizeof(T));
    return image;
}

// The template bodies are in this source file, so other files can link only against the element
// types instantiated here. A further type needs its own line, here and for copy_sensor_data below.
template std::shared_ptr<data::GenericData<std::uint8_t>> copy_pixels<std::uint8_t>(void const*, std::uint64_t,
                                                                                    std::uint64_t, bool);
template std::shared_ptr<data::GenericData<std::uint16_t>> copy_pixels<std::uint16_t>(void const*, std::uint64_t,
                                                                                      std::uint64_t, bool);

template <class T>
std::shared_ptr<data::IData> copy_sensor_data(BGAPI2::Buffer* buffer, bool force_no_fragment) {
    return guarded_copy([&]() -> std::shared_ptr<data::IData> {
        auto const [width, height] = checked_size(buffer, sizeof(T));
        return copy_pixels<T>(buffer->GetMemPtr(), width, height, force_no_fragment);
    });
}

template std::shared_ptr<data::IData> copy_sensor_data<std::uint8_t>(BGAPI2::Buffer*, bool);
template std::shared_ptr<data::IData> copy_sensor_data<std::uint16_t>(BGAPI2::Buffer*, bool);

std::shared_ptr<data::IData> copy_sensor_data_packed(BGAPI2::Buffer* buffer, bool force_no_fragment,
                                                     std::string const& sensor_type) {
    return guarded_copy([&]() -> std::shared_ptr<data::IData> {
        // Taken on the calling thread, inside the guard, so a failure while reading the setting
        // also ends as a missing image and not as an exception.
        int const threads = unpacking_threads();
        auto const [width, height] = checked_size(buffer, 1.5);
        auto image = new_image<std::uint16_t>(width, height, force_no_fragment);
        std::uint16_t* const target = image->get_data();
        std::uint64_t const pixels = image->length();
        // The odd last pixel has no pair of its own.
        if (pixels % 2 == 1) target[pixels - 1] = 0;
        // The image is handed over as a raw pointer, and `image` here keeps the memory alive until
        // the unpacking returns.
        unpack_pairs(static_cast<std::uint8_t const*>(buffer->GetMemPtr()), target, pixels, sensor_type, threads,
                     getBaumerThreadPool());
        return image;
    });
}

void unpack_pairs(std::uint8_t const* packed, std::uint16_t* target, std::uint64_t pixels,
                  std::string const& sensor_type, int threads, std::shared_ptr<common::VexlarThreadPool> const& pool) {
    // The division drops an odd last pixel: 15 pixels make 7 pairs, 21 bytes are read and
    // target[14] is left alone. The caller has to fill that element itself.
    std::uint64_t const pairs = pixels / 2;
    // Only an exact match of the name selects layout A; any other sensor type, an unknown one
    // included, is unpacked with the second layout.
    bool const layout_a = sensor_type == literals::packed_layout_a_sensor;
    // Zero and negative counts end up here too, which keeps them out of the division and the
    // vector size below. The work still runs through the pool as a single job.
    if (threads <= 1) {
        common::runSingleOnThreadPool([&] { unpack_range(packed, target, 0, pairs, layout_a); }, pool, true);
        return;
    }
    // Rounding up makes the chunks cover all pairs: 10 pixels on 4 threads are 5 pairs in chunks
    // of 2, so the jobs take pairs 0-1, 2-3 and 4.
    auto const chunk = static_cast<std::uint64_t>(std::ceil(static_cast<double>(pixels) * 0.5 / threads));
    std::vector<std::uint64_t> jobs(static_cast<std::size_t>(threads));
    std::iota(jobs.begin(), jobs.end(), 0);
    // The job captures locals and the caller's pointers by reference, so this call must not return
    // before the last chunk has finished.
    common::runOnThreadPool(
        jobs,
        [&](std::uint64_t k) {
            std::uint64_t const first = k * chunk;
            std::uint64_t const last = std::min((k + 1) * chunk, pairs);
            // The rounding can leave late jobs with nothing to do. In the example above the fourth
            // job would run from 6 to 5, and this test skips it.
            if (first < last) unpack_range(packed, target, first, last, layout_a);
        },
        pool, true);
}

std::shared_ptr<data::IGenericData> bin_image(data::IGenericData const& image, std::uint32_t x, std::uint32_t y) {
    // The element type is known only at run time, so each supported one is tried in turn. Both
    // branches return uint16, even for a uint8 source, to leave room for the sums.
    if (auto const* bytes = dynamic_cast<data::GenericData<std::uint8_t> const*>(&image))
        return bin_typed(*bytes, x, y);
    if (auto const* words = dynamic_cast<data::GenericData<std::uint16_t> const*>(&image))
        return bin_typed(*words, x, y);
    // Nothing here turns the exception into an empty result, unlike in the copy functions, so it
    // reaches the caller.
    log_debug("Binning unsupported data type");
    throw common::exception_not_implemented(translate("not implemented exception"), 1);
}

}  // namespace vexlar::mods::baumer
