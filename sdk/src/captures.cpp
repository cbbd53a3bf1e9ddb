// Captures, the measurement queue and the asynchronous setters of acquisition contexts. Every wait runs on
// the call's own copy of the future with no store lock held; timed waits run on the steady clock.
#include "acquisition_calls.hpp"

#include "vexlar/data/Measurement.h"
#include "vexlar/threads/future.hpp"

#include "hspex.h"

#include <chrono>
#include <future>
#include <utility>

using namespace vexlar;

namespace {

using capture_future = std::shared_future<std::shared_ptr<data::Measurement>>;

// A future without a shared state would be undefined to wait on; it is refused like any foreign failure.
capture_future checked(capture_future capture) {
    if (!capture.valid()) throw std::future_error(std::future_errc::no_state);
    return capture;
}

capture_future look_up_capture(int handle) { return checked(sdk::vault_get(sdk::_asyncCaptureVault, handle)); }

// Waits for the capture: up to `timeout_ms` when that is above 0, else until it has ended. status_deferred or
// status_timeout with their messages when it has not ended; otherwise status_ok with its measurement, which
// may be empty, in `measurement`. The capture's own failure passes on.
int await_capture(capture_future const& capture, int timeout_ms, std::shared_ptr<data::Measurement>& measurement) {
    if (timeout_ms > 0) {
        // A capture that has not started is told apart first, since the timed check below turns
        // every state but ready into a timeout.
        if (threads::result_status(capture) == std::future_status::deferred) {
            sdk::ErrorHandler::getInst().set_message(translate("Async capture not started yet."));
            return status_deferred;
        }
        if (threads::wait_result_for(capture, std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
            sdk::ErrorHandler::getInst().set_message(translate("Async capture not finished yet (poll timeout)."));
            return status_timeout;
        }
    }
    // With a timeout of 0 or less this line does the waiting; after a successful timed wait the
    // result is already there. A capture that failed raises here, so the callers never reach the
    // code after await_capture.
    measurement = threads::get_result(capture);
    return status_ok;
}

}  // namespace

// Captures and waits in one call. On a timeout the future is dropped with the call and *o_pMesu
// stays 0, so the caller has no handle to ask again: with i_timeoutMs at 500, a capture needing
// 800 ms gives status_timeout. The asynchronous variant is the one that leaves a handle for a
// later try.
extern "C" int hspex_acq_cont_capture(int i_acqCont, int* o_pMesu, int i_timeoutMs) {
    return sdk::call("hspex_acq_cont_capture", {{o_pMesu, "o_pMesu"}}, [&] {
        *o_pMesu = 0;
        auto const capture = checked(sdk::look_up_acquisition(i_acqCont)->capture(false));
        std::shared_ptr<data::Measurement> measurement;
        if (int const status = await_capture(capture, i_timeoutMs, measurement); status != status_ok) return status;
        // A capture may end without a measurement. No message is set for that, and the frame
        // stores its own only for status_ok, so the last error keeps its earlier text.
        if (!measurement) return int{status_no_measurement};
        *o_pMesu = sdk::vault_add(sdk::_mesuVault, std::move(measurement));
        return int{status_ok};
    });
}

extern "C" int hspex_acq_cont_capture_async(int i_acqCont, int* o_pAsyncCapture) {
    // No output check: a null output sends the measurement to the context's queue.
    return sdk::call("hspex_acq_cont_capture_async", [&] {
        // Looked up before the output is cleared, so a failed lookup leaves *o_pAsyncCapture
        // alone; if starting the capture fails, it is 0.
        auto const context = sdk::look_up_acquisition(i_acqCont);
        if (!o_pAsyncCapture) {
            context->capture(true);
            return;
        }
        *o_pAsyncCapture = 0;
        // Stored without a validity check; look_up_capture refuses a future without a state once
        // the handle is used.
        auto capture = context->capture(false);
        *o_pAsyncCapture = sdk::vault_add(sdk::_asyncCaptureVault, std::move(capture));
    });
}

extern "C" int hspex_acq_cont_get_next_measurement(int i_acqCont, int* o_pMesu, int i_timeoutMs) {
    return sdk::call("hspex_acq_cont_get_next_measurement", {{o_pMesu, "o_pMesu"}}, [&] {
        *o_pMesu = 0;
        // The timeout is passed on as it is. The rule of await_capture, where 0 or less waits
        // until the end, is not applied here; what such values mean is up to the context.
        auto next = sdk::look_up_acquisition(i_acqCont)->get_next_measurement(std::chrono::milliseconds(i_timeoutMs));
        // Two ways to be empty, nothing delivered or a null measurement, end in the same status,
        // so a null pointer never gets a handle.
        if (!next || !*next) {
            sdk::ErrorHandler::getInst().set_message(translate("No measurement available."));
            return int{status_no_measurement};
        }
        *o_pMesu = sdk::vault_add(sdk::_mesuVault, std::move(*next));
        return int{status_ok};
    });
}

// Progress goes to *o_pStatus and the return value tells only whether the query worked: a capture
// still running gives status_ok with status_timeout in the output. The body returns nothing, which
// the frame counts as status_ok.
extern "C" int hspex_async_capture_status(int i_asyncCapture, int* o_pStatus) {
    return sdk::call_keeping_message("hspex_async_capture_status", {{o_pStatus, "o_pStatus"}}, [&] {
        switch (threads::result_status(look_up_capture(i_asyncCapture))) {
        case std::future_status::ready: *o_pStatus = status_ok; break;
        case std::future_status::deferred: *o_pStatus = status_deferred; break;
        case std::future_status::timeout: *o_pStatus = status_timeout; break;
        }
    });
}

extern "C" int hspex_async_capture_get(int* io_pAsyncCapture, int i_timeoutMs, int* o_pMesu) {
    return sdk::call_keeping_message(
        "hspex_async_capture_get", {{io_pAsyncCapture, "io_pAsyncCapture"}, {o_pMesu, "o_pMesu"}}, [&] {
            *o_pMesu = 0;
            auto const capture = look_up_capture(*io_pAsyncCapture);
            std::shared_ptr<data::Measurement> measurement;
            // On status_deferred or status_timeout the handle stays valid for another try. A
            // failed capture raises out of await_capture before vault_free, so its handle also
            // stays and the caller still has to free it.
            if (int const status = await_capture(capture, i_timeoutMs, measurement); status != status_ok) return status;
            // Taken: the handle ends whether a measurement came or not.
            sdk::vault_free(sdk::_asyncCaptureVault, *io_pAsyncCapture);
            if (!measurement) return int{status_no_measurement};
            *o_pMesu = sdk::vault_add(sdk::_mesuVault, std::move(measurement));
            return int{status_ok};
        });
}

extern "C" int hspex_async_capture_free(int* io_pAsyncCapture) {
    return sdk::call_keeping_message("hspex_async_capture_free", {{io_pAsyncCapture, "io_pAsyncCapture"}},
                                     [&] { sdk::vault_free(sdk::_asyncCaptureVault, *io_pAsyncCapture); });
}

extern "C" int hspex_acq_cont_fps_set_async(int i_acqCont, int* o_pAsyncCall, double i_value) {
    return sdk::set_async("hspex_acq_cont_fps_set_async", i_acqCont, o_pAsyncCall, [&](auto& c) {
        // Checked inside the lambda, not in this function, which has no catch of its own: an
        // exception raised while the arguments are built would leave the C function.
        return c.set_fps(sdk::checked_finite(i_value, "hspex_acq_cont_fps_set_async"));
    });
}

extern "C" int hspex_acq_cont_integration_time_set_async(int i_acqCont, int* o_pAsyncCall, double i_value) {
    return sdk::set_async("hspex_acq_cont_integration_time_set_async", i_acqCont, o_pAsyncCall, [&](auto& c) {
        return c.set_integration_time(sdk::checked_finite(i_value, "hspex_acq_cont_integration_time_set_async"));
    });
}

extern "C" int hspex_acq_cont_average_set_async(int i_acqCont, int* o_pAsyncCall, int i_value) {
    return sdk::set_async("hspex_acq_cont_average_set_async", i_acqCont, o_pAsyncCall, [&](auto& c) {
        return c.set_average(sdk::checked_count(i_value, 1, "hspex_acq_cont_average_set_async"));
    });
}

extern "C" int hspex_acq_cont_binning_set_async(int i_acqCont, int* o_pAsyncCall, int i_value) {
    // Flags arrive as int and any nonzero value turns them on: 2 and -1 count like 1.
    return sdk::set_async("hspex_acq_cont_binning_set_async", i_acqCont, o_pAsyncCall,
                          [&](auto& c) { return c.set_binning(i_value != 0); });
}

extern "C" int hspex_acq_cont_continuous_set_async(int i_acqCont, int* o_pAsyncCall, int i_value) {
    return sdk::set_async("hspex_acq_cont_continuous_set_async", i_acqCont, o_pAsyncCall,
                          [&](auto& c) { return c.continuous(i_value != 0); });
}

extern "C" int hspex_acq_cont_operation_mode_set_async(int i_acqCont, int* o_pAsyncCall, int i_value) {
    return sdk::set_async("hspex_acq_cont_operation_mode_set_async", i_acqCont, o_pAsyncCall, [&](auto& c) {
        return c.set_operation_mode(sdk::checked_operation_mode(i_value, "hspex_acq_cont_operation_mode_set_async"));
    });
}

extern "C" int hspex_acq_cont_auto_exp_set_async(int i_acqCont, int* o_pAsyncCall, int i_value) {
    return sdk::set_async("hspex_acq_cont_auto_exp_set_async", i_acqCont, o_pAsyncCall,
                          [&](auto& c) { return c.set_auto_exp(i_value != 0); });
}

extern "C" int hspex_acq_cont_auto_exp_comp_set_async(int i_acqCont, int* o_pAsyncCall, double i_value) {
    // The function name is passed twice, once to set_async and once to the value check, and both
    // must match the exported name for errors to point at the right call.
    return sdk::set_async("hspex_acq_cont_auto_exp_comp_set_async", i_acqCont, o_pAsyncCall, [&](auto& c) {
        return c.set_auto_exp_comp(sdk::checked_finite(i_value, "hspex_acq_cont_auto_exp_comp_set_async"));
    });
}
