/*
 * Tests the stores that hand out integer handles for shared objects. A vault_handle owns a store
 * and can be released as a whole, while the vault_mgr inside keeps the elements and the next id.
 * Failures arrive as exceptions, which the tests compare by message id.
 */
#include "stores.hpp"

#include "call_frame.hpp"

#include "hspex.h"

#include <algorithm>
#include <latch>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar;

namespace {

// Returns an empty string when the action throws nothing. Exceptions of other types pass through.
std::string message_of(auto&& action) {
    try {
        action();
    } catch (common::exception_base const& error) {
        return get_msgid(error.message);
    }
    return "";
}

}  // namespace

TEST(Vault, HandlesCountFromOneAndAreNeverReused) {
    sdk::vault_handle<std::shared_ptr<int>> store;
    int first = sdk::vault_add(store, std::make_shared<int>(10));
    int const second = sdk::vault_add(store, std::make_shared<int>(20));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    // Takes the handle by reference and sets it to 0, so the caller is not left with a stale
    // number.
    sdk::vault_free(store, first);
    EXPECT_EQ(first, 0);
    // Id 1 is vacant, yet 3 is issued: a stale handle can therefore never reach a newer object.
    EXPECT_EQ(sdk::vault_add(store, std::make_shared<int>(30)), 3);
    EXPECT_EQ(*sdk::vault_get(store, second), 20);
}

TEST(Vault, StoresCountIndependently) {
    sdk::vault_handle<std::shared_ptr<int>> measurements;
    sdk::vault_handle<std::shared_ptr<double>> calibrations;
    sdk::vault_add(measurements, std::make_shared<int>(1));
    // With a counter shared between stores, the first calibration would get 3 instead of 1.
    sdk::vault_add(measurements, std::make_shared<int>(2));
    EXPECT_EQ(sdk::vault_add(calibrations, std::make_shared<double>(1.0)), 1);
}

TEST(Vault, UnknownHandlesDoNotExistAndFreeQuietly) {
    sdk::vault_handle<std::shared_ptr<int>> store;
    int kept = sdk::vault_add(store, std::make_shared<int>(1));
    // Two numbers that are never issued, and the one that would come next.
    for (int id : {0, -1, 2}) {
        EXPECT_EQ(message_of([&] { sdk::vault_get(store, id); }), "Element does not exist.") << id;
        int freed = id;
        sdk::vault_free(store, freed);
        EXPECT_EQ(freed, 0);
    }
    // Keeps the number, because the first free sets `kept` to 0; the second free then meets a
    // handle that was once valid.
    int twice = kept;
    sdk::vault_free(store, kept);
    sdk::vault_free(store, twice);
    EXPECT_EQ(message_of([&] { sdk::vault_get(store, 1); }), "Element does not exist.");
}

TEST(Vault, AFreedObjectLivesOnInTheCopyOfARunningCall) {
    sdk::vault_handle<std::shared_ptr<int>> store;
    int handle = sdk::vault_add(store, std::make_shared<int>(5));
    auto const copy = sdk::vault_get(store, handle);
    sdk::vault_free(store, handle);
    EXPECT_EQ(*copy, 5);
}

TEST(Vault, TheLastIdIsRefusedInsteadOfOverflowing) {
    sdk::vault_mgr<int> store;
    // The largest int is never issued, since the counter could not move past it. The id one below
    // is the last: adding it brings next_id to the maximum, and the next add is refused without
    // changing the counter or the elements.
    store.next_id = std::numeric_limits<int>::max() - 1;
    EXPECT_EQ(store.add(1), std::numeric_limits<int>::max() - 1);
    EXPECT_EQ(message_of([&] { store.add(2); }), "No more handles can be issued.");
    EXPECT_EQ(store.next_id, std::numeric_limits<int>::max());
    EXPECT_EQ(store.elements.size(), 1u);
}

TEST(Vault, ConcurrentAdditionsGetDistinctIdsForTheirOwnObjects) {
    sdk::vault_handle<std::shared_ptr<int>> store;
    constexpr int threads = 4, per_thread = 50;
    std::latch start(threads);
    std::vector<std::vector<std::pair<int, int>>> issued(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // Holds the threads until all four have arrived, so that their additions overlap.
            start.arrive_and_wait();
            for (int i = 0; i < per_thread; ++i) {
                // Unique over all threads, for example 2 * 50 + 7 = 107, so an id that leads to
                // another thread's object shows up.
                int const value = t * per_thread + i;
                // Each thread appends to its own list and the outer vector keeps its size, so no
                // lock is needed.
                issued[t].emplace_back(sdk::vault_add(store, std::make_shared<int>(value)), value);
            }
        });
    for (auto& worker : workers) worker.join();
    std::set<int> ids;
    for (auto const& list : issued)
        for (auto const& [id, value] : list) {
            ids.insert(id);
            EXPECT_EQ(*sdk::vault_get(store, id), value);
        }
    // 200 distinct ids from 1 to 200 leave no room for a gap.
    EXPECT_EQ(ids.size(), std::size_t{threads * per_thread});
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), threads * per_thread);
}

TEST(Vault, AReleasedStoreFailsEveryUse) {
    sdk::vault_handle<std::shared_ptr<int>> store;
    int handle = sdk::vault_add(store, std::make_shared<int>(1));
    // Shares ownership of the store, so its elements outlive the release below.
    auto const running_call = store.load();
    store.release();
    EXPECT_EQ(message_of([&] { sdk::vault_get(store, handle); }), "The library has been shut down.");
    EXPECT_EQ(message_of([&] { sdk::vault_add(store, std::make_shared<int>(2)); }), "The library has been shut down.");
    // Freeing is quiet for an unknown handle, but not for a released store.
    EXPECT_EQ(message_of([&] { sdk::vault_free(store, handle); }), "The library has been shut down.");
    EXPECT_EQ(*running_call->get_accessor()->get(1), 1);  // a call that copied the store finishes with it
}

namespace {
// An object whose destructor uses the store that held it, as a destructor's log or event callback may.
struct uses_its_store {
    uses_its_store(sdk::vault_handle<std::shared_ptr<uses_its_store>>* store, int other, std::string* seen)
        : store(store), other(other), seen(seen) {}
    sdk::vault_handle<std::shared_ptr<uses_its_store>>* store;
    int other;
    std::string* seen;
    ~uses_its_store() {
        if (store != nullptr) *seen = message_of([&] { sdk::vault_get(*store, other); });
    }
};
}  // namespace

TEST(Vault, AFreedObjectIsDestroyedAfterTheStoreIsUnlocked) {
    sdk::vault_handle<std::shared_ptr<uses_its_store>> store;
    std::string seen = "not destroyed";
    // Gets a null store because it is destroyed together with the store, after `seen` is gone; its
    // destructor must not write there.
    int const other = sdk::vault_add(store, std::make_shared<uses_its_store>(nullptr, 0, &seen));
    int handle = sdk::vault_add(store, std::make_shared<uses_its_store>(&store, other, &seen));
    // A destructor run under the store's lock would need that lock again for its look-up.
    sdk::vault_free(store, handle);
    EXPECT_EQ(seen, "");  // the look-up in the destructor found the other element
}
