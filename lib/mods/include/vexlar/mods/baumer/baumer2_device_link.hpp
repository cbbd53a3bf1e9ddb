#pragma once
// The link to one Baumer GenICam camera through the BGAPI2 SDK.
#include "vexlar/common/locked_type.hpp"

#include <memory>

namespace vexlar::mods::baumer {

class Baumer2DeviceLink {
public:
    // How many device links use the SDK's system list: the first link loads it, the last releases it. Read
    // and written only through the counter's accessor, held for the whole test, load or release and update.
    struct BaumerInstance {
        struct Counter {
            int users = 0;
        };
        std::shared_ptr<common::locked_type<Counter>> counter = common::locked_type<Counter>::make_shared();
    };
    static BaumerInstance baum;
};

// One for the whole library (the class above is complete only here).
inline Baumer2DeviceLink::BaumerInstance Baumer2DeviceLink::baum;

}  // namespace vexlar::mods::baumer
