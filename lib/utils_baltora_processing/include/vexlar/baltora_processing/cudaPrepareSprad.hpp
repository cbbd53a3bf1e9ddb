#pragma once
// The preparation of a raw frame for the spectral-radiance cube on the GPU; the CPU form is
// vexlar::baltora_common::hostPrepareSprad, with the same arrays, checks and element rule.
#include "vexlar/data/IGenericData.h"

#include <memory>
#include <optional>

namespace vexlar::cuda::baltora {

// Queues what hostPrepareSprad computes, on `stream`, else on the prepared frame's stream, and returns without
// waiting; no other stream is ordered after it. Every array needs a device side. The settings are read at every
// call. Refusals ("... (cudaPrepareSprad)") raise exception_invalid_argument before anything is read or queued.
void cudaPrepareSprad(std::shared_ptr<vexlar::data::IGenericData> prepared,
                      std::shared_ptr<vexlar::data::IGenericData> prepared_info,
                      std::shared_ptr<vexlar::data::IGenericData const> raw,
                      std::shared_ptr<vexlar::data::IGenericData const> dark,
                      std::shared_ptr<vexlar::data::IGenericData const> dark_info,
                      std::shared_ptr<vexlar::data::IGenericData const> sprad_white,
                      std::shared_ptr<vexlar::data::IGenericData const> sprad_white_info,
                      std::shared_ptr<vexlar::data::IGenericData const> sprad_dark,
                      std::shared_ptr<vexlar::data::IGenericData const> sprad_dark_info, double dark_factor,
                      double scale, std::optional<cudaStream_t> stream);

}  // namespace vexlar::cuda::baltora
