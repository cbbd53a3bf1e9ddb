#pragma once
// A hyperspectral cube: an array with the wavelength of each channel, the capture mode it was made in
// and its bit depth.
#include "vexlar/data/IGenericData.h"

#include <memory>
#include <vector>

namespace vexlar::data {

class Cube {
public:
    std::shared_ptr<std::vector<uint32_t>> wavelengths;  // nm, one per channel
    std::shared_ptr<IGenericData const> data;            // may be null
    uint8_t capture_mode = 0;                            // CaptureMode: Cube_Raw 0 ... Preview 5
    uint16_t bit_depth = 16;

    Cube(std::shared_ptr<std::vector<uint32_t>> wavelengths, std::shared_ptr<IGenericData const> data,
         uint8_t capture_mode = 0, uint16_t bit_depth = 16);

    // The array's {columns, rows, channels}; {0, 0, 0} without an array.
    uint64_t const* size() const;

    // `fragmented` goes to the array unchanged: a cube's array is a side file whenever the writer asks.
    flatbuffers::Offset<fb::Cube> write_cube(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                             std::string suffix, std::string prefix) const;
    static std::shared_ptr<Cube> load(fb::Cube const* table, std::string const& path);
};

}  // namespace vexlar::data
