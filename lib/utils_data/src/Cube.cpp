/*
 * Holds a spectral cube as an array plus its wavelength list, and converts it to and from a
 * FlatBuffers table. The array itself is delegated: it writes itself, and GenericDataFactory reads
 * it back. A cube may exist without an array, but it cannot be written in that state.
 */
#include "vexlar/data/Cube.h"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/GenericDataFactory.h"

namespace vexlar::data {

Cube::Cube(std::shared_ptr<std::vector<uint32_t>> wavelengths, std::shared_ptr<IGenericData const> data,
           uint8_t capture_mode, uint16_t bit_depth)
    : wavelengths(std::move(wavelengths)), data(std::move(data)), capture_mode(capture_mode), bit_depth(bit_depth) {}

// The zeros are static, so the returned pointer stays valid and callers may index three extents
// without checking for an array first.
uint64_t const* Cube::size() const {
    static constexpr uint64_t none[3] = {0, 0, 0};
    return data ? data->size() : none;
}

flatbuffers::Offset<fb::Cube> Cube::write_cube(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                               std::string suffix, std::string prefix) const {
    // The table requires an array.
    if (!data) throw common::exception_invalid_state(translate("invalid state exception"), 1);
    // A null wavelength list is stored as an empty vector; load turns both an empty and an absent
    // vector into a non-null, empty list.
    auto const wavelength_vector = builder.CreateVector(wavelengths ? *wavelengths : std::vector<uint32_t>{});
    auto const array = data->write_type(builder, fragmented, std::move(suffix), std::move(prefix));
    return fb::CreateCube(builder, wavelength_vector, array, capture_mode, bit_depth);
}

std::shared_ptr<Cube> Cube::load(fb::Cube const* table, std::string const& path) {
    if (table == nullptr) throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    // The factory can return null, for example for an absent array table; the cube is then still
    // built and reports a size of zero.
    auto array = GenericDataFactory::load(table->data(), path);
    auto wavelengths = std::make_shared<std::vector<uint32_t>>();
    if (table->wavelengths() != nullptr)
        wavelengths->assign(table->wavelengths()->begin(), table->wavelengths()->end());
    // The cube keeps its bit depth in 16 bits.
    return std::make_shared<Cube>(std::move(wavelengths), std::move(array), table->capture_mode(),
                                  static_cast<uint16_t>(table->bit_depth()));
}

}  // namespace vexlar::data
