#pragma once
// The "range" element: one statistic per pixel over the bands between two wavelength inputs, of the cube or of
// the element's child.
#include "vexlar/userplugin/expression.hpp"

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexlar::userplugin {

// The band indices from the band nearest `low` to the band nearest `high` (the first of equally near ones)
// among the first `channels` wavelengths; {0} without wavelengths, none when the nearest band of `low` lies
// above that of `high`.
std::vector<uint32_t> bands_between(std::vector<uint32_t> const& wavelengths, uint64_t channels, double low,
                                    double high);

template <class R, class T>
class Range final : public Expression<R, T> {
public:
    using typename Expression<R, T>::result_type;
    using storage_type = typename expression_interface<R, T>::storage_type;

    // "ref_min" and "ref_max" name wavelength inputs (their texts' leading numbers, 0 without one), "method"
    // one of average (the default), median, sum, envelope, integral, min, max, std, var, fwhm; an optional
    // child replaces the cube. exception_xml_error for a missing or mistyped input, min above max or another
    // method.
    Range(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage);

    // "avg(CUBE(500.000000 : 600.000000 nm))", always CUBE, also over a child.
    std::string to_string() const override;
    // One channel of the input's columns and rows without wavelengths; bands and frame chosen anew on a
    // format change. fwhm, and what the device refuses, computes on the CPU.
    result_type evaluate(data::Cube const* cube, bool formatChanged) const override;
    void invalidateBuffers() const override;
    // The bands between the wavelengths, of the cube or through the child; an empty choice counts as the whole
    // cube, since among fewer bands other ones could be nearest, and so do envelope, integral and fwhm.
    void gather_cube_reads(cube_reads& reads) const override;

private:
    double min_wavelength = 0;
    double max_wavelength = 0;
    mutable std::vector<uint32_t> bands;
    uint32_t method = 0;
    std::unique_ptr<expression_interface<R, T>> operand;  // none: the cube
};

#define HSPEX_USERPLUGIN_RANGE(T) extern template class Range<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_RANGE)
#undef HSPEX_USERPLUGIN_RANGE

}  // namespace vexlar::userplugin
