#pragma once
// One operation of a calibration's preprocessing directive, applied to the data map of every shot.
#include "vexlar/data/IData.h"
#include "vexlar/threads/mutex.hpp"

#include <mutex>
#include <string>

namespace vexlar::computation::preprocessing {

// Immutable after construction: `apply` may run for several shots at once.
class IPreprocOperation {
public:
    virtual ~IPreprocOperation() = default;

    // Performs the operation on one shot's data map; raises what keeps it from doing so.
    virtual void apply(data::shot_data_map& shot) const = 0;
    // The element name of the operation's kind.
    virtual std::string getName() const = 0;
    // A one-line description.
    virtual std::string toString() const = 0;
};

// Serialises the insertion and erasure of entries of a shot's data map by operations that run at the same
// time; held only for the map operation itself.
extern threads::mutex s_preprocessorDatamapLock;

}  // namespace vexlar::computation::preprocessing
