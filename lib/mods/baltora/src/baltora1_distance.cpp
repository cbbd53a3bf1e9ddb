// The distance calibration: offsets measured from a reference of the scene or made for a given object distance,
// stored in the reference and checked against the module's limits.
#include "baltora1_pimpl.hpp"
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/StringData.h"
#include "vexlar/threads/mutex.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>

namespace vexlar::mods::baltora {
namespace {

// Every element of the test frame; a cube element that differs lies where some channel does not reach.
constexpr std::uint16_t test_level = 200;

// Uses the names of a reference's own offsets, distinct from those under which a processed cube
// records the offsets it was made with.
void write_offsets(baltora_common::offsets const& offsets, Baltora1::measurement_ptr const& measurement) {
    auto const& names = reference_offsets_items;
    offsets.saveToMeasurement(measurement, names[0], names[1], names[2], names[3], names[4], names[5], names[6],
                              names[7]);
}

// The item holds a sentence here, while assign_cube stores a pixel count under the same name;
// readers should rely on its presence rather than its form.
void flag_poor(Baltora1::measurement_ptr const& measurement, std::string const& reason) {
    measurement->addDataElement(data::literals::poor_reference_flag_name, {std::make_shared<data::StringData>(reason)});
}

}  // namespace

// Exceptions pass through to the caller here, unlike in processCalibration_distance, which turns
// them into a logged error and false.
bool Baltora1::calcDistanceCalib(double distance, measurement_ptr& measurement) const {
    return impl->calcDistanceCalib(distance, measurement);
}

// Returns true when the measurement carries offsets that can be used, even if they were flagged as
// poor. False means that an image was missing, the test gave no cube or something threw.
bool Baltora1::pimpl::processCalibration_distance(measurement_ptr& measurement) const {
    try {
        baltora_common::offsets const stored = read_offsets(measurement.get(), reference_offsets_items);
        // Offsets already stored are taken as they are, neither measured again nor verified.
        if (stored) {
            if (stored.is_factory()) {
                log_debug(translate("Using this distance as factory default."), log_channel);
                // The factory offsets belong to the module and not to this measurement, so they
                // are replaced under their mutex although the method is const.
                threads::callback_safe_lock<threads::mutex> const lock(factoryOffsetsMutex);
                factoryOffsets = stored;
                log_debug("Using distance calibration for factory distance. ");
            }
            log_debug("distance already has offset vector.");
            return true;
        }
        // Only after the stored offsets were looked for: the removal also deletes reference offset
        // items, so done sooner it would destroy what is read above.
        remove_flags_on_cube_assignment(measurement);
        std::optional<cv::Mat> const frame = data::mat_from_measurement(measurement.get(), channelId);
        if (!frame) {
            log_warning(translate("Measurement does not have data, rejecting."), log_channel);
            return false;
        }
        // Stays empty for a module without a panchromatic channel. With such a channel the image
        // is required, and its absence rejects the measurement.
        std::optional<cv::Mat> pan;
        if (channelIdPan) {
            pan = data::mat_from_measurement(measurement.get(), *channelIdPan);
            if (!pan) {
                log_error(
                    translate("Cannot use this measurement for distance calibration, missing panchromatic image."),
                    log_channel);
                return false;
            }
        }
        baltora_common::offsets const found = calibration.calculateOffsets(
            *frame, principalChannel, {crossCorrelZoom, crossCorrelResize}, distanceCalibZoom, pan);
        // Stored before the check, so a poor calibration keeps its offsets and gains a flag beside
        // them.
        write_offsets(found, measurement);
        return verify_distanceCalib(found, measurement, *frame);
    } catch (...) {
        common::exception_handler(translate("Distance calibration failed."), common::level::error, false, log_channel);
        return false;
    }
}

bool Baltora1::pimpl::calcDistanceCalib(double distance, measurement_ptr& measurement) const {
    // generateOffsets refuses a distance that is not finite and positive before anything is stored.
    log_debug("calcDistanceCalib (Baltora) generate offsets from distance");
    baltora_common::offsets const made = calibration.generateOffsets(distance, principalChannel, distanceCalibZoom);
    log_debug("calcDistanceCalib (Baltora) save offsets to measurement");
    write_offsets(made, measurement);
    log_debug("calcDistanceCalib (Baltora) verify distance calibration");
    // No recorded image is needed, since the check takes only the number of rows, columns and
    // channels from the frame.
    return verify_distanceCalib(made, measurement, calibration.get_dummy_frame());
}

// Checks in two stages: the size of each offset, then a trial cube made with them. A poor result
// is flagged in the measurement but still returns true; only a trial without a 16-bit cube returns
// false.
bool Baltora1::pimpl::verify_distanceCalib(baltora_common::offsets const& offsets, measurement_ptr& measurement,
                                           cv::Mat const& frame) const {
    log_info(translate("Verify distance calibration."), log_channel);
    auto const limit_x = static_cast<float>(distanceMaxOffsetX);
    auto const limit_y = static_cast<float>(distanceMaxOffsetY);
    for (cv::Point_<float> const& offset : offsets.get_cube_offsets().value()) {
        // An offset exactly at the limit passes: with a limit of 20 in x, 20 and -20 are accepted
        // and 20.5 is not. The first channel beyond it settles the matter, and the trial cube is
        // skipped.
        if (std::abs(offset.x) > limit_x || std::abs(offset.y) > limit_y) {
            log_debug("processCalibration_distance: found bad channel.");
            log_warning(translate("Poor distance calibration, parallax exceeds limits."), log_channel);
            flag_poor(measurement, "Poor distance calibration, parallax exceeds allowed limits");
            return true;
        }
    }

    log_debug("Testing distance calibration now.");
    auto const test = data::GenericData<std::uint16_t>::create(
        static_cast<std::uint64_t>(frame.rows), static_cast<std::uint64_t>(frame.cols),
        static_cast<std::uint64_t>(frame.channels()), data::MemoryFactory::host_args());
    // With every sample equal, shifting the channels cannot change a value that comes from inside
    // the frame. Whatever differs in the cube therefore has no source sample behind it.
    std::fill_n(test->get_data(), test->length(), test_level);
    // Asks for 16-bit output, because the cast below accepts no other element type and a null cube
    // counts as failure.
    auto const result = calibration.cubalize(test->freeze(), offsets, baltora_common::ProcessingDataType::uint16, {});
    auto const cube = std::dynamic_pointer_cast<data::GenericData<std::uint16_t const> const>(
        result.cube ? result.cube->freeze() : nullptr);
    if (!cube) {
        log_error(translate("Poor distance calibration for unspecified reasons."), log_channel);
        flag_poor(measurement, "Poor distance calibration for unspecified reasons");
        return false;
    }
    auto const size = calibration.get_cube_size();
    // Never past the array, whatever the calibration reports.
    std::uint64_t const count =
        std::min(std::accumulate(size.begin(), size.end(), std::uint64_t{1}, std::multiplies<>()), cube->length());
    std::uint16_t const* const values = cube->get_data();
    // One differing element is enough, and the search stops there.
    if (std::any_of(values, values + count, [](std::uint16_t value) { return value != test_level; })) {
        log_warning(translate("Distance offsets outside of operation range detected."), log_channel);
        log_info(translate("The distance recorded is invalid at the border of the image. This warning is typically "
                           "produced by calibrating the camera for a too-close distance."),
                 log_channel);
        log_info(translate("Alternatively: One or more channels could not be overlayed due to inconsistent light "
                           "conditions or low contrast in the respective channel."),
                 log_channel);
        flag_poor(measurement, "Poor distance calibration, it yields positions outside region of interest.");
    }
    return true;
}

}  // namespace vexlar::mods::baltora
