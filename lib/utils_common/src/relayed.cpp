/*
 * Supplies an update future that is already complete, a warning for a value that had to be
 * changed, and the exceptions for unusable limits and for values that are not numbers.
 */
#include "vexlar/common/relayed.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

namespace vexlar::common {

namespace relayed_types {

std::shared_future<update_status> noop_promise() {
    std::promise<update_status> promise;
    // The future shares ownership of the result, so it stays valid after the local promise is
    // gone. The value must be set before that, or waiting callers would get a broken promise
    // error.
    auto future = promise.get_future().share();
    promise.set_value(update_status::done);
    return future;
}

}  // namespace relayed_types

void warn_when_clamped(char const* setting, std::string const& owner, double requested, double used) {
    // An exact comparison: even the smallest change to the requested value is reported.
    if (used == requested) return;
    log_warning(format_t(translate("{1} {2} of {3} cannot be taken; {4} is used.")) % setting % requested %
                    to_valid_wstr(owner) % used,
                "hspex_libs");
}

namespace detail {

void raise_invalid_limits(std::string const& minimum, std::string const& maximum) {
    log_debug("vexlar::clampy received invalid limits: minimum >= maximum (min=" + minimum + ", max=" + maximum + ")");
    throw exception_invalid_value(translate("invalid value exception"), 1);
}

void raise_not_a_number() { throw exception_invalid_value(translate("invalid value exception"), 1); }

}  // namespace detail

}  // namespace vexlar::common
