#pragma once
// The application's log callbacks as sinks of the process-wide logger: "SDK_logger" hands over untranslated
// UTF-8 text, "SDK_localized" wide text translated into the locale chosen at registration.
#include "hspex.h"

#include "vexlar/common/log.hpp"

#include <atomic>
#include <locale>
#include <map>
#include <memory>
#include <string>

namespace vexlar::sdk {

// Called by the logger only, one message at a time under its lock.
class sdk_callback_logger : public common::sink {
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

// Called by the logger only, one message at a time under its lock. With the setting
// "sdk_safe_log_callbacks" each message is handed to the callback on a thread of its own, and the logging
// thread waits at most 100 ms for it.
class sdk_callback_logger_localized : public common::sink {
public:
    sdk_callback_logger_localized(common::level level, hspex_log_callback_localized_t callback,
                                  std::locale const& locale);
    // Messages whose safe-mode task has not reached the callback yet are not delivered any more.
    ~sdk_callback_logger_localized() override;

    std::string get_name() const override;
    void log(std::string const& text, common::level value) override;
    void log(format_t const& format, common::level value, std::string const& channel) override;
    void log(message_t const& message, common::level value, std::string const& channel) override;
    void log(std::wstring const& text, common::level value);

private:
    std::locale const& locale_for(std::string const& channel);
    void deliver_on_task(std::wstring const& text, common::level value);

    common::level level;
    hspex_log_callback_localized_t callback;
    std::locale locale;
    std::map<std::string, std::locale> channel_locales;
    std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);
};

// In safe mode at most this many callback tasks run at once; further messages are dropped until one ends.
inline constexpr int max_callback_tasks = 8;

// Returns once no safe-mode callback task is inside the application any more (a task that calls this from
// inside its callback does not wait for itself). Reset and shut-down call it after removing the sinks.
void wait_for_callback_tasks();

}  // namespace vexlar::sdk
