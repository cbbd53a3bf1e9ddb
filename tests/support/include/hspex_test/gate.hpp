#pragma once
// Orders threads in tests: those that pass the gate wait until another thread opens it.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hspex_test {

// Safe to use from any number of threads. Once open, it stays open.
class gate {
public:
    void open() {
        {
            std::scoped_lock const lock(mutex);
            opened = true;
        }
        changed.notify_all();
    }
    // Waits until the gate is open.
    void pass() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return opened; });
    }
    // Waits at most `limit`; false when the gate stayed shut.
    bool pass_within(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return opened; });
    }
    bool is_open() const {
        std::scoped_lock const lock(mutex);
        return opened;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

}  // namespace hspex_test
