/*
 * Labels each pixel by how well its spectrum agrees with a reference over a range of bands,
 * writing one of two labels into a one-channel float buffer. The constructor reads the settings
 * from XML and keeps the reference either as fixed values or as an expression. evaluate, working
 * inside evaluate_cached, finds the bands, fetches input and reference, checks their lengths and
 * starts the GPU computation or label_on_cpu. The latter marks pixels by the chosen method,
 * removes matched areas too small for the minimum square and then writes the labels.
 */
#include "vexlar/userplugin/correlator_node.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/numeric.hpp"
#include "vexlar/common/string.hpp"
#include "vexlar/cuda/computation/correlation.hpp"
#include "vexlar/userplugin/configuration_links.hpp"
#include "vexlar/userplugin/expression_factory.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vexlar::userplugin {
namespace {

constexpr char const* owner = "Correlator";

// Checks presence only; an attribute with an empty value passes.
pugi::xml_attribute required(pugi::xml_node const& node, char const* name) {
    auto const attribute = node.attribute(name);
    if (!attribute)
        throw common::exception_xml_error(
            translate(std::string("Error while parsing user plug-in Correlator, missing attribute '") + name + "'."),
            1);
    return attribute;
}

// Keeps of `matched` (rows × columns, 255 for a match) exactly the union of the edge × edge squares that lie
// wholly in matches; pixels outside the image take no part. The second pass mirrors the first's anchor, so
// that an even edge moves nothing.
void keep_squares(cv::Mat& matched, int edge) {
    cv::Mat const square = cv::Mat::ones(edge, edge, CV_8U);
    int const anchor = edge / 2;
    // With an edge of 2 the anchor is 1, so a match in columns 0 and 1 survives erosion at column
    // 1 only. The dilation with anchor 0 looks at a column and the next, which restores columns 0
    // and 1; anchor 1 again would give columns 1 and 2.
    cv::erode(matched, matched, square, cv::Point(anchor, anchor));
    cv::dilate(matched, matched, square, cv::Point(edge - 1 - anchor, edge - 1 - anchor));
}

}  // namespace

template <class R, class T>
Correlator<R, T>::Correlator(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage)
    : methods{{"spectral_angle", CorrelationMethod::spectral_angle},
              {"pearson", CorrelationMethod::pearson},
              {"euclidean", CorrelationMethod::euclidean}} {
    auto const found = methods.find(common::to_lower_case(required(node, "method").value()));
    if (found == methods.end())
        throw common::exception_xml_error(
            translate("Error while parsing user plug-in Correlator, attribute 'method' has unknown value!\nMust be any "
                      "of: 'spectral_angle', 'pearson', 'euclidean'."),
            1);
    method = found->second;
    if (node.attribute("min_result_size"))
        min_result_size = typed_input(configuration, node, owner, "min_result_size", "scalar").text().as_int(0);
    if (node.attribute("ref_min"))
        range_start = typed_input(configuration, node, owner, "ref_min", "wavelength").text().as_int(0);
    if (node.attribute("ref_max"))
        range_end = typed_input(configuration, node, owner, "ref_max", "wavelength").text().as_int(0);
    std::string const spectrum = required(node, "spectrum_ref").value();
    // An input with this id takes precedence over an evaluate element with the same id. Exactly
    // one of reference_spectrum and reference_expression is set, and evaluate relies on that.
    if (linked_input(configuration, spectrum)) {
        auto const values =
            spectrum_of(typed_input(configuration, node, owner, "spectrum_ref", "spectrum").text().as_string());
        reference_spectrum = data::GenericData<float>::create(1, values.size(), 1, {0, false, {}, false});
        std::ranges::copy(values, reference_spectrum->get_data());
    } else {
        // Built anew for this node; the factory refuses the null node of a missing evaluate.
        auto const evaluate = linked_element(configuration, "evaluate", spectrum);
        reference_expression = expression_factory<R, T>(configuration, evaluate.first_child(), storage);
    }
    // Called only for its exception, so that a missing attribute is reported as missing and not as
    // an input of the wrong type.
    required(node, "threshold_ref");
    cutoff = typed_input(configuration, node, owner, "threshold_ref", "scalar").text().as_float(0.0f);
    // Labels are stored as float, which holds integers exactly up to 16777216; above that,
    // neighbouring labels can become equal.
    match_label = static_cast<float>(required(node, "match_label").as_uint(0));
    nomatch_label = static_cast<float>(required(node, "nomatch_label").as_uint(0));
    if (auto const child = node.first_child()) operand = expression_factory<R, T>(configuration, child, storage);
}

// Prints the cutoff as configured, not the limit 1 − cutoff that two of the methods compare with.
template <class R, class T>
std::string Correlator<R, T>::to_string() const {
    return "Correlator (cutoff angle=" + std::to_string(cutoff) + " Wavelengths from=" + std::to_string(range_start) +
           " to=" + std::to_string(range_end) + " match label=" + std::to_string(match_label) +
           " no match label=" + std::to_string(nomatch_label) +
           " minimum detection size=" + std::to_string(min_result_size) + ")";
}

// Passes the call on to both sub-expressions, since the labels depend on the reference as much as
// on the operand.
template <class R, class T>
void Correlator<R, T>::invalidateBuffers() const {
    this->dirty = true;
    if (reference_expression) reference_expression->invalidateBuffers();
    if (operand) operand->invalidateBuffers();
}

// Requires first <= last, with last below both reference_length and the input's channel count;
// evaluate checks this beforehand. The bands of a pixel lie next to each other, so pixel p starts
// at p × channels, and the reference is indexed by the same band numbers.
template <class R, class T>
void Correlator<R, T>::label_on_cpu(data::GenericData<float> const& input, float const* reference,
                                    std::size_t reference_length, uint32_t first, uint32_t last,
                                    data::GenericData<float>& out) const {
    std::size_t const pixels = out.length();
    std::size_t const channels = input.getChannels();
    auto const* const values = static_cast<float const*>(input.getMemory()->get_const());
    auto const n = static_cast<int32_t>(last - first + 1);
    // Angle and distance shrink as spectra agree, so a higher cutoff must give a lower limit: 0.9
    // allows an angle of about 0.1 radians, or a distance of about 0.1.
    double const limit = 1.0 - static_cast<double>(cutoff);
    cv::Mat matched(static_cast<int>(out.getRows()), static_cast<int>(out.getColumns()), CV_8U);
    auto* const marks = matched.ptr<uint8_t>();
    double reference_sum = 0;
    for (uint32_t k = first; k <= last; ++k) reference_sum += reference[k];
    switch (method) {
    case CorrelationMethod::spectral_angle: {
        auto const reference_mean = static_cast<float>(reference_sum / n);
        std::vector<float> scaled(reference_length);
        for (std::size_t i = 0; i < reference_length; ++i) scaled[i] = reference[i] / reference_mean;
        float squares = 0;
        for (uint32_t k = first; k <= last; ++k) squares += scaled[k] * scaled[k];
        float const reference_norm = std::sqrt(squares);
        for (std::size_t p = 0; p < pixels; ++p) {
            float const* const x = values + p * channels;
            float sum = 0;
            for (uint32_t k = first; k <= last; ++k) sum += x[k];
            // An all-zero spectrum has mean 0, and 0 / 0 makes its values NaN, so the pixel gets
            // no match.
            float const mean = sum / static_cast<float>(n);
            float dot = 0, own = 0;
            for (uint32_t k = first; k <= last; ++k) {
                float const v = x[k] / mean;
                dot += v * scaled[k];
                own += v * v;
            }
            // Rounding lifts the cosine of a spectrum against itself just above 1, where acos gives NaN; NaN
            // stays and so does not match.
            float const cosine = std::clamp(dot / (std::sqrt(own) * reference_norm), -1.0f, 1.0f);
            marks[p] = limit >= static_cast<double>(std::acos(cosine)) ? 255 : 0;
        }
        break;
    }
    case CorrelationMethod::euclidean: {
        // Dividing by the mean removes overall brightness: 1, 2, 3 and 2, 4, 6 both become 0.5, 1,
        // 1.5 and have distance 0. The squares are summed and not averaged, so the distance tends
        // to grow with the number of bands.
        double const reference_mean = reference_sum / n;
        for (std::size_t p = 0; p < pixels; ++p) {
            float const* const x = values + p * channels;
            double sum = 0;
            for (uint32_t k = first; k <= last; ++k) sum += x[k];
            double const mean = sum / n;
            double squares = 0;
            for (uint32_t k = first; k <= last; ++k) {
                double const difference = reference[k] / reference_mean - x[k] / mean;
                squares += difference * difference;
            }
            marks[p] = limit >= std::sqrt(squares) ? 255 : 0;
        }
        break;
    }
    default: {
        // Pearson's coefficient as mean product minus product of means, over both standard
        // deviations. For 1, 2, 3 against 2, 4, 6 that is (28 / 3 − 2 × 4) / (0.816 × 1.633) = 1.
        // All averages divide by n, which must stay consistent. With a single band both spreads
        // are 0, the quotient is NaN and nothing matches.
        double const reference_mean = reference_sum / n;
        double reference_spread = 0;
        for (uint32_t k = first; k <= last; ++k)
            reference_spread += (reference[k] - reference_mean) * (reference[k] - reference_mean);
        reference_spread = std::sqrt(reference_spread / n);
        for (std::size_t p = 0; p < pixels; ++p) {
            float const* const x = values + p * channels;
            double sum = 0, product = 0;
            for (uint32_t k = first; k <= last; ++k) {
                sum += x[k];
                product += static_cast<double>(reference[k]) * x[k];
            }
            double const mean = sum / n;
            double spread = 0;
            for (uint32_t k = first; k <= last; ++k) spread += (x[k] - mean) * (x[k] - mean);
            spread = std::sqrt(spread / n);
            double const rho = (product / n - mean * reference_mean) / (spread * reference_spread);
            // Stricter as the threshold nears 1, as the other methods; NaN never matches.
            marks[p] = rho >= static_cast<double>(cutoff) ? 255 : 0;
        }
        break;
    }
    }
    // An edge of 1 would change nothing, and 0 or less gives no valid square. Both passes write
    // into matched with its size and type unchanged, so OpenCV keeps its memory and marks stays
    // valid for the loop below.
    if (min_result_size > 1) keep_squares(matched, min_result_size);
    auto* const target = static_cast<float*>(out.getMemory()->get_mutable());
    for (std::size_t p = 0; p < pixels; ++p) target[p] = marks[p] != 0 ? match_label : nomatch_label;
}

template <class R, class T>
auto Correlator<R, T>::evaluate(data::Cube const* cube, bool formatChanged) const -> result_type {
    return this->evaluate_cached([&] {
        auto const input = this->operand_or_cube(operand.get(), cube, formatChanged);
        // An unset bound passes as the largest unsigned value: no lower bound selects nothing, no upper one
        // reaches the last band.
        auto const selection = common::find_wavelength_band_indices(
            static_cast<unsigned int>(range_start), static_cast<unsigned int>(range_end), input->get_wavelengths());
        selection_valid = !selection.invalid;
        if (!selection_valid)
            log_warning(translate("Invalid wavelength selection for plugin Correlation!"), "hspex_libs");
        auto const& source = input->get_array();
        if (this->needs_new_buffer(formatChanged)) {
            uint64_t const dims[3] = {source->getColumns(), source->getRows(), 1};
            this->buffer = std::make_shared<ExpressionData<R>>(dims, true);
        }
        auto const& out = this->buffer->get_array();
        // Declared outside the condition so that the computed result stays alive while its values
        // are read below.
        result_type computed_reference;
        if (reference_expression) computed_reference = reference_expression->evaluate(cube, formatChanged);
        auto const& reference = reference_spectrum ? reference_spectrum : computed_reference->get_array();
        uint32_t const first = selection.first_index, last = selection.last_index;
        // Bounds between two neighbouring bands select none.
        if (!selection_valid || first > last) {
            // Comes before the length checks, because the band indices mean nothing when no band
            // is selected. The buffer may be new or hold older labels, so it is filled completely.
            auto* const target = static_cast<float*>(out->getMemory()->get_mutable());
            std::fill_n(target, out->length(), nomatch_label);
            return;
        }
        // The reference is indexed by the input's band number, not by position within the
        // selection: for bands 3 to 7 it needs at least 8 values.
        if (last >= reference->length())
            throw common::exception_invalid_value(
                translate("Userplugin correlation reference has fewer values than the selected bands."), 1);
        if (last >= source->getChannels())
            throw common::exception_invalid_value(translate("Userplugin operand has invalid dimension size."), 1);
        auto const* const values = static_cast<float const*>(reference->getMemory()->get_const());
        std::size_t const length = reference->length();
        this->compute_on_gpu_or_cpu(
            [&] {
                using cuda::computation::CorrelationType;
                // By method; the GPU numbers them otherwise.
                static CorrelationType const types[] = {CorrelationType::SpectralAngle, CorrelationType::SpectralAngle,
                                                        CorrelationType::Pearson, CorrelationType::Euclidean};
                // The whole reference is passed, since first and last index into it. The table is
                // indexed by the enumerator's value, so it has to follow any change to
                // CorrelationMethod. A negative minimum size is raised to 0, as −1 would otherwise
                // turn into 4294967295.
                cuda::computation::compute_correlation(source, out, std::vector<float>(values, values + length),
                                                       types[static_cast<int32_t>(method)], match_label, nomatch_label,
                                                       cutoff, first, last,
                                                       static_cast<uint32_t>(std::max(min_result_size, int32_t{0})));
            },
            [&] { label_on_cpu(*source, values, length, first, last, *out); });
    });
}

// The member definitions exist only in this source file, so each cube type needs its instantiation
// here; the result type is float for all of them.
#define HSPEX_USERPLUGIN_CORRELATOR(T) template class Correlator<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_CORRELATOR)

}  // namespace vexlar::userplugin
