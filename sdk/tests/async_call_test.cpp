/*
 * Checks how asynchronous calls are polled and collected through the C interface. Each test puts a
 * shared future straight into the vault of asynchronous calls, so the future alone decides the
 * outcome and no device is involved. hspex_async_call_status reports the state through its output
 * argument, while hspex_async_call_get returns the outcome itself and sets the handle to 0 once
 * the call has ended. The last error is shared state, so a test reads it before the next call that
 * replaces it.
 */
#include "last_error.hpp"
#include "stores.hpp"

#include "call_frame.hpp"

#include "hspex.h"

#include <future>
#include <string>

#include <gtest/gtest.h>

using namespace vexlar;
using common::relayed_types::update_status;

namespace {

int add_call(std::shared_future<update_status> call) { return sdk::vault_add(sdk::_asyncCallVault, call); }

void set_last_error(std::string const& text) { sdk::ErrorHandler::getInst().set_message(to_wmsg(text)); }

}  // namespace

TEST(AsyncCall, ADoneCallIsTakenOnceAndKeepsTheLastError) {
    std::promise<update_status> applied;
    applied.set_value(update_status::done);
    int handle = add_call(applied.get_future().share());
    set_last_error("text of the previous call");
    int state = 0;
    // Asked twice because a status query must not use up the result: the handle stays valid and
    // the answer stays the same.
    for (int asked = 0; asked < 2; ++asked) {
        EXPECT_EQ(hspex_async_call_status(handle, &state), status_ok);
        EXPECT_EQ(state, status_ok);
    }
    // hspex_async_call_get sets the handle to 0, so the number is kept to show that the vault
    // entry is gone too.
    int const number = handle;
    EXPECT_EQ(hspex_async_call_get(&handle, 1000), status_ok);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(last_error(), "text of the previous call");
    EXPECT_EQ(hspex_async_call_status(number, &state), status_error);
    EXPECT_EQ(last_error(), "Element does not exist.");
}

TEST(AsyncCall, APendingCallTimesOutThenGivesItsOutcome) {
    std::promise<update_status> change;
    int handle = add_call(change.get_future().share());
    int state = 0;
    EXPECT_EQ(hspex_async_call_status(handle, &state), status_ok);
    EXPECT_EQ(state, status_timeout);
    int const number = handle;
    // A timeout leaves the handle as it was, so that the caller can wait again with it.
    EXPECT_EQ(hspex_async_call_get(&handle, 1), status_timeout);
    EXPECT_EQ(last_error(), "async call not finished yet (poll timeout)");
    EXPECT_EQ(handle, number);

    change.set_value(update_status::overwritten);
    EXPECT_EQ(hspex_async_call_get(&handle, 0), status_overwritten);
    EXPECT_EQ(last_error(), "Async call overwritten by another call.");
    EXPECT_EQ(handle, 0);
}

TEST(AsyncCall, ADeferredCallIsReportedAsNotStartedUntilWaitedFor) {
    int handle = add_call(std::async(std::launch::deferred, [] { return update_status::done; }).share());
    int state = 0;
    EXPECT_EQ(hspex_async_call_status(handle, &state), status_ok);
    EXPECT_EQ(state, status_deferred);
    EXPECT_EQ(hspex_async_call_get(&handle, 10), status_deferred);
    EXPECT_EQ(last_error(), "Async call not started yet.");
    EXPECT_NE(handle, 0);
    // A timeout of 10 only reported the deferred state; 0 makes the lambda run and fetches its
    // result.
    EXPECT_EQ(hspex_async_call_get(&handle, 0), status_ok);
    EXPECT_EQ(handle, 0);
}

TEST(AsyncCall, AFailedCallReportsItsErrorAndEnds) {
    struct failure_case {
        std::exception_ptr error;
        std::string expected;
    };
    failure_case const cases[] = {
        {std::make_exception_ptr(common::exception_invalid_value(translate("Value out of range."), 1)),
         "Value out of range."},
        {std::make_exception_ptr(std::runtime_error("device gone")),
         "unhandled exception in funciton: hspex_async_call_get"},
    };
    // A library exception keeps its own message, while "device gone" is replaced by a text that
    // names the function. The handle ends as 0 in both cases.
    for (auto const& each : cases) {
        std::promise<update_status> change;
        change.set_exception(each.error);
        int handle = add_call(change.get_future().share());
        EXPECT_EQ(hspex_async_call_get(&handle, 100), status_error);
        EXPECT_EQ(last_error(), each.expected);
        EXPECT_EQ(handle, 0);
    }
}

TEST(AsyncCall, BadHandlesAndPointersFail) {
    int state = 5;
    EXPECT_EQ(hspex_async_call_status(0, &state), status_error);
    EXPECT_EQ(last_error(), "Element does not exist.");
    EXPECT_EQ(state, 5);

    int empty = add_call(std::shared_future<update_status>());
    EXPECT_EQ(hspex_async_call_status(empty, &state), status_error);
    EXPECT_EQ(last_error(), "unhandled exception in funciton: hspex_async_call_status");

    // The future behind this handle is still empty, yet the null pointer is what gets reported:
    // arguments are checked first.
    EXPECT_EQ(hspex_async_call_status(empty, nullptr), status_error);
    EXPECT_EQ(last_error(), "input 'state' cannot be NULL in function: hspex_async_call_status");
    EXPECT_EQ(hspex_async_call_get(nullptr, 0), status_error);
    EXPECT_EQ(last_error(), "input 'handle' cannot be NULL in function: hspex_async_call_get");
}
