/*
 * Lets a C caller poll, collect or drop a pending change that it holds as an integer handle. The
 * handle names a shared future in the vault; look_up copies it out, so waits run on that copy.
 * Asking for the state leaves the handle in place, while collecting the outcome or freeing removes
 * it. The functions run in the frame that leaves the last error alone on success.
 */
#include "call_frame.hpp"
#include "stores.hpp"

#include "vexlar/threads/future.hpp"

#include "hspex.h"

#include <chrono>
#include <future>

using namespace vexlar;

namespace {

using update_status = common::relayed_types::update_status;

// A future without a shared state would be undefined to wait on; it is refused like any foreign failure.
std::shared_future<update_status> look_up(int handle) {
    auto call = sdk::vault_get(sdk::_asyncCallVault, handle);
    if (!call.valid()) throw std::future_error(std::future_errc::no_state);
    return call;
}

}  // namespace

// The return value says only whether the query itself worked; the progress goes to *state. A call
// still running gives status_ok here with status_timeout in *state, and a failed lookup leaves
// *state untouched.
extern "C" int hspex_async_call_status(int handle, int* state) {
    return sdk::call_keeping_message("hspex_async_call_status", {{state, "state"}}, [&] {
        switch (threads::result_status(look_up(handle))) {
        case std::future_status::ready: *state = status_ok; break;
        case std::future_status::deferred: *state = status_deferred; break;
        case std::future_status::timeout: *state = status_timeout; break;
        }
        return status_ok;
    });
}

extern "C" int hspex_async_call_get(int* handle, int timeout_ms) {
    return sdk::call_keeping_message("hspex_async_call_get", {{handle, "handle"}}, [&] {
        auto const call = look_up(*handle);
        if (timeout_ms > 0) {
            // Tested before the timed wait, because the check below reports anything but ready as
            // a timeout.
            if (threads::result_status(call) == std::future_status::deferred) {
                sdk::ErrorHandler::getInst().set_message(translate("Async call not started yet."));
                return int{status_deferred};
            }
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            if (threads::wait_result_until(call, deadline) != std::future_status::ready) {
                sdk::ErrorHandler::getInst().set_message(translate("async call not finished yet (poll timeout)"));
                return int{status_timeout};
            }
        }
        // The outcome ends the handle whatever it is: applied, overwritten or failed.
        int result = status_ok;
        try {
            if (threads::get_result(call) == update_status::overwritten) {
                sdk::ErrorHandler::getInst().set_message(translate("Async call overwritten by another call."));
                result = status_overwritten;
            }
        } catch (...) {
            // The rethrow skips the vault_free below, so a failed call has to give up its handle
            // here.
            sdk::vault_free(sdk::_asyncCallVault, *handle);
            throw;
        }
        sdk::vault_free(sdk::_asyncCallVault, *handle);
        return result;
    });
}

extern "C" int hspex_async_call_free(int* io_pAsyncCall) {
    return sdk::call_keeping_message("hspex_async_call_free", {{io_pAsyncCall, "io_pAsyncCall"}},
                                     [&] { sdk::vault_free(sdk::_asyncCallVault, *io_pAsyncCall); });
}
