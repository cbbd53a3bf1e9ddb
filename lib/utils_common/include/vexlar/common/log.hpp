#pragma once
// One process-wide logger that hands every log call to its named sinks and to the built-in file sink.
// The log functions test the global level once, at their first call, and keep that decision.
#include "vexlar/common/translate.hpp"

#include <memory>
#include <string>

namespace vexlar::common {

// Log levels; a smaller number is more severe. A sink takes what is at most its own level.
enum class level : int { fatal = 0, error = 1, warning = 2, info = 3, debug = 4 };

int level_to_numeric(level value);
level level_from_numeric(int value);
// "fatal", "error", "warning", "info", "debug"; exception_enum_not_handled for other values.
std::string level_to_string(level value);
// The translatable word of a level ("Info" for info).
message_t level_to_wmessage(level value);

// A destination of log output. The logger calls a sink under its lock, so a sink never logs itself; a sink
// that reaches application code hands that call to call_when_unlocked.
class sink {
public:
    virtual std::string get_name() const = 0;
    virtual void log(std::string const& text, level value) = 0;
    virtual void log(format_t const& format, level value, std::string const& channel) = 0;
    virtual void log(message_t const& message, level value, std::string const& channel) = 0;
    virtual ~sink() = default;
};

// Safe to use from any thread: every operation runs under one mutex. A sink that, while being called,
// makes the same thread log again does not deadlock: the nested message is dropped.
class logger {
public:
    static logger& instance();

    logger();
    ~logger();
    logger(logger const&) = delete;
    logger& operator=(logger const&) = delete;

    // Keeps the sink under its name, destroying a sink kept under that name before. Always true.
    bool add_sink(std::unique_ptr<sink>&& new_sink);
    void remove_sink(std::string const& name);
    bool has_sink(std::string const& name) const;
    bool has_sinks() const;
    std::size_t sink_count() const;
    void set_use_fallback_sink(bool use);
    // Destroys every sink, the built-in file sink included; later calls reach only sinks added afterwards.
    void stop();

    void log(std::string const& text, level value);
    void log(message_t const& message, level value, std::string const& channel);
    void log(format_t const& format, level value, std::string const& channel);

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::common

namespace vexlar {

void set_global_loglevel(common::level value);
common::level get_global_loglevel();
common::logger& get_logger();

void log_debug(std::string const& text);
void log_debug(message_t const& message, std::string channel);
void log_debug(format_t const& format, std::string channel);
void log_info(std::string const& text);
void log_info(message_t const& message, std::string channel);
void log_info(format_t const& format, std::string channel);
void log_warning(std::string const& text);
void log_warning(message_t const& message, std::string channel);
void log_warning(format_t const& format, std::string channel);
void log_error(std::string const& text);
void log_error(message_t const& message, std::string channel);
void log_error(format_t const& format, std::string channel);
void log_fatal(std::string const& text);
void log_fatal(message_t const& message, std::string channel);
void log_fatal(format_t const& format, std::string channel);
// Frequent debug output behind a caller's flag.
void log_deep_debug(std::string const& text, bool enabled);
void log_dev(std::string const& text);

}  // namespace vexlar
