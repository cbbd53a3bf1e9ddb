/*
 * Wraps a shared, read-only cube as a data item that can be written, loaded and copied. The cube
 * does its own serialising, and the wrapper adds the table and the type tag around it. A wrapper
 * may hold no cube: copying it gives another empty one, but writing it throws.
 */
#include "vexlar/data/ProcDataGen.h"

#include "vexlar/common/exceptions.hpp"

namespace vexlar::data {

ProcDataGen::ProcDataGen(std::shared_ptr<Cube const> cube) : cube(std::move(cube)) {}

flatbuffers::Offset<fb::DataVectorElement> ProcDataGen::write(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                                              std::string suffix, std::string prefix) const {
    if (!cube) throw common::exception_invalid_state(translate("invalid state exception"), 1);
    // The cube's table must be complete before the wrapping one is started, as FlatBuffers does
    // not nest table construction.
    auto const cube_table = cube->write_cube(builder, fragmented, std::move(suffix), std::move(prefix));
    auto const item = fb::CreateProcDataGen(builder, cube_table);
    return fb::CreateDataVectorElement(builder, fb::Data_ProcDataGen, item.Union());
}

std::shared_ptr<ProcDataGen> ProcDataGen::copy() const {
    if (!cube) return std::shared_ptr<ProcDataGen>(new ProcDataGen(nullptr), &ForeignDelete::static_release);
    auto wavelengths =
        std::make_shared<std::vector<uint32_t>>(cube->wavelengths ? *cube->wavelengths : std::vector<uint32_t>{});
    // Asking for host memory puts the copied array there wherever the source lives; missing data
    // stays null.
    auto array = cube->data ? cube->data->copy_const(MemoryFactory::host_args()) : nullptr;
    auto copied =
        std::make_shared<Cube const>(std::move(wavelengths), std::move(array), cube->capture_mode, cube->bit_depth);
    return std::shared_ptr<ProcDataGen>(new ProcDataGen(std::move(copied)), &ForeignDelete::static_release);
}

std::shared_ptr<ProcDataGen> ProcDataGen::load(fb::ProcDataGen const* table, std::string const& path) {
    if (table == nullptr || table->cube() == nullptr)
        throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    return std::shared_ptr<ProcDataGen>(new ProcDataGen(Cube::load(table->cube(), path)),
                                        &ForeignDelete::static_release);
}

}  // namespace vexlar::data
