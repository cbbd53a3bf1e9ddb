#pragma once
// Applying a look-up table to a raw frame: the processor interface, the element type asked for the cube, and
// the result, a cube with its info layer (one 16-bit flag word per cube pixel; bit 0: a sample read for the
// pixel is saturated).
#include "vexlar/baltora_common/offsets.hpp"
#include "vexlar/data/GenericData.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vexlar::baltora_common {

// The cube's element type. raw_depth: uint8 for a read-only uint8 frame, else uint16.
enum class ProcessingDataType : std::uint8_t { raw_depth = 0, uint8 = 1, uint16 = 2, float32 = 3 };

struct cubalize_return_t {
    std::shared_ptr<vexlar::data::IGenericData> cube;
    std::shared_ptr<vexlar::data::GenericData<unsigned short>> info;
};

// A processor's own form of one table for frames of one size, made once when the table is built
// (ILutProcessor::prepareTable) and read by every call with that table.
class prepared_table {
public:
    virtual ~prepared_table() = default;
    // The bytes it holds, all of which a call with it reads.
    virtual std::size_t bytes() const = 0;
};

// Turns a raw frame and a table into a new cube (rows, columns and channels of the table; one channel when
// `channel` is set) and info layer (started from the offsets' info layer when they carry one). `info_in`, an
// info layer aligned with the raw frame, and `factors`, one per table channel, are given together or not at
// all. Bad arrays, types and sizes raise exception_invalid_argument before anything is read.
// Implementations hold no state; one object may serve several threads at once.
class ILutProcessor {
public:
    virtual ~ILutProcessor() = default;

    // processPrepared without prepared inputs.
    virtual cubalize_return_t process(std::shared_ptr<vexlar::data::IGenericData const> raw,
                                      std::shared_ptr<vexlar::data::IGenericData const> lut, offsets const& offsets,
                                      ProcessingDataType type, std::optional<unsigned long> channel) {
        return processPrepared(std::move(raw), {}, {}, std::move(lut), offsets, type, channel);
    }
    virtual cubalize_return_t processPrepared(std::shared_ptr<vexlar::data::IGenericData const> raw,
                                              std::shared_ptr<vexlar::data::IGenericData const> info_in,
                                              std::shared_ptr<vexlar::data::IGenericData const> factors,
                                              std::shared_ptr<vexlar::data::IGenericData const> lut,
                                              offsets const& offsets, ProcessingDataType type,
                                              std::optional<unsigned long> channel) = 0;

    // The form of `lut` this processor reads fastest from frames of `frame_columns` × `frame_rows`, or null when
    // it reads the stored table alone (the default).
    [[nodiscard]] virtual std::shared_ptr<prepared_table const> prepareTable(
        std::shared_ptr<vexlar::data::IGenericData const> const& /*lut*/, std::uint64_t /*frame_columns*/,
        std::uint64_t /*frame_rows*/) const {
        return nullptr;
    }
    // processPrepared with what prepareTable made of `lut` (null: nothing). A form made of another table or for
    // frames of another size is not used. The default ignores it.
    virtual cubalize_return_t processPreparedTable(std::shared_ptr<vexlar::data::IGenericData const> raw,
                                                   std::shared_ptr<vexlar::data::IGenericData const> info_in,
                                                   std::shared_ptr<vexlar::data::IGenericData const> factors,
                                                   std::shared_ptr<vexlar::data::IGenericData const> lut,
                                                   std::shared_ptr<prepared_table const> const& /*prepared*/,
                                                   offsets const& offsets, ProcessingDataType type,
                                                   std::optional<unsigned long> channel) {
        return processPrepared(std::move(raw), std::move(info_in), std::move(factors), std::move(lut), offsets, type,
                               channel);
    }
};

}  // namespace vexlar::baltora_common
