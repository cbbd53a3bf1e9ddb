#pragma once
// The process-wide last error of the C interface: one message for all threads, read untranslated or
// translated into a locale the application chooses.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/common/translate.hpp"

#include <locale>
#include <memory>
#include <string>

namespace vexlar::sdk {

// Safe to use from any thread: every access takes the one lock of its state.
class ErrorHandler {
public:
    static ErrorHandler& getInst();

    // Chooses the locale of get_wmessage (a Boost.Locale name; the classic locale when it cannot be built).
    void set_locale(std::string const& name);
    // The last error as UTF-8, untranslated.
    std::string get_message() const;
    // The last error translated into the chosen locale.
    std::wstring get_wmessage() const;
    void set_message(message_t const& message);
    // Stores the exception's message, then logs kind and message at error level.
    void set_exception(common::exception_base const& error);

private:
    friend class threads::immortal<ErrorHandler>;
    ErrorHandler();

    struct vars {
        message_t message;
        std::locale locale;
    };
    std::shared_ptr<common::locked_type<vars>> state;
};

}  // namespace vexlar::sdk
