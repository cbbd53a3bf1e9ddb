#pragma once
// The "operator" element: two operands combined element by element, the smaller one broadcast over the larger.
#include "vexlar/userplugin/expression.hpp"

#include <pugixml.hpp>

#include <memory>
#include <string>

namespace vexlar::userplugin {

template <class R, class T>
class Operator final : public Expression<R, T> {
public:
    using typename Expression<R, T>::result_type;
    using storage_type = typename expression_interface<R, T>::storage_type;

    // The "type" attribute (add, subtract, multiply, divide, power or logarithm, exactly) and the first two
    // children as operands; another type, or none, is refused with exception_xml_error.
    Operator(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage);

    // "( A + B )", "( A - B )", "( A / B )", "( A * B )", "A ^( B )" or "log_{ B }( A )".
    std::string to_string() const override;
    // Operand 1 op operand 2 in float, each operand read as one value, one value per pixel, one spectrum or in
    // full. A format change makes a result of the larger extent on every axis, with the wavelengths of the
    // operand that has more (operand 2's on a tie); extents that differ and are both above 1 are refused with
    // exception_invalid_value.
    result_type evaluate(data::Cube const* cube, bool formatChanged) const override;
    void invalidateBuffers() const override;
    void gather_cube_reads(cube_reads& reads) const override {
        operand1->gather_cube_reads(reads);
        operand2->gather_cube_reads(reads);
    }

private:
    // Destroyed in reverse: operand 2 first.
    std::unique_ptr<expression_interface<R, T>> operand1;
    std::unique_ptr<expression_interface<R, T>> operand2;
    int type;  // 0 add, 1 subtract, 2 divide, 3 multiply, 4 power, 5 logarithm
};

#define HSPEX_USERPLUGIN_OPERATOR(T) extern template class Operator<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_OPERATOR)
#undef HSPEX_USERPLUGIN_OPERATOR

}  // namespace vexlar::userplugin
