/*
 * Checks that joined_threads waits for every thread it started, whether through wait_all or its
 * destructor, and that an exception stays within its thread. Gates hold the bodies back so that
 * the counts are read at known moments.
 */
#include "context_threads.hpp"

#include "hspex_test/eventually.hpp"
#include "hspex_test/gate.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

// The gates are declared after the owner and so are destroyed before it; wait_all must therefore
// end every body that uses them.
TEST(JoinedThreads, WaitAllReturnsOnceEveryThreadHasEnded) {
    joined_threads threads;
    hspex_test::gate start_line;
    hspex_test::gate inner_may_end;
    std::atomic<int> ended{0};
    for (int index = 0; index < 3; ++index)
        threads.start([&, index] {
            start_line.pass();
            // A thread that starts another one: the owner waits for that one too.
            if (index == 0)
                threads.start([&] {
                    inner_may_end.pass();
                    ++ended;
                });
            ++ended;
        });
    // Exact, because all three bodies are still held at the start line.
    EXPECT_EQ(threads.running(), 3u);
    std::thread opener([&] {
        start_line.open();
        // The inner thread is still held while the outer ones end: wait_all must not return before it.
        EXPECT_TRUE(hspex_test::eventually([&] { return ended.load() == 3; }));
        EXPECT_GE(threads.running(), 1u);
        inner_may_end.open();
    });
    threads.wait_all();
    EXPECT_EQ(ended, 4);
    EXPECT_EQ(threads.running(), 0u);
    opener.join();
}

TEST(JoinedThreads, AThrowingBodyEndsItsThreadOnly) {
    joined_threads threads;
    threads.start([] { throw std::runtime_error("refused"); }, &thread_role::device_communication());
    threads.wait_all();
    EXPECT_EQ(threads.running(), 0u);
}

TEST(JoinedThreads, TheDestructorJoinsThreadsStillRunning) {
    hspex_test::gate release;
    std::atomic<bool> ended{false};
    {
        joined_threads threads;
        threads.start([&] {
            release.pass();
            ended = true;
        });
        release.open();
    }
    // True only if the destructor waited for the body, since opening the gate does not itself
    // wait.
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vexlar::acquisition
