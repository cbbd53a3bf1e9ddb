#pragma once
// The one way in which caught exceptions are reported: log the caller's message and the exception's
// details, then return its code or rethrow it. Call only inside a catch block.
#include "vexlar/common/log.hpp"

namespace vexlar::common {

unsigned int exception_handler(message_t const& message, level level, bool rethrow, std::string channel);
unsigned int exception_handler(std::string const& text, level level, bool rethrow);

}  // namespace vexlar::common

namespace vexlar {

// Logs the caller's message and the exception being handled at error level, then rethrows it.
// When error logging is switched off only the logging is skipped: the exception still propagates.
void log_exception(message_t const& message, std::string channel);
// The same at debug level for a plain text.
void log_exception(std::string const& text);

}  // namespace vexlar
