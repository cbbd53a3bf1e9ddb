/*
 * Decides whether a measurement fits a calibration and whether a capture mode can be carried out
 * on it. verify() compares calibration IDs, serial numbers and calibration dates, and its flags
 * choose which of them count; processing_flags() derives those flags from the arguments and the
 * unlocked state. is_capable() calls verify() first, then looks at the capabilities and at the
 * references the mode needs. Reasons for a refusal go to the log, the caller only gets false.
 */
#include "processing_context_pimpl.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/factory/calibration.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace vexlar::processing {

namespace caps = data::OperatingModeCapabilities;
using measurement_ptr = ProcessingContext::measurement_ptr;

namespace {

// What the verifier compares of each side.
std::string calibration_id_of(data::Measurement const& side) { return side.getUniqueFactoryFilename(); }
// The two overloads give verify() one name for both kinds of counterpart.
std::string calibration_id_of(factory::Calibration const& side) { return side.getUniqueId(); }

// Missing product data gives an empty serial number, which verify() then treats like any other
// short one.
template <class Side>
std::string serial_number_of(Side const& side) {
    auto const product = side.getProductData();
    return product ? product->serial_number : std::string();
}

std::string timestamp_text(char const* label, std::chrono::system_clock::time_point date) {
    // The longer label in use has 21 characters and a signed 64-bit count at most 20, so both fit;
    // snprintf would cut off a longer text.
    char text[64];
    std::snprintf(
        text, sizeof text, "%s%ld", label,
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count()));
    return text;
}

void log_incompatible() { log_error(translate("Factory calibration not compatible with measurement!"), channel); }

// Texts of one capture mode's requirements, in the order they are reported.
struct requirement {
    bool met;
    char const* missing;
};

// Goes on after the first missing item, so that the log names everything the user still has to
// provide. An empty list counts as capable.
bool report_missing(std::initializer_list<requirement> requirements) {
    bool capable = true;
    for (auto const& [met, missing] : requirements) {
        if (met) continue;
        log_debug(missing);
        capable = false;
    }
    return capable;
}

}  // namespace

// Both pointers must be set, as they are dereferenced at once. `args` is taken by value because a
// missing ID changes the flags for this call.
template <class M, class C>
bool ProcessingContext::pimpl::measurement_verifier::verify(std::shared_ptr<M> const& measurement,
                                                            std::shared_ptr<C> const& counterpart, args_t args) {
    std::string const measurement_id = calibration_id_of(*measurement);
    std::string const counterpart_id = calibration_id_of(*counterpart);
    bool check_serial = true;
    // Without an ID on both sides there is nothing to compare, so the serial number decides alone
    // and the date is left out. If the serial number is not to be checked either, the pair is
    // accepted.
    if (measurement_id.empty() || counterpart_id.empty()) {
        if (!args.check_serial_number) return true;
        args.check_calibration_date = false;
    } else if (args.check_calibration_id) {
        // When both IDs are present and compared, they settle the matter; serial number and date
        // are not looked at.
        if (measurement_id == counterpart_id) return true;
        log_incompatible();
        log_debug(format_t(translate("Measurement's calibration ID is '{1}'.")) % to_valid_wstr(measurement_id),
                  channel);
        log_debug(format_t(translate("Calibration's ID is '{1}'.")) % to_valid_wstr(counterpart_id), channel);
        return false;
    } else {
        // Both IDs exist but are not to be compared, as with recalibration, so the remaining flags
        // decide.
        check_serial = args.check_serial_number;
    }

    if (check_serial) {
        std::string const s1 = serial_number_of(*measurement);
        std::string const s2 = serial_number_of(*counterpart);
        bool matching;
        // Normally the last six characters count: `A123456` and `B123456` match, unless the full
        // serial number is demanded. The length test keeps the subtraction from going below zero.
        // If either side has fewer than six characters, only the full comparison can reject the
        // pair.
        if (s1.size() > 5 && s2.size() > 5)
            matching = s1.substr(s1.size() - 6) == s2.substr(s2.size() - 6) && (!args.full_serial_number || s1 == s2);
        else
            matching = !args.full_serial_number || s1 == s2;
        if (!matching) {
            log_incompatible();
            log_error(format_t(translate("Measurement's serial number is '{1}'.")) % to_valid_wstr(s1), channel);
            log_error(format_t(translate("Calibration's serial number '{1}'.")) % to_valid_wstr(s2), channel);
            return false;
        }
    }

    if (!args.check_calibration_date) return true;
    auto const measurement_date = measurement->getFactoryCalibrationDate();
    auto const counterpart_date = counterpart->getFactoryCalibrationDate();
    // The cast drops the fraction of an hour, towards zero on both sides. A distance of 24 hours
    // 59 minutes therefore counts as 24 and passes, while 25 hours fails, whichever date is the
    // later one.
    auto const hours = std::chrono::duration_cast<std::chrono::hours>(measurement_date - counterpart_date).count();
    if (std::abs(hours) <= 24) return true;
    log_incompatible();
    log_debug(timestamp_text("mesu (timestamp): ", measurement_date));
    log_debug(timestamp_text("factory (timestamp): ", counterpart_date));
    return false;
}

// The template's body is in this source file, so other files can link only against the pairings
// instantiated here; a new pairing needs its own line.
template bool ProcessingContext::pimpl::measurement_verifier::verify<data::Measurement, factory::Calibration>(
    std::shared_ptr<data::Measurement> const&, std::shared_ptr<factory::Calibration> const&, args_t);
template bool ProcessingContext::pimpl::measurement_verifier::verify<data::Measurement, data::Measurement>(
    std::shared_ptr<data::Measurement> const&, std::shared_ptr<data::Measurement> const&, args_t);

ProcessingContext::pimpl::measurement_verifier::args_t ProcessingContext::pimpl::processing_flags(
    ProcessingArguments const& arguments) {
    // Unlocking switches off all three checks. Recalibration leaves only the serial number,
    // compared by its last six characters. Spectral radiance without either skips the ID but
    // compares the full serial number and the date.
    bool const force = unlocked_.load();
    bool const recalib = arguments.get_allow_recalib();
    return {.check_calibration_id =
                arguments.get_capture_mode() != data::CaptureMode::Cube_SpectralRadiance && !recalib && !force,
            .check_serial_number = !force,
            .check_calibration_date = !recalib && !force,
            .full_serial_number = !recalib};
}

bool ProcessingContext::pimpl::is_capable(measurement_ptr const& measurement, ProcessingArguments const& given) const {
    // In the unlocked state neither capabilities nor references are looked at, so process() may go
    // on with null references.
    if (unlocked_.load()) return true;
    if (!measurement_verifier::verify(measurement, calibration, processing_flags(given))) return false;

    auto const& own = measurement->get_Capabilities();
    auto const modes = calibration->get_capabilities();
    auto const software = modes.find("Software");
    // A capability counts if the measurement has it or the calibration lists it under "Software";
    // a calibration without that entry just adds nothing.
    auto const offered = [&](caps::OperatingModeCapabilities capability) {
        return own.contains(capability) || (software != modes.end() && software->second.contains(capability));
    };
    auto const capability_missing = [&](caps::OperatingModeCapabilities capability, char const* text) {
        if (offered(capability)) return false;
        log_debug(text);
        return true;
    };
    // The lookup may read the reference from disk on its first use. A reference that fails to load
    // counts as not set.
    auto const in_effect = [&](std::shared_ptr<MeasurementHolder> const& slot) {
        return slot->get(measurement) != nullptr;
    };

    switch (given.get_capture_mode()) {
    case data::CaptureMode::Cube_Raw:
        return !capability_missing(caps::PROCESSING_CUBE_RAW, "RAW not possible, capability not set");
    case data::CaptureMode::Cube_DarkSubtract:
        if (capability_missing(caps::PROCESSING_CUBE_DARKSUBTRACT, "Dark Subtract not possible, capability not set"))
            return false;
        return report_missing({{in_effect(dark), "cannot perform dark subtract, no dark set"}});
    case data::CaptureMode::Cube_Reflectance: {
        if (capability_missing(caps::PROCESSING_CUBE_REF, "Reflectance not possible, capability not set")) return false;
        // The white's dark reference is demanded only where this capability is offered; dark and
        // white are needed in either case.
        bool const needs_white_dark = offered(caps::PROCESSING_REQUIRE_WHITEDARK_REFLECTANCE);
        return report_missing(
            {{in_effect(dark), "cannot perform reflectance, no dark set"},
             {in_effect(white), "cannot perform reflectance, no white set"},
             {!needs_white_dark || in_effect(white_dark), "cannot perform reflectance, no white's dark set"}});
    }
    case data::CaptureMode::Cube_SpectralRadiance: {
        if (capability_missing(caps::PROCESSING_CUBE_SPECTRALRADIANCE, "SpRad not possible, capability not set"))
            return false;
        // Dark and white are required by the measurement's own capabilities only.
        bool const needs_dark = own.contains(caps::PROCESSING_USE_DARK_SPRADCALIB);
        bool const needs_white = own.contains(caps::PROCESSING_USE_WHITE_SPRADCALIB);
        return report_missing({{!needs_dark || in_effect(dark), "cannot perform spectral radiance, no dark set"},
                               {!needs_white || in_effect(white), "cannot perform spectal radiance, no white set"},
                               {in_effect(sprad), "cannot perform spectal radiance, no sprad set"}});
    }
    // A preview needs no capability or reference, only the verification above.
    case data::CaptureMode::Preview: return true;
    default:  // Cube_FlatFielding and unknown modes
        return false;
    }
}

}  // namespace vexlar::processing
