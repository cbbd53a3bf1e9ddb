#pragma once
#include "vexlar/common/log.hpp"
#include "vexlar/threads/thread.hpp"

#include <thread>

namespace vexlar::common {

// The built-in file sink "spdlog". It is on only when a file "log.cfg" exists in "./.hspex", the
// executable's directory or "/etc/hspex" (first found wins); it then writes every message it gets, untranslated,
// as "%Y.%m.%d %H:%M:%S.%e [%l] %v" into "<executable name>.log" in the matching log directory (".hspex",
// the executable's directory or "/var/log/hspex"), emptied once per process and flushed every second.
// It uses a private logger of its own: an application's spdlog loggers and levels are never touched.
class spdlog : public sink {
public:
    explicit spdlog(int level);
    explicit spdlog(common::level level) : spdlog(level_to_numeric(level)) {}
    ~spdlog() override;
    spdlog(spdlog const&) = delete;
    spdlog& operator=(spdlog const&) = delete;

    std::string get_name() const override;
    void log(std::string const& text, level value) override;
    void log(format_t const& format, level value, std::string const& channel) override;
    void log(message_t const& message, level value, std::string const& channel) override;

    bool is_on() const { return on; }

private:
    bool on = false;
    threads::jthread flusher;  // flushes the file every second while this sink is on
};

}  // namespace vexlar::common
