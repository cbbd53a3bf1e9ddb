#pragma once
// Waiting in tests for a state that another thread brings about and announces by no event of its own.
#include <chrono>
#include <thread>

namespace hspex_test {

// Checks `condition` every millisecond until it holds (true) or `limit` has passed (false). The limit only
// ends a failing test: a passing one waits no longer than its condition needs.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // sleep: pacing: polls what no event announces
    }
    return true;
}

}  // namespace hspex_test
