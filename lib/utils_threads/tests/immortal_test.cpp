/*
 * Checks that an immortal passes its arguments on, gives access to its value and never destroys
 * it, neither at the end of a scope nor at process exit. One probe type counts its constructions
 * and destructions; another ends the process from its destructor, so that the exit status tells
 * whether it ran.
 */
#include "vexlar/threads/immortal.hpp"

#include "hspex_test/gate.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

using vexlar::threads::immortal;

namespace {

std::atomic<int> constructed{0};
std::atomic<int> destroyed{0};

// Counts its constructions and destructions.
struct probe {
    explicit probe(int value) : value(value) { ++constructed; }
    ~probe() { ++destroyed; }
    probe(probe const&) = delete;
    probe& operator=(probe const&) = delete;
    int value;
};

// Ends the process with status 3 when destroyed.
struct exit_probe {
    // std::_Exit may be called while exit handlers run, where a second std::exit would be
    // undefined.
    ~exit_probe() { std::_Exit(3); }
};

// Made only through its immortal.
class singleton {
public:
    static singleton& instance() {
        static immortal<singleton> one(5);
        return *one;
    }
    int value;

private:
    friend class immortal<singleton>;
    explicit singleton(int value) : value(value) {}
};

probe& shared_probe() {
    static immortal<probe> instance(7);
    return *instance;
}

}  // namespace

// With nothing to destroy, a static immortal registers no work for exit, even around a map.
static_assert(std::is_trivially_destructible_v<immortal<std::map<std::string, std::string>>>);
static_assert(!std::is_copy_constructible_v<immortal<int>> && !std::is_copy_assignable_v<immortal<int>>);

// The values are static, as an immortal is meant to be: one of automatic storage would leak what its value owns.
TEST(Immortal, ForwardsItsArgumentsAndGivesAccessToTheValue) {
    static immortal<std::string> const text(3, 'x');
    EXPECT_EQ(*text, "xxx");
    EXPECT_EQ(text->size(), 3u);
    static immortal<std::map<int, std::string>> table({{1, "one"}, {2, "two"}});
    table.get()[3] = "three";
    EXPECT_EQ(table->size(), 3u);
    EXPECT_EQ(table->at(2), "two");
    static immortal<std::vector<int>> const list({-1, 0, 1});
    EXPECT_EQ(*list, (std::vector<int>{-1, 0, 1}));
}

TEST(Immortal, MakesATypeWhoseConstructorOnlyItMayCall) { EXPECT_EQ(singleton::instance().value, 5); }

TEST(Immortal, NeverDestroysItsValue) {
    // The counters are shared by the whole process, so tests compare with an earlier reading
    // instead of zero.
    int const before = destroyed;
    { immortal<probe> scoped(1); }
    EXPECT_EQ(destroyed, before);
}

// The statement runs in a child process: status 0 means the destructor did not run, 3 that it did.
TEST(Immortal, AStaticValueOutlivesExit) {
    EXPECT_EXIT(
        {
            static immortal<exit_probe> at_exit;
            (void)at_exit;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Immortal, ALocalStaticIsConstructedOnceByThreadsThatRaceToItsFirstUse) {
    // The difference is 1 only while nothing before this test calls shared_probe.
    int const before = constructed;
    hspex_test::gate start;
    // Sized up front, so the references to its slots stay valid; each thread writes only its own.
    std::vector<probe*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&start, &slot] {
            start.pass();
            slot = &shared_probe();
        });
    start.open();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(constructed - before, 1);
    for (probe* const instance : seen) {
        EXPECT_EQ(instance, &shared_probe());
        EXPECT_EQ(instance->value, 7);
    }
}
