// The raw and dark-subtracted cubes: the raw frame assembled into a cube and, for the second, the dark
// reference's cube subtracted on the CPU or, when CUDA is in use, on the GPU.
#include "baltora1_counts.hpp"
#include "baltora1_pimpl.hpp"

#include "vexlar/baltora_processing/dark_subtract.hpp"
#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vexlar::mods::baltora {
namespace {

namespace keys = common::literals_settings_file;
using data::GenericData;
using data::IGenericData;
using data::CaptureMode::CaptureMode;

// The setting is read once per process, while the CUDA abilities are asked for on each call.
// Either overlap or unified addressing is enough.
bool prefetching_wanted() {
    static bool const wanted = common::settings_file::instance("").get(keys::enable_cube_prefetching);
    return wanted && (common::cudaOverlap() || common::cudaUnifiedAddressing());
}

// Dark subtraction on the CPU, in the counts of the cube's own element type: an 8-bit dark counts
// sixteen-fold against a 16-bit cube, a 16-bit dark a sixteenth against an 8-bit cube.
struct cpu_dark {
    double ratio;  // applied when set
    // When false, the dark is subtracted as recorded and the ratio is ignored.
    bool correct;
    // Counts by which the dark may exceed the sample before the pixel is flagged.
    std::int64_t tolerance;

    // Works in place, and indexes the dark with the cube's own dimensions. Both arrays must
    // therefore agree in size and layout, and the dark's info needs one 16-bit word per pixel;
    // reference_fits has to confirm this first.
    template <class TCube, class TDark>
    void operator()(GenericData<TCube>& cube, GenericData<std::uint16_t>& info, GenericData<TDark const> const& dark,
                    cv::Mat const& dark_info) const {
        std::size_t const columns = cube.getColumns();
        std::size_t const rows = cube.getRows();
        std::size_t const channels = cube.getChannels();
        TCube* const values = cube.get_data();
        TDark const* const dark_values = dark.get_data();
        std::uint16_t* const words = info.get_data();
        for (std::size_t y = 0; y < rows; ++y) {
            auto const* dark_words = dark_info.ptr<std::uint16_t>(static_cast<int>(y));
            for (std::size_t x = 0; x < columns; ++x) {
                // The cube's own flags are kept and the dark's are added. A dark word of 1
                // (saturated) arrives as 8, so the pixel is not mistaken for one saturated in the
                // raw frame itself.
                auto flags = static_cast<std::uint16_t>(words[y * columns + x] | moved_saturation(dark_words[x], 8));
                // All channels of a pixel lie next to each other: with 100 columns and 4 channels,
                // the pixel at x = 2, y = 1 starts at element 408.
                std::size_t const first = (y * columns + x) * channels;
                for (std::size_t c = 0; c < channels; ++c) {
                    std::int32_t const v = values[first + c];
                    std::int32_t d = dark_values[first + c];
                    // Raised before the scaling, so the fraction of the scaled value is cut off in
                    // the finer counts: a dark of 5 at ratio 1.5 becomes 80 and then 120.
                    if constexpr (std::is_same_v<TCube, std::uint16_t> && std::is_same_v<TDark, std::uint8_t>) d *= 16;
                    if (correct) d = scaled(d, ratio);
                    // Divided only after the scaling, to lose less to truncation: a dark of 31 at
                    // ratio 2 gives 62 / 16 = 3, while dividing first would give 1 * 2 = 2.
                    if constexpr (std::is_same_v<TCube, std::uint8_t> && std::is_same_v<TDark, std::uint16_t>) d /= 16;
                    std::int32_t const diff = v - d;
                    // Judged on the signed difference, before the clamp hides it. With a tolerance
                    // of 5, a sample of 100 and a dark of 105 pass, while a dark of 106 sets the
                    // bit. One such channel marks the whole pixel.
                    if (diff < -tolerance) flags |= 8;
                    // Without the clamp, a difference of -6 would wrap to 65530 in a 16-bit cube.
                    values[first + c] =
                        static_cast<TCube>(std::clamp<std::int32_t>(diff, 0, std::numeric_limits<TCube>::max()));
                }
                words[y * columns + x] = flags;
            }
        }
    }
};

// Calls visit with the typed cube and dark: uint8 or uint16 each; false for any other pair.
template <class Visit>
bool visit_dark_pair(std::shared_ptr<IGenericData> const& cube, std::shared_ptr<IGenericData const> const& dark,
                     Visit&& visit) {
    // Settles the dark's type once the cube's is known, so that visit is instantiated for all four
    // pairs.
    auto const with_cube = [&]<class TCube>(GenericData<TCube>& typed_cube) {
        if (auto const d8 = std::dynamic_pointer_cast<GenericData<std::uint8_t const> const>(dark)) {
            visit(typed_cube, *d8);
            return true;
        }
        if (auto const d16 = std::dynamic_pointer_cast<GenericData<std::uint16_t const> const>(dark)) {
            visit(typed_cube, *d16);
            return true;
        }
        return false;
    };
    if (auto const c8 = std::dynamic_pointer_cast<GenericData<std::uint8_t>>(cube)) return with_cube(*c8);
    if (auto const c16 = std::dynamic_pointer_cast<GenericData<std::uint16_t>>(cube)) return with_cube(*c16);
    return false;
}

// Runs the same dispatch with a visitor that does nothing, so the answer cannot drift from what
// visit_dark_pair accepts. A null cube or dark fails every cast and gives false.
bool usable_pair(std::shared_ptr<IGenericData> const& cube, std::shared_ptr<IGenericData const> const& dark) {
    return visit_dark_pair(cube, dark, [](auto&, auto const&) {});
}

}  // namespace

// Both arrays are dereferenced without a test, so callers must first make sure that the cube and
// the info exist.
void prefetch(baltora_common::cubalize_return_t const& result) {
    if (!prefetching_wanted()) return;
    result.info->synchronize(false);
    result.cube->synchronize(false);
}

// Common last stage of the raw and the dark-subtracted cube. The steps depend on their order,
// because assigning the cube also deletes items from the measurement.
void store_results(Baltora1::pimpl const& module, Baltora1::measurement_ptr& measurement,
                   baltora_common::cubalize_return_t const& result, CaptureMode mode, CaptureMode previewMode,
                   baltora_common::offsets const& offsets, data::Measurement const* distance, bool normalisedPreview) {
    // From here on both arrays are used in read-only form, so every change to their contents has
    // to be finished before the call.
    std::shared_ptr<IGenericData const> cube = result.cube->freeze();
    cv::Mat const info = result.info->freeze()->to_mat_const();
    module.extractPreviewFromCube(measurement, cube, distance, normalisedPreview, previewMode);
    module.assign_cube(measurement, data::literals::cube_name, mode, static_cast<int>(module.bitDepth), cube,
                       module.calibration.get_cube_size(), module.calibration.get_wavelengths(), info);
    auto const& names = used_offsets_items;
    // Must follow assign_cube, which removes most of these items as remains of an earlier cube;
    // saved sooner, the offsets would be lost.
    offsets.saveToMeasurement(measurement, names[0], names[1], names[2], names[3], names[4], names[5], names[6],
                              names[7]);
    module.store_as_image(info, measurement, data::literals::cube_info_name, false);
}

// Guards the index arithmetic of the subtraction, which applies the cube's dimensions to the
// reference without further bounds checks. The memory layout counts too: equal sizes in another
// channel order would pair the wrong samples.
bool reference_fits(IGenericData const& cube, IGenericData const& reference, cv::Mat const& info) {
    return reference.getColumns() == cube.getColumns() && reference.getRows() == cube.getRows() &&
           reference.getChannels() == cube.getChannels() && reference.getMemoryLayout() == cube.getMemoryLayout() &&
           info.type() == CV_16UC1 && static_cast<std::uint64_t>(info.rows) == cube.getRows() &&
           static_cast<std::uint64_t>(info.cols) == cube.getColumns();
}

data::MemoryFactory::FactoryArgs cuda_optimised() {
    data::MemoryFactory::FactoryArgs args;
    args.type = 2;
    args.pinned = true;
    return args;
}

// The earlier cube's flags go first, so they are gone even when a missing raw frame ends the call
// early. Such an end is silent: no cube is assigned and no profile step added.
void Baltora1::cubalize_raw(measurement_ptr& measurement, reference distance) const {
    auto const start = std::chrono::system_clock::now();
    pimpl::remove_flags_on_cube_assignment(measurement);
    auto const raw = data::genericdata_from_measurement(measurement.get(), impl->channelId);
    if (!raw) return;
    auto const offsets = impl->getOffsets(distance, measurement.get());
    auto const result = impl->calibration.cubalize(raw, offsets, baltora_common::ProcessingDataType::raw_depth, {});
    if (!result.cube || !result.info) return;
    prefetch(result);
    store_results(*impl, measurement, result, data::CaptureMode::Cube_Raw, data::CaptureMode::Cube_Raw, offsets,
                  distance);
    measurement->addProfileStep("Cubalize_Raw", start, std::chrono::system_clock::now());
}

void Baltora1::cubalize_ds(measurement_ptr& measurement, reference dark, reference distance) const {
    auto const start = std::chrono::system_clock::now();
    pimpl::remove_flags_on_cube_assignment(measurement);
    auto const& settings = common::settings_file::instance("");
    // Both settings are fixed at the first call and hold for all modules in the process.
    static bool const correct = settings.get(keys::correct_ref_integration_time);
    static std::int64_t const tolerance = settings.get(keys::dark_underflow_tolerance_counts);

    auto const raw = data::genericdata_from_measurement(measurement.get(), impl->channelId);
    auto const [dark_cube, dark_info] = impl->load_cube(dark);
    if (!raw) return;
    auto const offsets = impl->getOffsets(distance, measurement.get());
    auto const result = impl->calibration.cubalize(raw, offsets, baltora_common::ProcessingDataType::raw_depth, {});
    // Also catches a missing dark: load_cube then returns no array, which fits no pair. The lines
    // below rely on this when they dereference dark and its cube.
    if (!result.cube || !result.info || !usable_pair(result.cube, dark_cube)) return;
    if (!reference_fits(*result.cube, *dark_cube, dark_info)) {
        log_warning(translate("The dark reference does not fit the cube size; no dark-subtracted cube is made."),
                    log_channel);
        return;
    }

    // Scales the dark to the exposure of this measurement: a time of 20 against a dark taken at 10
    // gives 2, so a dark count of 50 is subtracted as 100.
    double ratio = measurement->get_integrationTime() / dark->get_integrationTime();
    // A dark time of 0 gives infinity, or NaN if both times are 0. A ratio of 0 is refused as
    // well, since it would erase the dark.
    bool const usable_ratio = std::isfinite(ratio) && ratio > 0.0;
    // The switch is tested last, so it is used up only when the warning is really due.
    if (correct && !usable_ratio && impl->warnDarkRatio.exchange(false))
        log_warning(translate("The integration times give no usable ratio; the dark is subtracted unscaled."),
                    log_channel);
    if (!usable_ratio) ratio = 1.0;

    if (!common::cudaUse(false)) {
        cpu_dark const subtract{ratio, correct && usable_ratio, tolerance};
        // A named capture: clang 14 cannot capture structured bindings.
        visit_dark_pair(result.cube, dark_cube, [&, &dark_info = dark_info](auto& cube, auto const& typed_dark) {
            subtract(cube, *result.info, typed_dark, dark_info);
        });
    } else {
        // The dark's info is a cv::Mat, so it is turned into the array type used for the GPU call.
        auto const cuda_dark_info = data::GenericData<std::uint16_t>::create(dark_info, cuda_optimised())->freeze();
        cuda::baltora::cudaDarkSubtract(result.cube, result.info, dark_cube, cuda_dark_info, ratio);
        prefetch(result);
    }
    store_results(*impl, measurement, result, data::CaptureMode::Cube_DarkSubtract, data::CaptureMode::Cube_Raw,
                  offsets, distance);
    // Has to come after store_results: assigning the cube deletes these two flags, so a mismatch
    // recorded earlier would vanish. The measurement is both the one compared and the one that
    // receives the flags.
    impl->ref_consistency(measurement.get(), measurement.get(), dark, "Dark",
                          data::literals::err_inttime_flag_name_dark, data::literals::err_temp_flag_name_dark);
    measurement->addProfileStep("Cubalize_DS", start, std::chrono::system_clock::now());
}

}  // namespace vexlar::mods::baltora
