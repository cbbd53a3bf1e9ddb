#include "error_handler.hpp"

#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/log.hpp"

namespace vexlar::sdk {

// Immortal: library threads set the last error of their own calls while the process exits.
ErrorHandler& ErrorHandler::getInst() {
    static threads::immortal<ErrorHandler> instance;
    return *instance;
}

ErrorHandler::ErrorHandler() : state(common::locked_type<vars>::make_shared(vars{message_t(), std::locale()})) {}

void ErrorHandler::set_locale(std::string const& name) {
    std::locale const locale = get_locale(name, "hspex_libs");
    state->get_mutable_accessor()->locale = locale;
}

std::string ErrorHandler::get_message() const { return get_msgid(state->get_accessor()->message); }

std::wstring ErrorHandler::get_wmessage() const {
    auto const access = state->get_accessor();
    return access->message.str(access->locale);
}

void ErrorHandler::set_message(message_t const& message) { state->get_mutable_accessor()->message = message; }

void ErrorHandler::set_exception(common::exception_base const& error) {
    set_message(error.message);
    // Logged after the lock is released: a log callback may read the last error on this thread.
    log_error(format_t(translate("{1}: {2}")) % error.what_localized() % error.message, "hspex_libs");
}

}  // namespace vexlar::sdk
