#pragma once
// Runs a call that might never return (a deadlock, a read that blocks forever) and returns its result; a call
// that does not return within the limit ends the test program, since a stuck thread cannot be taken back.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>

namespace hspex_test {

template <class Result>
Result within_watchdog(std::function<Result()> call, std::chrono::seconds limit = std::chrono::seconds(20),
                       std::string const& what = "A call") {
    std::packaged_task<Result()> task(std::move(call));
    auto result = task.get_future();
    std::thread(std::move(task)).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        std::cerr << what << " did not return within the watchdog's limit." << std::endl;
        std::_Exit(3);
    }
    return result.get();
}

}  // namespace hspex_test
