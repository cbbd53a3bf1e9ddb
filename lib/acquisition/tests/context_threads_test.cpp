#include "context_threads.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;

TEST(DetachedThreads, WaitAllReturnsOnceEveryThreadHasEnded) {
    detached_threads threads;
    std::promise<void> gate;
    std::shared_future<void> const open = gate.get_future().share();
    std::atomic<int> ended{0};
    for (int index = 0; index < 3; ++index)
        threads.start([&, open, index] {
            open.wait();
            // A thread that starts another one: the owner waits for that one too.
            if (index == 0)
                threads.start([&] {
                    std::this_thread::sleep_for(20ms);
                    ++ended;
                });
            ++ended;
        });
    EXPECT_EQ(threads.running(), 3u);
    std::thread opener([&] {
        std::this_thread::sleep_for(30ms);
        gate.set_value();
    });
    threads.wait_all();
    EXPECT_EQ(ended, 4);
    EXPECT_EQ(threads.running(), 0u);
    opener.join();
}

TEST(DetachedThreads, AThrowingBodyEndsItsThreadOnly) {
    detached_threads threads;
    threads.start([] { throw std::runtime_error("refused"); }, &thread_role::device_communication());
    threads.wait_all();
    EXPECT_EQ(threads.running(), 0u);
}

}  // namespace
}  // namespace vexlar::acquisition
