#pragma once
// The false-colour maps that the GPU colour mapping and the plug-in displays take by name; immortal, as plug-in
// threads read it while the process exits.
#include "vexlar/threads/immortal.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace vexlar::cuda::computation {

enum class ColorMapType : std::int32_t {
    gray = 0,
    gray_inverted = 1,
    hot = 2,
    red_yellow = 3,
    jet = 4,
    hsv = 5,
    ndvi = 6
};

inline threads::immortal<std::map<std::string, ColorMapType>> const c_colormapNames({
    {"gray", ColorMapType::gray},
    {"gray_inverted", ColorMapType::gray_inverted},
    {"hot", ColorMapType::hot},
    {"red_yellow", ColorMapType::red_yellow},
    {"jet", ColorMapType::jet},
    {"hsv", ColorMapType::hsv},
    {"ndvi", ColorMapType::ndvi},
});

}  // namespace vexlar::cuda::computation
