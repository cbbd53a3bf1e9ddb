/*
 * Prints log lines to the console and drops those whose numeric severity is above the sink's
 * level. Severities up to 2 go to stderr with their level name, 3 goes to stdout bare, and higher
 * ones go to stdout with a debug prefix. Plain strings print as they are; messages and formats are
 * rendered through a cached locale for their channel.
 */
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log_console_sink.hpp"

#include <iostream>
#include <typeinfo>

namespace vexlar::common {
namespace {

std::string render(message_t const& message, std::locale const& locale) { return to_str(message.str(locale)); }
std::string render(format_t const& format, std::locale const& locale) { return to_str(format.str(locale)); }

}  // namespace

// The wide streams are shared by the whole process, so construction changes their locale for other
// users too; log_translated later reads the language back from std::wcout.
cout::cout(int level, std::locale const& locale) : level(level) {
    std::wcout.imbue(locale);
    std::wcerr.imbue(locale);
}

std::string cout::get_name() const { return "fallback_sink"; }

void cout::log(std::string const& text, common::level value) {
    int const severity = level_to_numeric(value);
    // A sink at level 2 passes severities 0 to 2 and drops info, which is 3.
    if (level < severity) return;
    if (severity <= 2)
        std::cerr << level_to_string(value) << ": " << text << std::endl;
    else if (severity == 3)
        std::cout << text << std::endl;
    else
        std::cout << "debug: " << text << std::endl;
}

void cout::log(format_t const& format, common::level value, std::string const& channel) {
    log_translated(format, value, channel);
}

void cout::log(message_t const& message, common::level value, std::string const& channel) {
    log_translated(message, value, channel);
}

// Callers use the reference after the lock is released, so a cached locale must stay in place once
// stored.
std::locale const& cout::locale_for(std::string const& name, std::string const& channel) {
    std::lock_guard lock(locales_mutex);
    auto found = locales.find({name, channel});
    if (found == locales.end()) found = locales.emplace(std::pair{name, channel}, get_locale(name, channel)).first;
    return found->second;
}

template <class Translatable>
void cout::log_translated(Translatable const& text, common::level value, std::string const& channel) {
    int const severity = level_to_numeric(value);
    if (level < severity) return;
    std::string name;
    try {
        name = get_locale_id(std::wcout.getloc());
    } catch (std::bad_cast const&) {
        name.clear();  // a locale without catalogues: render in the environment's default locale
    }
    std::locale const& message_locale = locale_for(name, channel);
    // The level name comes from the library's own channel, since the catalogue of the message's
    // channel need not contain it.
    std::locale const& library_locale = locale_for(name, "hspex_libs");
    if (severity <= 2)
        std::cerr << render(level_to_wmessage(value), library_locale) << ": " << render(text, message_locale)
                  << std::endl;
    else if (severity == 3)
        std::cout << render(text, message_locale) << std::endl;
    else
        std::cout << render(level_to_wmessage(value), library_locale) << ": " << render(text, message_locale)
                  << std::endl;
}

}  // namespace vexlar::common
