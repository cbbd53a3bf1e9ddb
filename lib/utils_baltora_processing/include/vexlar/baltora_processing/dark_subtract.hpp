#pragma once
// The dark subtraction of the GPU: the cube of a dark reference subtracted in place from a cube, with the
// dark's flags merged into the cube's info layer. Queued through the device layer; a call returns without
// waiting, the arrays' accessors wait.
#include "vexlar/data/IGenericData.h"

#include <memory>
#include <optional>

namespace vexlar::cuda::baltora {

// Cube uint8 or uint16 and info layer uint16 (X × Y × 1), written; dark cube uint8 or uint16 of the cube's
// size and dark info layer uint16 of the info layer's size, read. All channel-interleaved, in memory with
// device pointers. `ratio`: the measurement's integration time over the dark's, applied to the dark when the
// setting "correct_ref_integration_time" asks for it and the ratio is finite and positive. Refuses wrong types
// and shapes with exception_invalid_argument before anything is queued. Queues on `stream`, else on the
// cube's stream. Reads its settings on every call; safe from several threads for distinct cubes.
void cudaDarkSubtract(std::shared_ptr<vexlar::data::IGenericData> cube,
                      std::shared_ptr<vexlar::data::IGenericData> info,
                      std::shared_ptr<vexlar::data::IGenericData const> dark,
                      std::shared_ptr<vexlar::data::IGenericData const> dark_info, double ratio,
                      std::optional<cudaStream_t> stream = std::nullopt);

}  // namespace vexlar::cuda::baltora
