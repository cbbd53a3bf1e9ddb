#pragma once
// The kinds of application callback that the C interface calls, for tests whose callbacks call back into the
// library: each registered alike, and reset alike.
#include "log_callbacks.hpp"

#include "hspex.h"

#include <atomic>
#include <string>

namespace sdk_test {

enum class callback_kind { log, log_localized, log_localized_safe, event };

inline constexpr callback_kind every_callback_kind[] = {callback_kind::log, callback_kind::log_localized,
                                                        callback_kind::log_localized_safe, callback_kind::event};

inline std::string name_of(callback_kind kind) {
    switch (kind) {
    case callback_kind::log: return "log";
    case callback_kind::log_localized: return "localized log";
    case callback_kind::log_localized_safe: return "localized log in safe mode";
    case callback_kind::event: return "event";
    }
    return "?";
}

namespace detail {
// C callbacks carry no user data: what the registered one calls.
inline std::atomic<void (*)()> on_callback{nullptr};
inline void narrow(char const*, int) { on_callback.load()(); }
inline void wide(wchar_t const*, int) { on_callback.load()(); }
inline void event(int, int) { on_callback.load()(); }
}  // namespace detail

// Registers a callback of `kind` (the log kinds at the debug level) that calls `on_call` whenever it is called;
// one registration at a time. The event registration's id, 0 for the log kinds, -1 when refused.
inline int register_calling(callback_kind kind, void (*on_call)()) {
    detail::on_callback = on_call;
    int registration = 0;
    switch (kind) {
    case callback_kind::log: return hspex_register_log_callback(detail::narrow, 4) == status_ok ? 0 : -1;
    case callback_kind::log_localized_safe: vexlar::sdk::use_safe_log_callbacks(true); [[fallthrough]];
    case callback_kind::log_localized:
        return hspex_register_log_callback_localized(detail::wide, 4, "en_US") == status_ok ? 0 : -1;
    case callback_kind::event:
        return hspex_register_external_event_callback(detail::event, 0, &registration) == status_ok ? registration
                                                                                                    : -1;
    }
    return -1;
}

// Resets the log callbacks and their safe mode, and unregisters the event registration unless it is 0.
inline bool reset_callbacks(int registration) {
    hspex_reset_log_callback();
    hspex_reset_log_callback_localized();
    vexlar::sdk::use_safe_log_callbacks(false);
    return registration == 0 || hspex_unregister_event_callback(registration) == status_ok;
}

}  // namespace sdk_test
