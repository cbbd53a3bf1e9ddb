// The spectral-radiance cube: the measurement's dark-subtracted counts over those of a radiance source, scaled
// by the integration times and multiplied channel by channel with the source's calibration spectrum. The raw
// frame is either prepared sample by sample (on the GPU, or on the CPU) and assembled by the look-up table, or,
// with the forward algorithm, projected and multiplied with a cached per-channel correction.
#include "baltora1_counts.hpp"
#include "baltora1_pimpl.hpp"

#include "vexlar/baltora_common/kernel_arrays.hpp"
#include "vexlar/baltora_common/sprad_preparation.hpp"
#include "vexlar/baltora_processing/cudaPrepareSprad.hpp"
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/threads/mutex.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexlar::mods::baltora {
namespace {

namespace keys = common::literals_settings_file;
using baltora_common::count_type;
using baltora_common::offsets;
using data::GenericData;
using data::IGenericData;
using array_ptr = std::shared_ptr<IGenericData const>;

// What every path works with.
struct sprad_inputs {
    array_ptr raw;
    array_ptr dark;         // the dark reference's raw frame
    array_ptr sprad_white;  // "SpRad"
    array_ptr sprad_dark;   // "SpRadDark"
    data::Measurement const* sprad;
    double rd;  // dark over measurement time
    double rs;  // radiance source over measurement time
};

// The radiance source's calibration spectrum, one value per cube channel. `debug` is the path's debug line
// when the item is missing or of another type.
std::vector<float> calibration_spectrum(data::Measurement const* sprad, char const* debug) {
    if (sprad != nullptr) {
        auto const found = sprad->getData().find("SpRadCal");
        if (found != sprad->getData().end() && !found->second.empty())
            if (auto const spectrum = std::dynamic_pointer_cast<data::PointSpectrumData const>(found->second.front()))
                return spectrum->get_values();
    }
    log_debug(debug);
    throw common::exception_invalid_state(translate("invalid state exception"), 1);
}

// The GPU and CPU paths: every raw sample prepared, then assembled through the look-up table, which multiplies
// each cube channel by its spectrum value.
baltora_common::cubalize_return_t prepared_cube(Baltora1::pimpl const& module, sprad_inputs const& in,
                                                offsets const& used, bool on_gpu) {
    data::MemoryFactory::FactoryArgs args = on_gpu ? cuda_optimised() : data::MemoryFactory::host_args();
    args.pinned = true;
    data::MemoryFactory::FactoryArgs zeroed = args;
    zeroed.zero = true;
    std::array<std::uint64_t, 3> const dims{in.raw->getColumns(), in.raw->getRows(), in.raw->getChannels()};
    auto const prepared = GenericData<float>::create(dims.data(), args);
    auto const prepared_info = GenericData<std::uint16_t>::create(dims.data(), zeroed);
    // The references' info layers add nothing here: one all-zero layer stands in for the three.
    auto const no_info = GenericData<std::uint16_t>::create(dims.data(), zeroed)->freeze();
    if (on_gpu) {
        // The frames come from the camera in host memory; the kernel reads their device side.
        for (IGenericData const* frame : {in.raw.get(), in.dark.get(), in.sprad_white.get(), in.sprad_dark.get()})
            if (frame != nullptr) frame->moveTo(args);
        cuda::baltora::cudaPrepareSprad(prepared, prepared_info, in.raw, in.dark, no_info, in.sprad_white, no_info,
                                        in.sprad_dark, no_info, in.rd, in.rs, std::nullopt);
    } else {
        baltora_common::hostPrepareSprad(prepared, prepared_info, in.raw, in.dark, no_info, in.sprad_white, no_info,
                                         in.sprad_dark, no_info, in.rd, in.rs);
    }

    std::vector<float> const values = calibration_spectrum(in.sprad, "calc_correction: invalid sprad");
    auto const spectrum = GenericData<float>::create(1, 1, values.size(), args);
    std::ranges::copy(values, spectrum->get_data());
    auto result = module.calibration.cubalizePrepared(prepared, prepared_info, spectrum->freeze(), used,
                                                      baltora_common::ProcessingDataType::float32, std::nullopt);
    if (on_gpu) prefetch(result);
    return result;
}

// The count type of a single-channel 8- or 16-bit matrix; none for anything else.
std::optional<count_type> count_type_of(cv::Mat const& matrix) {
    if (matrix.type() == CV_8UC1) return count_type::uint8;
    if (matrix.type() == CV_16UC1) return count_type::uint16;
    return std::nullopt;
}

std::optional<count_type> first_channel_type(baltora_processing::process_no_disp_return_t const& projected) {
    if (projected.channels.empty()) return std::nullopt;
    return count_type_of(projected.channels.front().image);
}

// One projected channel: (raw − dark) × correction × rs; a negative difference flags bit 8 and stays negative.
template <class Raw, class Dark>
cv::Mat corrected_channel(cv::Mat const& raw, cv::Mat const& dark, cv::Mat const& correction, cv::Mat& info,
                          bool correct, double rd, double rs) {
    cv::Mat out(raw.size(), CV_32FC1);
    for (int y = 0; y < raw.rows; ++y) {
        auto const* const raw_row = raw.ptr<Raw>(y);
        auto const* const dark_row = dark.ptr<Dark>(y);
        auto const* const factor_row = correction.ptr<float>(y);
        auto* const words = info.ptr<std::uint16_t>(y);
        auto* const values = out.ptr<float>(y);
        for (int x = 0; x < raw.cols; ++x) {
            std::int32_t const b = counts(dark_row[x]);
            // In 32 bits: a scaled dark beyond 16 bits must not wrap.
            std::int32_t const diff = counts(raw_row[x]) - (correct ? scaled(b, rd) : b);
            if (diff < 0) words[x] |= 8;
            float const product = static_cast<float>(diff) * factor_row[x];
            values[x] = static_cast<float>(static_cast<double>(product) * rs);
        }
    }
    return out;
}

// The forward algorithm: the channels projected, corrected with the cached per-channel correction, then
// corrected for dispersion and multiplied by the spectrum.
baltora_common::cubalize_return_t forward_cube(Baltora1::pimpl const& module, sprad_inputs const& in,
                                               offsets const& used, bool correct) {
    auto const& calibration = module.calibration;
    auto projected = calibration.process_no_disp(in.raw->to_mat_const(), used);
    std::vector<cv::Mat> const corrections = module.calc_correction(in.sprad, used);
    auto const projected_dark = calibration.process_no_disp(in.dark->to_mat_const(), used);
    cv::Mat info = projected.saturation_mask.clone();
    for (int y = 0; y < info.rows; ++y) {
        auto const* const dark_words = projected_dark.saturation_mask.ptr<std::uint16_t>(y);
        auto* const words = info.ptr<std::uint16_t>(y);
        for (int x = 0; x < info.cols; ++x) words[x] |= moved_saturation(dark_words[x], 8);
    }

    auto const raw_type = first_channel_type(projected);
    if (!raw_type) baltora_common::refuse("invalid raw pixelformat (cubalize_sprad)");
    auto const dark_type = first_channel_type(projected_dark);
    if (!dark_type) baltora_common::refuse("invalid dark pixelformat (cubalize_sprad)");
    auto const white_type = count_type_of(in.sprad_white->to_mat_const());
    if (!white_type) baltora_common::refuse("invalid sprad white pixelformat (cubalize_sprad)");
    auto const sprad_dark_type = count_type_of(in.sprad_dark->to_mat_const());
    if (!sprad_dark_type) baltora_common::refuse("invalid sprad dark pixelformat (cubalize_sprad)");
    if (*white_type != *sprad_dark_type) baltora_common::refuse("invalid sprad pixelformat (cubalize_sprad)");

    std::vector<float> const spectrum = calibration_spectrum(in.sprad, "calc_coreciton: invalid sprad");
    std::uint64_t const cube_channels = calibration.get_cube_size()[2];
    if (spectrum.size() < cube_channels)
        baltora_common::refuse("sprad calibration has fewer values than the cube channels (cubalize_sprad)");

    std::vector<baltora_common::projected_channel> out;
    for (std::size_t k = 0; k < projected.channels.size(); ++k) {
        cv::Mat const& raw = projected.channels[k].image;
        baltora_common::visit_count_type(*raw_type, [&]<class Raw>(std::type_identity<Raw>) {
            baltora_common::visit_count_type(*dark_type, [&]<class Dark>(std::type_identity<Dark>) {
                out.push_back({corrected_channel<Raw, Dark>(raw, projected_dark.channels[k].image, corrections[k], info,
                                                            correct, in.rd, in.rs),
                               projected.channels[k].index});
            });
        });
    }

    auto const cube = std::dynamic_pointer_cast<GenericData<float>>(calibration.apply_disp(out, used));
    if (!cube) throw common::exception_invalid_state(translate("invalid state exception"), 1);
    float* const values = cube->get_data();
    std::uint64_t const channels = cube->getChannels();
    std::uint64_t const pixels = cube->getRows() * cube->getColumns();
    for (std::uint64_t p = 0; p < pixels; ++p)
        for (std::uint64_t c = 0; c < channels; ++c) values[p * channels + c] *= spectrum[c];
    return {cube, GenericData<std::uint16_t>::create(info, data::MemoryFactory::host_args())};
}

}  // namespace

std::vector<cv::Mat> Baltora1::pimpl::calc_correction(data::Measurement const* sprad, offsets const& used) const {
    try {
        // Held for the whole computation, so that concurrent measurements with one reference share it.
        threads::callback_safe_lock<threads::mutex> const lock(correctionMutex);
        auto const white = data::genericdata_from_measurement(sprad, "SpRad");
        auto const dark = data::genericdata_from_measurement(sprad, "SpRadDark");
        if (!white || !dark) throw common::exception_corrupted_calibration(translate("Invalid spectral radiance."), 1);
        if (white == correctionSpRad && dark == correctionSpRadDark && used == correctionOffsets) return correction;
        if (!baltora_common::same_shape(*white, *dark))
            baltora_common::refuse("sprad references sizes not equal (calc_correction)");

        auto const projected_dark = calibration.process_no_disp(dark->to_mat_const(), used);
        auto const projected_white = calibration.process_no_disp(white->to_mat_const(), used);
        std::vector<cv::Mat> made;
        for (std::size_t k = 0; k < projected_white.channels.size(); ++k) {
            cv::Mat const& s_image = projected_white.channels[k].image;
            double const scale = s_image.depth() == CV_8U ? 16.0 : 1.0;
            cv::Mat s, t;
            s_image.convertTo(s, CV_64F);
            projected_dark.channels.at(k).image.convertTo(t, CV_64F);
            cv::Mat factor(s.size(), CV_32FC1);
            for (int y = 0; y < factor.rows; ++y) {
                auto const* const white_row = s.ptr<double>(y);
                auto const* const dark_row = t.ptr<double>(y);
                auto* const values = factor.ptr<float>(y);
                for (int x = 0; x < factor.cols; ++x) {
                    double const difference = white_row[x] - dark_row[x];
                    values[x] = difference > 0.0 ? static_cast<float>(1.0 / (scale * difference)) : 0.0f;
                }
            }
            made.push_back(factor);
        }
        // Replaced only when every channel is done: a failure keeps the previous correction.
        correctionSpRad = white;
        correctionSpRadDark = dark;
        correctionOffsets = used;
        correction = std::move(made);
        return correction;
    } catch (std::exception const&) {
        // Logged once the lock is released: a log callback may call back into the module.
        log_exception(translate("Calculate spectral radiance correction failed. (unexpected error)."), log_channel);
        throw;
    }
}

void Baltora1::cubalize_sprad(measurement_ptr& measurement, reference dark, reference, reference sprad,
                              reference distance) const {
    auto const start = std::chrono::system_clock::now();
    pimpl::remove_flags_on_cube_assignment(measurement);
    static bool const correct = common::settings_file::instance("").get(keys::correct_ref_integration_time);

    sprad_inputs in{data::genericdata_from_measurement(measurement.get(), impl->channelId),
                    data::genericdata_from_measurement(dark, impl->channelId),
                    nullptr,
                    nullptr,
                    sprad,
                    0.0,
                    0.0};
    if (!in.raw || !in.dark) return;
    auto const used = impl->getOffsets(distance, measurement.get());
    in.sprad_white = data::genericdata_from_measurement(sprad, "SpRad");
    in.sprad_dark = data::genericdata_from_measurement(sprad, "SpRadDark");

    bool const on_gpu = common::cudaUse(false);
    bool const forward = !on_gpu && !impl->calibration.get_use_lut();
    // References of another size are never read out of bounds: the forward path refuses them, the prepared
    // paths treat them like missing ones.
    bool const fits = std::ranges::all_of(
        std::array{in.dark.get(), in.sprad_white.get(), in.sprad_dark.get()},
        [&](IGenericData const* array) { return array == nullptr || baltora_common::same_shape(*array, *in.raw); });
    if (!fits) {
        if (forward) baltora_common::refuse("sprad references sizes not equal to raw (cubalize_sprad)");
        log_warning(translate("A reference does not fit the raw frame's size; no spectral radiance cube is made."),
                    log_channel);
        return;
    }

    double const t_m = measurement->get_integrationTime();
    // The source's time scales every value; the dark's only when references are scaled.
    bool const usable = usable_time(t_m) && (sprad == nullptr || usable_time(sprad->get_integrationTime())) &&
                        (!correct || usable_time(dark->get_integrationTime()));
    if (!usable) {
        log_error(translate("The integration times give no usable ratio; no spectral radiance cube is made."),
                  log_channel);
        return;
    }
    in.rd = dark->get_integrationTime() / t_m;
    in.rs = sprad != nullptr ? sprad->get_integrationTime() / t_m : 0.0;

    auto const result = forward ? forward_cube(*impl, in, used, correct) : prepared_cube(*impl, in, used, on_gpu);
    store_results(*impl, measurement, result, data::CaptureMode::Cube_SpectralRadiance, data::CaptureMode::Cube_Raw,
                  used, distance, true);
    impl->ref_consistency(measurement.get(), measurement.get(), dark, "Dark",
                          data::literals::err_inttime_flag_name_dark, data::literals::err_temp_flag_name_dark);
    measurement->addProfileStep("Cubalize_SpRad", start, std::chrono::system_clock::now());
}

}  // namespace vexlar::mods::baltora
