#pragma once
// The "correlation" element: per pixel, the match label where the pixel's spectrum over a wavelength range is
// close enough to a reference spectrum (spectral angle, Pearson correlation or Euclidean distance of
// mean-normalised spectra) and the no-match label elsewhere, optionally without match areas smaller than a
// square.
#include "vexlar/data/GenericData.h"
#include "vexlar/userplugin/expression.hpp"

#include <pugixml.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vexlar::userplugin {

template <class R, class T>
class Correlator final : public Expression<R, T> {
public:
    using typename Expression<R, T>::result_type;
    using storage_type = typename expression_interface<R, T>::storage_type;

    enum class CorrelationMethod : int32_t { none = 0, spectral_angle = 1, pearson = 2, euclidean = 3 };

    // "method" (any letter case), "spectrum_ref" (a spectrum input or else an evaluate, whose calculation is
    // built anew for this node), "threshold_ref" (a scalar input), "match_label" and "nomatch_label" (unsigned
    // integers in the attributes) are required; "ref_min", "ref_max" (wavelength inputs) and
    // "min_result_size" (a scalar input) are optional; the first child replaces the cube. exception_xml_error
    // for the first attribute missing or naming no input of its type.
    Correlator(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage);

    // "Correlator (cutoff angle=0.100000 Wavelengths from=450 to=700 match label=1.000000 no match
    // label=0.000000 minimum detection size=1)".
    std::string to_string() const override;
    // One channel of the input's columns and rows, every element a label. A range the input's wavelengths
    // cannot serve is warned about at every pass and gives the no-match label, as does a range between two
    // bands. A reference shorter than the range's last band + 1, or an input with fewer channels, is refused
    // with exception_invalid_value before anything is read. The spectral angle computes on the GPU while
    // plug-ins do, the rest on the CPU.
    result_type evaluate(data::Cube const* cube, bool formatChanged) const override;
    void invalidateBuffers() const override;

private:
    // Labels every pixel of `input` over bands first … last into `out`, then cleans up.
    void label_on_cpu(data::GenericData<float> const& input, float const* reference, std::size_t reference_length,
                      uint32_t first, uint32_t last, data::GenericData<float>& out) const;

    std::map<std::string, CorrelationMethod> methods;
    float match_label = 0;
    float nomatch_label = 0;
    float cutoff = 0;
    int64_t range_start = -1;
    int64_t range_end = -1;
    int32_t min_result_size = 1;
    mutable bool selection_valid = true;
    CorrelationMethod method = CorrelationMethod::none;
    std::shared_ptr<data::GenericData<float>> reference_spectrum;
    std::unique_ptr<expression_interface<R, T>> reference_expression;
    std::unique_ptr<expression_interface<R, T>> operand;  // none: the cube
};

#define HSPEX_USERPLUGIN_CORRELATOR(T) extern template class Correlator<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_CORRELATOR)
#undef HSPEX_USERPLUGIN_CORRELATOR

}  // namespace vexlar::userplugin
