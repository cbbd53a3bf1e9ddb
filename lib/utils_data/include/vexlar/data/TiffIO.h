#pragma once
// The TIFF side files of arrays: one image, channels interleaved, as the array lies in memory.
#include <cstdint>
#include <string>
#include <vector>

namespace vexlar::data {

// Writes one image; false, with an error logged and the reason in *reason when given, when the file cannot
// be opened or written completely. The image is written under a temporary name beside `path` and takes
// `path` only when complete (within a measurement's save, together with the save's other files); a failed
// write leaves whatever was at `path` as it was. `sample_format`: 1 unsigned, 2 signed, 3 floating point,
// 4 unspecified.
[[nodiscard]] bool writeTiff(std::string const& path, void const* data, uint32_t width, uint32_t height,
                             uint16_t samples, std::size_t element_bytes, uint16_t sample_format, bool compress,
                             std::string* reason = nullptr);

struct tiff_image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t samples = 0;
    std::size_t element_bytes = 0;
    uint16_t sample_format = 1;
    std::vector<uint8_t> data;
};

// Reads one image written as writeTiff does (contiguous strips); raises the library's exceptions.
tiff_image readTiff(std::string const& path);

}  // namespace vexlar::data
