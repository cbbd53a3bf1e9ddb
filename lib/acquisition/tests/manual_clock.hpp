#pragma once
#include "vexlar/acquisition/statistics_calculator.hpp"

#include <chrono>

namespace vexlar::acquisition::test {

// A steady clock that only moves when the test moves it.
struct manual_clock {
    statistics_calculator::clock::time_point now{};
    statistics_calculator::now_fn function() {
        return [this] { return now; };
    }
    void advance(int ms) { now += std::chrono::milliseconds(ms); }
};

}  // namespace vexlar::acquisition::test
