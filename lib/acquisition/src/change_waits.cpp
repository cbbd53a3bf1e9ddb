/*
 * Gathers what several devices made of one change, going on after a failed device so that the
 * later ones are still heard.
 */
#include "change_waits.hpp"

#include "vexlar/common/log.hpp"

namespace vexlar::acquisition {

std::optional<device_outcome> await_devices(
    std::vector<std::shared_future<common::relayed_types::update_status>> const& futures,
    std::atomic<bool> const& stop) {
    device_outcome outcome;
    for (auto const& future : futures) {
        // A stop discards the errors gathered so far; without futures the outcome is empty but
        // present, whatever `stop` says.
        if (!wait_unless_stopped(future, stop)) return std::nullopt;
        try {
            if (threads::get_result(future) == common::relayed_types::update_status::overwritten)
                outcome.overwritten = true;
        } catch (std::exception const& error) {
            log_error(format_t(translate("Exception from async function. Inner exception: '{1}'.")) %
                          to_valid_wstr(error.what()),
                      "hspex_libs");
            outcome.errors.push_back(std::current_exception());
        }
    }
    return outcome;
}

}  // namespace vexlar::acquisition
