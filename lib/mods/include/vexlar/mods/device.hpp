#pragma once
#include "vexlar/data/ForeignDelete.h"

namespace vexlar::mods {

// A camera device, as every driver provides it. Drivers are handed out in shared pointers whose deleter is
// ForeignDelete::static_release.
class IDevice : public data::ForeignDelete {
public:
    ~IDevice() override;
};

}  // namespace vexlar::mods
