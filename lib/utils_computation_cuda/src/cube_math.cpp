/*
 * Holds the type-independent half of the cube arithmetic: the public entry, the dispatch on
 * operand and output types, and the shape and layout checks. The typed stage that launches the
 * kernels comes from the stage header and is instantiated in separate units per operand type.
 * Control runs from the entry through the partial stage into that typed stage, which calls back
 * into the checks defined here before it queues anything.
 */
#include "vexlar/cuda/computation/cube_math.h"

#include "cube_math_stage.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

#include <cstdint>
#include <type_traits>

// Declares the typed stage for all pairs as instantiated elsewhere, so the calls below do not
// build the kernels again in this unit. A pair with no definition in any unit shows up as a link
// error.
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_MATH_SPECIFIC_ELSEWHERE)

namespace vexlar::cuda::computation {
namespace {

[[noreturn]] void refuse_source_type() {
    throw common::exception_cast_error_dynamic(
        translate("Invalid datatype encountered for source data in Math operator!"), 1);
}

[[noreturn]] void refuse_destination_type() {
    throw common::exception_cast_error_dynamic(
        translate("Invalid datatype encountered for destination data in Math operator!"), 1);
}

}  // namespace

namespace math_stage {

using vexlar::data::IGenericData;
using vexlar::data::MemoryLayout;

// Kept outside the unnamed namespace, unlike the two refusals above, because the typed stage in
// the other units calls it.
[[noreturn]] void refuse_operation() {
    throw common::exception_enum_not_handled(translate("Invalid/Unknown math operation type!"), 1);
}

shape shape_of(IGenericData const& array) { return {array.getColumns(), array.getRows(), array.getChannels()}; }

namespace {

// How a spreads over b, by the first rule that holds; b is never spread over a.
broadcast broadcast_of(shape const& a, shape const& b) {
    // Equality comes first, so two arrays of 1 x 1 x 8 are full and not spectral. Only the first
    // operand may be the smaller: 100 x 50 x 8 with 1 x 1 x 8 as the second operand matches no
    // rule and throws.
    if (a == b) return broadcast::full;
    if (a.columns == b.columns && a.rows == b.rows && a.channels == 1) return broadcast::spatial;
    bool const one_pixel = a.columns == 1 && a.rows == 1;
    if (one_pixel && a.channels == 1) return broadcast::scalar;
    if (one_pixel && a.channels == b.channels) return broadcast::spectral;
    throw common::exception_invalid_argument(
        translate("Math operator cannot process data - Input dimensions can not be processed together!"), 1);
}

// The kernels address element (pixel, channel) alike in all three arrays: the arrays must order their pixels
// alike (a of one pixel has no order), and a broadcast needs the channels of a pixel adjacent.
void check_layouts(IGenericData const& a, IGenericData const& b, IGenericData const& out, broadcast mode) {
    auto const number = [](IGenericData const& array) { return static_cast<int32_t>(array.getMemoryLayout()); };
    bool const a_ordered = shape_of(a).pixels() > 1;
    // The second operand and the output must agree even when they have one pixel; the exemption
    // for a single pixel covers the first operand alone.
    if (b.getMemoryLayout() != out.getMemoryLayout() || (a_ordered && a.getMemoryLayout() != b.getMemoryLayout()))
        throw common::exception_invalid_argument(
            to_wmsg(get_msgid(format_t(translate("Math operator cannot process data - arrays in different memory "
                                                 "layouts (a {1}, b {2}, out {3}) can not be combined!")) %
                              number(a) % number(b) % number(out))),
            1);
    MemoryLayout const layout = b.getMemoryLayout();
    // The layout of the second operand stands for the output's too, as the test above has made
    // them equal.
    if (mode != broadcast::full && layout != MemoryLayout::rows_columns_channels &&
        layout != MemoryLayout::columns_rows_channels)
        throw common::exception_invalid_argument(
            to_wmsg(get_msgid(format_t(translate("Math operator cannot process data - memory layout {1} keeps the "
                                                 "channels of a pixel apart, spreading a needs layout 1 or 2!")) %
                              number(b))),
            1);
}

}  // namespace

// The shared gate for every typed instance: operand shapes are judged first, then the output's
// shape, then the layouts, and the first failure decides the message. The returned mode is valid
// only for the arrays that were passed in.
broadcast checked_broadcast(IGenericData const& a, IGenericData const& b, IGenericData const& out) {
    broadcast const mode = broadcast_of(shape_of(a), shape_of(b));
    if (shape_of(out) != shape_of(b))
        throw common::exception_invalid_argument(
            translate("Math operator cannot process data - Input and output dimension mismatch!"), 1);
    check_layouts(a, b, out, mode);
    return mode;
}

// Used where empty arrays skip the launch and with it the switch that would refuse an unknown
// operation. It assumes the operations are numbered without gaps up to logarithm.
bool known(MathType type) { return static_cast<uint32_t>(type) <= static_cast<uint32_t>(MathType::logarithm); }

}  // namespace math_stage

using vexlar::data::GenericData;
using vexlar::data::IGenericData;

void compute_math(std::shared_ptr<IGenericData> a, std::shared_ptr<IGenericData> b, std::shared_ptr<IGenericData> out,
                  MathType type) {
    bool const typed = for_element_type([&]<class T>(std::type_identity<T>) {
        auto typed_a = std::dynamic_pointer_cast<GenericData<T>>(a);
        if (!typed_a) return false;
        auto typed_b = std::dynamic_pointer_cast<GenericData<T>>(b);
        // Returning false here would only try types that the first operand is already known not to
        // have.
        if (!typed_b) refuse_source_type();
        impl::compute_math_partial<T>(typed_a, typed_b, out, type);
        return true;
    });
    if (!typed) refuse_source_type();
}

namespace impl {

template <class T>
void compute_math_partial(std::shared_ptr<GenericData<T>> a, std::shared_ptr<GenericData<T>> b,
                          std::shared_ptr<IGenericData> out, MathType type) {
    // A null output fails the cast for every candidate and is refused as an invalid destination
    // type.
    bool const typed = for_element_type([&]<class U>(std::type_identity<U>) {
        auto typed_out = std::dynamic_pointer_cast<GenericData<U>>(out);
        if (!typed_out) return false;
        compute_math_specific<T, U>(a, b, typed_out, type);
        return true;
    });
    if (!typed) refuse_destination_type();
}

// Only the partial stage is instantiated in this unit, once per operand type; each instance refers
// to the typed stage for all output types.
#define HSPEX_MATH_PARTIAL(T)                                                                               \
    template void compute_math_partial<T>(std::shared_ptr<GenericData<T>>, std::shared_ptr<GenericData<T>>, \
                                          std::shared_ptr<IGenericData>, MathType);
HSPEX_FOR_ELEMENT_TYPES(HSPEX_MATH_PARTIAL)
#undef HSPEX_MATH_PARTIAL

}  // namespace impl
}  // namespace vexlar::cuda::computation
