#pragma once
// Reads arrays back from a measurement buffer (blobs) or from their TIFF side files; results are read-only.
#include "vexlar/data/IGenericData.h"

namespace vexlar::data {

class GenericDataFactory {
public:
    // Null for a null table or a union code other than fragmented (1) or blob (2).
    static std::shared_ptr<IGenericData const> load(fb::GenericData_type const* table, std::string const& path);
    // Reads prefix + name + ".tiff", or ".tif" when that does not exist, into host memory.
    static std::shared_ptr<IGenericData const> load_raw(std::string const& prefix, std::string const& name);
};

}  // namespace vexlar::data
