// Workers through the C interface: creating and freeing them, their contexts and inputs, their switches and
// counters, and their results as measurement and view handles. A call holds its own share of the worker and
// at most one store lock at a time, never while the worker (or anything it holds) is built, called or
// destroyed; a freed worker goes on the thread that drops its last share.
#include "call_frame.hpp"
#include "stores.hpp"
#include "worker_results.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/performance_trace.hpp"

#include "hspex.h"
#include "vexlar/threads/immortal.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

using namespace vexlar;
using processing::Worker;

namespace {

// The returned share keeps the worker alive until the caller lets go of it, even when another
// thread frees the handle in the meantime.
std::shared_ptr<Worker> look_up(int handle) { return sdk::vault_get(sdk::_workerVault, handle); }

// Hands the worker the object behind `handle` of `store`, or none for 0. An unknown handle leaves the worker
// as it was.
template <class T>
int set_context(char const* function, int worker, sdk::vault_handle<std::shared_ptr<T>> const& store, int handle,
                void (Worker::*set)(std::shared_ptr<T>)) {
    // The worker is looked up before the context, so a bad worker handle is the first thing
    // reported. Both look-ups come before the setter: when either raises, the setter is not
    // reached.
    return sdk::call(function, [&] {
        auto const working = look_up(worker);
        std::shared_ptr<T> context;
        // With handle 0 the store is not asked and the pointer stays null, which is what the
        // setter then receives.
        if (handle != 0) context = sdk::vault_get(store, handle);
        ((*working).*set)(std::move(context));
    });
}

// Runs a member function without arguments on the worker. The share from look_up is a temporary
// that lasts until the end of the full expression, so the worker cannot be destroyed while the
// operation runs.
template <class Operation>
int control(char const* function, int worker, Operation operation) {
    return sdk::call(function, [&] { ((*look_up(worker)).*operation)(); });
}

// A null out-pointer is skipped: the call succeeds without asking the worker.
template <class Out, class Read>
int query(char const* function, int worker, Out* out, Read&& read) {
    // The look-up comes before the test for null, so an unknown worker is reported even when the
    // caller asks for no value.
    return sdk::call(function, [&] {
        auto const working = look_up(worker);
        // The value is read before it is assigned, so when the read raises, the caller's variable
        // keeps what it had.
        if (out != nullptr) *out = read(*working);
    });
}

// The trace of the results handed out here, apart from the processing step's.
data::performance_trace& results_trace() {
    // Built on the first hand-out; the language makes this initialisation safe when several
    // threads arrive at once. Every worker shares this one trace.
    static threads::immortal<data::performance_trace> trace;  // lives until the process ends
    return *trace;
}

// Stamps the hand-out and writes the measurement's trace row. The result has already left the worker, so a
// failure here is logged and nothing else.
void trace_hand_out(data::Measurement& measurement) noexcept {
    // The function is noexcept, so an exception leaving it would end the process. That is why the
    // whole body is guarded, and the logging in the handler once more.
    try {
        // The point is added before the records are written, so that the hand-out time is part of
        // the row.
        measurement.addProfilePoint("WorkerReturn", std::chrono::system_clock::now());
        data::writeProfilingRecordsToDisk(measurement.getData(), results_trace());
    } catch (...) {
        // Translating or logging the failure can raise as well, for instance when memory is short.
        try {
            common::exception_handler(translate("Could not write the performance trace."), common::level::error, false,
                                      "hspex_libs");
        } catch (...) {  // nothing may stop the hand-out
        }
    }
}

// The deadline `timeout` milliseconds from now on the steady clock: a negative time-out counts as 0, and one
// beyond the clock's range waits without limit.
std::chrono::steady_clock::time_point deadline_after(std::int64_t timeout) {
    using clock = std::chrono::steady_clock;
    // The clock is read once, so the limit and the deadline are measured from the same instant.
    auto const now = clock::now();
    if (timeout <= 0) return now;
    // The limit is the number of whole milliseconds left on the clock, rounded down, so any
    // time-out below it can be added without overflow. With a 64-bit nanosecond clock it is at
    // most about 9.2e12: a time-out of 250 gives now + 250 ms, while the largest int64 value,
    // about 9.2e18, gives time_point::max().
    auto const limit = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now).count();
    if (timeout >= limit) return clock::time_point::max();
    return now + std::chrono::milliseconds(timeout);
}

// The C status of a result's status; every status but 0 leaves its message: the status's own, followed in
// parentheses by the text of the failure when it raised one (which names the file and the reason).
int status_of(int item_status, std::optional<message_t> const& reason) {
    struct failure {
        int status;
        char const* message;
    };
    // The order matters: item status n is looked up at position n - 1, so status 1 finds
    // status_not_processed and status 4 finds status_error. A new entry also needs the upper bound
    // in the range test below raised.
    static failure const failures[] = {
        {status_not_processed, "Worker could not process the measurement."},
        {status_not_stored, "Worker could not store the measurement."},
        {status_no_view, "Worker could not generate a view."},
        {status_error, "Worker dropped the measurement, the system is overloaded."},
    };
    // Returns before set_message is reached, which is what keeps the last error as it was.
    if (item_status == 0) return status_ok;
    failure const unknown{status_error, "Unkown error in worker."};
    // The range test guards the index: a status such as 5 or -1 takes the unknown entry instead of
    // reading outside the table.
    auto const& [status, message] = item_status >= 1 && item_status <= 4 ? failures[item_status - 1] : unknown;
    // For item status 2 with the reason "disk full" the message is "Worker could not store the
    // measurement. (disk full)". Without a reason the fixed text alone is translated.
    sdk::ErrorHandler::getInst().set_message(reason ? to_wmsg(std::string(message) + " (" + get_msgid(*reason) + ")")
                                                    : translate(message));
    return status;
}

}  // namespace

// Builds the settings, then the worker, then its handle. The output is set to 0 first, so a
// creation that fails on the way leaves no stale handle behind. The body writes through the
// pointer without a null test of its own, so the pointer has to stay in the list given to the
// call.
extern "C" int hspex_worker_create(int* o_pWorker, hspex_worker_settings_t i_settings) {
    return sdk::call("hspex_worker_create", {{o_pWorker, "o_pWorker"}}, [&] {
        *o_pWorker = 0;
        // The values are matched by position, so their order must follow the fields of
        // WorkerSettings. The switches are on only for values above 0: 1 and 5 switch on, 0 and -1
        // do not.
        auto settings = std::make_shared<processing::WorkerSettings const>(processing::WorkerSettings{
            i_settings.input_queue_size, i_settings.mandatory_queue_size, i_settings.supplementary_queue_size,
            i_settings.output_queue_size, i_settings.can_skip_measurements > 0, i_settings.can_skip_supplementary > 0,
            i_settings.can_drop_results > 0});
        // The worker is complete before vault_add touches the store, which keeps the constructor
        // outside the store's lock.
        auto made = std::make_shared<Worker>(std::move(settings));
        *o_pWorker = sdk::vault_add(sdk::_workerVault, std::move(made));
        // Reached only once the worker has its handle; a creation that raised earlier does not get
        // here.
        sdk::end_threads_at_exit();
    });
}

// A call still running on the worker is not cut short. If another thread is waiting in
// hspex_worker_get_next_result, for example, its share keeps the worker until that call returns,
// and the worker is then destroyed on that thread.
extern "C" int hspex_worker_free(int* io_pWorker) {
    return sdk::call("hspex_worker_free", {{io_pWorker, "io_pWorker"}},
                     [&] { sdk::vault_free(sdk::_workerVault, *io_pWorker); });
}

// Both ingest calls refuse a worker that has an acquisition context, so what is set here decides
// whether the caller may feed the worker itself.
extern "C" int hspex_worker_set_acq_cont(int i_worker, int i_acqCont) {
    return set_context("hspex_worker_set_acq_cont", i_worker, sdk::_acqContVault, i_acqCont,
                       &Worker::setAcquisitionContext);
}

// The type T is deduced from the store and from the setter alike, so pairing a setter with the
// store of another type does not compile.
extern "C" int hspex_worker_set_proc_cont(int i_worker, int i_procCont) {
    return set_context("hspex_worker_set_proc_cont", i_worker, sdk::_procContVault, i_procCont,
                       &Worker::setProcessingContext);
}

extern "C" int hspex_worker_set_exporter(int i_worker, int i_exporter) {
    return set_context("hspex_worker_set_exporter", i_worker, sdk::_exporterVault, i_exporter, &Worker::setExporter);
}

extern "C" int hspex_worker_set_viewer(int i_worker, int i_viewer) {
    return set_context("hspex_worker_set_viewer", i_worker, sdk::_viewerVault, i_viewer, &Worker::setViewer);
}

// The checks run from the worker to the input: acquisition context, empty handle, look-up of the
// measurement, and last the queue. The first that fails decides the message.
extern "C" int hspex_worker_ingest_mesu(int i_worker, int i_mesu) {
    return sdk::call("hspex_worker_ingest_mesu", [&] {
        auto const working = look_up(i_worker);
        if (working->hasAcquisitionContext())
            throw common::exception_invalid_value(
                translate("Failed to ingest measurement: Worker has acquisition context set!"), 1);
        // Tested ahead of the look-up, so that 0 gets its own message and not the one for an
        // unknown handle.
        if (i_mesu == 0)
            throw common::exception_invalid_value(
                translate("Failed to ingest measurement: Empty measurement received!"), 1);
        // A refusal by the worker is raised as an invalid state at once; nothing here tries again,
        // so repeating the call is up to the caller.
        if (!working->ingestMeasurement(sdk::vault_get(sdk::_mesuVault, i_mesu)))
            throw common::exception_invalid_state(translate("Failed to ingest measurement: Worker input queue full!"),
                                                  1);
    });
}

extern "C" int hspex_worker_ingest_session_file(int i_worker, int i_sess, const char* i_selection) {
    return sdk::call("hspex_worker_ingest_session_file", [&] {
        auto const working = look_up(i_worker);
        if (working->hasAcquisitionContext())
            throw common::exception_invalid_value(
                translate("Failed to ingest session file: Worker has acquisition context set!"), 1);
        // Only a null selection stands for "all"; an empty text is passed on as it is. The text is
        // copied, so the caller's buffer is not needed after the call.
        std::string selection = i_selection == nullptr ? "all" : i_selection;
        if (i_sess == 0)
            throw common::exception_invalid_argument(
                translate("Failed to ingest session file: Empty session received."), 1);
        if (!working->ingestSessionFile(sdk::vault_get(sdk::_sessionFileVault, i_sess), std::move(selection)))
            throw common::exception_invalid_state(translate("Failed to ingest session file: Worker input queue full!"),
                                                  1);
    });
}

extern "C" int hspex_worker_start(int i_worker) {
    return control("hspex_worker_start", i_worker, &Worker::startProcessing);
}

extern "C" int hspex_worker_stop(int i_worker) {
    return control("hspex_worker_stop", i_worker, &Worker::stopProcessing);
}

extern "C" int hspex_worker_drop_all_queued(int i_worker) {
    return control("hspex_worker_drop_all_queued", i_worker, &Worker::dropAllQueued);
}

// Written out instead of going through query, because a negative value from the worker has to
// become an error.
extern "C" int hspex_worker_query_session_progress(int i_worker, double* o_pProgress) {
    return sdk::call("hspex_worker_query_session_progress", [&] {
        auto const working = look_up(i_worker);
        if (o_pProgress == nullptr) return;
        *o_pProgress = working->getSessionProgress();
        // The negative value has already been written to the output when this raises, so the
        // caller finds it there along with the error.
        if (*o_pProgress < 0)
            throw common::exception_invalid_state(translate("Failed to query session progress: No session active!"), 1);
    });
}

extern "C" int hspex_worker_get_state(int i_worker, hspex_worker_state_t* o_pState) {
    return query("hspex_worker_get_state", i_worker, o_pState, [](Worker const& working) {
        // One state object supplies all the fields, so the counters and flags are not gathered by
        // separate calls to the worker.
        auto const state = working.getState();
        // Filled by position: the order must follow hspex_worker_state_t, five counters and then
        // two flags.
        return hspex_worker_state_t{state->measurementsInQueue, state->sessionFilesInQueue,
                                    state->framesInQueue,       state->measurementsBeingProcessed,
                                    state->resultsInQueue,      state->hasAcquisitionContext ? 1 : 0,
                                    state->isProcessing ? 1 : 0};
    });
}

// The answer holds only for the moment. When several threads fetch results, another one may take
// the result first, so hspex_worker_get_next_result can still report that none is available.
extern "C" int hspex_worker_has_next_result(int i_worker, int* o_pValue) {
    return query("hspex_worker_has_next_result", i_worker, o_pValue,
                 [](Worker const& working) { return working.hasNextResult() ? 1 : 0; });
}

// This and the other limits come from the settings given at creation, not from how full a queue
// is.
extern "C" int hspex_worker_get_input_queue_limit(int i_worker, uint64_t* o_pValue) {
    return query("hspex_worker_get_input_queue_limit", i_worker, o_pValue,
                 [](Worker const& working) { return working.getSettings()->input_queue_size; });
}

extern "C" int hspex_worker_get_mandatory_queue_limit(int i_worker, uint64_t* o_pValue) {
    return query("hspex_worker_get_mandatory_queue_limit", i_worker, o_pValue,
                 [](Worker const& working) { return working.getSettings()->mandatory_queue_size; });
}

extern "C" int hspex_worker_get_supplementary_queue_limit(int i_worker, uint64_t* o_pValue) {
    return query("hspex_worker_get_supplementary_queue_limit", i_worker, o_pValue,
                 [](Worker const& working) { return working.getSettings()->supplementary_queue_size; });
}

extern "C" int hspex_worker_get_output_queue_limit(int i_worker, uint64_t* o_pValue) {
    return query("hspex_worker_get_output_queue_limit", i_worker, o_pValue,
                 [](Worker const& working) { return working.getSettings()->output_queue_size; });
}

extern "C" int hspex_worker_get_queue_used(int i_worker, int* o_pValue) {
    return query("hspex_worker_get_queue_used", i_worker, o_pValue,
                 [](Worker const& working) { return sdk::as_int(working.getOutQueueUsed()); });
}

// Returns the switch as it was understood at creation, not the number passed in: 5 comes back as 1
// and -1 as 0.
extern "C" int hspex_worker_get_can_drop_results(int i_worker, int* o_pValue) {
    return query("hspex_worker_get_can_drop_results", i_worker, o_pValue,
                 [](Worker const& working) { return working.getSettings()->can_drop_results ? 1 : 0; });
}

extern "C" int hspex_worker_get_can_skip_measurements(int i_worker, int* o_pValue) {
    return query("hspex_worker_get_can_skip_measurements", i_worker, o_pValue,
                 [](Worker const& working) { return working.getSettings()->can_skip_measurements ? 1 : 0; });
}

extern "C" int hspex_worker_get_can_skip_supplementary(int i_worker, int* o_pValue) {
    return query("hspex_worker_get_can_skip_supplementary", i_worker, o_pValue,
                 [](Worker const& working) { return working.getSettings()->can_skip_supplementary ? 1 : 0; });
}

extern "C" int hspex_worker_is_processing(int i_worker, int* o_pValue) {
    return query("hspex_worker_is_processing", i_worker, o_pValue,
                 [](Worker const& working) { return working.isProcessing() ? 1 : 0; });
}

extern "C" int hspex_worker_is_processing_mandatory(int i_worker, int* o_pValue) {
    return query("hspex_worker_is_processing_mandatory", i_worker, o_pValue,
                 [](Worker const& working) { return working.isProcessingMandatory() ? 1 : 0; });
}

// The same counter as measurementsBeingProcessed in hspex_worker_get_state, narrowed to int.
extern "C" int hspex_worker_get_threads_busy(int i_worker, int* o_pValue) {
    return query("hspex_worker_get_threads_busy", i_worker, o_pValue,
                 [](Worker const& working) { return sdk::as_int(working.getState()->measurementsBeingProcessed); });
}

// Both outputs may be null, so neither is listed for the call to check. The body returns a status
// of its own, because a result can arrive and still stand for a failure.
extern "C" int hspex_worker_get_next_result(int i_worker, int* o_pMesu, int* o_pView, int64_t i_timeoutMs) {
    // A result with status 0 leaves the last error as it was.
    return sdk::call_keeping_message("hspex_worker_get_next_result", {}, [&] {
        auto const working = look_up(i_worker);
        // The stores are taken before the result: once shut down, the result stays in the worker.
        auto const stores = sdk::stores_for(o_pMesu, o_pView);
        std::shared_ptr<Worker::workerItem> result;
        try {
            // The stores are held but not locked during the wait, so other calls can go on using
            // them. A time-out of 0 or less makes the deadline the present moment.
            result = working->getNextResult(deadline_after(i_timeoutMs));
        } catch (common::exception_base const&) {
            // Any exception of the library's own family counts as "no result yet" here; others
            // pass on to the frame.
            sdk::ErrorHandler::getInst().set_message(translate("Worker does not have a result ready."));
            // Cleared so that a caller who reuses its variables does not take the handles of an
            // earlier result for new ones.
            if (o_pMesu != nullptr) *o_pMesu = 0;
            if (o_pView != nullptr) *o_pView = 0;
            // The cast is needed because all returns of the lambda must have the same type, and
            // hand_out returns int.
            return static_cast<int>(status_not_available);
        }
        return sdk::hand_out(*result, stores, o_pMesu, o_pView);
    });
}

namespace vexlar::sdk {

// The shares returned keep the stores alive during the wait for a result, even if shut-down
// releases the global ones meanwhile.
result_stores stores_for(int const* measurement, int const* view) {
    return {measurement != nullptr ? _mesuVault.load() : nullptr, view != nullptr ? _viewVault.load() : nullptr};
}

// The stores must come from stores_for with the same two pointers: an output given here without
// its store would mean going through a null pointer.
int hand_out(Worker::workerItem& result, result_stores const& stores, int* measurement, int* view) {
    if (measurement != nullptr) {
        *measurement = 0;
        if (result.measurement) {
            // Traced before the move empties the pointer, and before a handle exists through which
            // another thread could reach the measurement.
            trace_hand_out(*result.measurement);
            *measurement = stores.measurements->get_mutable_accessor()->add(std::move(result.measurement));
        }
    }
    // The measurement store's accessor was a temporary and is gone by now, so the two store locks
    // do not overlap.
    if (view != nullptr) {
        *view = 0;
        if (!result.views.empty()) *view = stores.views->get_mutable_accessor()->add(result.views);
    }
    // Handles are written whatever the status is. A result with status 3 may return status_no_view
    // and still give a measurement handle, which the caller then has to free.
    return status_of(result.status, result.reason);
}

}  // namespace vexlar::sdk
