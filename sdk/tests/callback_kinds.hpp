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
// C callbacks carry no user data: what the registered one calls, with its message when it wants one.
inline std::atomic<void (*)()> on_callback{nullptr};
inline std::atomic<void (*)(std::string const&)> on_message{nullptr};
inline void call(std::string const& message) {
    if (auto* const with_message = on_message.load())
        with_message(message);
    else
        on_callback.load()();
}
inline void narrow(char const* message, int) { call(message); }
// The library's messages are ASCII; anything else reads as '?'.
inline void wide(wchar_t const* message, int) {
    std::string narrowed;
    for (; *message != L'\0'; ++message) narrowed += *message < 128 ? static_cast<char>(*message) : '?';
    call(narrowed);
}
inline void event(int, int) { call(""); }

inline int register_kind(callback_kind kind) {
    int registration = 0;
    switch (kind) {
    case callback_kind::log: return hspex_register_log_callback(detail::narrow, 4) == status_ok ? 0 : -1;
    case callback_kind::log_localized_safe: vexlar::sdk::use_safe_log_callbacks(true); [[fallthrough]];
    case callback_kind::log_localized:
        return hspex_register_log_callback_localized(detail::wide, 4, "en_US") == status_ok ? 0 : -1;
    case callback_kind::event:
        return hspex_register_external_event_callback(detail::event, 0, &registration) == status_ok ? registration : -1;
    }
    return -1;
}
}  // namespace detail

// Registers a callback of `kind` (the log kinds at the debug level) that calls `on_call` whenever it is called;
// one registration at a time. The event registration's id, 0 for the log kinds, -1 when refused.
inline int register_calling(callback_kind kind, void (*on_call)()) {
    detail::on_message = nullptr;
    detail::on_callback = on_call;
    return detail::register_kind(kind);
}

// The same, calling `on_message` with the message of a log callback and an empty text for an event.
inline int register_calling(callback_kind kind, void (*on_message)(std::string const& message)) {
    detail::on_message = on_message;
    return detail::register_kind(kind);
}

// Resets the log callbacks and their safe mode, and unregisters the event registration unless it is 0.
inline bool reset_callbacks(int registration) {
    hspex_reset_log_callback();
    hspex_reset_log_callback_localized();
    vexlar::sdk::use_safe_log_callbacks(false);
    return registration == 0 || hspex_unregister_event_callback(registration) == status_ok;
}

}  // namespace sdk_test
