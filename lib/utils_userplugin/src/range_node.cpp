/*
 * Reduces the bands between two wavelengths to one image by a statistic such as average, median or
 * fwhm. The constructor reads both limits from linked wavelength inputs, picks the statistic and
 * builds an optional operand; without one the input cube is read. evaluate turns the limits into
 * band indices with bands_between when a new buffer is needed, then runs the statistic on the GPU
 * or the CPU. gather_cube_reads applies the same selection to report which bands of the cube the
 * node reads.
 */
#include "vexlar/userplugin/range_node.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/computation/average.hpp"
#include "vexlar/cuda/computation/range.hpp"
#include "vexlar/userplugin/configuration_links.hpp"
#include "vexlar/userplugin/expression_factory.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string_view>

namespace vexlar::userplugin {
namespace {

using math = computation::GenericDataHelper<float>::math;
using cuda::computation::RangeType;
using list = std::vector<uint32_t>;

// The position in statistics is the method number. It also selects the CPU case in evaluate, so a
// new or moved entry needs the switch changed to match.
struct statistic {
    std::string_view name;
    std::string_view short_name;
    RangeType gpu;
};
// By method, in the order the names are compared.
constexpr statistic statistics[] = {
    {"average", "avg", RangeType::average},
    {"median", "median", RangeType::median},
    {"sum", "sum", RangeType::sum},
    {"envelope", "envelope", RangeType::envelope},
    {"integral", "integral", RangeType::integral},
    {"min", "min", RangeType::min},
    {"max", "max", RangeType::max},
    {"std", "std", RangeType::stddev},
    {"var", "var", RangeType::variance},
    {"fwhm", "fwhm", RangeType::fwhm},
};

// The wavelength of the input that `attribute` names; `refusal` when there is no such wavelength input.
double linked_wavelength(pugi::xml_node const& configuration, pugi::xml_node const& node, char const* attribute,
                         char const* refusal) {
    auto const input = linked_input(configuration, node.attribute(attribute).value());
    if (std::string_view(input.attribute("type").value()) != "wavelength")
        throw common::exception_xml_error(translate(refusal), 1);
    std::istringstream text(input.first_child().value());
    // A stream starts with the global C++ locale, which may expect a decimal comma; the classic
    // one reads 550.5 the same everywhere.
    text.imbue(std::locale::classic());
    double value = 0;
    // Empty, non-numeric or out-of-range text fails the extraction and counts as 0.
    if (!(text >> value)) value = 0;
    return value;
}

uint32_t range_method(pugi::xml_node const& node) {
    auto const attribute = node.attribute("method");
    // No method attribute means average, entry 0; an attribute with an unknown name is refused
    // instead.
    if (!attribute) return 0;
    for (uint32_t method = 0; method < std::size(statistics); ++method)
        if (statistics[method].name == attribute.value()) return method;
    throw common::exception_xml_error(translate("Error while parsing user plug-in, invalid XML data."), 1);
}

// Searches linearly, so the list needs no order. candidates must not exceed wavelengths.size().
uint32_t nearest_band(list const& wavelengths, uint64_t candidates, double wavelength) {
    double best = 1e8;
    uint32_t index = 0;
    for (uint32_t i = 0; i < candidates; ++i) {
        double const distance = std::abs(static_cast<double>(wavelengths[i]) - wavelength);
        // Strictly less, so the first of equally near bands wins: for 505 in 500, 510, 520 both
        // 500 and 510 lie 5 away and index 0 stays. Where no distance is below 1e8, index 0 is
        // returned as well.
        if (distance < best) {
            best = distance;
            index = i;
        }
    }
    return index;
}

}  // namespace

// Returns the indices from the band nearest low to the band nearest high, both included: 508 to
// 521 in 500, 510, 520, 530 gives 1 and 2. In a falling list the band nearest low can come after
// the one nearest high, and the result is then empty.
list bands_between(list const& wavelengths, uint64_t channels, double low, double high) {
    // A list longer than the input's channels names bands that are not there.
    uint64_t const candidates = std::min<uint64_t>(wavelengths.size(), channels);
    // Without usable wavelengths the first band stands in for the range.
    if (candidates == 0) return {0};
    list bands;
    for (uint32_t band = nearest_band(wavelengths, candidates, low), last = nearest_band(wavelengths, candidates, high);
         band <= last; ++band)
        bands.push_back(band);
    return bands;
}

template <class R, class T>
Range<R, T>::Range(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage)
    : min_wavelength(
          linked_wavelength(configuration, node, "ref_min", "Error while parsing user plugin, invalid XML data.")),
      max_wavelength(
          linked_wavelength(configuration, node, "ref_max", "Error while parsing user plug-in, invalid XML data.")) {
    // Equal limits pass and select a single band, the nearest one.
    if (min_wavelength > max_wavelength) throw common::exception_xml_error(to_wmsg("min > max"), 1);
    method = range_method(node);
    if (auto const child = node.first_child()) operand = expression_factory<R, T>(configuration, child, storage);
}

template <class R, class T>
std::string Range<R, T>::to_string() const {
    return std::string(statistics[method].short_name) + "(CUBE(" + std::to_string(min_wavelength) + " : " +
           std::to_string(max_wavelength) + " nm))";
}

template <class R, class T>
void Range<R, T>::invalidateBuffers() const {
    this->dirty = true;
    if (operand) operand->invalidateBuffers();
}

template <class R, class T>
auto Range<R, T>::evaluate(data::Cube const* cube, bool formatChanged) const -> result_type {
    return this->evaluate_cached([&] {
        auto const input = this->operand_or_cube(operand.get(), cube, formatChanged);
        if (this->needs_new_buffer(formatChanged)) {
            // Found only along with a new buffer and kept in the node, so later calls reuse the
            // indices.
            bands = bands_between(input->get_wavelengths(), input->size()[2], min_wavelength, max_wavelength);
            this->buffer = std::make_shared<ExpressionData<R>>(
                computation::GenericDataHelper<float>::allocation::allocate_slice(input->get_array().get()));
        }
        auto const& out = this->buffer->get_array();
        auto const& source = input->get_array();
        auto const& wavelengths = input->get_wavelengths();
        this->compute_on_gpu_or_cpu(
            [&] { cuda::computation::compute_range(source, out, bands, wavelengths, statistics[method].gpu); },
            [&] {
                switch (method) {
                case 0: return math::average<float>(out.get(), source.get(), bands);
                case 1: return math::median<float>(out.get(), source.get(), bands);
                case 2: return math::sum<float>(out.get(), source.get(), bands);
                case 3: return math::envelope<float>(out.get(), source.get(), wavelengths, bands);
                case 4: return math::integral<float>(out.get(), source.get(), wavelengths, bands);
                case 5: return math::minval<float>(out.get(), source.get(), bands);
                case 6: return math::maxval<float>(out.get(), source.get(), bands);
                case 7: return math::stdval<float>(out.get(), source.get(), bands);
                case 8: return math::varval<float>(out.get(), source.get(), bands);
                default: return math::fwhm<float>(out.get(), source.get(), wavelengths, bands);
                }
            });
    });
}

template <class R, class T>
void Range<R, T>::gather_cube_reads(cube_reads& reads) const {
    // With an operand this node does not read the cube itself, so the question goes to the operand
    // alone.
    if (operand) return operand->gather_cube_reads(reads);
    // The statistics that weigh by wavelength read the pass's list as well.
    RangeType const statistic = statistics[method].gpu;
    if (statistic == RangeType::envelope || statistic == RangeType::integral || statistic == RangeType::fwhm)
        reads.whole = true;
    // The same function as in evaluate, so the reported bands match the computed ones for equal
    // wavelengths and channels.
    auto const chosen = bands_between(reads.wavelengths, reads.channels, min_wavelength, max_wavelength);
    // An empty selection has no band to report, so the whole cube is asked for.
    if (chosen.empty()) reads.whole = true;
    reads.bands.insert(chosen.begin(), chosen.end());
}

#define HSPEX_USERPLUGIN_RANGE(T) template class Range<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_RANGE)

}  // namespace vexlar::userplugin
