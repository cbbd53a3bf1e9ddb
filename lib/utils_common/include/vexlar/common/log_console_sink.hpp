#pragma once
#include "vexlar/common/log.hpp"
#include "vexlar/threads/mutex.hpp"

#include <locale>
#include <map>
#include <mutex>

namespace vexlar::common {

// The console sink "fallback_sink": fatal, error and warning go to standard error as "<level>: <text>",
// info to standard output bare, debug as "debug: <text>". Messages are translated in the locale given at
// construction (imbued in the wide console streams) and written as UTF-8 through the narrow streams only,
// so no output depends on a stream's orientation. Safe to call from several threads.
class cout : public sink {
public:
    cout(int level, std::locale const& locale);

    std::string get_name() const override;
    void log(std::string const& text, level value) override;
    void log(format_t const& format, level value, std::string const& channel) override;
    void log(message_t const& message, level value, std::string const& channel) override;

private:
    template <class Translatable>
    void log_translated(Translatable const& text, level value, std::string const& channel);
    std::locale const& locale_for(std::string const& name, std::string const& channel);

    int level;
    threads::mutex locales_mutex;
    std::map<std::pair<std::string, std::string>, std::locale> locales;  // by locale name and domain
};

}  // namespace vexlar::common
