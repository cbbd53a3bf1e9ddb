/*
 * Raises the errors of a locked value. Re-entry from the same thread is logged as fatal and a
 * timeout as an error before the throw; a null value is thrown without a log line.
 */
#include "vexlar/common/locked_type.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

namespace vexlar::common::detail {

void raise_lock_reentry() {
    auto const message = translate("Lock already called from this thread.");
    log_fatal(message, "hspex_libs");
    throw exception_lock_error(message, 1);
}

void raise_lock_timeout() {
    auto const message = translate("Lock timed out.");
    log_error(message, "hspex_libs");
    throw exception_lock_timeout(message, 1);
}

void raise_null_locked_value() { throw exception_invalid_argument(translate("invalid argument exception"), 1); }

}  // namespace vexlar::common::detail
