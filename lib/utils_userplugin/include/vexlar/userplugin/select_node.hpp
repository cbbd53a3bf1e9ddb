#pragma once
// The "select" element: per element, operand 2 where operand 1 is at most a threshold, operand 3 where it lies
// above it or is NaN.
#include "vexlar/userplugin/expression.hpp"

#include <pugixml.hpp>

#include <memory>
#include <string>

namespace vexlar::userplugin {

template <class R, class T>
class Select final : public Expression<R, T> {
public:
    using typename Expression<R, T>::result_type;
    using storage_type = typename expression_interface<R, T>::storage_type;

    // "threshold" is the id of a scalar input or, when no input has that id, a number; exactly three child
    // nodes are the operands. exception_xml_error for a missing threshold, an input of another type and
    // another number of children (counted after the first three were built).
    Select(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage);

    // "Select CUDA (threshold=0.500000)", whichever path computes.
    std::string to_string() const override;
    // One channel of operand 1's columns and rows. Operands 2 and 3 hold a single value (their first element,
    // used everywhere) or have operand 1's columns and rows, else exception_invalid_value when the result is
    // built. While the library uses CUDA the GPU computes, and what it raises passes on; else the CPU.
    result_type evaluate(data::Cube const* cube, bool formatChanged) const override;
    void invalidateBuffers() const override;

private:
    float threshold = -1.0f;
    // Destroyed in reverse: the high choice first.
    std::unique_ptr<expression_interface<R, T>> condition;
    std::unique_ptr<expression_interface<R, T>> low;
    std::unique_ptr<expression_interface<R, T>> high;
};

#define HSPEX_USERPLUGIN_SELECT(T) extern template class Select<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_SELECT)
#undef HSPEX_USERPLUGIN_SELECT

}  // namespace vexlar::userplugin
