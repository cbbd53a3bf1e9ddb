#pragma once

namespace vexlar::mods {

// A camera device, as every driver provides it.
class IDevice {
public:
    virtual ~IDevice();
};

}  // namespace vexlar::mods
