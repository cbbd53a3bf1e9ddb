#pragma once
// In-place normalisation of an array's elements on the GPU, all channels together, queued on the array's
// stream. Results are stored like conversions store them: truncated toward zero and saturated to the element
// type's range (NaN giving 0), float unchanged. Every device failure, statistics included, raises
// exception_cuda_general_failure; an array is never scaled by a statistic that was not measured.
#include "vexlar/data/GenericData.h"

#include <memory>

namespace vexlar::cuda::computation {

// Each element := min(element × target ÷ mean, ceiling). A negative `mean` is measured on the device and never
// leaves it. Element types uint8_t, uint16_t, float and int16_t, writable; any other array, or none, raises
// exception_cast_error before anything is queued. Does not wait for the device.
void normalizeInPlaceScaled(std::shared_ptr<vexlar::data::IGenericData> array, float target, float mean, float ceiling);

// Each element := (element − minimum) × (high′ − low) ÷ (maximum − minimum), minimum and maximum measured on
// the array (waiting for them), high′ being `high` limited to [1e-5, 255] for uint8_t and [1e-5, 65535]
// otherwise. Writable uint8_t, uint16_t and float arrays; uint32_t and double raise exception_not_implemented;
// other arrays, or none, are left alone. The array's stream is asked for before its type is looked at.
void normalizeMinMaxInPlace(std::shared_ptr<vexlar::data::IGenericData> array, double low, double high);

namespace impl {

// The work of normalizeInPlaceScaled for T = uint8_t, uint16_t, float and int16_t.
template <class T>
void normalizeInPlaceHelper(std::shared_ptr<vexlar::data::GenericData<T>> array, float target, double mean,
                            float ceiling);

}  // namespace impl
}  // namespace vexlar::cuda::computation
