#pragma once
// Layout and compression of TIFF exports by name; the C interface passes the same numbers. The dictionaries are
// immortal: exporter threads read them while the process exits.
#include "vexlar/threads/immortal.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace vexlar::processing::TiffFormat {
enum TiffFormat : std::int32_t { Single = 0, MultiChannel = 1, MultiPage = 2 };
inline threads::immortal<std::map<std::string, TiffFormat>> const dict({{"Single", Single},
                                                                        {"MultiChannel", MultiChannel},
                                                                        {"MultiPage", MultiPage}});
}  // namespace vexlar::processing::TiffFormat

namespace vexlar::processing::CompressionAlgorithm {
enum CompressionAlgorithm : std::int32_t { None = 0, LZW = 1 };
inline threads::immortal<std::map<std::string, CompressionAlgorithm>> const dict({{"None", None}, {"LZW", LZW}});
}  // namespace vexlar::processing::CompressionAlgorithm
