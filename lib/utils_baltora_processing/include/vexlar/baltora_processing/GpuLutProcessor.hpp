#pragma once
// The table processor of the GPU: the same cube and info layer as the CPU processor, queued through the device
// layer on the streams of the output arrays. A call returns without waiting; the arrays' accessors wait.
#include "vexlar/baltora_processing/ILutProcessor.hpp"

namespace vexlar::cuda::baltora {

// Stateless; safe from several threads at once. Results live in CUDA-optimised memory while CUDA is in use.
class GpuLutProcessor : public vexlar::baltora_common::ILutProcessor {
public:
    vexlar::baltora_common::cubalize_return_t processPrepared(std::shared_ptr<vexlar::data::IGenericData const> raw,
                                                              std::shared_ptr<vexlar::data::IGenericData const> info_in,
                                                              std::shared_ptr<vexlar::data::IGenericData const> factors,
                                                              std::shared_ptr<vexlar::data::IGenericData const> lut,
                                                              vexlar::baltora_common::offsets const& offsets,
                                                              vexlar::baltora_common::ProcessingDataType type,
                                                              std::optional<unsigned long> channel) override;
};

// Checks the arrays (with the CPU processor's messages), moves them into CUDA-optimised memory, queues the
// element kernel on the cube's stream and the info-layer reduction on the info layer's stream (after the
// element kernel), and returns.
void cudaCubalizePrepared(std::shared_ptr<vexlar::data::IGenericData> cube,
                          std::shared_ptr<vexlar::data::IGenericData> info,
                          std::shared_ptr<vexlar::data::IGenericData const> raw,
                          std::shared_ptr<vexlar::data::IGenericData const> lut,
                          std::shared_ptr<vexlar::data::IGenericData const> info_in,
                          std::shared_ptr<vexlar::data::IGenericData const> factors,
                          std::optional<unsigned long> channel);
void cudaCubalize(std::shared_ptr<vexlar::data::IGenericData> cube, std::shared_ptr<vexlar::data::IGenericData> info,
                  std::shared_ptr<vexlar::data::IGenericData const> raw,
                  std::shared_ptr<vexlar::data::IGenericData const> lut, std::optional<unsigned long> channel);

}  // namespace vexlar::cuda::baltora
