// The reflectance cube: the measurement's dark-subtracted counts over the white's, in 1/10000, on the CPU or,
// when CUDA is in use, on the GPU.
#include "baltora1_counts.hpp"
#include "baltora1_pimpl.hpp"

#include "vexlar/baltora_processing/cudaReflectance.hpp"
#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>

namespace vexlar::mods::baltora {
namespace {

namespace keys = common::literals_settings_file;
using data::IGenericData;

using typed_values = std::variant<std::uint8_t const*, std::uint16_t const*>;

// The values of a uint8 or uint16 reference cube; nothing for other element types.
std::optional<typed_values> values_of(IGenericData const* array) {
    // The pointer handed out is borrowed from the array, which must outlive it. A null array fails
    // both casts and gives nothing.
    if (auto const* u8 = dynamic_cast<data::GenericData<std::uint8_t const> const*>(array)) return u8->get_data();
    if (auto const* u16 = dynamic_cast<data::GenericData<std::uint16_t const> const*>(array)) return u16->get_data();
    return std::nullopt;
}

}  // namespace

// Works in place: cube holds the measurement's counts on entry and the reflectance on return, and
// info gains the flags. With the time correction on, a value is 10000 * (cube - dark * s0) /
// ((white - whiteDark * s2) * s1); with it off, the three factors are not used. Example without
// correction, 16-bit counts: cube 1200, dark 200, white 2200 and white dark 200 give 10000 * 1000
// / 2000 = 5000, half of the white.
template <class TDark, class TWhite, class TWhiteDark>
void reflectance_calculus_generic(std::array<unsigned long, 3>& size, cv::Mat& info, cv::Mat& darkInfo,
                                  cv::Mat whiteInfo, cv::Mat& whiteDarkInfo, std::uint16_t* cube, TDark const* dark,
                                  TWhite const* white, TWhiteDark const* whiteDark, double s0, double s1, double s2) {
    auto const& settings = common::settings_file::instance("");
    // Both settings are read once, at the first call of each template instance; later changes to
    // the settings do not reach that instance.
    static bool const correct = settings.get(keys::correct_ref_integration_time);
    static std::int32_t const tolerance = settings.get(keys::dark_underflow_tolerance_counts);
    auto const [columns, rows, channels] = size;
    for (unsigned long y = 0; y < rows; ++y) {
        auto* const words = info.ptr<std::uint16_t>(static_cast<int>(y));
        auto const* const dark_words = darkInfo.ptr<std::uint16_t>(static_cast<int>(y));
        auto const* const white_words = whiteInfo.ptr<std::uint16_t>(static_cast<int>(y));
        auto const* const white_dark_words = whiteDarkInfo.ptr<std::uint16_t>(static_cast<int>(y));
        for (unsigned long x = 0; x < columns; ++x) {
            // The pixel's own flags are kept and the references' saturation is merged in under
            // other values: 4 for the white, 8 for the dark, 16 for the white's dark. The loop
            // below also sets 8 and 16 for negative differences, so those two can have either
            // cause.
            std::uint16_t flags = static_cast<std::uint16_t>(words[x] | moved_saturation(dark_words[x], 8) |
                                                             moved_saturation(white_dark_words[x], 16) |
                                                             moved_saturation(white_words[x], 4));
            // A pixel's channels lie next to each other, row after row. With 10 columns and 25
            // channels, x = 3 in row y = 2 starts at (2 * 10 + 3) * 25 = 575.
            std::size_t const first = (y * columns + x) * channels;
            for (std::size_t k = first; k < first + channels; ++k) {
                // Differences in 32 bits: 16-bit counts far apart must not wrap.
                std::int32_t const d = counts(dark[k]);
                std::int32_t const n = std::int32_t{cube[k]} - (correct ? scaled(d, s0) : d);
                double numerator = 0.0;
                // A negative difference leaves the numerator at 0, so the result is 0. The flag is
                // for more than noise: with a tolerance of 5, -3 passes silently and -6 sets 8.
                if (n < 0) {
                    if (n < -tolerance) flags |= 8;
                } else {
                    numerator = 10000.0 * n;
                }
                std::int32_t const wd = counts(whiteDark[k]);
                std::int32_t const m = counts(white[k]) - (correct ? scaled(wd, s2) : wd);
                double denominator = m;
                // A white at or below its dark would divide by zero or turn the sign. The divisor
                // -1 makes a positive numerator negative, which ends as 0 below, and a zero
                // numerator stays 0. As with the dark, the flag waits until the tolerance is
                // exceeded.
                if (m <= 0) {
                    denominator = -1.0;
                    if (m < -tolerance) flags |= 16;
                }
                // s1 brings the white to the measurement's integration time. With a measurement of
                // 20 and a white of 10, s1 is 2, so equal differences of 1000 give 10000000 / 2000
                // = 5000.
                double const r = correct ? numerator / (denominator * s1) : numerator / denominator;
                // Larger values are clamped and flagged, because converting them to 16 bits would
                // be undefined. Exactly 65535 still fits: 65535.5 is truncated to 65535.
                if (r > 65535.0) {
                    cube[k] = 65535;
                    flags |= 32;
                } else if (r < 0.0) {
                    cube[k] = 0;
                } else {
                    cube[k] = static_cast<std::uint16_t>(r + 0.5);
                }
            }
            // Flags are gathered over the channels and stored once, so a single bad channel marks
            // the whole pixel.
            words[x] = flags;
        }
    }
}

#define HSPEX_REFLECTANCE_INSTANCE(TDark, TWhite, TWhiteDark)                                               \
    template void reflectance_calculus_generic<TDark, TWhite, TWhiteDark>(                                  \
        std::array<unsigned long, 3>&, cv::Mat&, cv::Mat&, cv::Mat, cv::Mat&, std::uint16_t*, TDark const*, \
        TWhite const*, TWhiteDark const*, double, double, double);
// The eight lines are the 2 * 2 * 2 combinations of 8- and 16-bit references. The template's body
// is in this source file, so callers elsewhere can link just to what is instantiated here.
HSPEX_REFLECTANCE_INSTANCE(std::uint16_t, std::uint16_t, std::uint16_t)
HSPEX_REFLECTANCE_INSTANCE(std::uint16_t, std::uint8_t, std::uint8_t)
HSPEX_REFLECTANCE_INSTANCE(std::uint16_t, std::uint8_t, std::uint16_t)
HSPEX_REFLECTANCE_INSTANCE(std::uint16_t, std::uint16_t, std::uint8_t)
HSPEX_REFLECTANCE_INSTANCE(std::uint8_t, std::uint16_t, std::uint16_t)
HSPEX_REFLECTANCE_INSTANCE(std::uint8_t, std::uint8_t, std::uint8_t)
HSPEX_REFLECTANCE_INSTANCE(std::uint8_t, std::uint16_t, std::uint8_t)
HSPEX_REFLECTANCE_INSTANCE(std::uint8_t, std::uint8_t, std::uint16_t)
#undef HSPEX_REFLECTANCE_INSTANCE

void Baltora1::reflectance_calculus_u16(std::array<unsigned long, 3>& size, cv::Mat& info, cv::Mat& darkInfo,
                                        cv::Mat whiteInfo, cv::Mat& whiteDarkInfo, std::uint16_t* cube,
                                        std::uint16_t const* dark, std::uint16_t const* white,
                                        std::uint16_t const* whiteDark, double s0, double s1, double s2) {
    // The move hands over the matrix header; the pixels of a cv::Mat are shared, not copied.
    reflectance_calculus_generic<std::uint16_t, std::uint16_t, std::uint16_t>(
        size, info, darkInfo, std::move(whiteInfo), whiteDarkInfo, cube, dark, white, whiteDark, s0, s1, s2);
}

// Cubalizes the raw frame to 16-bit counts, then turns that cube into reflectance in place and
// stores it. Wherever it returns early, no reflectance cube is stored, but the flags removed at
// the start are already gone.
void Baltora1::cubalize_ref(measurement_ptr& measurement, reference dark, reference white, reference whiteDark,
                            reference distance) const {
    auto const start = std::chrono::system_clock::now();
    pimpl::remove_flags_on_cube_assignment(measurement);
    static bool const correct = common::settings_file::instance("").get(keys::correct_ref_integration_time);

    auto const raw = data::genericdata_from_measurement(measurement.get(), impl->channelId);
    auto [dark_cube, dark_info] = impl->load_cube(dark);
    auto [white_cube, white_info] = impl->load_cube(white);
    auto [white_dark_cube, white_dark_info] = impl->load_cube(whiteDark);
    // Raw frame, dark and white are required; the white's dark alone has a substitute.
    if (!raw || !dark_cube || !white_cube) return;
    reference white_dark_source = whiteDark;
    if (!white_dark_cube) {
        log_debug("white's dark not set, using measurement's dark");
        white_dark_cube = dark_cube;
        white_dark_info = dark_info;
        // The source changes together with the cube, so that t_wd below is the time of the dark
        // really used.
        white_dark_source = dark;
    }

    auto const offsets = impl->getOffsets(distance, measurement.get());
    auto const result = impl->calibration.cubalize(raw, offsets, baltora_common::ProcessingDataType::uint16, {});
    // The casts share ownership with result, so what is written through cube and info is what
    // store_results receives.
    auto const cube = std::dynamic_pointer_cast<data::GenericData<std::uint16_t>>(result.cube);
    auto const info = std::dynamic_pointer_cast<data::GenericData<std::uint16_t>>(result.info);
    auto const dark_values = values_of(dark_cube.get());
    auto const white_values = values_of(white_cube.get());
    auto const white_dark_values = values_of(white_dark_cube.get());
    if (!cube || !info || !dark_values || !white_values || !white_dark_values) return;
    // References of another size are treated like missing ones rather than read out of bounds.
    if (!reference_fits(*cube, *dark_cube, dark_info) || !reference_fits(*cube, *white_cube, white_info) ||
        !reference_fits(*cube, *white_dark_cube, white_dark_info)) {
        log_warning(translate("A reference does not fit the cube size; no reflectance cube is made."), log_channel);
        return;
    }

    double const t_m = measurement->get_integrationTime();
    double const t_d = dark->get_integrationTime();
    double const t_w = white->get_integrationTime();
    double const t_wd = white_dark_source->get_integrationTime();
    // Scaled references need every time positive; otherwise the ratios would be infinite or NaN.
    if (correct && !(usable_time(t_m) && usable_time(t_d) && usable_time(t_w) && usable_time(t_wd))) {
        log_error(translate("The integration times give no usable ratio; no reflectance cube is made."), log_channel);
        return;
    }
    // Each ratio scales a reference to the time of the counts it is applied to. With t_m = 20, t_d
    // = 10, t_w = 5 and t_wd = 10, s0 is 2, s1 is 4 and s2 is 0.5.
    double const s0 = t_m / t_d;
    double const s1 = t_m / t_w;
    double const s2 = t_w / t_wd;

    if (common::cudaUse(false)) {
        auto const on_device = [](cv::Mat const& layer) {
            return data::GenericData<std::uint16_t>::create(layer, cuda_optimised())->freeze();
        };
        auto const cuda_dark_info = on_device(dark_info);
        auto const cuda_white_info = on_device(white_info);
        // When the measurement's dark stands in for the white's, its info layer is reused rather
        // than created a second time.
        auto const cuda_white_dark_info = white_dark_source == whiteDark ? on_device(white_dark_info) : cuda_dark_info;
        cuda::baltora::cudaReflectance(cube, info, dark_cube, cuda_dark_info, white_cube, cuda_white_info,
                                       white_dark_cube, cuda_white_dark_info, s0, s1, s2, std::nullopt);
        prefetch(result);
    } else {
        // The matrix wraps info's memory without copying, so flags set by the calculation land
        // directly in the result.
        cv::Mat info_matrix(static_cast<int>(info->getRows()), static_cast<int>(info->getColumns()), CV_16UC1,
                            info->get_data());
        auto size = impl->calibration.get_cube_size();
        // The element types are known only at run time; visit picks the matching one of the eight
        // template instances.
        std::visit(
            // Named captures: clang 14 cannot capture structured bindings.
            [&, &dark_info = dark_info, &white_info = white_info, &white_dark_info = white_dark_info](
                auto const* d, auto const* w, auto const* wd) {
                reflectance_calculus_generic(size, info_matrix, dark_info, white_info, white_dark_info,
                                             cube->get_data(), d, w, wd, s0, s1, s2);
            },
            *dark_values, *white_values, *white_dark_values);
    }
    store_results(*impl, measurement, result, data::CaptureMode::Cube_Reflectance, data::CaptureMode::Cube_Reflectance,
                  offsets, distance);

    namespace names = data::literals;
    impl->ref_consistency(measurement.get(), measurement.get(), dark, "Dark", names::err_inttime_flag_name_dark,
                          names::err_temp_flag_name_dark);
    // With a dark of its own, the white is compared with that dark; without one, the measurement
    // is compared with the white directly.
    if (whiteDark != nullptr)
        impl->ref_consistency(measurement.get(), whiteDark, white, "White vs. Dark's white",
                              names::err_inttime_flag_name_whitedark, names::err_temp_flag_name_whitedark);
    else
        impl->ref_consistency(measurement.get(), measurement.get(), white, "White", names::err_inttime_flag_name_white,
                              names::err_temp_flag_name_white);
    // Reached only when a cube was made: the early returns record no profile step.
    measurement->addProfileStep("Cubalize_Reflectance", start, std::chrono::system_clock::now());
}

}  // namespace vexlar::mods::baltora
