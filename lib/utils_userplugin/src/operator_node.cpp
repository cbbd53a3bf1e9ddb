/*
 * Implements arithmetic on two operands, element by element. The constructor maps the element's
 * type attribute to a number and builds both children through expression_factory; that number then
 * selects the text in to_string, the GPU operation and the CPU function. evaluate computes both
 * operands first, sizes the result by their common extents when a new buffer is needed, and hands
 * compute_on_gpu_or_cpu one computation for the GPU and one for the CPU.
 */
#include "vexlar/userplugin/operator_node.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/computation/average.hpp"
#include "vexlar/cuda/computation/cube_math.h"
#include "vexlar/userplugin/expression_factory.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vexlar::userplugin {
namespace {

using math = computation::GenericDataHelper<float>::math;
using cuda::computation::MathType;

// type is the index into gpu_operations and cpu_operations and the case in to_string, so divide is
// 2 and multiply 3 there, although multiply is listed first here.
struct operation {
    std::string_view name;
    int type;
};
// The names in the order they are compared.
constexpr operation operations[] = {{"add", 0},    {"subtract", 1}, {"multiply", 3},
                                    {"divide", 2}, {"power", 4},    {"logarithm", 5}};

int operation_type(pugi::xml_node const& node) {
    std::string_view const name = node.attribute("type").value();
    for (auto const& entry : operations)
        if (entry.name == name) return entry.type;
    throw common::exception_xml_error(translate("Error while parsing user plug-in, invalid XML data for operator."), 1);
}

// By type: the GPU arithmetic numbers multiply and divide the other way round.
constexpr MathType gpu_operations[] = {MathType::add,      MathType::subtract, MathType::divide,
                                       MathType::multiply, MathType::power,    MathType::logarithm};
constexpr void (*cpu_operations[])(data::GenericData<float>*, data::GenericData<float> const* const*, std::uint8_t) = {
    math::add<float>,      math::subtract<float>, math::divide<float>,
    math::multiply<float>, math::power<float>,    math::logarithm<float>};

// The larger extent on every axis, refused where the extents differ and neither is 1.
std::array<uint64_t, 3> common_extents(uint64_t const* first, uint64_t const* second) {
    std::array<uint64_t, 3> extents{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        auto const [low, high] = std::minmax(first[axis], second[axis]);
        // Extents 640 and 1 give 640, and two of 640 give 640; 640 and 320 throw, and so do 0 and
        // 1, because there the smaller extent is 0.
        if (low != high && low != 1)
            throw common::exception_invalid_value(translate("Userplugin operand has invalid dimension size."), 1);
        extents[axis] = high;
    }
    return extents;
}

}  // namespace

template <class R, class T>
Operator<R, T>::Operator(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage)
    : type(operation_type(node)) {
    // Operand order follows the document: first minus second, first to the power of second,
    // logarithm of first to base second. A missing child arrives as a null node, which the factory
    // refuses.
    auto const first = node.first_child();
    operand1 = expression_factory<R, T>(configuration, first, storage);
    operand2 = expression_factory<R, T>(configuration, first.next_sibling(), storage);
}

template <class R, class T>
std::string Operator<R, T>::to_string() const {
    std::string const a = operand1->to_string();
    std::string const b = operand2->to_string();
    switch (type) {
    case 0: return "( " + a + " + " + b + " )";
    case 1: return "( " + a + " - " + b + " )";
    case 2: return "( " + a + " / " + b + " )";
    case 3: return "( " + a + " * " + b + " )";
    case 4: return a + " ^( " + b + " )";
    default: return "log_{ " + b + " }( " + a + " )";
    }
}

template <class R, class T>
void Operator<R, T>::invalidateBuffers() const {
    this->dirty = true;
    operand1->invalidateBuffers();
    operand2->invalidateBuffers();
}

template <class R, class T>
auto Operator<R, T>::evaluate(data::Cube const* cube, bool formatChanged) const -> result_type {
    return this->evaluate_cached([&] {
        auto const first = operand1->evaluate(cube, formatChanged);
        auto const second = operand2->evaluate(cube, formatChanged);
        // Extents and wavelengths are settled only along with a new buffer; otherwise the result
        // is written over the existing one.
        if (this->needs_new_buffer(formatChanged)) {
            auto const extents = common_extents(first->size(), second->size());
            auto result = std::make_shared<ExpressionData<R>>(extents.data(), false);
            // The operand with the longer wavelength list describes the result, so an operand
            // without wavelengths does not erase those of the other. On a tie the second operand's
            // list is taken.
            bool const first_has_more = first->get_wavelengths().size() > second->get_wavelengths().size();
            result->set_wavelengths((first_has_more ? first : second)->get_wavelengths());
            this->buffer = std::move(result);
        }
        auto const& out = this->buffer->get_array();
        auto const& a = first->get_array();
        auto const& b = second->get_array();
        this->compute_on_gpu_or_cpu(
            [&] {
                // The GPU computes full op broadcast; only a commutative operation lets operand 1 be the
                // broadcast one, any other shape it refuses and the CPU computes.
                bool const first_broadcast = a->length() < out->length() && (type == 0 || type == 3);
                // compute_math takes the broadcast operand first. For 1 x 1 x 1 plus 640 x 512 x
                // 1, a has 1 element against 327680 in out, so a goes first; with the same shapes
                // subtracted, the order stays b, a.
                if (first_broadcast)
                    cuda::computation::compute_math(a, b, out, gpu_operations[type]);
                else
                    cuda::computation::compute_math(b, a, out, gpu_operations[type]);
            },
            [&] {
                data::GenericData<float> const* const operands[] = {a.get(), b.get()};
                cpu_operations[type](out.get(), operands, 2);
            });
    });
}

#define HSPEX_USERPLUGIN_OPERATOR(T) template class Operator<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_OPERATOR)

}  // namespace vexlar::userplugin
