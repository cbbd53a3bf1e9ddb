#pragma once
// The one item of a measurement's data map that the exporters and the viewer read under a name.
#include "vexlar/data/Measurement.h"

#include <memory>
#include <string>

namespace vexlar::processing {

// The first item under `key`; null when the key is absent or its list is empty.
inline std::shared_ptr<data::IData const> first_item(data::Measurement::data_map const& items, std::string const& key) {
    auto const found = items.find(key);
    return found == items.end() || found->second.empty() ? nullptr : found->second.front();
}

}  // namespace vexlar::processing
