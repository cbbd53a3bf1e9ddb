#include "call_frame.hpp"
#include "text_field.hpp"

#include "hspex.h"

#include "vexlar/threads/mutex.hpp"

#include <algorithm>
#include <mutex>

using namespace vexlar;

namespace {

// One buffer per getter for the whole process, filled under its own lock; the pointer handed out stays
// valid until the next call of the same getter.
threads::mutex narrow_mutex;
char narrow_buffer[sdk::text_field_size];
threads::mutex wide_mutex;
wchar_t wide_buffer[sdk::text_field_size];

}  // namespace

extern "C" char const* hspex_get_last_error_msg(void) {
    std::lock_guard lock(narrow_mutex);
    try {
        sdk::copy_text(sdk::ErrorHandler::getInst().get_message(), narrow_buffer);
    } catch (...) {
        narrow_buffer[0] = '\0';
    }
    return narrow_buffer;
}

extern "C" wchar_t const* hspex_get_last_error_msg_localized(void) {
    std::lock_guard lock(wide_mutex);
    try {
        std::wstring const text = sdk::ErrorHandler::getInst().get_wmessage();
        std::size_t const length = std::min(text.size(), sdk::text_field_size - 1);
        std::copy_n(text.begin(), length, wide_buffer);
        wide_buffer[length] = L'\0';
    } catch (...) {
        wide_buffer[0] = L'\0';
    }
    return wide_buffer;
}

extern "C" int hspex_set_last_error_locale(char const* locale_name) {
    char const* const function = "hspex_set_last_error_locale";
    return sdk::call_keeping_message(function, {{locale_name, "i_locale"}}, [&] {
        sdk::ErrorHandler::getInst().set_locale(sdk::checked_locale_name(locale_name, "i_locale", function));
    });
}
