#pragma once
// The nodes without operands: a constant, the values that follow from the cube or from nature (its range
// maximum, Euler's number, the reflectance scale) and the cube itself.
#include "vexlar/userplugin/expression.hpp"

#include <pugixml.hpp>

#include <cstdint>
#include <string>

namespace vexlar::userplugin {

// A number of the document as float; beyond the float range infinite, with the number's sign.
float rounded_to_float(double value);

// A "value" element: one float, written into the same 1 × 1 × 1 buffer in every pass.
template <class R, class T>
class Value final : public Expression<R, T> {
public:
    using typename Expression<R, T>::result_type;

    explicit Value(float value);

    // The value as with "%f" (2.500000 for 2.5).
    std::string to_string() const override;
    result_type evaluate(data::Cube const* cube, bool formatChanged) const override;
    void gather_cube_reads(cube_reads&) const override {}

private:
    float value;
};

// A "rangemax", "Eu" or "Ref100" element: one float, written into the same 1 × 1 × 1 buffer in every pass.
template <class R, class T>
class AutoValue final : public Expression<R, T> {
public:
    using typename Expression<R, T>::result_type;
    using storage_type = typename expression_interface<R, T>::storage_type;

    // Only `node` is read; another element name is refused with exception_xml_error.
    AutoValue(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage);

    // "RangeMax", "Eu" or "Ref100".
    std::string to_string() const override;
    // rangemax: 2 to the cube's bit depth, minus 1; Eu: the float nearest to e; Ref100: 10000.
    result_type evaluate(data::Cube const* cube, bool formatChanged) const override;
    // The bit depth is not a band.
    void gather_cube_reads(cube_reads&) const override {}

private:
    int32_t kind;  // 0 rangemax, 1 Eu, 2 Ref100
};

// A "cube" element: a new result over the pass's cube on every call, clean or not (a writable float array is
// shared, a read-only one copied; ExpressionData).
template <class R, class T>
class CubeExpression final : public Expression<R, T> {
public:
    using typename Expression<R, T>::result_type;

    // "input cube".
    std::string to_string() const override;
    result_type evaluate(data::Cube const* cube, bool formatChanged) const override;
};

#define HSPEX_USERPLUGIN_LEAF_NODES(T)         \
    extern template class Value<float, T>;     \
    extern template class AutoValue<float, T>; \
    extern template class CubeExpression<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_LEAF_NODES)
#undef HSPEX_USERPLUGIN_LEAF_NODES

}  // namespace vexlar::userplugin
