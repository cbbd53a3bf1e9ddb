/*
 * Implements the nodes that have no operands: a literal number, three named constants and the
 * input cube itself. The constants own a one-element buffer made at construction, and their
 * evaluate fills it through evaluate_cached; the cube node instead wraps the cube it is given at
 * every call. rounded_to_float narrows a double to the float that such a buffer holds.
 */
#include "vexlar/userplugin/leaf_nodes.hpp"

#include "vexlar/common/exceptions.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string_view>

namespace vexlar::userplugin {
namespace {

// The single element of a constant's buffer, written through the host view so that the device side follows.
void write_single(ExpressionData<float>& buffer, float value) { buffer.get_array()->get_data()[0] = value; }

// The returned kind indexes texts in to_string and selects the value in evaluate, so all three
// must keep the same numbering.
int32_t auto_value_kind(std::string_view name) {
    if (name == "rangemax") return 0;
    if (name == "Eu") return 1;
    if (name == "Ref100") return 2;
    throw common::exception_xml_error(translate("Error while parsing user plug-in, invalid XML data."), 1);
}

}  // namespace

float rounded_to_float(double value) {
    // Casting a double beyond float's range is undefined in C++, so such a value becomes infinity
    // with its sign: 1e39 gives +infinity, -1e39 gives -infinity. NaN fails the comparison and is
    // cast as NaN.
    if (std::abs(value) > std::numeric_limits<float>::max())
        return std::copysign(std::numeric_limits<float>::infinity(), value);
    return static_cast<float>(value);
}

template <class R, class T>
Value<R, T>::Value(float value)
    : Expression<R, T>(std::make_shared<ExpressionData<R>>(
          data::GenericData<R>::create(1, 1, 1, data::MemoryFactory::FactoryArgs{2, true, std::nullopt, true}))),
      value(value) {}

template <class R, class T>
std::string Value<R, T>::to_string() const {
    return std::to_string(value);
}

template <class R, class T>
auto Value<R, T>::evaluate(data::Cube const*, bool) const -> result_type {
    return this->evaluate_cached([this] { write_single(*this->buffer, value); });
}

template <class R, class T>
AutoValue<R, T>::AutoValue(pugi::xml_node const&, pugi::xml_node const& node, storage_type&)
    : kind(auto_value_kind(node.name())) {
    uint64_t const single[3]{1, 1, 1};
    this->buffer = std::make_shared<ExpressionData<R>>(single, false);
}

template <class R, class T>
std::string AutoValue<R, T>::to_string() const {
    static char const* const texts[] = {"RangeMax", "Eu", "Ref100"};
    return texts[kind];
}

template <class R, class T>
auto AutoValue<R, T>::evaluate(data::Cube const* cube, bool) const -> result_type {
    return this->evaluate_cached([this, cube] {
        // Kind 2 keeps this value; the other two replace it below.
        float value = 10000.0F;
        if (kind == 1) value = std::numbers::e_v<float>;
        if (kind == 0) {
            // Only rangemax looks at the cube, so the other constants also evaluate without one.
            if (cube == nullptr) throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
            // The largest value of an unsigned sample of that depth: 12 bits give 4096 - 1 = 4095.
            value = static_cast<float>(std::pow(2.0, cube->bit_depth) - 1.0);
        }
        write_single(*this->buffer, value);
    });
}

template <class R, class T>
std::string CubeExpression<R, T>::to_string() const {
    return "input cube";
}

template <class R, class T>
auto CubeExpression<R, T>::evaluate(data::Cube const* cube, bool) const -> result_type {
    // Never cached: the cube is the pass's own input, and sharing it costs nothing.
    this->buffer = std::make_shared<ExpressionData<R>>(cube);
    return this->buffer;
}

#define HSPEX_USERPLUGIN_LEAF_NODES(T)  \
    template class Value<float, T>;     \
    template class AutoValue<float, T>; \
    template class CubeExpression<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_LEAF_NODES)

}  // namespace vexlar::userplugin
