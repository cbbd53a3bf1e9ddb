#pragma once
// The nodes over one operand: "threshold" keeps the values on one side of a threshold, "count" counts the
// elements equal to a target, "accumulate" reduces all elements to their sum, median or average.
#include "vexlar/userplugin/expression.hpp"

#include <pugixml.hpp>

#include <memory>
#include <string>

namespace vexlar::userplugin {

template <class R, class T>
class Threshold final : public Expression<R, T> {
public:
    using typename Expression<R, T>::result_type;
    using storage_type = typename expression_interface<R, T>::storage_type;

    // Attributes "threshold" (required), "lowpass" (false) and "defaultto" (0), and exactly one child element;
    // otherwise exception_xml_error.
    Threshold(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage);

    // "highpass(X thd 0.500000 default_to 0.000000)" or "lowpass(...)".
    std::string to_string() const override;
    // One channel of the cube's columns and rows: the operand's element where it lies above the threshold
    // (below it for a low pass), else the fill value; equal values and NaN take the fill value. The CPU
    // compares in double, the GPU in float. An operand with fewer elements than the cube has pixels is
    // refused with exception_invalid_value.
    result_type evaluate(data::Cube const* cube, bool formatChanged) const override;
    void invalidateBuffers() const override;

private:
    bool lowpass = false;
    double threshold = 0;
    double defaultto = 0;
    std::unique_ptr<expression_interface<R, T>> operand;
};

template <class R, class T>
class Count final : public Expression<R, T> {
public:
    using typename Expression<R, T>::result_type;
    using storage_type = typename expression_interface<R, T>::storage_type;

    // Attribute "target" (required, else exception_xml_error) and the first child as operand.
    Count(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage);

    // "count(X == 2.000000)".
    std::string to_string() const override;
    // One element: how many of the operand's elements lie within 1e-5 of the target (difference in float);
    // NaN never counts. Always the object made at construction.
    result_type evaluate(data::Cube const* cube, bool formatChanged) const override;
    void invalidateBuffers() const override;

private:
    std::unique_ptr<expression_interface<R, T>> operand;
    float target = 0;
};

template <class R, class T>
class Accumulate final : public Expression<R, T> {
public:
    using typename Expression<R, T>::result_type;
    using storage_type = typename expression_interface<R, T>::storage_type;

    // Attribute "method": sum, median or average in any letter case (absent: exception_xml_error from the
    // attribute reader; another text: exception_xml_error); the first child as operand.
    Accumulate(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage);

    // "sum(X)", "median(X)" or "avg(X)".
    std::string to_string() const override;
    // One element: the reduction of all the operand's elements. Always the object made at construction.
    result_type evaluate(data::Cube const* cube, bool formatChanged) const override;
    void invalidateBuffers() const override;

private:
    std::unique_ptr<expression_interface<R, T>> operand;
    uint32_t method = 0;  // 0 sum, 1 median, 2 average, as the GPU reduction numbers them
};

#define HSPEX_USERPLUGIN_SINGLE_OPERAND_NODES(T) \
    extern template class Threshold<float, T>;   \
    extern template class Count<float, T>;       \
    extern template class Accumulate<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_SINGLE_OPERAND_NODES)
#undef HSPEX_USERPLUGIN_SINGLE_OPERAND_NODES

}  // namespace vexlar::userplugin
