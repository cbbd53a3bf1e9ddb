// Captures, the measurement queue and asynchronous calls of acquisition contexts through the C interface.
#include "acquisition_setup.hpp"
#include "stores.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Measurement.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

using namespace acquisition_test;
using namespace vexlar;

namespace {

using measurement_ptr = std::shared_ptr<data::Measurement>;

// An async capture whose outcome the test decides, entered as a capture of a context would be.
struct controlled_capture {
    std::promise<measurement_ptr> promise;
    int handle = sdk::vault_add(sdk::_asyncCaptureVault, promise.get_future().share());
};

}  // namespace

TEST(CaptureFunctions, AnAsyncCaptureIsPolledCollectedOnceAndThenUnknown) {
    controlled_capture capture;
    int const number = capture.handle;
    int status = 0;
    mark_last_error();
    EXPECT_EQ(hspex_async_capture_status(number, &status), status_ok);
    EXPECT_EQ(status, status_timeout);
    int mesu = -3;
    int handle = number;
    auto const before = std::chrono::steady_clock::now();
    EXPECT_EQ(hspex_async_capture_get(&handle, 10, &mesu), status_timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 10ms);
    EXPECT_EQ(last_error(), "Async capture not finished yet (poll timeout).");
    EXPECT_EQ(handle, number);
    EXPECT_EQ(mesu, 0);

    auto const made = std::make_shared<data::Measurement>(
        "/data/shots", "shot", 12.5, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{"Baltora1", "SN-0042"}), data::time_point{},
        data::time_point{}, "init_factory_abc", nullptr, nullptr, nullptr, nullptr, "", "", "field_a", 1u, 1u, 1, 1u,
        data::Measurement::capability_set{}, true, data::OperatingMode::Software, std::nullopt);
    capture.promise.set_value(made);
    mark_last_error();
    EXPECT_EQ(hspex_async_capture_status(number, &status), status_ok);
    EXPECT_EQ(status, status_ok);
    EXPECT_EQ(hspex_async_capture_get(&handle, 10, &mesu), status_ok);
    EXPECT_EQ(last_error(), "marker");
    EXPECT_EQ(handle, 0);
    ASSERT_NE(mesu, 0);
    EXPECT_EQ(sdk::vault_get(sdk::_mesuVault, mesu), made);  // the context's object, no copy
    hspex_measurement_free(&mesu);

    handle = number;
    EXPECT_EQ(hspex_async_capture_get(&handle, 0, &mesu), status_error);
    EXPECT_EQ(last_error(), "Element does not exist.");
    EXPECT_EQ(hspex_async_capture_status(number, &status), status_error);
    EXPECT_EQ(last_error(), "Element does not exist.");
}

TEST(CaptureFunctions, AnEmptyOrFailedCaptureAndAFutureWithoutState) {
    {
        controlled_capture empty;
        empty.promise.set_value(nullptr);
        int handle = empty.handle, mesu = -3;
        mark_last_error();
        EXPECT_EQ(hspex_async_capture_get(&handle, 0, &mesu), status_no_measurement);
        EXPECT_EQ(last_error(), "marker");
        EXPECT_EQ(handle, 0);
        EXPECT_EQ(mesu, 0);
    }
    {
        controlled_capture failed;
        failed.promise.set_exception(
            std::make_exception_ptr(common::exception_invalid_state(translate("Cannot capture, device is busy."), 1)));
        int handle = failed.handle, mesu = -3;
        EXPECT_EQ(hspex_async_capture_get(&handle, 5, &mesu), status_error);
        EXPECT_EQ(last_error(), "Cannot capture, device is busy.");
        EXPECT_EQ(handle, failed.handle);  // kept: it may be collected again
        EXPECT_EQ(hspex_async_capture_free(&handle), status_ok);
        EXPECT_EQ(handle, 0);
    }
    int without_state = sdk::vault_add(sdk::_asyncCaptureVault, std::shared_future<measurement_ptr>());
    int status = 7, mesu = -3;
    EXPECT_EQ(hspex_async_capture_status(without_state, &status), status_error);
    EXPECT_EQ(last_error(), "unhandled exception in funciton: hspex_async_capture_status");
    EXPECT_EQ(status, 7);
    EXPECT_EQ(hspex_async_capture_get(&without_state, 10, &mesu), status_error);
    EXPECT_EQ(last_error(), "unhandled exception in funciton: hspex_async_capture_get");
    EXPECT_EQ(mesu, 0);
    EXPECT_EQ(hspex_async_capture_free(&without_state), status_ok);
}

TEST(CaptureFunctions, FreeingZeroOrAnUnknownHandleSucceedsAndKeepsTheLastError) {
    for (int const start : {0, 4242}) {
        int capture = start, call = start;
        mark_last_error();
        EXPECT_EQ(hspex_async_capture_free(&capture), status_ok);
        EXPECT_EQ(hspex_async_call_free(&call), status_ok);
        EXPECT_EQ(capture, 0);
        EXPECT_EQ(call, 0);
        EXPECT_EQ(last_error(), "marker");
    }
    EXPECT_EQ(hspex_async_call_free(nullptr), status_error);
    EXPECT_EQ(last_error(), "input 'io_pAsyncCall' cannot be NULL in function: hspex_async_call_free");
}

TEST(CaptureFunctions, QueueAndAsynchronousSettersOfALiveContext) {
    camera_setup setup("queue");
    int context = setup.context();

    // An empty queue with no time limit answers at once.
    int mesu = -3;
    auto const before = std::chrono::steady_clock::now();
    EXPECT_EQ(hspex_acq_cont_get_next_measurement(context, &mesu, 0), status_no_measurement);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    EXPECT_EQ(last_error(), "No measurement available.");
    EXPECT_EQ(mesu, 0);

    // Two changes in quick succession while the cameras boot: the first is superseded. The second is made once
    // the first has reached the cameras, so that the cameras end with the second.
    int first = 0, second = 0;
    ASSERT_EQ(hspex_acq_cont_fps_set_async(context, &first, 3), status_ok) << last_error();
    ASSERT_TRUE(eventually([&] { return devices_asked_for_fps(context, 3); }));
    ASSERT_EQ(hspex_acq_cont_fps_set_async(context, &second, 6), status_ok) << last_error();
    EXPECT_GT(first, 0);
    EXPECT_EQ(second, first + 1);
    int const second_number = second;
    EXPECT_EQ(hspex_async_call_get(&first, 0), status_overwritten);
    EXPECT_EQ(last_error(), "Async call overwritten by another call.");
    EXPECT_EQ(hspex_async_call_get(&second, 0), status_ok) << last_error();

    // The Software mode refuses continuous acquisition through the handle, not the setter.
    int continuous = 0;
    EXPECT_EQ(hspex_acq_cont_continuous_set_async(context, &continuous, 1), status_ok);
    EXPECT_GT(continuous, 0);
    EXPECT_EQ(hspex_async_call_get(&continuous, 0), status_error);
    EXPECT_EQ(last_error(), "Continuous property not available in software mode.");

    // An unknown context leaves the variable; a refused value clears it and makes no handle.
    int untouched = -3;
    EXPECT_EQ(hspex_acq_cont_auto_exp_set_async(9999, &untouched, 1), status_error);
    EXPECT_EQ(untouched, -3);
    int refused = -3;
    EXPECT_EQ(hspex_acq_cont_operation_mode_set_async(context, &refused, 9), status_error);
    EXPECT_EQ(refused, 0);
    int next = 0;
    EXPECT_EQ(hspex_acq_cont_auto_exp_set_async(context, &next, 1), status_ok);
    EXPECT_EQ(next, second_number + 2);  // continuous took one; the refusals none
    EXPECT_EQ(hspex_async_call_get(&next, 0), status_ok);
    int on = 0;
    EXPECT_EQ(hspex_acq_cont_auto_exp_get(context, &on), status_ok);
    EXPECT_EQ(on, 1);
    hspex_acq_cont_free(&context);
}

TEST(CaptureFunctions, CapturesOfALiveContextWithAndWithoutWaiting) {
    camera_setup setup("capture", capturing_camera);
    int context = setup.context();
    ASSERT_TRUE(online(context));
    ASSERT_TRUE(eventually([&] {
        int ready = 0;
        return hspex_acq_cont_ready_get(context, &ready) == status_ok && ready == 1;
    }));
    ASSERT_EQ(hspex_acq_cont_integration_time_set(context, 20), status_ok) << last_error();

    // No time limit, whether 0 or below: the call waits for the measurement.
    for (int const timeout : {0, -5}) {
        int mesu = -3;
        EXPECT_EQ(hspex_acq_cont_capture(context, &mesu, timeout), status_ok) << timeout << ": " << last_error();
        EXPECT_EQ(last_error(), "Last function returned 'ok'.");
        EXPECT_GT(mesu, 0) << timeout;
        hspex_measurement_free(&mesu);
    }

    int capture = 0;
    ASSERT_EQ(hspex_acq_cont_capture_async(context, &capture), status_ok) << last_error();
    ASSERT_GT(capture, 0);
    int const number = capture;
    int status = 0;
    // The live context triggers the cameras within the call and assembles the measurement on its own thread
    // afterwards, which may already be done: a capture not yet done, and a timed collection before it is,
    // are shown with a capture whose answer the test holds back.
    EXPECT_EQ(hspex_async_capture_status(capture, &status), status_ok);
    EXPECT_TRUE(status == status_timeout || status == status_ok) << status;
    int mesu = -3;
    EXPECT_TRUE(
        eventually([&] { return hspex_async_capture_status(capture, &status) == status_ok && status == status_ok; }));
    mark_last_error();
    EXPECT_EQ(hspex_async_capture_get(&capture, 10, &mesu), status_ok);
    EXPECT_EQ(last_error(), "marker");
    EXPECT_EQ(capture, 0);
    EXPECT_GT(mesu, 0);
    hspex_measurement_free(&mesu);
    capture = number;
    EXPECT_EQ(hspex_async_capture_get(&capture, 10, &mesu), status_error);
    EXPECT_EQ(last_error(), "Element does not exist.");

    // Without an output the measurement goes to the queue.
    EXPECT_EQ(hspex_acq_cont_capture_async(context, nullptr), status_ok) << last_error();
    EXPECT_EQ(hspex_acq_cont_get_next_measurement(context, &mesu, 30000), status_ok) << last_error();
    EXPECT_GT(mesu, 0);
    hspex_measurement_free(&mesu);
    hspex_acq_cont_free(&context);
}
