#include "vexlar/common/callback_safe_lock.hpp"

#include <exception>
#include <iostream>
#include <utility>
#include <vector>

namespace vexlar::common {
namespace {

thread_local int holds = 0;
thread_local std::vector<std::function<void()>> waiting;

void run(std::function<void()> const& call) noexcept {
    try {
        call();
    } catch (std::exception const& error) {
        std::cerr << "An application callback failed: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "An application callback failed." << std::endl;
    }
}

}  // namespace

void detail::hold_callbacks() noexcept { ++holds; }

void detail::release_callbacks() noexcept {
    if (--holds > 0) return;
    // A call may take and release a lock itself and so queue more calls; they run in this loop too.
    while (!waiting.empty()) {
        auto calls = std::exchange(waiting, {});
        for (auto const& call : calls) run(call);
    }
}

void call_when_unlocked(std::function<void()> call) {
    if (holds > 0)
        waiting.push_back(std::move(call));
    else
        run(call);
}

}  // namespace vexlar::common
