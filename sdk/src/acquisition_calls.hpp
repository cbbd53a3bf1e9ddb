#pragma once
// What the C functions of acquisition contexts, their components and their captures share: the look-up of a
// context, the checks of values before a change starts, and the two ways of ending a change (waiting for it
// or handing out an async-call handle).
#include "call_frame.hpp"
#include "stores.hpp"

#include "vexlar/acquisition/generic_acquisition_context.hpp"
#include "vexlar/common/data_enums.hpp"

#include <memory>

namespace vexlar::mods {
class IDevice;
}

namespace vexlar::sdk {

using acquisition_context = std::shared_ptr<acquisition::GenericAcquisitionContext>;
using update_future = acquisition::GenericAcquisitionContext::update_future;

// The call's own share of the context: the context lives while the call works on it, even when freed.
acquisition_context look_up_acquisition(int handle);

// The device at `index` (taken as unsigned), owned by the context. "Device not in list. Invalid
// calibration." past the end; "Device node does not exist" when the context has no device there.
mods::IDevice& device_at(acquisition::GenericAcquisitionContext const& context, int index);

// Waits for the change without a time limit: status_ok, or status_overwritten with its message when a newer
// change came first. The change's errors pass on.
int wait_for_change(update_future const& change);

// Enters the change into the async-call store and returns its handle.
int keep_async_call(update_future change);

// Values refused before anything changes, as "input '<name>' is out of range in function: <function>".
data::OperatingMode::OperatingMode checked_operation_mode(int value, char const* function);
double checked_finite(double value, char const* function);
// A count of at least `minimum`: averaging takes 1 or more (no capture can average 0 frames), a queue limit 0.
unsigned checked_count(int value, int minimum, char const* function);

// A synchronous setter: looks the context up, starts the change with `start(context)` and waits for it.
template <class Start>
int set_and_wait(char const* function, int handle, Start&& start) {
    return call(function, [&] { return wait_for_change(start(*look_up_acquisition(handle))); });
}

// An asynchronous setter: looks the context up, sets `*out` to 0, starts the change and hands out its handle.
template <class Start>
int set_async(char const* function, int handle, int* out, Start&& start) {
    return call(function, {{out, "o_pAsyncCall"}}, [&] {
        auto const context = look_up_acquisition(handle);
        *out = 0;
        *out = keep_async_call(start(*context));
    });
}

}  // namespace vexlar::sdk
