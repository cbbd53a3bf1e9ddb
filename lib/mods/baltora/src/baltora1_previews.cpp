// The 8-bit images shown to a user: the preview of one channel, from the raw frame or from a fresh cube, and
// the corrected panchromatic image of products with a panchromatic sensor.
#include "baltora1_pimpl.hpp"

#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/cuda/computation/convertTo.h"
#include "vexlar/cuda/computation/extractChannels.h"
#include "vexlar/cuda/computation/normalize.h"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <opencv2/core.hpp>

namespace vexlar::mods::baltora {
namespace {

namespace names = data::literals;
using data::GenericData;
using data::IGenericData;

// Fixed factors of the 8-bit conversion: 16-bit pan images, 16-bit counts, other values (reflectance in
// 1/10000 and floats).
constexpr double pan_factor = 0.25;
// A sixteenth: a count of 4080 becomes 255, and higher counts saturate there.
constexpr double count_factor = 0.0625;
// Full reflectance, 10000, becomes 255.
constexpr double other_factor = 0.0255;

// OpenCV rounds and saturates here, so values beyond 255 after scaling turn white instead of
// wrapping round. The result has its own pixels and the input is left as it was.
cv::Mat to_8bit(cv::Mat const& image, double factor) {
    cv::Mat converted;
    image.convertTo(converted, CV_8U, factor);
    return converted;
}

// The setting "normalization_adjustment_factor", read on every call.
float normalisation_factor() {
    auto const& key = common::literals_settings_file::normalization_adjustment_factor;
    auto const property = common::settings_file::instance("").get_property(std::string(key.name));
    auto const value = common::pugixml::evaluate_attribute_optional<float>(property.node().attribute("value"));
    // A missing, unreadable or non-finite setting gives the default, so NaN or infinity cannot
    // reach the scale factor.
    return value && std::isfinite(*value) ? *value : key.default_value;
}

// Normalisation of the GPU path: {target, reference, maximum}; a negative reference stands for the mean.
struct gpu_scale {
    float target, reference, maximum;
};

// A wish to normalise outranks the element type. Otherwise 8-bit data keeps its scale, 16-bit data
// is scaled so that 10000 (reflectance) or 4095 (other modes) maps to 255, and other types are
// scaled by their mean. The casts name mutable element types, so this must be called before the
// channel is frozen.
gpu_scale gpu_scale_for(IGenericData const& channel_array, bool normalise, data::CaptureMode::CaptureMode mode) {
    if (normalise) return {96.0f, -1.0f, 255.0f};
    if (dynamic_cast<GenericData<std::uint8_t> const*>(&channel_array) != nullptr) return {255.0f, 255.0f, 255.0f};
    if (dynamic_cast<GenericData<std::uint16_t> const*>(&channel_array) != nullptr)
        return {255.0f, mode == data::CaptureMode::Cube_Reflectance ? 10000.0f : 4095.0f, 255.0f};
    return {96.0f, -1.0f, 255.0f};
}

// Normalising brings the channel's mean to the setting times 255: with a setting of 0.4 and a mean
// of 1000 the factor is 0.4 * 255 / 1000 = 0.102, and the mean lands at 102. Without it the depth
// alone decides, and for 16-bit data also the mode.
double cpu_factor(cv::Mat const& channel_image, bool normalise, data::CaptureMode::CaptureMode mode) {
    if (normalise) {
        double const mean = cv::mean(channel_image)[0];
        // A black channel stays black instead of dividing by zero.
        return mean != 0.0 ? normalisation_factor() * 255.0 / mean : 0.0;
    }
    switch (channel_image.depth()) {
    case CV_8U: return 1.0;
    case CV_16U: return mode == data::CaptureMode::Cube_Reflectance ? other_factor : count_factor;
    default: return other_factor;
    }
}

void store_preview(Baltora1::measurement_ptr& measurement, std::shared_ptr<IGenericData const> preview) {
    measurement->addDataElement(names::preview_name, {std::move(preview)});
}

}  // namespace

// Scales the principal channel by cube channels over physical channels. With 50 of 100 channels,
// principal 25 gives 12.5 and so 13; principal 99 gives 49.5, rounds to 50 and is held at the last
// index, 49.
unsigned Baltora1::pimpl::preview_channel(std::uint64_t cubeChannels, std::uint64_t physicalChannels,
                                          std::uint32_t principal) {
    // A binned cube has fewer channels than the sensor: halves go away from zero.
    double const scaled = std::round(static_cast<double>(cubeChannels) / static_cast<double>(physicalChannels) *
                                     static_cast<double>(principal));
    // The negated comparison is deliberate: NaN, as from 0 / 0, fails every comparison, and a
    // plain "scaled <= 0.0" would let it through to the integer conversion.
    if (!(scaled > 0.0)) return 0;  // NaN too
    double const last = cubeChannels > 0 ? static_cast<double>(cubeChannels - 1) : 0.0;
    return static_cast<unsigned>(std::min(scaled, last));
}

// With pan false, a panchromatic image is stored under the ordinary preview name.
void Baltora1::calcPreview(measurement_ptr& measurement, reference distance) const {
    impl->calcPreview(measurement, distance, false);
}

// Prefers the panchromatic frame and falls back to the principal channel of the raw spectral
// frame. When the measurement holds neither frame it is left unchanged.
void Baltora1::pimpl::calcPreview(measurement_ptr& measurement, data::Measurement const* distance, bool pan) const {
    auto const start = std::chrono::system_clock::now();
    // Both tags are needed to skip the work. An 8-bit pan image is stored without a 16-bit
    // companion, so by itself it does not stop a new calculation.
    if (measurement->has_tag(names::pan_name) && measurement->has_tag(names::pan_name16)) return;

    if (channelIdPan) {
        if (auto const frame = data::mat_from_measurement(measurement.get(), *channelIdPan)) {
            auto const [image, info] = calibration.calc_pan(*frame, getOffsets(distance, measurement.get()));
            // Stored ahead of the format check, so the info layer is kept even when the image's
            // type is not supported.
            store_as_image(info, measurement, names::pan_info_name, false);
            std::string const& shown = pan ? names::pan_name : names::preview_name;
            if (image.type() == CV_16UC1) {
                if (pan) store_as_image(image, measurement, names::pan_name16, false);
                store_as_image(to_8bit(image, pan_factor), measurement, shown, false);
            } else if (image.type() == CV_8UC1) {
                store_as_image(image, measurement, shown, false);
            } else {
                // No image is stored in this case, and the spectral frame is not tried instead,
                // since the return below applies to all three branches.
                log_warning(translate("Panchromatic image format not supported."), log_channel);
            }
            return;
        }
    }

    if (!data::mat_from_measurement(measurement.get(), channelId)) return;
    auto const offsets = getOffsets(distance, measurement.get());
    cv::Mat const preview = calibration.get_preview(data::genericdata_from_measurement(measurement.get(), channelId),
                                                    principalChannel, offsets);
    store_as_image(to_8bit(preview, preview.type() == CV_16UC1 ? count_factor : 1.0), measurement, names::preview_name,
                   false);
    // Reached on the spectral path alone; the panchromatic path returns earlier and records no
    // profile step.
    measurement->addProfileStep("CalculatePreview", start, std::chrono::system_clock::now());
}

void Baltora1::pimpl::extractPreviewFromCube(measurement_ptr& measurement, std::shared_ptr<IGenericData const>& cube,
                                             data::Measurement const* distance, bool normalise,
                                             data::CaptureMode::CaptureMode mode) const {
    if (channelIdPan) {
        if (auto const frame = data::mat_from_measurement(measurement.get(), *channelIdPan)) {
            auto const [image, info] = calibration.calc_pan(*frame, getOffsets(distance, measurement.get()));
            store_as_image(info, measurement, names::pan_info_name, false);
            store_as_image(image, measurement, names::pan_name, false);
        }
        // A product with a pan channel gets no preview from the cube, even when the pan frame is
        // absent. calcPreview differs here and falls back to the spectral frame.
        return;
    }

    unsigned const c = preview_channel(cube->getChannels(), calibration.get_physical_channel_count(), principalChannel);
    // The old preview goes first, so a failure further down leaves no preview rather than one that
    // belongs to another cube.
    measurement->del_Data(names::preview_name);

    int const memory = cube->getMemoryType();
    // Both conditions must hold for the GPU path; a cube with another memory type is handled by
    // the CPU path below even when CUDA is in use.
    if (common::cudaUse(false) && (memory == 1 || memory == 2)) {
        log_debug("Preview extracted from channel " + std::to_string(c));
        std::shared_ptr<IGenericData> extracted = cuda::computation::extractChannel(cube, c, false);
        auto const [target, reference, maximum] = gpu_scale_for(*extracted, normalise, mode);
        cuda::computation::normalizeInPlaceScaled(extracted, target, reference, maximum);
        std::shared_ptr<IGenericData const> preview = extracted->freeze();
        // Freezing makes the element type const, hence the const in this cast. The values are
        // already scaled by now, so the conversion uses a factor of 1.
        if (!std::dynamic_pointer_cast<GenericData<std::uint8_t const> const>(preview)) {
            auto const converted = cuda::computation::convertTo<std::uint8_t>(preview, 1.0f);
            converted->persistent = false;  // like the extracted channel and the CPU path's preview
            preview = converted->freeze();
        }
        store_preview(measurement, std::move(preview));
        return;
    }

    data::MemoryFactory::FactoryArgs args;
    args.pinned = true;
    auto const preview = GenericData<std::uint8_t>::create(cube->getRows(), cube->getColumns(), 1, args);
    preview->persistent = false;
    // This matrix is a view of the preview's own buffer. convertTo writes into it because size and
    // type already match; with any difference OpenCV would allocate new pixels and the stored
    // preview would never be filled.
    cv::Mat target(static_cast<int>(cube->getRows()), static_cast<int>(cube->getColumns()), CV_8UC1,
                   preview->get_data());
    cv::Mat extracted;
    cv::extractChannel(cube->to_mat_const(), extracted, static_cast<int>(c));
    extracted.convertTo(target, CV_8U, cpu_factor(extracted, normalise, mode));
    // Frozen only after the pixels are written, since the measurement takes the array as const
    // data.
    store_preview(measurement, preview->freeze());
}

}  // namespace vexlar::mods::baltora
