/*
 * Processes a measurement in place with the context's calibration and references. apply() copies
 * the arguments and has process() run as one task on the global thread pool. process() locks the
 * measurement, checks it, lets the product compute the cube for the capture mode, then adds flags,
 * reference links, a preview if wanted, the calibration's identity and a timing record. Errors are
 * logged and come back as false; changes made to the measurement before an error are not undone.
 */
#include "processing_context_pimpl.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/literals.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/StringData.h"
#include "vexlar/data/performance_trace.hpp"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/mods/product.hpp"
#include "vexlar/processing/add_pan_ratio.hpp"
#include "vexlar/threads/immortal.hpp"

#include <cstdio>

namespace vexlar::processing {

namespace {

using measurement_ptr = ProcessingContext::measurement_ptr;
using time_point = std::chrono::system_clock::time_point;
namespace names = data::literals;

// Never destroyed: a worker's thread may still process while the process exits, until the exit joins it.
std::string const& settings_snapshot() {
    // The text is taken once per process, so settings changed later do not show up in the
    // measurements processed afterwards.
    static threads::immortal<std::string const> const snapshot(common::settings_file::instance("").to_string());
    return *snapshot;
}

// True: the worker writes the trace, not this step.
bool profiling_by_worker() {
    static bool const by_worker =
        common::settings_file::instance("").get(common::literals_settings_file::measurement_profiling_use_worker);
    return by_worker;
}

// This step's own trace file, apart from the worker's.
data::performance_trace& trace() {
    static threads::immortal<data::performance_trace> file;  // lives until the process ends
    return *file;
}

// False if either text has fewer than six characters, whereas verify() can let such short serial
// numbers pass.
bool last_six_agree(std::string const& a, std::string const& b) {
    return a.size() > 5 && b.size() > 5 && a.substr(a.size() - 6) == b.substr(b.size() - 6);
}

}  // namespace

void ProcessingContext::pimpl::add_data_vector(measurement_ptr const& measurement, std::string const& name,
                                               std::vector<std::pair<bool, std::string>> const& flags) {
    data::Measurement::data_list items;
    for (auto const& [flagged, text] : flags)
        if (flagged) items.push_back(std::make_shared<data::StringData>(text));
    // With no flag raised the element is not added at all, rather than added empty.
    if (!items.empty()) measurement->addDataElement(name, items);
}

bool ProcessingContext::apply(measurement_ptr measurement) const {
    // Taken before the step is queued, so the reported time includes the wait for a worker.
    auto const start = std::chrono::system_clock::now();
    // The step works on this copy, so arguments changed in the context meanwhile affect only later
    // calls.
    auto const arguments = impl->arguments_copy();
    bool result = false;
    try {
        // The step's application calls run on this thread once the step has ended, never on a worker of the
        // pool; a caller on a worker of the global pool, or one whose step no worker has begun, runs it itself.
        threads::callbacks_held const held;
        // The lambda refers to local variables of this function and writes `result`, so the step
        // has to be over before the function goes on.
        common::runSingleOnGlobalThreadPool([&] { result = impl->process(measurement, arguments, start); }, true);
    } catch (...) {  // the pool was joined before the step ran
        common::exception_handler(translate("Unhandled exception during processing."), common::level::error, false,
                                  channel);
        return false;
    }
    return result;
}

bool ProcessingContext::pimpl::process(measurement_ptr measurement, ProcessingArguments const& given,
                                       time_point start) const {
    try {
        // The product's shared capacity first, the measurement's lock after it: no thread waits for other
        // threads under that lock, which the application's calls take too.
        auto const module = calibration->get_product();
        // Stays null if the calibration has no product. It is declared before `changing` and so
        // released after it: the measurement is unlocked first, then the capacity is given back.
        auto const reserved = module ? module->reserve_processing() : nullptr;
        // The application may read the measurement through its handle, and the worker export it, meanwhile.
        auto const changing = measurement->lock_for_changing();
        auto const mode = given.get_capture_mode();
        bool const recalib = given.get_allow_recalib();
        bool const force = unlocked_.load();
        // Refuses a wrong calibration before references are loaded for the flags below;
        // is_capable() repeats the check together with the mode's own requirements.
        if (!measurement_verifier::verify(measurement, calibration, processing_flags(given))) return false;
        log_debug("apply processing context to measurement " + measurement->getName());

        // A missing reference counts as not poor, so it raises no flag.
        auto const poor = [&](std::shared_ptr<MeasurementHolder> const& slot, char const* text) {
            auto const reference = slot->get(measurement);
            return std::pair<bool, std::string>(reference && reference->getIsPoorMeasurement(), text);
        };
        auto const poor_dark = poor(dark, "Poor Dark!");
        auto const poor_white_dark = poor(white_dark, "Poor White's dark!");
        auto const poor_white = poor(white, "Poor White!");
        auto const poor_distance = poor(distance, "Poor Distance!");

        if (!is_capable(measurement, given)) {
            log_error(translate("Could not apply processing!"), channel);
            return false;
        }
        std::string const& snapshot = settings_snapshot();

        // A preview leaves out the cube and the settings but still goes through the links, the
        // calibration date and the identity below.
        if (mode != data::CaptureMode::Preview) {
            // Removed first, so that the settings of an earlier processing do not remain in the
            // measurement.
            measurement->del_Data(names::processing_settings);
            measurement->addDataElement(names::processing_settings, {std::make_shared<data::StringData>(snapshot)});
            auto const product = product_of(*calibration);
            // The product gets raw pointers only. These shared pointers keep the references alive
            // during the computation, even if one is cleared or evicted from its cache meanwhile.
            auto const d = dark->get(measurement);
            auto const w = white->get(measurement);
            auto const wd = white_dark->get(measurement);
            auto const s = sprad->get(measurement);
            auto const dist = distance->get(measurement);
            std::vector<std::pair<bool, std::string>> flags;
            // Each mode flags only references that it also passes to the product, so a poor white
            // does not mark a dark-subtracted cube.
            switch (mode) {
            case data::CaptureMode::Cube_Raw:
                product->cubalize_raw(measurement, dist.get());
                flags = {poor_distance};
                break;
            case data::CaptureMode::Cube_DarkSubtract:
                product->cubalize_ds(measurement, d.get(), dist.get());
                flags = {poor_dark, poor_distance};
                break;
            case data::CaptureMode::Cube_Reflectance:
                product->cubalize_ref(measurement, d.get(), w.get(), wd.get(), dist.get());
                flags = {poor_dark, poor_white, poor_white_dark, poor_distance};
                break;
            case data::CaptureMode::Cube_SpectralRadiance:
                product->cubalize_sprad(measurement, d.get(), w.get(), s.get(), dist.get());
                flags = {poor_dark, poor_white, poor_distance};
                break;
            // Other modes get here only in the unlocked state, as is_capable() refuses them
            // otherwise; no cube is computed for them.
            default: break;
            }
            // Relies on the order of the enumerators: a mode inserted before Cube_SpectralRadiance
            // would be included here.
            if (mode <= data::CaptureMode::Cube_SpectralRadiance) {
                // Without a white reference the pan ratio is left out, which is no error.
                if (auto const white_now = white->get(measurement)) add_pan_ratio(measurement, white_now.get(), mode);
                add_data_vector(measurement, names::poor_reference_flag_name, flags);
            }
        }

        link_references(measurement);

        if (preview.load() && !measurement->hasPreview()) {
            log_debug("calculating preview");
            product_of(*calibration)->calcPreview(measurement, distance->get(measurement).get());
        }
        // Set in every mode that gets this far, so a later date check against the same calibration
        // finds a difference of 0 hours.
        measurement->setFactoryCalibrationDate(calibration->getFactoryCalibrationDate());

        // The unlocked state takes precedence over recalibration and replaces ID and product data
        // without comparing serial numbers.
        if (force) {
            log_warning(to_wmsg("Processing Context: overwriting ID and product data due to FORCE option."), channel);
            measurement->setUniqueFactoryFilename(calibration->getUniqueId());
            measurement->setProductData(calibration->getProductData());
        } else if (recalib) {
            log_warning(to_wmsg("Processing Context: overwriting ID because new calibration has been registered."),
                        channel);
            measurement->setUniqueFactoryFilename(calibration->getUniqueId());
            auto const* const own = measurement->getProductData();
            auto const theirs = calibration->getProductData();
            std::string const own_serial = own ? own->serial_number : std::string();
            // Product data is replaced only if the serial numbers differ but end alike, as
            // `P123456` and `S123456` do. Equal numbers need no change, and with different endings
            // the measurement keeps its own product data.
            if (own_serial != theirs->serial_number && last_six_agree(own_serial, theirs->serial_number)) {
                // The same camera registered anew.
                measurement->setProductData(theirs);
                // at() throws if the calibration has no capabilities for the measurement's
                // operating mode; the handler at the end then makes the step fail.
                measurement->setCapabilities(calibration->get_capabilities().at(
                    data::OperatingMode::dict2->at(measurement->getOperatingMode())));
                // A 'P' anywhere in the serial number is taken as the sign of a pan sensor. Only a
                // change from a number with it to one without it deletes the pan data.
                if (own_serial.find('P') != std::string::npos && theirs->serial_number.find('P') == std::string::npos) {
                    for (char const* item : {"pan", "pan_info_layer", "pan_16", "pan_ratio", "PANIMAGE",
                                             "PANIMAGE_info", "PAN", "PAN_info", "PAN_DIST_ZOOM"}) {
                        // Items that are not there are skipped, so the log names only what is
                        // really deleted.
                        if (!measurement->has_tag(item)) continue;
                        log_warning(format_t(translate("Deleting {1} as the new calibration does not contain a pan "
                                                       "sensor!")) %
                                        to_wstr(item),
                                    channel);
                        measurement->del_Data(item);
                    }
                }
            }
        }

        auto const end = std::chrono::system_clock::now();
        char took[64];
        // The cast cuts to whole milliseconds before the conversion to double, so 12.7 ms is
        // logged as 12.000000.
        std::snprintf(took, sizeof took, "Processing took %f ms",
                      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()));
        log_debug(took);
        measurement->addProfileStep("ProcessingContext", start, end);
        // Comes after addProfileStep(), so the written records include this step.
        if (!profiling_by_worker()) data::writeProfilingRecordsToDisk(measurement->getData(), trace());
        return true;
    } catch (...) {
        // Capacity and lock have been released by the time this runs, since both belong to the
        // block that was left.
        common::exception_handler(translate("Unhandled exception during processing."), common::level::error, false,
                                  channel);
        return false;
    }
}

}  // namespace vexlar::processing
