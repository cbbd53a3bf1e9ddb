#include "change_waits.hpp"

#include "vexlar/common/log.hpp"

#include <utility>

namespace vexlar::acquisition {

std::optional<device_outcome>
await_devices(std::vector<std::shared_future<common::relayed_types::update_status>> const& futures,
              std::atomic<bool> const& stop) {
    device_outcome outcome;
    for (auto const& future : futures) {
        if (!wait_unless_stopped(future, stop)) return std::nullopt;
        try {
            if (future.get() == common::relayed_types::update_status::overwritten) outcome.overwritten = true;
        } catch (std::exception const& error) {
            log_error(format_t(translate("Exception from async function. Inner exception: '{1}'.")) %
                          to_wstr(error.what()),
                      "hspex_libs");
            outcome.errors.push_back(std::current_exception());
        }
    }
    return outcome;
}

thread_tally::pass::pass(std::shared_ptr<thread_tally> tally) : tally(std::move(tally)) {
    std::scoped_lock const lock(this->tally->mutex);
    ++this->tally->count;
}

thread_tally::pass::~pass() {
    if (!tally) return;
    std::scoped_lock const lock(tally->mutex);
    if (--tally->count == 0) tally->ended.notify_all();
}

void thread_tally::wait_until_none() {
    std::unique_lock lock(mutex);
    ended.wait(lock, [this] { return count == 0; });
}

std::size_t thread_tally::running() const {
    std::scoped_lock const lock(mutex);
    return count;
}

}  // namespace vexlar::acquisition
