/*
 * Averages a range of spectral bands into each of three colours and scales the means to an 8-bit
 * picture. The constructor reads wavelength limits, an optional normalization and an optional
 * child expression from the XML. evaluate takes its input from that child or straight from the
 * cube, checks it against the frame and turns the limits into band indices, which it keeps until
 * the next format change. The averaging then runs in a CUDA kernel, or in a host loop followed by
 * an OpenCV conversion.
 */
#include "vexlar/userplugin/display_fast_rgb.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/numeric.hpp"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/cuda/userplugin/fast_rgb.hpp"
#include "vexlar/device/launch.hpp"
#include "vexlar/userplugin/expression_factory.hpp"

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdio>

namespace vexlar::userplugin {
namespace {

// The value of the input that `element`'s attribute `name` links, which must be of type `type`.
pugi::xml_text linked_value(pugi::xml_node const& configuration, pugi::xml_node const& element, char const* name,
                            char const* type) {
    return typed_input(configuration, element, "FastRGB", name, type).text();
}

// Channel counts may differ, but columns and rows must agree: evaluate takes its pixel count from
// the frame and reads the input at the same pixel indices, so a smaller input would be read past
// its end.
void refuse_other_grid(data::IGenericData const& input, data::IGenericData const& frame) {
    if (input.getColumns() != frame.getColumns() || input.getRows() != frame.getRows())
        throw common::exception_invalid_value(translate("Userplugin operand has invalid dimension size."), 1);
}

// The input is interleaved by pixel, so band k of pixel p sits at input[p * bands + k]. The table
// holds an inclusive first and last index per colour: the pair 4, 6 averages bands 4, 5 and 6 and
// divides by 3.
HSPEX_HOST_LOOP void band_means(float const* input, std::size_t bands, unsigned int const* table, float* to,
                                std::size_t pixels) {
    for (std::size_t p = 0; p < pixels; ++p) {
        float const* const at = input + p * bands;
        for (std::size_t c = 0; c < 3; ++c) {
            unsigned int const first = table[2 * c], last = table[2 * c + 1];
            float value = 0;
            // A pair that fails this test leaves the colour at 0. The order check also keeps the
            // unsigned difference below from wrapping and the divisor at 1 or more.
            if (first <= last && last < bands) {
                float sum = 0;
                for (unsigned int k = first; k <= last; ++k) sum += at[k];
                value = sum / static_cast<float>(last - first + 1);
            }
            to[3 * p + c] = value;
        }
    }
}

}  // namespace

template <class R, class T, class OutT>
FastRGBDisplay<R, T, OutT>::FastRGBDisplay(pugi::xml_node const& configuration, pugi::xml_node const& element,
                                           storage_type& storage) {
    std::pair<char const*, int32_t*> const limits[] = {{"red_min", &red_min},     {"red_max", &red_max},
                                                       {"green_min", &green_min}, {"green_max", &green_max},
                                                       {"blue_min", &blue_min},   {"blue_max", &blue_max}};
    // A limit whose attribute is absent keeps the value it had before; a linked input with empty
    // text sets it to 0.
    for (auto const& [name, member] : limits)
        if (element.attribute(name)) *member = linked_value(configuration, element, name, "wavelength").as_int(0);
    if (element.attribute("normalization")) {
        double const value = linked_value(configuration, element, "normalization", "scalar").as_double(0.0);
        // Values up to 0.001, zero and negatives included, are ignored, and evaluate then falls
        // back to its fixed scale.
        if (value > 0.001) normalization = value;
    }
    log_debug("FastRGB initialized as: " + to_string());
    if (auto const child = element.first_child()) expression = expression_factory<R, T>(configuration, child, storage);
}

template <class R, class T, class OutT>
std::shared_ptr<ExpressionData<OutT>> FastRGBDisplay<R, T, OutT>::evaluate(data::Cube const* cube,
                                                                           bool formatChanged) const {
    typename expression_interface<R, T>::result_type const input =
        expression ? expression->evaluate(cube, formatChanged) : std::make_shared<ExpressionData<R>>(cube);
    auto const& frame = this->frame_for(cube, formatChanged);
    auto const& picture = frame->get_array();
    auto const& values = input->get_array();
    refuse_other_grid(*values, *picture);
    // Read once, so that the table upload and the choice of path below rest on the same answer.
    bool const gpu = common::cudaUse(false);
    // The table follows the input's wavelengths on every format change, so that its bands exist.
    if (formatChanged || !band_table) {
        band_table = data::GenericData<unsigned int>::create(3, 2, 1, {2, true, {}, false});
        auto const& wavelengths = input->get_wavelengths();
        auto const band_count = static_cast<unsigned int>(wavelengths.size());
        std::pair<int32_t, int32_t> const ranges[] = {{red_min, red_max}, {green_min, green_max}, {blue_min, blue_max}};
        auto* const table = band_table->get_data();
        for (std::size_t c = 0; c < 3; ++c) {
            auto const found = common::find_wavelength_band_indices(
                static_cast<unsigned int>(ranges[c].first), static_cast<unsigned int>(ranges[c].second), wavelengths);
            // An unmatched range is marked with the band count, one past the last index. With one
            // wavelength per band, band_means finds that index out of range and writes 0.
            table[2 * c] = found.invalid ? band_count : found.first_index;
            table[2 * c + 1] = found.invalid ? band_count : found.last_index;
        }
        if (gpu) band_table->synchronize(false);
    }
    if (gpu) {
        // -1 tells the kernel that no normalization is set; it cannot be mistaken for one read by
        // the constructor, which accepts just values above 0.001.
        cuda::userplugin::runFastRGBKernel(values, picture, band_table,
                                           normalization ? static_cast<float>(*normalization) : -1.0f);
        return frame;
    }
    // The exchange lets a single caller see true, even with several threads arriving together.
    // Being a static in a template member, the flag exists once per instantiated cube type.
    static std::atomic<bool> printWarning{true};
    if (printWarning.exchange(false)) {
        log_warning("Cannot execute userplugin 'fast_rgb' with CUDA acceleration, as it is not enabeled or available!");
        log_warning("Using fallback CPU mode...");
    }
    std::size_t const pixels = picture->getColumns() * picture->getRows();
    // OpenCV keeps the existing allocation when size and type are unchanged, so repeated frames of
    // one format reuse this buffer.
    means.create(static_cast<int>(picture->getRows()), static_cast<int>(picture->getColumns()), CV_32FC3);
    band_means(static_cast<float const*>(values->getMemory()->get_const()), values->getChannels(),
               band_table->get_data(), means.ptr<float>(), pixels);
    // Without normalization the scale is fixed: a band mean of 10000 becomes 255, a mean of 2000
    // becomes 51.
    float scale = 0.0255f;
    if (normalization) {
        // The three channel means are merged into one factor, which keeps the ratio between the
        // colours. With a normalization of 1 and an overall mean of 2000 the scale is 0.064, which
        // brings that mean to 128.
        cv::Scalar const channel_means = cv::mean(means);
        double const mean = (channel_means[0] + channel_means[1] + channel_means[2]) / 3.0;
        // A mean of 0 gives black, as on the GPU.
        scale = mean != 0 ? static_cast<float>(128.0 * *normalization / mean) : 0.0f;
    }
    // This header wraps the frame's own memory without a copy. Its size and type already match
    // what convertTo produces, so the result lands in the frame; a mismatch would make OpenCV
    // allocate a new buffer and leave the frame unwritten.
    cv::Mat bytes(means.rows, means.cols, CV_8UC3, picture->getMemory()->get_mutable());
    // The conversion rounds and saturates, so a scaled value of 300 is stored as 255.
    means.convertTo(bytes, CV_8UC3, scale, 0);
    return frame;
}

template <class R, class T, class OutT>
void FastRGBDisplay<R, T, OutT>::invalidateBuffers() const {
    // Without a child the cube is read afresh on each evaluate, so there is nothing to invalidate.
    if (expression) expression->invalidateBuffers();
}

template <class R, class T, class OutT>
std::string FastRGBDisplay<R, T, OutT>::to_string() const {
    // The fixed text takes 48 characters and six int32 values at most 11 each, 114 in all, so the
    // buffer holds the longest result with its terminator.
    char text[160];
    std::snprintf(text, sizeof text, "FastRGBDisplay (RED[%d - %d], GREEN[%d - %d], BLUE[%d - %d])", red_min, red_max,
                  green_min, green_max, blue_min, blue_max);
    return text;
}

#define HSPEX_USERPLUGIN_FAST_RGB_DISPLAY(T) template class FastRGBDisplay<float, T, uint8_t>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_FAST_RGB_DISPLAY)

}  // namespace vexlar::userplugin
