#pragma once
// The facade of a context's state, for the events that name their context.
#include "vexlar/acquisition/generic_acquisition_context.hpp"
#include "vexlar/threads/mutex.hpp"

#include <memory>
#include <mutex>

namespace vexlar::acquisition {

// Set by the facade once it is made and let go by it before it goes while its state lives on (a teardown handed
// to a thread of its own): an event never names a facade that is gone. Any thread.
class context_owner {
public:
    void set(GenericAcquisitionContext* facade) {
        std::lock_guard const lock(mutex);
        owner = facade;
    }
    // Empty once let go, or before the facade is shared.
    std::weak_ptr<GenericAcquisitionContext> get() const {
        std::lock_guard const lock(mutex);
        return owner ? owner->weak_from_this() : std::weak_ptr<GenericAcquisitionContext>();
    }

private:
    mutable threads::mutex mutex;
    GenericAcquisitionContext* owner = nullptr;
};

}  // namespace vexlar::acquisition
