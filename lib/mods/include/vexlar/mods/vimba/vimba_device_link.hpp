#pragma once
// The link to one Allied Vision camera through the VmbCPP SDK.
#include "vexlar/common/locked_type.hpp"

#include <memory>

namespace vexlar::mods::vimba {

class VimbaDeviceLink {
public:
    // How many device links use the SDK's system: the first link starts it, the last shuts it down. Read and
    // written only through the counter's accessor, held for the whole test, start-up or shut-down and update.
    struct VimbaInstance {
        struct Counter {
            int users = 0;
        };
        std::shared_ptr<common::locked_type<Counter>> counter = common::locked_type<Counter>::make_shared();
    };
    static VimbaInstance vimb;
};

// One for the whole library (the class above is complete only here).
inline VimbaDeviceLink::VimbaInstance VimbaDeviceLink::vimb;

}  // namespace vexlar::mods::vimba
