/*
 * Divides the panchromatic image of a measurement by that of its white reference and adds the
 * float result to the measurement. The constructor picks one image from each side, derives the
 * exposure factor and chooses a size_specific_calc instance by the two element types. That
 * function checks that the images have elements and equal sizes, fills a new buffer and adds it
 * once it is frozen. Inputs that do not fit end in a log line and an early return, with nothing
 * added to the measurement.
 */
#include "vexlar/processing/add_pan_ratio.hpp"

#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"

#include <string>

namespace vexlar::processing {

namespace {

constexpr char function_name[] = "add_pan_ratio(..)";
constexpr char channel[] = "hspex_libs";

// The first item of "pan_16", or else of "pan"; null when neither list has one.
std::shared_ptr<data::IData const> pan_image_of(data::Measurement const& measurement) {
    // An empty list under the 16-bit name lets the search go on to the other name. A null first
    // item ends it and is returned as null, which the constructor treats like a missing image.
    auto const& items = measurement.getData();
    for (char const* name : {data::literals::pan_name16, data::literals::pan_name})
        if (auto const found = items.find(name); found != items.end() && !found->second.empty())
            return found->second.front();
    return nullptr;
}

// The setting is read at the first call and kept for the life of the process, so a later change of
// it has no effect here. The language guarantees a single initialisation even when several threads
// arrive together.
bool correct_integration_time() {
    static bool const correct =
        common::settings_file::instance("").get(common::literals_settings_file::correct_ref_integration_time);
    return correct;
}

std::string size_text(data::IGenericData const& image) {
    return std::to_string(image.getColumns()) + "/" + std::to_string(image.getRows()) + "/" +
           std::to_string(image.getChannels());
}

template <class T>
std::shared_ptr<data::GenericData<T const> const> as(std::shared_ptr<data::IData const> const& item) {
    // A null item and an item of another element type both give null, so the constructor can try
    // 16 and 8 bits in turn without checking first. The result shares ownership of the image.
    return std::dynamic_pointer_cast<data::GenericData<T const> const>(item);
}

}  // namespace

add_pan_ratio::add_pan_ratio(std::shared_ptr<data::Measurement> const& measurement, data::Measurement const* white,
                             data::CaptureMode::CaptureMode mode) {
    if (white == nullptr) {
        log_debug(std::string(function_name) + ": Failed to calculate pan_ratio data: no white");
        return;
    }
    // A missing image does not return at once: its casts below give null, no branch matches, and
    // the final warning reports it.
    auto const white_pan = pan_image_of(*white);
    if (!white_pan) log_debug("No white pan image for panratio available");
    auto const measurement_pan = pan_image_of(*measurement);
    if (!measurement_pan) log_debug("No mesu pan image for panratio available");
    // Makes up for different exposures: a white taken at 20 and a measurement at 10 give 2, which
    // doubles the quotient. With the setting off the quotient stays as it is.
    float const ratio = correct_integration_time()
                            ? static_cast<float>(white->get_integrationTime() / measurement->get_integrationTime())
                            : 1.0F;

    auto const white16 = as<std::uint16_t>(white_pan);
    auto const white8 = as<std::uint8_t>(white_pan);
    auto const measurement16 = as<std::uint16_t>(measurement_pan);
    auto const measurement8 = as<std::uint8_t>(measurement_pan);
    // An 8-bit image stands on a scale 16 times coarser than a 16-bit one.
    if (white16 && measurement16)
        size_specific_calc(measurement16, white16, 1.0F, 1.0F, measurement, ratio, mode);
    else if (white16 && measurement8)
        size_specific_calc(measurement8, white16, 16.0F, 1.0F, measurement, ratio, mode);
    else if (white8 && measurement16)
        size_specific_calc(measurement16, white8, 1.0F, 16.0F, measurement, ratio, mode);
    else if (white8 && measurement8)
        size_specific_calc(measurement8, white8, 1.0F, 1.0F, measurement, ratio, mode);
    else
        log_warning(
            translate("Could not generate pan_ratio! Either pan or white pan image not available or in an invalid "
                      "format! Cannot run pansharpening in pan ratio mode."),
            channel);
}

// The scales come from the caller and are not derived from the types. An 8-bit 100 over a 16-bit
// 3200, with scales 16 and 1 and ratio 1, gives 1600 / 3200 = 0.5.
template <class Tm, class Tw>
void add_pan_ratio::size_specific_calc(std::shared_ptr<data::GenericData<Tm const> const> const& measurement_pan,
                                       std::shared_ptr<data::GenericData<Tw const> const> const& white_pan,
                                       float measurement_scale, float white_scale,
                                       std::shared_ptr<data::Measurement> const& measurement, float ratio,
                                       data::CaptureMode::CaptureMode) {
    // An image without elements counts as missing.
    auto const empty = [](auto const& image) { return !image || image->length() == 0; };
    if (empty(white_pan)) {
        log_warning(format_t(translate("{1}: Failed to obtain white's panchromatic image.")) % to_wstr(function_name),
                    channel);
        return;
    }
    if (empty(measurement_pan)) {
        log_warning(
            format_t(translate("{1}: Failed to obtain measurement's panchromatic image.")) % to_wstr(function_name),
            channel);
        return;
    }
    // The loop below runs one index over both images, so unequal dimensions would pair the wrong
    // elements or run past the smaller one.
    if (measurement_pan->getColumns() != white_pan->getColumns() ||
        measurement_pan->getRows() != white_pan->getRows() ||
        measurement_pan->getChannels() != white_pan->getChannels()) {
        log_warning(format_t(translate("{1}: Failed due to mismatching sizes.")) % to_wstr(function_name), channel);
        log_debug(std::string(function_name) + ": Failed due to mismatching sizes. Measurement: " +
                  size_text(*measurement_pan) + " and white: " + size_text(*white_pan));
        return;
    }
    // The buffer is not zeroed, as the loop writes each element before anything reads it.
    auto const output = data::GenericData<float>::create(
        white_pan->size(), data::MemoryFactory::FactoryArgs{.type = 0, .pinned = true, .stream = {}, .zero = false},
        false, data::MemoryLayout::rows_columns_channels);
    // __restrict promises that writes through the output pointer do not touch the inputs, which
    // holds because the output was just created. Measurement and white may share one image, since
    // both are merely read.
    Tm const* __restrict const m = measurement_pan->get_data();
    Tw const* __restrict const w = white_pan->get_data();
    float* __restrict const out = output->get_data();
    std::uint64_t const count = white_pan->getColumns() * white_pan->getRows() * white_pan->getChannels();
    // A white element of 0 gives +inf (NaN over 0), as IEEE arithmetic has it.
    for (std::uint64_t i = 0; i < count; ++i)
        out[i] = (static_cast<float>(m[i]) * measurement_scale) / (static_cast<float>(w[i]) * white_scale) * ratio;
    // The image is added as what freeze returns, after the last write to it.
    auto const frozen = output->freeze();
    if (!frozen) return;  // logged by freeze
    measurement->addDataElement(data::literals::pan_ratio_name, {frozen});
}

// The template's body is in this source file, so other sources can link to just these four
// instances. Another element type needs an instance here and a branch in the constructor.
template void add_pan_ratio::size_specific_calc<unsigned short, unsigned short>(
    std::shared_ptr<data::GenericData<unsigned short const> const> const&,
    std::shared_ptr<data::GenericData<unsigned short const> const> const&, float, float,
    std::shared_ptr<data::Measurement> const&, float, data::CaptureMode::CaptureMode);
template void add_pan_ratio::size_specific_calc<unsigned char, unsigned short>(
    std::shared_ptr<data::GenericData<unsigned char const> const> const&,
    std::shared_ptr<data::GenericData<unsigned short const> const> const&, float, float,
    std::shared_ptr<data::Measurement> const&, float, data::CaptureMode::CaptureMode);
template void add_pan_ratio::size_specific_calc<unsigned short, unsigned char>(
    std::shared_ptr<data::GenericData<unsigned short const> const> const&,
    std::shared_ptr<data::GenericData<unsigned char const> const> const&, float, float,
    std::shared_ptr<data::Measurement> const&, float, data::CaptureMode::CaptureMode);
template void add_pan_ratio::size_specific_calc<unsigned char, unsigned char>(
    std::shared_ptr<data::GenericData<unsigned char const> const> const&,
    std::shared_ptr<data::GenericData<unsigned char const> const> const&, float, float,
    std::shared_ptr<data::Measurement> const&, float, data::CaptureMode::CaptureMode);

}  // namespace vexlar::processing
