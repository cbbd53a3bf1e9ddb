#pragma once
// The cube item of a measurement. Exported only with a full export.
#include "vexlar/data/Cube.h"
#include "vexlar/data/IData.h"
#include "vexlar/data/IProcData.h"

namespace vexlar::data {

class ProcDataGen : public IData, public IProcData {
public:
    explicit ProcDataGen(std::shared_ptr<Cube const> cube);

    std::shared_ptr<Cube const> get_const_cube() const override { return cube; }
    flatbuffers::Offset<fb::DataVectorElement> write(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                                     std::string suffix, std::string prefix) const override;
    int getDataPersistancy() const override { return 1; }

    // A new item with its own wavelength list and a host copy of the array.
    std::shared_ptr<ProcDataGen> copy() const;
    static std::shared_ptr<ProcDataGen> load(fb::ProcDataGen const* table, std::string const& path);

private:
    std::shared_ptr<Cube const> cube;
};

}  // namespace vexlar::data
