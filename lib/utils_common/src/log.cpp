#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log_file_sink.hpp"
#include "vexlar/threads/immortal.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace vexlar {
namespace {

std::atomic<int> global_loglevel{4};

// Set while this thread runs the sinks; a sink that makes it log again would otherwise deadlock.
thread_local bool in_fanout = false;

class fanout_scope {
public:
    fanout_scope() { in_fanout = true; }
    ~fanout_scope() { in_fanout = false; }
    fanout_scope(fanout_scope const&) = delete;
    fanout_scope& operator=(fanout_scope const&) = delete;
};

bool admits(int threshold) { return global_loglevel.load() > threshold; }

}  // namespace

namespace common {

int level_to_numeric(level value) { return static_cast<int>(value); }

level level_from_numeric(int value) { return static_cast<level>(value); }

std::string level_to_string(level value) {
    switch (value) {
    case level::fatal: return "fatal";
    case level::error: return "error";
    case level::warning: return "warning";
    case level::info: return "info";
    case level::debug: return "debug";
    }
    throw exception_enum_not_handled(translate("level_to_string failed"), 1);
}

message_t level_to_wmessage(level value) {
    switch (value) {
    case level::fatal: return translate("fatal");
    case level::error: return translate("error");
    case level::warning: return translate("warning");
    case level::info: return translate("Info");
    case level::debug: return translate("debug");
    }
    throw exception_enum_not_handled(translate("enum not handled exception"), 1);
}

struct logger::pimpl {
    mutable threads::mutex mutex;
    std::map<std::string, std::unique_ptr<sink>> sinks;
    bool use_fallback = true;
    std::optional<common::spdlog> builtin;

    // Calls `write` on every sink in name order, then on the built-in file sink. Sinks that hand messages to
    // the application do so through call_when_unlocked: those calls run once this lock is released.
    template <class Write>
    void fan_out(Write&& write) {
        if (in_fanout) return;  // a sink logging on its own thread: drop the nested message
        threads::lock_audit::log_line();
        threads::callback_safe_lock<threads::mutex> lock(mutex);
        fanout_scope scope;
        for (auto& [name, target] : sinks) write(*target);
        if (use_fallback && builtin) write(*builtin);
    }

    std::unique_lock<threads::mutex> lock_outside_fanout() const {
        if (in_fanout) throw exception_lock_error(translate("Lock already called from this thread."), 1);
        return std::unique_lock(mutex);
    }
};

// Never destroyed: objects that close at exit (those an application left open when it returned from main
// without shutting the library down) still log while they close, whatever the order of static destruction.
logger& logger::instance() {
    static threads::immortal<logger> the_logger;
    return *the_logger;
}

logger::logger() : impl(std::make_unique<pimpl>()) { impl->builtin.emplace(level::debug); }

logger::~logger() = default;

// A replaced or removed sink is destroyed after the lock is released: a sink of the application may wait
// in its destructor for callbacks still running on other threads, which may log.
bool logger::add_sink(std::unique_ptr<sink>&& new_sink) {
    std::unique_ptr<sink> replaced;
    auto lock = impl->lock_outside_fanout();
    auto& kept = impl->sinks[new_sink->get_name()];
    replaced = std::exchange(kept, std::move(new_sink));
    return true;
}

void logger::remove_sink(std::string const& name) {
    std::unique_ptr<sink> removed;
    auto lock = impl->lock_outside_fanout();
    if (auto found = impl->sinks.find(name); found != impl->sinks.end()) {
        removed = std::move(found->second);
        impl->sinks.erase(found);
    }
}

bool logger::has_sink(std::string const& name) const {
    auto lock = impl->lock_outside_fanout();
    return impl->sinks.contains(name);
}

bool logger::has_sinks() const {
    auto lock = impl->lock_outside_fanout();
    return !impl->sinks.empty();
}

std::size_t logger::sink_count() const {
    auto lock = impl->lock_outside_fanout();
    return impl->sinks.size();
}

void logger::set_use_fallback_sink(bool use) {
    auto lock = impl->lock_outside_fanout();
    impl->use_fallback = use;
}

void logger::stop() {
    std::map<std::string, std::unique_ptr<sink>> removed;
    auto lock = impl->lock_outside_fanout();
    removed.swap(impl->sinks);
    impl->use_fallback = false;
    impl->builtin.reset();
}

void logger::log(std::string const& text, level value) {
    impl->fan_out([&](sink& target) { target.log(text, value); });
}

void logger::log(message_t const& message, level value, std::string const& channel) {
    impl->fan_out([&](sink& target) { target.log(message, value, channel); });
}

void logger::log(format_t const& format, level value, std::string const& channel) {
    impl->fan_out([&](sink& target) { target.log(format, value, channel); });
}

}  // namespace common

using common::level;

void set_global_loglevel(level value) { global_loglevel.store(common::level_to_numeric(value)); }

level get_global_loglevel() { return common::level_from_numeric(global_loglevel.load()); }

common::logger& get_logger() { return common::logger::instance(); }

// Each overload decides at its first call whether the global level admits it, and keeps that decision.
void log_debug(std::string const& text) {
    static bool const enabled = admits(3);
    if (enabled) get_logger().log(text, level::debug);
}
void log_debug(message_t const& message, std::string channel) {
    static bool const enabled = admits(3);
    if (enabled) get_logger().log(message, level::debug, channel);
}
void log_debug(format_t const& format, std::string channel) {
    static bool const enabled = admits(3);
    if (enabled) get_logger().log(format, level::debug, channel);
}
void log_info(std::string const& text) {
    static bool const enabled = admits(2);
    if (enabled) get_logger().log(text, level::info);
}
void log_info(message_t const& message, std::string channel) {
    static bool const enabled = admits(2);
    if (enabled) get_logger().log(message, level::info, channel);
}
void log_info(format_t const& format, std::string channel) {
    static bool const enabled = admits(2);
    if (enabled) get_logger().log(format, level::info, channel);
}
void log_warning(std::string const& text) {
    static bool const enabled = admits(1);
    if (enabled) get_logger().log(text, level::warning);
}
void log_warning(message_t const& message, std::string channel) {
    static bool const enabled = admits(1);
    if (enabled) get_logger().log(message, level::warning, channel);
}
void log_warning(format_t const& format, std::string channel) {
    static bool const enabled = admits(1);
    if (enabled) get_logger().log(format, level::warning, channel);
}
void log_error(std::string const& text) {
    static bool const enabled = admits(0);
    if (enabled) get_logger().log(text, level::error);
}
void log_error(message_t const& message, std::string channel) {
    static bool const enabled = admits(0);
    if (enabled) get_logger().log(message, level::error, channel);
}
void log_error(format_t const& format, std::string channel) {
    static bool const enabled = admits(0);
    if (enabled) get_logger().log(format, level::error, channel);
}
void log_fatal(std::string const& text) { get_logger().log(text, level::fatal); }
void log_fatal(message_t const& message, std::string channel) { get_logger().log(message, level::fatal, channel); }
void log_fatal(format_t const& format, std::string channel) { get_logger().log(format, level::fatal, channel); }

void log_deep_debug(std::string const& text, bool enabled) {
    if (enabled) log_debug(text);
}

void log_dev(std::string const& text) { log_debug(text); }

}  // namespace vexlar
