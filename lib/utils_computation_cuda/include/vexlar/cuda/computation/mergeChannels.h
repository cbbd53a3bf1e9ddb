#pragma once
// Merges N one-channel arrays into the N channels of one array on the GPU: source k becomes channel k of
// every pixel, each value taken to single precision, clipped from above at `ceiling` (no lower clip) and
// stored into the destination's type (integers truncated toward zero and saturated, NaN giving 0).
// Element types: uint8_t, uint16_t, uint32_t, float and double, for sources and destination independently;
// the first source decides the sources' type. Work is queued on the destination's stream behind the
// sources' streams, which in turn wait for it. Every refusal comes before anything is queued.
#include "vexlar/data/GenericData.h"

#include <memory>
#include <vector>

namespace vexlar::cuda::computation {

void mergeChannels(std::vector<std::shared_ptr<vexlar::data::IGenericData>> sources,
                   std::shared_ptr<vexlar::data::IGenericData> destination, float ceiling);

namespace impl {

// Each element cast like std::dynamic_pointer_cast (empty where it does not cast), in the same order.
// Instances: Target = GenericData<S> of the five types, Origin = IGenericData.
template <class Target, class Origin>
std::vector<std::shared_ptr<Target>> dynamic_ptr_vector_cast(std::vector<std::shared_ptr<Origin>> origin);

// Finds the destination's element type.
template <class S>
void mergeChannels_partial(std::vector<std::shared_ptr<vexlar::data::GenericData<S>>> sources,
                           std::shared_ptr<vexlar::data::IGenericData> destination, float ceiling);

// Checks the shapes, orders the streams and queues the merge.
template <class S, class D>
void mergeChannels_specific(std::vector<std::shared_ptr<vexlar::data::GenericData<S>>> sources,
                            std::shared_ptr<vexlar::data::GenericData<D>> destination, float ceiling);

}  // namespace impl
}  // namespace vexlar::cuda::computation
