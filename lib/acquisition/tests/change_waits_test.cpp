/*
 * Checks how the futures of several devices are gathered into one outcome, and how such an outcome
 * then ends a relayed change. The await_devices tests feed it futures that are ready, failed, late
 * or unanswered, along with a stop flag. The end_change test takes errors and the overwritten mark
 * from a table and reads the result back through the future that the change handed out.
 */
#include "change_waits.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/eventually.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using common::relayed_types::update_status;
using future_t = std::shared_future<update_status>;

// The shared state outlives the local promise, so the returned future is ready at once and keeps
// its status.
future_t holding(update_status status) {
    std::promise<update_status> promise;
    promise.set_value(status);
    return promise.get_future().share();
}

future_t failing(char const* what) {
    std::promise<update_status> promise;
    promise.set_exception(std::make_exception_ptr(std::runtime_error(what)));
    return promise.get_future().share();
}

TEST(AwaitDevices, GathersEveryErrorInDeviceOrderAfterAwaitingEveryDevice) {
    hspex_test::scoped_capture capture;
    std::atomic<bool> const stop{false};
    // The second device answers once the first one's error has been logged: the wait goes past an error.
    std::promise<update_status> late;
    std::thread answer([&] {
        EXPECT_TRUE(hspex_test::eventually([&] { return !capture.entries().empty(); }));
        late.set_value(update_status::overwritten);
    });
    auto const outcome = await_devices(
        {failing("first"), late.get_future().share(), holding(update_status::done), failing("second")}, stop);
    answer.join();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->overwritten);
    ASSERT_EQ(outcome->errors.size(), 2u);
    for (auto const* what : {"first", "second"}) {
        auto const entries = capture.entries();
        hspex_test::capturing_sink::entry const expected{
            common::level::error, std::string("Exception from async function. Inner exception: '") + what + "'.",
            "hspex_libs"};
        EXPECT_NE(std::ranges::find(entries, expected), entries.end()) << what;
    }
    // The outcome keeps the original exception with its type; only the log entry wraps its text in
    // a longer sentence.
    EXPECT_THROW(std::rethrow_exception(outcome->errors.front()), std::runtime_error);
}

TEST(AwaitDevices, AllDoneIsNeitherOverwrittenNorFailed) {
    std::atomic<bool> const stop{false};
    auto const outcome = await_devices({holding(update_status::done), holding(update_status::done)}, stop);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->overwritten);
    EXPECT_TRUE(outcome->errors.empty());
}

TEST(AwaitDevices, StopsWithinASliceWhileADeviceHoldsItsFuture) {
    std::atomic<bool> stop{false};
    std::promise<update_status> held;
    auto waiting = std::async(std::launch::async, [&] { return await_devices({held.get_future().share()}, stop); });
    // Three slices go by with the flag unset, so a slice that runs out must lead to another wait
    // and not to a result.
    EXPECT_EQ(waiting.wait_for(stop_slice * 3), std::future_status::timeout) << "nothing ends the wait but the stop";
    auto const stopped = std::chrono::steady_clock::now();
    stop = true;
    // An empty outcome tells a stopped wait from one in which every device answered.
    EXPECT_FALSE(waiting.get());
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
}

TEST(EndChange, ErrorsComeFirstThenOverwrittenThenDone) {
    struct row {
        bool pending;
        int errors;
        bool overwritten;
        char const* ended;
    };
    // The first row has two errors and the overwritten mark, so it shows that errors win. The last
    // has an error but no pending change, and end_change must accept that.
    for (auto const [pending, errors, overwritten, ended] :
         {row{true, 2, true, "errors 2"}, row{true, 0, true, "overwritten"}, row{true, 0, false, "done"},
          row{false, 1, false, "still open"}}) {
        common::relayed<bool> change;
        future_t future;
        if (pending) future = change.set(true);
        std::vector<std::exception_ptr> gathered;
        for (int i = 0; i < errors; ++i) gathered.push_back(std::make_exception_ptr(std::runtime_error("e")));
        end_change(change, gathered, overwritten);
        std::string seen = "still open";
        // "still open" remains only where no change was set and so no future exists. For a pending
        // row, get() would block if end_change left the future unresolved.
        if (future.valid()) {
            try {
                seen = future.get() == update_status::done ? "done" : "overwritten";
            } catch (common::exception_vector const& vector) {
                seen = "errors " + std::to_string(vector.exceptions.size());
            }
        }
        EXPECT_EQ(seen, ended);
        EXPECT_FALSE(change.pending);
    }
}

}  // namespace
}  // namespace vexlar::acquisition
