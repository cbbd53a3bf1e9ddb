#include "log_callbacks.hpp"

#include "call_frame.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/threads/future.hpp"
#include "vexlar/threads/thread.hpp"
#include "vexlar/common/log_console_sink.hpp"
#include "vexlar/common/settings_keys.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

namespace vexlar::sdk {
namespace {

using namespace std::chrono_literals;

bool admits(common::level sink_level, common::level value) {
    return common::level_to_numeric(value) <= common::level_to_numeric(sink_level);
}

char const* const narrow_failure = "error in log callback.";
char const* const wide_failure = "error in log callback (localized).";

// One line on standard error: the failure of a callback and its reason.
void report(char const* failure, char const* reason) { std::cerr << failure << " (" << reason << ")" << std::endl; }

// Hands one message to an application callback; an exception that leaves the callback is reported, and the
// message is lost.
template <class Char>
void call_application(void (*callback)(Char const*, int), std::basic_string<Char> const& text, common::level value,
                      char const* failure) {
    try {
        callback(text.c_str(), common::level_to_numeric(value));
    } catch (std::exception const& error) {
        report(failure, error.what());
    } catch (...) {
        report(failure, "unknown exception");
    }
}

// Taken from the settings by hspex_init; no sink reads the settings, which may be loading (and logging).
std::atomic<bool> use_safe_callbacks{common::literals_settings_file::sdk_safe_log_callbacks.default_value};

thread_local delivery_gate const* delivering = nullptr;

// Runs `call` inside `gate` with this thread marked as delivering.
void call_through(delivery_gate& gate, std::function<void()> const& call) {
    if (!gate.enter()) return;
    delivering = &gate;
    call();
    delivering = nullptr;
    gate.leave();
}

// Safe-mode tasks of the wide callback, run by up to max_callback_tasks worker threads that are started when
// needed and kept for later messages. A task that outlives its logging call's wait is abandoned but stays
// counted, so that no more than max_callback_tasks run at once and reset and shut-down can wait for them.
class callback_tasks {
public:
    // Hands `task` to a worker; false when max_callback_tasks are queued or running already.
    bool try_run(std::function<void()> task) {
        std::lock_guard lock(mutex);
        if (busy >= max_callback_tasks) return false;
        waiting.push_back(std::move(task));
        ++busy;
        // Every queued or running task has a worker of its own, so a queued one never waits for a slow one.
        if (busy > live) {
            try {
                workers.emplace_back([this] { work(); });
            } catch (...) {
                waiting.pop_back();
                --busy;
                throw;
            }
            ++live;
        }
        changed.notify_all();
        return true;
    }

    void wait_until_idle() {
        std::unique_lock lock(mutex);
        wait_until_idle_locked(lock);
    }

    // Waits until idle, then ends and joins the workers (all but the calling one, when a task shuts down).
    void stop() {
        std::vector<threads::thread> ending;
        {
            std::unique_lock lock(mutex);
            wait_until_idle_locked(lock);
            stopping = true;
            kept = std::this_thread::get_id();
            for (auto& worker : workers)
                if (worker.get_id() != kept) ending.push_back(std::move(worker));
            std::erase_if(workers, [](threads::thread const& worker) { return !worker.joinable(); });
        }
        changed.notify_all();
        for (auto& worker : ending) worker.join();
        std::lock_guard lock(mutex);
        stopping = false;
    }

    static thread_local bool inside_task;

private:
    void wait_until_idle_locked(std::unique_lock<threads::mutex>& lock) {
        int const own = inside_task ? 1 : 0;
        changed.wait(lock, [&] { return busy <= own; });
    }

    void work() {
        threads::this_thread_delivers();  // a safe callback's own thread, which a logging call waits for 100 ms at most
        inside_task = true;
        std::unique_lock lock(mutex);
        auto const ends = [&] { return stopping && std::this_thread::get_id() != kept; };
        while (true) {
            changed.wait(lock, [&] { return ends() || !waiting.empty(); });
            if (waiting.empty()) break;
            auto task = std::move(waiting.front());
            waiting.pop_front();
            lock.unlock();
            task();
            lock.lock();
            --busy;
            changed.notify_all();
        }
        --live;
    }

    threads::mutex mutex;
    threads::condition_variable changed;
    std::deque<std::function<void()>> waiting;
    int busy = 0;  // queued or running
    int live = 0;  // workers not yet ended
    bool stopping = false;
    std::thread::id kept;  // while stopping: the worker that called stop(), which stays
    std::vector<threads::thread> workers;
};

thread_local bool callback_tasks::inside_task = false;

// Never destroyed: a process that ends without hspex_shutdown leaves its idle workers to the exit.
callback_tasks& safe_tasks() {
    static threads::immortal<callback_tasks> tasks;
    return *tasks;
}

// Hands one message to the callback on a task and waits at most 100 ms for it.
void deliver_on_task(std::shared_ptr<delivery_gate> const& gate, hspex_log_callback_localized_t callback,
                     std::wstring const& text, common::level value) {
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    try {
        bool const started = safe_tasks().try_run([gate, callback, text, value, finished] {
            call_through(*gate, [&] { call_application(callback, text, value, wide_failure); });
            finished->set_value();
        });
        if (!started) {
            std::cerr << "unexpected error processing client callback (too many abandoned callbacks). Dropping "
                         "message."
                      << std::endl;
            return;
        }
    } catch (std::system_error const& error) {
        report(wide_failure, error.what());
        return;
    }
    if (threads::wait_result_until(done, std::chrono::steady_clock::now() + 100ms) != std::future_status::ready)
        std::cerr << "unexpected error processing client callback (timeout). Abandoning." << std::endl;
}

common::level checked_level(int level) {
    common::level const value = common::level_from_numeric(level);
    common::level_to_string(value);  // refuses levels outside 0..4
    return value;
}

// The two registrations run outside the call frame; a failure still leaves its reason as the last error.
template <class Build>
int register_sink(Build&& build) noexcept {
    try {
        auto sink = build();
        get_logger().add_sink(std::move(sink));
        return status_ok;
    } catch (common::exception_base const& error) {
        ErrorHandler::getInst().set_message(error.message);
    } catch (...) {
        try {
            ErrorHandler::getInst().set_message(translate("The log callback could not be registered."));
        } catch (...) {}
    }
    return status_error;
}

void log_registration(common::level value) {
    log_debug("setting callback logger with log level " + common::level_to_string(value));
}

}  // namespace

bool delivery_gate::enter() {
    std::lock_guard lock(mutex);
    if (!open) return false;
    ++inside;
    return true;
}

void delivery_gate::leave() {
    {
        std::lock_guard lock(mutex);
        --inside;
    }
    idle.notify_all();
}

void delivery_gate::close() {
    int const own = delivering == this ? 1 : 0;  // a callback that removes its own sink
    std::unique_lock lock(mutex);
    open = false;
    idle.wait(lock, [&] { return inside <= own; });
}

callback_sink::~callback_sink() { gate->close(); }

bool callback_sink::inside_log_callback() { return delivering != nullptr; }

void callback_sink::deliver(std::function<void()> call) const {
    threads::call_when_unlocked([gate = gate, call = std::move(call)] { call_through(*gate, call); });
}

sdk_callback_logger::sdk_callback_logger(common::level level, hspex_log_callback_t callback)
    : level(level), callback(callback) {}

std::string sdk_callback_logger::get_name() const { return "SDK_logger"; }

void sdk_callback_logger::log(std::string const& text, common::level value) {
    if (!admits(level, value) || inside_log_callback()) return;
    deliver([callback = callback, text, value] { call_application(callback, text, value, narrow_failure); });
}

void sdk_callback_logger::log(format_t const& format, common::level value, std::string const&) {
    log(get_msgid(format), value);
}

void sdk_callback_logger::log(message_t const& message, common::level value, std::string const&) {
    log(get_msgid(message), value);
}

sdk_callback_logger_localized::sdk_callback_logger_localized(common::level level,
                                                             hspex_log_callback_localized_t callback,
                                                             std::locale const& locale)
    : level(level), callback(callback), locale(locale) {}

std::string sdk_callback_logger_localized::get_name() const { return "SDK_localized"; }

void sdk_callback_logger_localized::log(std::string const& text, common::level value) {
    if (!admits(level, value) || inside_log_callback()) return;
    // A plain text may quote outside text that is no UTF-8.
    log(to_valid_wstr(text), value);
}

void sdk_callback_logger_localized::log(format_t const& format, common::level value, std::string const& channel) {
    if (!admits(level, value) || inside_log_callback()) return;
    log(format.str(locale_for(channel)), value);
}

void sdk_callback_logger_localized::log(message_t const& message, common::level value, std::string const& channel) {
    if (!admits(level, value) || inside_log_callback()) return;
    log(message.str(locale_for(channel)), value);
}

std::locale const& sdk_callback_logger_localized::locale_for(std::string const& channel) {
    auto found = channel_locales.find(channel);
    if (found != channel_locales.end()) return found->second;
    std::locale channel_locale = locale;
    try {
        channel_locale = get_locale(get_locale_id(locale), channel);
    } catch (std::bad_cast const&) {
        // a locale without catalogues (the classic one): messages stay untranslated
    }
    return channel_locales.emplace(channel, channel_locale).first->second;
}

void sdk_callback_logger_localized::log(std::wstring const& text, common::level value) {
    if (!admits(level, value) || inside_log_callback()) return;
    if (use_safe_callbacks.load())
        threads::call_when_unlocked(
            [gate = gate, callback = callback, text, value] { deliver_on_task(gate, callback, text, value); });
    else
        deliver([callback = callback, text, value] { call_application(callback, text, value, wide_failure); });
}

void use_safe_log_callbacks(bool safe) { use_safe_callbacks.store(safe); }

void wait_for_callback_tasks() { safe_tasks().wait_until_idle(); }

void stop_callback_tasks() { safe_tasks().stop(); }

}  // namespace vexlar::sdk

using namespace vexlar;

extern "C" int hspex_register_log_callback(hspex_log_callback_t callback, int level) {
    return sdk::register_sink([&] {
        if (callback == nullptr) throw sdk::missing_argument("callback", "hspex_register_log_callback");
        common::level const value = sdk::checked_level(level);
        sdk::log_registration(value);
        return std::make_unique<sdk::sdk_callback_logger>(value, callback);
    });
}

extern "C" int hspex_register_log_callback_localized(hspex_log_callback_localized_t callback, int level,
                                                     char const* locale_name) {
    char const* const function = "hspex_register_log_callback_localized";
    return sdk::register_sink([&] {
        if (callback == nullptr) throw sdk::missing_argument("callback", function);
        common::level const value = sdk::checked_level(level);
        std::string const name =
            locale_name == nullptr ? "" : sdk::checked_locale_name(locale_name, "locale_name", function);
        sdk::log_registration(value);
        std::locale const locale = get_locale(name, "hspex_libs");
        return std::make_unique<sdk::sdk_callback_logger_localized>(value, callback, locale);
    });
}

extern "C" int hspex_reset_log_callback(void) {
    return sdk::call("hspex_reset_log_callback", [] { get_logger().remove_sink("SDK_logger"); });
}

extern "C" int hspex_reset_log_callback_localized(void) {
    return sdk::call("hspex_reset_log_callback_localized", [] {
        get_logger().remove_sink("SDK_localized");
        sdk::wait_for_callback_tasks();
    });
}

extern "C" int hspex_set_log_level(int level) {
    return sdk::call("hspex_set_log_level", [&] {
        common::level const value = sdk::checked_level(level);
        log_debug("setting log level to " + common::level_to_string(value));
        get_logger().add_sink(std::make_unique<common::cout>(level, get_locale("", "hspex_libs")));
    });
}
