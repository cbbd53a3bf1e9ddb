#pragma once
// Writing one TIFF file of an exported image: its pages (an optional panchromatic page first, then one page per
// channel or one page holding all channels), their descriptive tags, and on one page the XMP packet and the
// EXIF and GPS directories that describe the measurement. Each call works on its own file and keeps no state:
// different files may be written on different threads at once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexlar::data {
class Measurement;
}

namespace vexlar::processing {

// Writes `path` and returns the image bytes written. `data` holds width x height pixels of `channels`
// interleaved samples of `bytes_per_sample` bytes each; `sample_format` 1, 2 or 3 is written as given, any
// other as 4 (undefined). `band_names` names the channels (empty: none); `multi_channel` puts all channels
// on one page, else each gets a page of its own; LZW is applied to 8-bit samples only. `pan_data`, when not
// null, becomes the first page.
//
// The file is written beside `path` under a temporary name and replaces `path` only when complete. Raises
// exception_invalid_argument for an empty image, more than 65535 channels or fewer band names than channels
// (before anything is written), and exception_filesystem naming the path and the reason when the file cannot
// be created or written completely; then nothing is left behind and an existing file stays as it was.
std::uint64_t writeTiffExif(std::shared_ptr<data::Measurement const> const& measurement, std::string const& path,
                            void const* data, std::uint32_t width, std::uint32_t height, std::uint64_t channels,
                            std::uint8_t bytes_per_sample, std::uint8_t sample_format,
                            std::vector<std::string> const& band_names, bool multi_channel, bool lzw, double pan_factor,
                            void const* pan_data, std::uint32_t pan_width, std::uint32_t pan_height,
                            std::uint8_t pan_bytes_per_sample, std::uint8_t pan_sample_format);

}  // namespace vexlar::processing
