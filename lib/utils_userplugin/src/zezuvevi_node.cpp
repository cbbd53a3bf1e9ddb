/*
 * Averages a range of neighbouring bands into one value per pixel and scales the result. The
 * constructor reads each bound as a fixed wavelength or as an expression, find_bands turns both
 * into a small table of first and last band index, and evaluate applies that table on the GPU or
 * the CPU. The table outlives a pass and is found again on a format change or while the range is
 * invalid. An invalid range gives a frame of zeros and a warning, not an exception.
 */
#include "vexlar/userplugin/zezuvevi_node.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/numeric.hpp"
#include "vexlar/cuda/computation/setTo.h"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/cuda/userplugin/mono.hpp"
#include "vexlar/device/launch.hpp"
#include "vexlar/userplugin/configuration_links.hpp"
#include "vexlar/userplugin/expression_factory.hpp"

#include <algorithm>
#include <cmath>

namespace vexlar::userplugin {
namespace {

// Per pixel the mean of bands first … last, as the GPU kernel sums and divides.
HSPEX_HOST_LOOP void band_means(float const* input, std::size_t bands, unsigned int first, unsigned int last, float* to,
                                std::size_t pixels) {
    // Both ends belong to the range: bands 2 to 4 divide by 3.
    auto const count = static_cast<float>(last - first + 1u);
    for (std::size_t p = 0; p < pixels; ++p) {
        // The bands of a pixel lie side by side; with 3 bands, pixel 2 starts at element 6.
        float const* const at = input + p * bands;
        float sum = 0;
        for (unsigned int k = first; k <= last; ++k) sum += at[k];
        to[p] = sum / count;
    }
}

HSPEX_HOST_LOOP void scale_all(float* values, std::size_t count, float scale) {
    for (std::size_t i = 0; i < count; ++i) values[i] *= scale;
}

}  // namespace

template <class R, class T>
ZezuVevi<R, T>::ZezuVevi(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage) {
    struct bound {
        char const* attribute;
        int64_t* wavelength;
        std::unique_ptr<expression_interface<R, T>>* expression;
    };
    // Handles both bounds alike through pointers to their members. A missing attribute leaves the
    // member at its initial value.
    for (bound const& each :
         {bound{"wl_min", &wl_min, &wl_min_expression}, bound{"wl_max", &wl_max, &wl_max_expression}}) {
        auto const attribute = node.attribute(each.attribute);
        if (!attribute) continue;
        auto const input = linked_input(configuration, attribute.value());
        if (std::string_view(input.attribute("type").value()) == "wavelength") {
            *each.wavelength = input.text().as_int(0);
            continue;
        }
        // Not a wavelength input: an evaluate of that id (the factory refuses the null node of none).
        auto const evaluate = linked_element(configuration, "evaluate", attribute.value());
        *each.expression = expression_factory<R, T>(configuration, evaluate.first_child(), storage);
    }
    if (node.attribute("normalize")) {
        // A value up to 0.001 leaves normalize empty, and evaluate then scales by the fixed
        // factor.
        double const value = typed_input(configuration, node, "Mono", "normalize", "scalar").text().as_double(0.0);
        if (value > 0.001) normalize = value;
    }
    if (auto const child = node.first_child()) operand = expression_factory<R, T>(configuration, child, storage);
}

template <class R, class T>
std::string ZezuVevi<R, T>::to_string() const {
    // Shows the fixed bounds. A wavelength computed by an expression does not appear, because
    // find_bands does not store it in wl_min or wl_max.
    return "Mono CUDA (from=" + std::to_string(wl_min) + " to=" + std::to_string(wl_max) + ")";
}

template <class R, class T>
void ZezuVevi<R, T>::invalidateBuffers() const {
    // The bound expressions are left out because find_bands invalidates them itself before use.
    // The band table stays too, so a pass in the same format can reuse it.
    this->dirty = true;
    if (operand) operand->invalidateBuffers();
}

template <class R, class T>
void ZezuVevi<R, T>::find_bands(data::Cube const* cube, bool formatChanged, std::vector<uint32_t> const& wavelengths,
                                bool gpu) const {
    auto const bound = [&](int64_t wavelength, expression_interface<R, T> const* expression) {
        // A bound of -1 has no fixed wavelength and asks its expression, which must yield exactly
        // one element; otherwise -1 goes on to the band search.
        if (wavelength != -1 || expression == nullptr) return wavelength;
        // Computed anew: its last result may belong to the previous format.
        expression->invalidateBuffers();
        auto const result = expression->evaluate(cube, formatChanged);
        if (result->length() != 1) return wavelength;
        double const value = static_cast<float const*>(result->get_array()->getMemory()->get_const())[0];
        // NaN has to leave before the clamp, which would hand it through to an undefined integer
        // conversion.
        if (std::isnan(value)) return wavelength;
        // Truncated toward zero; beyond the unsigned 32-bit bounds the band search takes, as far as -1 or its
        // largest value, whose conversion would otherwise be undefined or wrap.
        return static_cast<int64_t>(std::clamp(std::trunc(value), -1.0, 4294967295.0));
    };
    // A computed 549.9 arrives here as 549, and a bound still at -1 becomes 4294967295 in the cast
    // below.
    int64_t const low = bound(wl_min, wl_min_expression.get());
    int64_t const high = bound(wl_max, wl_max_expression.get());
    auto const found = common::find_wavelength_band_indices(static_cast<unsigned int>(low),
                                                            static_cast<unsigned int>(high), wavelengths);
    band_table = data::GenericData<unsigned int>::create(1, 2, 1, {2, true, {}, false});
    auto* const table = band_table->get_data();
    table[0] = found.first_index;
    table[1] = found.last_index;
    // While this is false, evaluate calls find_bands again at each computation, so the warning
    // repeats.
    band_range_valid = !found.invalid;
    if (!band_range_valid)
        log_warning(translate("Invalid wavelength selection for plugin Mono!"), "hspex_libs");
    else if (gpu)
        band_table->synchronize(false);
}

template <class R, class T>
auto ZezuVevi<R, T>::evaluate(data::Cube const* cube, bool formatChanged) const -> result_type {
    return this->evaluate_cached([&] {
        auto const input = this->operand_or_cube(operand.get(), cube, formatChanged);
        auto const& source = input->get_array();
        // The result has the source's columns and rows but a single channel.
        if (this->needs_new_buffer(formatChanged)) {
            uint64_t const dims[3] = {source->getColumns(), source->getRows(), 1};
            this->buffer = std::make_shared<ExpressionData<R>>(dims, true);
        }
        bool const gpu = common::cudaUse(false);
        // Found again on a format change too: bands kept from a longer list would lie beyond a shorter one.
        if (formatChanged || !band_table || !band_range_valid)
            find_bands(cube, formatChanged, input->get_wavelengths(), gpu);
        // Read without a write access, which would copy the table to the device again.
        auto const* const table = static_cast<unsigned int const*>(band_table->get_const_anonymous());
        unsigned int const first = table[0];
        unsigned int const last = table[1];
        // The table comes from the wavelength list, which may be longer than the data has
        // channels. With 5 channels the last valid index is 4, so 5 is refused.
        if (band_range_valid && first <= last && last >= source->getChannels())
            throw common::exception_invalid_value(translate("Userplugin operand has invalid dimension size."), 1);
        auto const& out = this->buffer->get_array();
        if (gpu) {
            // An empty normalize travels as -1, which no kept value can equal since those exceed
            // 0.001.
            if (band_range_valid)
                cuda::userplugin::runZezuVeviKernel(source, out, band_table,
                                                    normalize ? static_cast<float>(*normalize) : -1.0f);
            else
                cuda::computation::setTo(out, 0);
            return;
        }
        auto* const target = static_cast<float*>(out->getMemory()->get_mutable());
        std::size_t const pixels = out->length();
        if (!band_range_valid) {
            std::fill_n(target, pixels, 0.0f);
            return;
        }
        band_means(static_cast<float const*>(source->getMemory()->get_const()), source->getChannels(), first, last,
                   target, pixels);
        // Without normalize the factor is fixed: a mean of 10000 becomes 255.
        float scale = 0.0255f;
        // Scales the frame so that its own mean becomes 128 times normalize. With a frame mean of
        // 2000 and normalize 0.5 the factor is 64 / 2000 = 0.032. The sum is kept in double so
        // that large frames lose little precision.
        if (normalize) {
            double sum = 0;
            for (std::size_t p = 0; p < pixels; ++p) sum += target[p];
            // The normalisation value as the GPU receives it, in float.
            scale = static_cast<float>(128.0 * static_cast<float>(*normalize) / (sum / static_cast<double>(pixels)));
        }
        scale_all(target, pixels, scale);
    });
}

// The member templates are defined in this source file, so a cube type needs an instantiation here
// to link.
#define HSPEX_USERPLUGIN_ZEZUVEVI(T) template class ZezuVevi<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_ZEZUVEVI)

}  // namespace vexlar::userplugin
