#pragma once
// The scheduling of the acquisition context's threads by role, and the threads it starts without joining
// them one by one.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexlar::acquisition {

// Priority, scheduler and cores of one thread role, read from the settings once per process.
struct thread_role {
    unsigned char priority = 0;
    std::string scheduler;
    std::vector<unsigned int> cores;  // empty: no binding

    static thread_role const& device_communication();
    static thread_role const& high_priority_processing();
    static thread_role const& other();

    // Priority and scheduler of `thread`, set from the calling thread; std::out_of_range for a scheduler name
    // the platform does not know.
    void apply_priority(std::thread& thread) const;
    // Priority, scheduler and cores of the calling thread; an unknown scheduler name leaves its scheduling.
    void apply_to_own_thread() const;
};

// Threads that run on their own, yet never outlive their owner: wait_all() returns once every one of them
// has ended. Safe to use from any thread, also from the threads it started.
class detached_threads {
public:
    detached_threads() = default;
    detached_threads(detached_threads const&) = delete;
    detached_threads& operator=(detached_threads const&) = delete;

    // Runs `body` on a new thread, with the role's priority and scheduler when one is given (an unknown
    // scheduler name leaves the thread's scheduling). An exception that leaves `body` is logged.
    void start(std::function<void()> body, thread_role const* role = nullptr);
    void wait_all();
    std::size_t running() const;

private:
    struct census {
        mutable std::mutex mutex;
        std::condition_variable ended;
        std::size_t running = 0;
    };
    // Shared with the threads, which end their count after their body.
    std::shared_ptr<census> threads = std::make_shared<census>();
};

}  // namespace vexlar::acquisition
