#include "call_frame.hpp"
#include "stores.hpp"

#include "vexlar/acquisition/generic_acquisition_context.hpp"
#include "vexlar/common/event_queue.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"

#include "hspex.h"

#include <memory>

using namespace vexlar;

namespace {

// Hands one event to the application's callback under a handle that lives exactly as long as the call.
// Runs on the event queue's delivery thread; no store lock is held while the callback runs, so it may call
// any C function with the handle.
void deliver(hspex_event_callback_t callback, unsigned long registration, std::shared_ptr<common::event_base> event) {
    int handle = sdk::vault_add(sdk::_eventVault, std::move(event));
    struct handle_release {
        int& handle;
        ~handle_release() {
            try {
                sdk::vault_free(sdk::_eventVault, handle);
            } catch (...) {  // the store is gone after shut-down; the handle went with it
            }
        }
    } const release{handle};
    callback(static_cast<int>(registration), handle);
}

template <class E>
unsigned long register_for(hspex_event_callback_t callback) {
    return get_event_queue().register_external_callback<E>(
        [callback](unsigned long registration, std::shared_ptr<E> event) {
            deliver(callback, registration, std::move(event));
        });
}

unsigned long register_by_type(hspex_event_callback_t callback, unsigned int type_bits) {
    if (type_bits & event_dropped_frame) return register_for<common::dropped_frame_event>(callback);
    if (type_bits & event_processing) return register_for<common::processing_event>(callback);
    return register_for<common::event_base>(callback);
}

// The handle of the acquisition context in its store, 0 when it has none. Compared by owner, so that the
// event's link never becomes the last share of a context: the event names the context's own owner, and the store's
// share may have one of its own (the application's, which lets go of the devices when it ends).
int acquisition_handle(std::weak_ptr<acquisition::GenericAcquisitionContext> const& context) {
    if (context.expired()) return 0;  // the store would keep a context it holds alive
    auto const same_owner = [&](auto const& share) {
        return !context.owner_before(share) && !share.owner_before(context);
    };
    auto const store = sdk::_acqContVault.load();
    auto const contexts = store->get_accessor();
    for (auto const& [handle, element] : contexts->elements)
        if (same_owner(element) || (element && same_owner(element->weak_from_this()))) return handle;
    return 0;
}

}  // namespace

extern "C" int hspex_register_external_event_callback(hspex_event_callback_t i_callback, unsigned int i_types,
                                                      int* o_pId) {
    if (!i_callback) {
        // Registering nothing would hand out an id for a callback that can never be called.
        log_warning(translate("No event callback given; nothing registered."), "hspex_libs");
        if (o_pId) *o_pId = 0;
        return status_error;
    }
    try {
        unsigned long const id = register_by_type(i_callback, i_types);
        if (o_pId) *o_pId = static_cast<int>(id);
        return status_ok;
    } catch (...) {  // only a failed allocation can end here; nothing may cross the C boundary
        return status_error;
    }
}

extern "C" int hspex_unregister_event_callback(int i_id) {
    try {
        get_event_queue().unregister_external_callback(static_cast<unsigned long>(static_cast<long>(i_id)));
    } catch (...) {  // unregistering only erases; nothing may cross the C boundary
    }
    return status_ok;
}

extern "C" int hspex_event_get_acquisition_data(int i_event, int* o_pAcqCont) {
    return sdk::call_keeping_message("hspex_event_get_acquisition_data", {{o_pAcqCont, "o_pAcqCont"}}, [&] {
        auto const event = sdk::vault_get(sdk::_eventVault, i_event);
        auto const acquisition = std::dynamic_pointer_cast<common::acquisition_event>(event);
        if (!acquisition) return int{status_not_available};
        *o_pAcqCont = acquisition_handle(acquisition->acquisition_context);
        return int{status_ok};
    });
}
