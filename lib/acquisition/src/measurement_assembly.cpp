// The raw measurement assembly of the live context: one measurement from a complete averaging group, handed
// to the pending capture or to the measurement queue.
#include "live_acquisition_context_impl.hpp"
#include "session_counters.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/computation/average.hpp"
#include "vexlar/computation/preprocessor.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/IGenericData.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/data/StringData.h"
#include "vexlar/threads/mutex.hpp"

#include <algorithm>
#include <span>

namespace vexlar::acquisition {

namespace {

using clock = std::chrono::system_clock;

// The merged settings as text, rendered at the first measurement of the process. Never destroyed: rendered by
// a context's thread, possibly after the exit handler that stops the contexts was registered (sdk stores), so
// a destructor of its own would run before that handler.
std::string const& all_settings_string() {
    // The text is made once, so settings changed later in the process do not show in the record of
    // later measurements.
    static auto const& text = *new std::string const(common::settings_file::instance("").to_string());
    return text;
}

// Appends the steps of every further profiling item to the first one and keeps the first alone.
void merge_profiling(data::shot_data_map& frames) {
    // All items are checked before any step is moved, so the exception for a wrong type leaves the
    // frames as they were. With items A, B and C, the steps of B and then of C are added to A, and
    // the list shrinks to A.
    auto const found = frames.find(common::literals::profiling_data_key);
    if (found == frames.end() || found->second.size() < 2) return;
    std::vector<std::shared_ptr<data::ProfileData>> items;
    for (auto const& item : found->second) {
        auto profile = std::dynamic_pointer_cast<data::ProfileData>(item);
        if (!profile)
            throw common::exception_cast_error_dynamic(
                translate("Encountered invalid data type in profile data slot of datamap!"), 1);
        items.push_back(std::move(profile));
    }
    for (auto const& other : std::span(items).subspan(1))
        for (auto const& [step, time] : other->get_steps()) items.front()->addProcessingStep(step, time);
    found->second = {items.front()};
}

// Looks in the finished measurement and not in the incoming frames, so that steps added to the
// result reach whoever receives the measurement. Null when there is no profiling item or it has
// another type.
std::shared_ptr<data::ProfileData const> profiling_of(data::Measurement const& measurement) {
    auto const& items = measurement.getData();
    auto const found = items.find(common::literals::profiling_data_key);
    if (found == items.end() || found->second.empty()) return nullptr;
    return std::dynamic_pointer_cast<data::ProfileData const>(found->second.front());
}

}  // namespace

// Returns true when the measurement was handed over, to a waiting capture first and otherwise to
// the queue. False means that the context is stopping or that the queue was full and the
// measurement was dropped.
bool AcquisitionContext::pimpl::process_raw_data(std::uint64_t frame_id, file_credentials credentials,
                                                 data::shot_data_map& frames, double integration_time,
                                                 clock::time_point arrival) {
    if (stop) return false;
    auto const fps = state->get_accessor()->fps.value.value;
    auto const mode = operation_mode->get_accessor()->value;
    // The entry is made at construction, so the map is only read here.
    auto const software = capabilities.find(data::OperatingMode::dict2->at(data::OperatingMode::Software));
    auto const measurement =
        process_measurement(frames, integration_time, credentials,
                            software == capabilities.end() ? capability_set{} : software->second, mode, fps, frame_id);
    // Taken right after the assembly, so a wait for the pending captures' lock does not count as
    // processing time.
    auto const left = clock::now();
    auto const profiling = profiling_of(*measurement);
    if (profiling) {
        profiling->addProcessingStep("enter_AcquisitionContext", arrival);
        profiling->addProcessingStep("leave_AcquisitionContext", left);
    }
    {
        // Looking up and removing the entry happen under one lock, so a pending capture is served
        // by one measurement only.
        threads::callback_safe_lock<threads::mutex> const lock(pending_captures_mutex);
        auto const found = pending_captures.find(pending_capture_key);
        if (found != pending_captures.end()) {
            // The trigger time and the promise are both taken out of the entry before erase
            // destroys it. The promise is fulfilled last, when the entry is already gone.
            if (profiling) profiling->addProcessingStep("softwareTriggerSent", found->second.trigger_sent);
            auto promise = std::move(found->second.promise);
            pending_captures.erase(found);
            promise.set_value(measurement);
            return true;
        }
    }
    log_debug("spontaneous measurement id: " + std::to_string(frame_id));
    // Nobody waits for this one. A full queue refuses the new measurement, and the loss is counted
    // under its frame id.
    if (measurement_queue.push(measurement)) return true;
    log_debug("image queue full");
    account_dropped_frame(drop_cause::measurement_queue_full, frame_id);
    return false;
}

// The order matters: capture time and profiling are settled on the single frames, averaging then
// reduces them, and the preprocessor works once on the averaged data. The auto-exposure hook comes
// last because the calculator reads the filled measurement.
AcquisitionContext::pimpl::measurement_ptr AcquisitionContext::pimpl::process_measurement(
    data::shot_data_map& frames, double integration_time, file_credentials const& credentials,
    capability_set const& capabilities_in, OperatingMode mode, std::optional<double> fps, std::uint64_t frame_id) {
    auto const now = clock::now();
    // Starting from now and taking the minimum gives the earliest camera stamp and never one in
    // the future. With now at 500 ms, stamps of 480 and 470 give 470, while a lone stamp of 900
    // leaves 500.
    data::time_point capture_time = now;
    for (auto const& [name, items] : frames) {
        if (items.empty()) continue;
        // The first item of each list stands for the list; lists of another type carry no camera
        // stamp and are skipped.
        auto const info = std::dynamic_pointer_cast<data::CamDataInfo>(items.front());
        if (!info) continue;
        // The flag is cleared only when a stamp really lies in the future, because the comparison
        // comes first. The error is then logged once and not for every frame.
        if (info->timestamp > now && report_clock_malfunction.exchange(false))
            log_error(translate("Internal hardware clock malfunction detected."), "hspex_libs");
        capture_time = std::min(capture_time, info->timestamp);
    }
    auto const name = measurement_name(credentials.name, credentials.session_no, credentials.sequence_no);
    merge_profiling(frames);
    log_debug("create measurement '" + name + "'");
    auto [count, averaged] = computation::average_by_type(frames, true);
    if (preprocessor) preprocessor->apply(averaged);
    auto const measurement = std::make_shared<data::Measurement>(
        ".", name, integration_time, assembly_data, product_data, capture_time, factory_calibration_date,
        calibration_id, calibration->get_calib_file(), nullptr, nullptr, nullptr, "", "", credentials.name,
        credentials.sequence_no, credentials.session_no, count, frame_id, capabilities_in, true, mode, fps);
    data::Measurement::data_map items;
    for (auto const& [item_name, list] : averaged) {
        // A driver may hand over an entry without a frame; the measurement has no such item then.
        if (list.empty()) {
            log_debug("data item '" + item_name + "' holds no frame and is left out");
            continue;
        }
        auto const& first = list.front();
        // Array data goes in as the result of freeze(); anything else, such as profiling, is
        // passed on as the same shared object.
        if (auto const array = std::dynamic_pointer_cast<data::IGenericData>(first))
            items[item_name] = {array->freeze()};
        else
            items[item_name] = {first};
    }
    measurement->set_Data(items);
    measurement->addDataElement(data::literals::record_settings,
                                {std::make_shared<data::StringData>(all_settings_string())});
    auto_exposure_hook(measurement, integration_time, count);
    return measurement;
}

// Runs within the assembly of each measurement, so a new exposure is requested before the
// measurement is handed over. It does not wait for the devices: the future of the change is
// dropped.
void AcquisitionContext::pimpl::auto_exposure_hook(measurement_ptr const& measurement, double integration_time,
                                                   std::uint64_t count) {
    if (!state->get_accessor()->auto_exp.value) return;
    // Unaveraged measurements report 0 frames; the calculator needs the frame's own exposure.
    auto const proposed = auto_exposure->calculate(measurement, integration_time, std::max<std::uint64_t>(count, 1));
    if (!proposed) return;
    double current = 0;
    double limit = 0;
    {
        // The block gives the read accessor back before set_integration_time asks for a mutable
        // one on the same state.
        auto const read = state->get_accessor();
        current = read->integration_time.value.value;
        limit = read->auto_exp_max_time.value;
    }
    // With 25 ms proposed, a limit of 18 and 18 already set, wanted equals current and nothing is
    // sent. Without this comparison each measurement at the limit would start another device
    // thread and reset the calculator.
    auto const wanted = std::min(*proposed, limit);
    if (wanted != current) set_integration_time(wanted);
}

}  // namespace vexlar::acquisition
