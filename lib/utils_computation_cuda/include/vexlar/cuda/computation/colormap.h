#pragma once
// False-colour rendering of a one-channel array into a three-channel one (red, green, blue per pixel) on the
// GPU. Each value is placed in the window from `min` to `max` (divided by max − min as given; for integer
// sources `min` is first rounded into the source type) and coloured by the chosen map, scaled to the
// destination's type: 255, 65535, 4294967295 for the unsigned integers (truncated), 3.4028235e38 for float and
// double (double holding the float values). Element types uint8_t, uint16_t, uint32_t, float and double for
// source and destination independently; both must be writable arrays. Refused before anything is queued:
// element types (exception_cast_error_dynamic), then shapes (exception_invalid_argument), then the map
// (exception_enum_not_handled). The work goes on the destination's stream behind the source's, which in turn
// waits for it.
#include "vexlar/common/colormap_names.hpp"
#include "vexlar/data/GenericData.h"

#include <memory>
#include <string>

namespace vexlar::cuda::computation {

void apply_colormap(std::shared_ptr<vexlar::data::IGenericData> src, std::shared_ptr<vexlar::data::IGenericData> dst,
                    float min, float max, ColorMapType type);
// By the map's name in c_colormapNames (exact, lower case); an unknown name raises exception_invalid_argument.
void apply_colormap(std::shared_ptr<vexlar::data::IGenericData> src, std::shared_ptr<vexlar::data::IGenericData> dst,
                    float min, float max, std::string name);

namespace impl {

// Finds the destination's element type.
template <class S>
void apply_colormap_partial(std::shared_ptr<vexlar::data::GenericData<S>> src,
                            std::shared_ptr<vexlar::data::IGenericData> dst, float min, float max, ColorMapType type);

// Checks the shapes, orders the streams and queues the map.
template <class S, class D>
void apply_colormap_specific(std::shared_ptr<vexlar::data::GenericData<S>> src,
                             std::shared_ptr<vexlar::data::GenericData<D>> dst, float min, float max,
                             ColorMapType type);

}  // namespace impl
}  // namespace vexlar::cuda::computation
