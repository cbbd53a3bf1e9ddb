#pragma once
// The frame every exported function runs in: argument checks, the body inside one catch-all, the status and
// the process-wide last error. No exception ever crosses the C boundary.
#include "error_handler.hpp"
#include "modules.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"

#include "hspex_types.h"

#include <climits>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

namespace vexlar::sdk {

// Stored as the last error by every call that succeeds; immortal, as calls may still come while the process exits.
inline threads::immortal<message_t const> const msg_ok(translate("Last function returned 'ok'."));

// One argument that must be given: a pointer that is not null or a handle that is not 0.
struct argument {
    template <class T>
    requires std::is_pointer_v<T> || std::integral<T> argument(T value, char const* name)
        : present(value != T{}), name(name) {}

    bool present;
    char const* name;
};

namespace detail {

// Logs and stores the failure of a missing argument; the call then returns status_error.
void report_missing_argument(char const* name, char const* function);
// Logs and stores the exception being handled. Call only inside a catch block.
void report_current_exception(char const* function) noexcept;

enum class on_success { store_ok, keep_message };

template <on_success Success, class Body>
int run(char const* function, std::initializer_list<argument> checks, Body&& body) noexcept {
    for (argument const& checked : checks) {
        if (!checked.present) {
            try {
                report_missing_argument(checked.name, function);
            } catch (...) {  // nothing may leave the frame, not even a failure to report
            }
            return status_error;
        }
    }
    try {
        register_built_in_modules();
        int status = status_ok;
        if constexpr (std::is_void_v<std::invoke_result_t<Body>>)
            body();
        else
            status = body();
        if (Success == on_success::store_ok && status == status_ok) ErrorHandler::getInst().set_message(*msg_ok);
        return status;
    } catch (...) {
        report_current_exception(function);
        return status_error;
    }
}

}  // namespace detail

// Runs `body` in the frame of `function`. A body returns nothing (success) or a status: status_ok stores
// "Last function returned 'ok'.", any other status is a soft result that is returned as it is.
template <class Body>
int call(char const* function, std::initializer_list<argument> checks, Body&& body) noexcept {
    return detail::run<detail::on_success::store_ok>(function, checks, std::forward<Body>(body));
}

template <class Body>
int call(char const* function, Body&& body) noexcept {
    return call(function, {}, std::forward<Body>(body));
}

// The same frame for the few functions whose success leaves the last error as it was.
template <class Body>
int call_keeping_message(char const* function, std::initializer_list<argument> checks, Body&& body) noexcept {
    return detail::run<detail::on_success::keep_message>(function, checks, std::forward<Body>(body));
}

// The error of an argument that is missing: "input '<name>' cannot be NULL in function: <function>".
common::exception_invalid_argument missing_argument(char const* name, char const* function);

// The error the frame reports for an exception outside the library's family, which names the function only:
// "unhandled exception in funciton: <function>". Also raised on purpose where a call must give that result.
common::exception_unhandled_error unhandled_error(char const* function);

// The error of an argument outside its range: a value its enumeration does not have, an index past the end,
// a length no buffer can have. "input '<name>' is out of range in function: <function>", translated: the
// catalogues (sdk/locale) hold this text for every argument and function that refuses a value with it.
common::exception_invalid_argument argument_out_of_range(char const* name, char const* function);

// The integer an application passed where the interface declares a C enumeration (a parameter or a struct
// field). Read as the enumeration, a value it does not have would be undefined behaviour; its bytes are not.
template <class Enum>
requires std::is_enum_v<Enum> &&(sizeof(Enum) == sizeof(int)) int raw_enum(Enum const& passed) {
    int raw = 0;
    std::memcpy(&raw, &passed, sizeof raw);
    return raw;
}

// Whether the integer `raw` is one of the values [first, last] of a C enumeration (the interface's
// enumerations that are checked this way have no gaps).
template <class Enum>
requires std::is_enum_v<Enum>
[[nodiscard]] bool enum_has(int raw, Enum first, Enum last) {
    return raw >= static_cast<int>(first) && raw <= static_cast<int>(last);
}

// The integer `raw` as the enumeration `To` when the C enumeration has it, else argument_out_of_range(name,
// function). `To` is the C enumeration or the library's own one with the same values.
template <class To, class Enum>
requires std::is_enum_v<To> To checked_enum(int raw, Enum first, Enum last, char const* name, char const* function) {
    if (!enum_has(raw, first, last)) throw argument_out_of_range(name, function);
    return static_cast<To>(raw);
}

// A text the application passed, refused as argument_out_of_range(name, function) unless it is well-formed
// UTF-8, which every text of the interface is.
std::string checked_utf8(char const* text, char const* name, char const* function);

// A locale name the application passed, refused as argument_out_of_range(name, function) unless it is a
// plausible locale name: the locale back end must never see an arbitrary text.
std::string checked_locale_name(char const* locale, char const* name, char const* function);

// A path the application gives: a UTF-8 text shorter than PATH_MAX. Raises missing_argument for a null text
// and argument_out_of_range(name, function) for a longer one or one that is no UTF-8.
std::filesystem::path path_argument(char const* text, char const* name, char const* function);

// A count of the library as a C int; counts beyond INT_MAX read as INT_MAX.
inline int as_int(std::size_t count) { return count > INT_MAX ? INT_MAX : static_cast<int>(count); }

// The greatest length an application's buffer can have: no object is larger than PTRDIFF_MAX bytes, so a
// greater length (a negative number turned into size_t, say) is refused instead of being written to.
inline constexpr std::size_t max_buffer_length = PTRDIFF_MAX;

}  // namespace vexlar::sdk
