#pragma once
// The "zezuvevi" element, the fast mono picture: per pixel the mean of the input's bands within a wavelength
// range, scaled for display by a fixed factor (10000 becomes 255) or so that the picture's mean becomes 128
// times a normalisation value.
#include "vexlar/userplugin/expression.hpp"

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vexlar::userplugin {

template <class R, class T>
class ZezuVevi final : public Expression<R, T> {
public:
    using typename Expression<R, T>::result_type;
    using storage_type = typename expression_interface<R, T>::storage_type;

    // "wl_min" and "wl_max" name a wavelength input (its text's leading integer) or else an evaluate, whose
    // calculation gives the bound at evaluation time; "normalize" names a scalar input, which normalises when
    // above 0.001; the first child replaces the cube. exception_xml_error for a bound that names neither and for
    // a "normalize" that names no scalar input.
    ZezuVevi(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage);

    // "Mono CUDA (from=500 to=600)"; a bound from an evaluate shows as -1.
    std::string to_string() const override;
    // One channel of the input's columns and rows. The bands are found on the first pass, on every format
    // change and while the range is invalid (which is warned about at every pass and gives zeros); a bound's
    // calculation is then evaluated again and counts when it gives exactly one value, truncated. While the
    // library uses CUDA the GPU computes, and what it raises passes on; else the CPU. A range reaching beyond
    // the input's channels (its wavelength list longer than its channels) is refused with
    // exception_invalid_value.
    result_type evaluate(data::Cube const* cube, bool formatChanged) const override;
    void invalidateBuffers() const override;

private:
    // The band table for the input's wavelengths, and whether the range is valid.
    void find_bands(data::Cube const* cube, bool formatChanged, std::vector<uint32_t> const& wavelengths,
                    bool gpu) const;

    int64_t wl_min = -1;
    int64_t wl_max = -1;
    std::unique_ptr<expression_interface<R, T>> wl_min_expression;
    std::unique_ptr<expression_interface<R, T>> wl_max_expression;
    std::optional<double> normalize;
    mutable bool band_range_valid = false;
    mutable std::shared_ptr<data::GenericData<unsigned int>> band_table;  // first, last
    std::unique_ptr<expression_interface<R, T>> operand;                  // none: the cube
};

#define HSPEX_USERPLUGIN_ZEZUVEVI(T) extern template class ZezuVevi<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_ZEZUVEVI)
#undef HSPEX_USERPLUGIN_ZEZUVEVI

}  // namespace vexlar::userplugin
