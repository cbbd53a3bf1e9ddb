#pragma once
// What one evaluation of a user plug-in gives back: one output per output element, in document order.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexlar::data {
class IGenericData;
}

namespace vexlar::userplugin {

// Copying an output shares its array.
struct output_t {
    std::string id;
    std::uint8_t kind = 0;  // 0 image output, 1 data output
    std::shared_ptr<data::IGenericData const> data;
    bool show = true;
};

using return_t = std::vector<output_t>;

}  // namespace vexlar::userplugin
