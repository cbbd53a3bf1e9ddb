#pragma once
// The application's log callbacks as sinks of the process-wide logger: "SDK_logger" hands over untranslated
// UTF-8 text, "SDK_localized" wide text translated into the locale chosen at registration.
#include "hspex.h"

#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/common/log.hpp"

#include <condition_variable>
#include <functional>
#include <locale>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vexlar::sdk {

// The deliveries of one callback sink that are inside the application. Closing it refuses further deliveries
// and waits until those of other threads have left, so that no callback runs once its sink is gone.
class delivery_gate {
public:
    // False once closed; otherwise the calling thread is inside until leave().
    bool enter();
    void leave();
    void close();

private:
    threads::mutex mutex;
    threads::condition_variable idle;
    bool open = true;
    int inside = 0;
};

// A sink that hands messages to an application callback. The logger calls it one message at a time under its
// lock; the callback itself runs after that lock and every other library lock of the thread is released.
// Messages logged on a thread that is inside a log callback are not delivered (the library calls of a
// callback would otherwise feed it without end). Destroying the sink waits for its callbacks running on other
// threads.
class callback_sink : public common::sink {
public:
    ~callback_sink() override;

protected:
    static bool inside_log_callback();
    // Runs `call`, which reaches the application, once this thread holds no library lock.
    void deliver(std::function<void()> call) const;

    std::shared_ptr<delivery_gate> const gate = std::make_shared<delivery_gate>();
};

class sdk_callback_logger : public callback_sink {
public:
    sdk_callback_logger(common::level level, hspex_log_callback_t callback);

    std::string get_name() const override;
    void log(std::string const& text, common::level value) override;
    void log(format_t const& format, common::level value, std::string const& channel) override;
    void log(message_t const& message, common::level value, std::string const& channel) override;

private:
    common::level level;
    hspex_log_callback_t callback;
};

// With the setting "sdk_safe_log_callbacks" each message is handed to the callback on a task thread of the
// library (one per message in the application at once, reused, joined at shut-down), and the logging thread
// waits at most 100 ms for it.
class sdk_callback_logger_localized : public callback_sink {
public:
    sdk_callback_logger_localized(common::level level, hspex_log_callback_localized_t callback,
                                  std::locale const& locale);

    std::string get_name() const override;
    void log(std::string const& text, common::level value) override;
    void log(format_t const& format, common::level value, std::string const& channel) override;
    void log(message_t const& message, common::level value, std::string const& channel) override;
    void log(std::wstring const& text, common::level value);

private:
    std::locale const& locale_for(std::string const& channel);

    common::level level;
    hspex_log_callback_localized_t callback;
    std::locale locale;
    std::map<std::string, std::locale> channel_locales;
};

// In safe mode at most this many callback tasks run at once; further messages are dropped until one ends.
inline constexpr int max_callback_tasks = 8;

// Whether the localized callback runs on tasks: hspex_init sets it from the settings once they are loaded; until
// then the setting's default holds.
void use_safe_log_callbacks(bool safe);

// Returns once no safe-mode callback task is inside the application any more (a task that calls this from
// inside its callback does not wait for itself). Reset calls it after removing the sink.
void wait_for_callback_tasks();
// As wait_for_callback_tasks, then ends and joins the tasks' threads (a later message starts them again).
// Shut-down calls it after removing the sinks, so that no safe-mode callback runs after it.
void stop_callback_tasks();

}  // namespace vexlar::sdk
