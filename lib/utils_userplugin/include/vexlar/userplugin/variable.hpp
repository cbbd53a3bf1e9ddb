#pragma once
// A "variable" element: the value of an input (a wavelength band of the cube, a scalar or a spectrum) or the
// result of a named evaluate, which every variable naming it shares and which is computed once per pass.
#include "vexlar/userplugin/expression.hpp"

#include <pugixml.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vexlar::userplugin {

template <class R, class T>
class Variable final : public Expression<R, T> {
public:
    using typename Expression<R, T>::result_type;
    using storage_type = typename expression_interface<R, T>::storage_type;
    using storage_element = typename expression_interface<R, T>::storage_element;

    // Resolves `ref` among the configuration's inputs, then among the named results built so far, then among
    // its evaluates, whose calculation it builds and registers in `storage`. exception_xml_error for an input
    // of another type than wavelength, scalar or spectrum, for a name found nowhere and for an evaluate that
    // needs itself; a wavelength or scalar that float cannot hold within 1e-4 is logged as possible data loss.
    Variable(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage);

    // "CUBE(<wavelength> nm)", the scalar, "Spectrum[<values>]\n" or "@<ref>".
    std::string to_string() const override;
    // A band: the cube's channel nearest to the wavelength (the first of two equally near; channel 0 with no
    // wavelength list), chosen on a format change and copied every pass. A scalar: 1 × 1 × 1. A spectrum: its
    // first values, as many as the cube has channels, with the channel ordinals 1, 2, ... as wavelengths. A
    // named result: the shared result of the pass. exception_invalid_value for no cube, and for a band of a
    // cube without channels or a spectrum without values, which would give a result without elements.
    result_type evaluate(data::Cube const* cube, bool formatChanged) const override;
    // Marks this node and a named result's calculation dirty and drops the shared result.
    void invalidateBuffers() const override;
    // A named result's reads, gathered once; a band counts as the whole cube; a scalar or spectrum reads none.
    void gather_cube_reads(cube_reads& reads) const override;

private:
    enum class kind_t { wavelength, scalar, spectrum, named };

    void rebuild_buffer(data::Cube const& cube, bool formatChanged) const;
    void copy_band(data::Cube const& cube) const;

    mutable result_type result;
    kind_t kind = kind_t::named;
    mutable bool visiting = false;
    std::shared_ptr<storage_element> storage;  // the named result, for that kind only
    std::string ref;
    float value = 0.0F;  // wavelength in nm or the scalar
    std::vector<float> spectrum;
    mutable std::size_t band_index = 0;
};

#define HSPEX_USERPLUGIN_VARIABLE(T) extern template class Variable<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_VARIABLE)
#undef HSPEX_USERPLUGIN_VARIABLE

}  // namespace vexlar::userplugin
