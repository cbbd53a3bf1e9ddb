/*
 * Exercises the general helpers: splitting text and paths, strict boolean parsing, waiting on
 * atomic flags, interpolation, memory size and thread set-up. The cases are independent and mostly
 * compare return values with fixed expectations. Tests that alter scheduling, name or core mask do
 * so on a thread of their own, so the changes end with it and do not leak into later tests.
 */
#include "vexlar/common/tools.hpp"

#include "vexlar/common/exceptions.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/process_threads.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

using namespace vexlar::common;
using namespace std::chrono_literals;

namespace {

using hspex_test::own_thread_name;

// The 0 stands for the calling thread, so this has to run on the thread whose mask is wanted.
cpu_set_t own_affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    return set;
}

}  // namespace

// A trailing empty piece is dropped while others stay: "a," gives one piece, ",a" gives two, and
// empty text gives none.
TEST(Tools, SplitKeepsInnerAndLeadingEmptyPieces) {
    struct split_case {
        std::string text;
        std::vector<std::string> pieces;
    };
    split_case const cases[] = {
        {"a,,b", {"a", "", "b"}}, {"a,", {"a"}}, {",a", {"", "a"}}, {"", {}}, {"abc", {"abc"}},
    };
    for (auto const& c : cases) EXPECT_EQ(split(c.text, ','), c.pieces) << c.text;
}

// The second argument is a set of separators, and the last occurrence of either one splits the
// path. A file directly under the root yields an empty directory, not "/".
TEST(Tools, PathPartsAndSuffixes) {
    EXPECT_EQ(splitFilename("dir/sub/file.ext", "/\\"), "file.ext");
    EXPECT_EQ(splitDirectoryName("dir\\sub/file.ext", "/\\"), "dir\\sub");
    EXPECT_EQ(splitFilename("file", "/"), "file");
    EXPECT_EQ(splitDirectoryName("file", "/"), "");
    EXPECT_EQ(splitFilename("dir/", "/"), "");
    EXPECT_EQ(splitDirectoryName("/a", "/"), "");
    EXPECT_TRUE(has_suffix("abc", "abc"));
    EXPECT_TRUE(has_suffix("abc", ""));
    EXPECT_FALSE(has_suffix("bc", "abc"));
    EXPECT_FALSE(has_suffix("abC", "bc"));
}

TEST(Tools, ParseBooleanIsStrict) {
    EXPECT_TRUE(parseBoolean("true"));
    EXPECT_FALSE(parseBoolean("false"));
    for (char const* text : {"True", " true", "1", ""}) EXPECT_THROW(parseBoolean(text), exception_cast_error) << text;
}

// The second argument is the time limit. A flag that is already set counts even with a limit of
// -1ms, and an unset one then gives false rather than an endless wait.
TEST(Tools, WaitForAnswersWhetherTheFlagWasSeenInTime) {
    std::atomic<bool> set{true};
    std::atomic<bool> unset{false};
    EXPECT_TRUE(wait_for(set, 50ms, 100ms));
    EXPECT_TRUE(wait_for(set, -1ms, 10ms));
    EXPECT_FALSE(wait_for(unset, -1ms, 10ms));
    EXPECT_FALSE(wait_for(unset, 30ms, 10ms));
    EXPECT_TRUE(wait_for_inv(unset, 0ms, 10ms));
    EXPECT_FALSE(wait_for_inv(set, 20ms, 5ms));
}

TEST(Tools, WaitForSeesAFlagSetByAnotherThread) {
    std::atomic<bool> flag{false};
    std::promise<void> waiting;
    // The promise holds back the flag until the waiter thread is running. Whether the flag is set
    // just before or during the wait, the result is true, and 10s leaves room for a slow machine.
    auto waiter = std::async(std::launch::async, [&] {
        waiting.set_value();
        return wait_for(flag, 10s, 1ms);
    });
    waiting.get_future().wait();
    flag = true;
    EXPECT_TRUE(waiter.get());
}

TEST(Tools, WaitOrCancelPrefersCancel) {
    std::atomic<bool> flag{true};
    std::atomic<bool> cancel{true};
    // With both flags set, cancel decides and the answer is false.
    EXPECT_FALSE(wait_or_cancel(flag, cancel, 1ms));
    cancel = false;
    EXPECT_TRUE(wait_or_cancel(flag, cancel, 1ms));
    flag = false;
    EXPECT_TRUE(wait_or_cancel_inv(flag, cancel, 1ms));
}

TEST(Tools, FastinterpInterpolatesOnePlaceAfterThePosition) {
    std::vector<unsigned int> const x{400};
    std::vector<unsigned int> const y{0, 10, 20, 30, 40, 50};
    std::vector<double> queries{402.5, 400.0, 399.0, 404.0};
    std::vector<double> output(queries.size());
    // Queries are overwritten with their offset from x[0]: 402.5 becomes 2.5. The lookup starts
    // one place later, so 2.5 blends y[3] = 30 and y[4] = 40 into 35, and offset 0 gives y[1] =
    // 10. 399 lies before the start, and 404 would need y[6] after y[5], so both give 0.
    EXPECT_TRUE(fastinterp(x, 6, y, queries, 4, 1, output.data()));
    EXPECT_EQ(queries[0], 2.5);
    EXPECT_EQ(output, (std::vector<double>{0.5 * 30 + 0.5 * 40, 10, 0, 0}));
}

TEST(Tools, FastinterpTakesAnyNumberOfQueries) {
    std::vector<unsigned int> const x{0};
    // The last query, 999, reads y[1000] and its right neighbour y[1001], hence 1002 values for
    // 1000 queries.
    std::vector<unsigned int> y(1002);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<unsigned int>(i);
    std::vector<double> queries(1000);
    for (std::size_t i = 0; i < queries.size(); ++i) queries[i] = static_cast<double>(i);
    std::vector<double> output(queries.size());
    fastinterp(x, static_cast<int>(y.size()), y, queries, static_cast<int>(queries.size()), 1, output.data());
    for (std::size_t i = 0; i < output.size(); ++i) ASSERT_EQ(output[i], static_cast<double>(i + 1)) << i;
}

TEST(Tools, FastinterpRefusesCountsBeyondItsVectors) {
    std::vector<unsigned int> const x{0};
    std::vector<unsigned int> const y{1, 2, 3};
    std::vector<double> queries{0.5};
    // Two places, so that in the second call the query vector is what falls short of the count of
    // 2, not the output.
    double output[2];
    EXPECT_THROW(fastinterp(x, 4, y, queries, 1, 1, output), exception_invalid_argument);
    EXPECT_THROW(fastinterp(x, 3, y, queries, 2, 1, output), exception_invalid_argument);
}

TEST(Tools, MemorySizeFromMeminfo) {
    auto const path = std::filesystem::temp_directory_path() / "hspex_meminfo_test";
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is read. MemTotal is not the first entry, so it has to be found by its label.
    std::ofstream(path) << "Other: 5 kB\nMemTotal:       16318480 kB\nMemFree: 1 kB\n";
    EXPECT_EQ(detail::getMemorySize(path), 16318480LL * 1024);
    // With the file gone, the size falls back to 8 * 1024^3 = 8589934592 bytes and one message is
    // logged.
    std::filesystem::remove(path);
    hspex_test::scoped_capture capture;
    EXPECT_EQ(detail::getMemorySize(path), 8589934592LL);
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"Could not determine physically installed memory size. Set limit to 8GiB"});
    EXPECT_GT(detail::getMemorySize(), 0);
}

TEST(Tools, ThreadSetUpOnlyRefusesUnknownSchedulers) {
    std::thread([] {
        for (char const* name : {"SCHED_IDLE", "sched_other", ""})
            EXPECT_THROW(detail::setOwnThreadPriorityInternal(0, name), std::out_of_range) << name;
        // Refused by the platform (priority for SCHED_OTHER): silently ignored.
        detail::setOwnThreadPriorityInternal(3, "SCHED_OTHER");
        setOwnThreadName("short_name");
        EXPECT_EQ(own_thread_name(), "short_name");
        // This name has 22 characters. Linux refuses thread names above 15 instead of shortening
        // them, so the earlier name stays.
        setOwnThreadName("a_name_of_more_than_15");
        EXPECT_EQ(own_thread_name(), "short_name");
    }).join();
}

TEST(Tools, CoreAffinityIgnoresCoresThatDoNotExist) {
    std::thread([] {
        auto const before = own_affinity();
        setOwnThreadCoreAffinity({});
        // A list without a single existing core must leave the mask as it was, just like an empty
        // list.
        setOwnThreadCoreAffinity({100000});
        auto after = own_affinity();
        EXPECT_TRUE(CPU_EQUAL(&before, &after));
        // The rest needs core 0, which a container or a restricted parent process may have taken
        // away.
        if (!CPU_ISSET(0, &before)) return;
        setOwnThreadCoreAffinity({0, 100000});
        after = own_affinity();
        EXPECT_EQ(CPU_COUNT(&after), 1);
        EXPECT_TRUE(CPU_ISSET(0, &after));
    }).join();
}

TEST(Tools, HomePathComesFromHome) {
    char const* home = std::getenv("HOME");
    if (home == nullptr) GTEST_SKIP() << "HOME is not set";
    EXPECT_EQ(vexlar::get_home_path(), std::filesystem::path(home));
}
