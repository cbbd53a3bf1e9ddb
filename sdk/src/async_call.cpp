#include "call_frame.hpp"
#include "stores.hpp"

#include "hspex.h"

#include <chrono>
#include <future>

using namespace vexlar;

namespace {

using update_status = common::relayed_types::update_status;

bool is_ready(std::shared_future<update_status> const& call) {
    return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool is_deferred(std::shared_future<update_status> const& call) {
    return call.wait_for(std::chrono::seconds(0)) == std::future_status::deferred;
}

// A future without a shared state would be undefined to wait on; it is refused like any foreign failure.
std::shared_future<update_status> look_up(int handle) {
    auto call = sdk::vault_get(sdk::_asyncCallVault, handle);
    if (!call.valid()) throw std::future_error(std::future_errc::no_state);
    return call;
}

}  // namespace

extern "C" int hspex_async_call_status(int handle, int* state) {
    return sdk::call_keeping_message("hspex_async_call_status", {{state, "state"}}, [&] {
        auto const call = look_up(handle);
        if (is_ready(call))
            *state = status_ok;
        else if (is_deferred(call))
            *state = status_deferred;
        else
            *state = status_timeout;
        return status_ok;
    });
}

extern "C" int hspex_async_call_get(int* handle, int timeout_ms) {
    return sdk::call_keeping_message("hspex_async_call_get", {{handle, "handle"}}, [&] {
        auto const call = look_up(*handle);
        if (timeout_ms > 0 && !is_ready(call)) {
            if (is_deferred(call)) {
                sdk::ErrorHandler::getInst().set_message(translate("Async call not started yet."));
                return int{status_deferred};
            }
            auto const deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms);
            if (call.wait_until(deadline) != std::future_status::ready) {
                sdk::ErrorHandler::getInst().set_message(translate("async call not finished yet (poll timeout)"));
                return int{status_timeout};
            }
        }
        // The outcome ends the handle whatever it is: applied, overwritten or failed.
        int result = status_ok;
        try {
            if (call.get() == update_status::overwritten) {
                sdk::ErrorHandler::getInst().set_message(translate("Async call overwritten by another call."));
                result = status_overwritten;
            }
        } catch (...) {
            sdk::vault_free(sdk::_asyncCallVault, *handle);
            throw;
        }
        sdk::vault_free(sdk::_asyncCallVault, *handle);
        return result;
    });
}
