#pragma once
// The reflectance step of the Baltora family on the GPU: a raw-count cube becomes reflectance in units of
// 1/10000 in place, and the references' flags and its own are added to the cube's info layer.
#include "vexlar/data/IGenericData.h"

#include <memory>
#include <optional>

namespace vexlar::cuda::baltora {

// Queues the reflectance of every element of `cube` (uint16, channel-interleaved) against `dark`, `white` and
// `white_dark` (each uint8 or uint16, the cube's shape), merging `info` (uint16, one channel, the cube's rows
// and columns) with the references' info layers (uint16, the info's shape), and returns without waiting. The
// ratios (measurement / dark, measurement / white, white / white-dark) matter only under
// "correct_ref_integration_time"; that setting and "dark_underflow_tolerance_counts" are read at every call.
// Runs on `stream`, else on the cube's stream; the info's stream is ordered after it. Every array needs a device
// side. Refusals raise exception_invalid_argument before anything is read or queued. Safe from several threads
// for different cubes.
void cudaReflectance(std::shared_ptr<vexlar::data::IGenericData> cube, std::shared_ptr<vexlar::data::IGenericData> info,
                     std::shared_ptr<vexlar::data::IGenericData const> dark,
                     std::shared_ptr<vexlar::data::IGenericData const> dark_info,
                     std::shared_ptr<vexlar::data::IGenericData const> white,
                     std::shared_ptr<vexlar::data::IGenericData const> white_info,
                     std::shared_ptr<vexlar::data::IGenericData const> white_dark,
                     std::shared_ptr<vexlar::data::IGenericData const> white_dark_info, double dark_ratio,
                     double white_ratio, double white_dark_ratio, std::optional<cudaStream_t> stream);

}  // namespace vexlar::cuda::baltora
