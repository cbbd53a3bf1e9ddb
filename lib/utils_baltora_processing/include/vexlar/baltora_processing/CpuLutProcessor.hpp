#pragma once
// The table processor of the host: one job per cube row on the "Processing" pool, the caller waiting for all.
// Its prepared form of a table holds each position's neighbourhood (first sample, fractional parts, weight) in
// the order the rows are walked, 32 bytes per table entry; without it the neighbourhoods are found per call.
#include "vexlar/baltora_processing/ILutProcessor.hpp"

namespace vexlar::baltora_processing {

// Stateless; safe from several threads at once. Results live in host memory.
class CpuLutProcessor : public baltora_common::ILutProcessor {
public:
    baltora_common::cubalize_return_t processPrepared(std::shared_ptr<vexlar::data::IGenericData const> raw,
                                                      std::shared_ptr<vexlar::data::IGenericData const> info_in,
                                                      std::shared_ptr<vexlar::data::IGenericData const> factors,
                                                      std::shared_ptr<vexlar::data::IGenericData const> lut,
                                                      baltora_common::offsets const& offsets,
                                                      baltora_common::ProcessingDataType type,
                                                      std::optional<unsigned long> channel) override;
    // Null for a table not stored channel-interleaved or frames too large to index in 32 bits.
    [[nodiscard]] std::shared_ptr<baltora_common::prepared_table const> prepareTable(
        std::shared_ptr<vexlar::data::IGenericData const> const& lut, std::uint64_t frame_columns,
        std::uint64_t frame_rows) const override;
    baltora_common::cubalize_return_t processPreparedTable(
        std::shared_ptr<vexlar::data::IGenericData const> raw,
        std::shared_ptr<vexlar::data::IGenericData const> info_in,
        std::shared_ptr<vexlar::data::IGenericData const> factors,
        std::shared_ptr<vexlar::data::IGenericData const> lut,
        std::shared_ptr<baltora_common::prepared_table const> const& prepared, baltora_common::offsets const& offsets,
        baltora_common::ProcessingDataType type, std::optional<unsigned long> channel) override;

    // Fills `cube` and ORs into `info`; returns when every row is done, with the first error of any row.
    void cubalizePrepared(std::shared_ptr<vexlar::data::IGenericData> cube,
                          std::shared_ptr<vexlar::data::IGenericData> info,
                          std::shared_ptr<vexlar::data::IGenericData const> raw,
                          std::shared_ptr<vexlar::data::IGenericData const> lut,
                          std::shared_ptr<vexlar::data::IGenericData const> info_in,
                          std::shared_ptr<vexlar::data::IGenericData const> factors,
                          std::optional<unsigned long> channel);
    void cubalize(std::shared_ptr<vexlar::data::IGenericData> cube, std::shared_ptr<vexlar::data::IGenericData> info,
                  std::shared_ptr<vexlar::data::IGenericData const> raw,
                  std::shared_ptr<vexlar::data::IGenericData const> lut, std::optional<unsigned long> channel);
};

}  // namespace vexlar::baltora_processing
