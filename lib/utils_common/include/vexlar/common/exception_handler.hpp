#pragma once
// The one way in which caught exceptions are reported: log the caller's message and the exception's
// details, then return its code or rethrow it. Call only inside a catch block.
#include "vexlar/common/log.hpp"
#include "vexlar/device/device.hpp"

namespace vexlar::common {

unsigned int exception_handler(message_t const& message, level level, bool rethrow, std::string channel);
unsigned int exception_handler(std::string const& text, level level, bool rethrow);

namespace cuda {
// Reports a failing device status (also one left pending on this thread) on standard error and in the log
// and raises exception_cuda_general_failure; with `abort` it ends the process instead.
void cudaAssert(device::status status, char const* file, int line, bool abort);
}  // namespace cuda

}  // namespace vexlar::common

// Checks a device call's status at the place where it was made.
#define HSPEX_CUDA_CHECK(call) ::vexlar::common::cuda::cudaAssert((call), __FILE__, __LINE__, false)

namespace vexlar {

// Logs the caller's message and the exception being handled at error level, then rethrows it.
// When error logging is switched off only the logging is skipped: the exception still propagates.
void log_exception(message_t const& message, std::string channel);
// The same at debug level for a plain text.
void log_exception(std::string const& text);

}  // namespace vexlar
