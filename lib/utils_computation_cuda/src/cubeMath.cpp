/*
 * Combines two arrays element by element with an arithmetic operation chosen at run time, where
 * the first operand may be smaller and is then spread over the second. The entry finds the element
 * type shared by both operands, the partial stage finds the output's, and the specific stage
 * checks shapes and layouts before queuing one kernel on the output's stream. The second operand
 * sets the full shape, which the output must match. Type, spreading mode and operation together
 * select the kernel instance.
 */
#include "vexlar/cuda/computation/cubeMath.h"

#include <cstdint>
#include <type_traits>

#include "element_types.hpp"
#include "kernels/cubeMath.h"
#include "operation_frame.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

namespace vexlar::cuda::computation {
namespace {

using vexlar::data::GenericData;
using vexlar::data::IGenericData;
using vexlar::data::MemoryLayout;

// Says how the first operand is reused: not at all, one value per pixel for all channels, one
// value per channel for all pixels, or one value for everything.
enum class broadcast { full, spatial, spectral, scalar };

// Sizes are held in 64 bits so that the products of columns, rows and channels are formed in 64
// bits as well.
struct shape {
    std::uint64_t columns;
    std::uint64_t rows;
    std::uint64_t channels;
    bool operator==(shape const&) const = default;
    std::uint64_t pixels() const { return columns * rows; }
};

shape shape_of(IGenericData const& array) { return {array.getColumns(), array.getRows(), array.getChannels()}; }

[[noreturn]] void refuse_source_type() {
    throw common::exception_cast_error_dynamic(
        translate("Invalid datatype encountered for source data in Math operator!"), 1);
}

[[noreturn]] void refuse_destination_type() {
    throw common::exception_cast_error_dynamic(
        translate("Invalid datatype encountered for destination data in Math operator!"), 1);
}

[[noreturn]] void refuse_operation() {
    throw common::exception_enum_not_handled(translate("Invalid/Unknown math operation type!"), 1);
}

// How a spreads over b, by the first rule that holds; b is never spread over a.
broadcast broadcast_of(shape const& a, shape const& b) {
    // The order settles shapes that fit several rules. Against 100 x 50 x 8, an operand of 100 x
    // 50 x 1 is spatial, 1 x 1 x 8 spectral and 1 x 1 x 1 scalar. Against 1 x 1 x 8, however, 1 x
    // 1 x 1 is already spatial, because columns and rows agree.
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
    // A single pixel, or none, can be read the same way under any pixel order, so the layout of
    // such an operand is not compared.
    bool const a_ordered = shape_of(a).pixels() > 1;
    if (b.getMemoryLayout() != out.getMemoryLayout() || (a_ordered && a.getMemoryLayout() != b.getMemoryLayout()))
        throw common::exception_invalid_argument(
            to_wmsg(get_msgid(format_t(translate("Math operator cannot process data - arrays in different memory "
                                                 "layouts (a {1}, b {2}, out {3}) can not be combined!")) %
                              number(a) % number(b) % number(out))),
            1);
    MemoryLayout const layout = b.getMemoryLayout();
    // In full mode the three arrays are walked in storage order, so any layout they share will do.
    // The other modes step through the channels of one pixel, which must therefore lie side by
    // side.
    if (mode != broadcast::full && layout != MemoryLayout::rows_columns_channels &&
        layout != MemoryLayout::columns_rows_channels)
        throw common::exception_invalid_argument(
            to_wmsg(get_msgid(format_t(translate("Math operator cannot process data - memory layout {1} keeps the "
                                                 "channels of a pixel apart, spreading a needs layout 1 or 2!")) %
                              number(b))),
            1);
}

// Full mode launches one item per element, the other modes one per pixel and hand the channel
// count to the kernel. For 100 x 50 x 8 that is 40000 items against 5000.
template <class T, class U, MathType Op>
void launch_operation(broadcast mode, T const* a, T const* b, U* out, shape const& full, cudaStream_t work) {
    std::uint64_t const pixels = full.pixels();
    switch (mode) {
    case broadcast::full:
        frame::launch_checked(kernel_math_full<T, U, Op>{a, b, out}, pixels * full.channels, work);
        return;
    case broadcast::spatial:
        frame::launch_checked(kernel_math_spatial<T, U, Op>{a, b, out, full.channels}, pixels, work);
        return;
    case broadcast::spectral:
        frame::launch_checked(kernel_math_spectral<T, U, Op>{a, b, out, full.channels}, pixels, work);
        return;
    case broadcast::scalar:
        frame::launch_checked(kernel_math_scalar<T, U, Op>{a, b, out, full.channels}, pixels, work);
        return;
    }
}

// Accepts every value up to logarithm, so an operation numbered after it needs this bound moved as
// well as a new case in launch_math. The unsigned cast turns negative values into large ones,
// which are refused.
bool known(MathType type) { return static_cast<uint32_t>(type) <= static_cast<uint32_t>(MathType::logarithm); }

// The one switch over the operations; each case launches the kernel of its mode.
template <class T, class U>
void launch_math(MathType type, broadcast mode, T const* a, T const* b, U* out, shape const& full, cudaStream_t work) {
    // Turns the runtime operation into a template argument, so the kernel itself does not have to
    // branch on it.
    switch (type) {
    case MathType::add:
        return launch_operation<T, U, MathType::add>(mode, a, b, out, full, work);
    case MathType::subtract:
        return launch_operation<T, U, MathType::subtract>(mode, a, b, out, full, work);
    case MathType::multiply:
        return launch_operation<T, U, MathType::multiply>(mode, a, b, out, full, work);
    case MathType::divide:
        return launch_operation<T, U, MathType::divide>(mode, a, b, out, full, work);
    case MathType::power:
        return launch_operation<T, U, MathType::power>(mode, a, b, out, full, work);
    case MathType::logarithm:
        return launch_operation<T, U, MathType::logarithm>(mode, a, b, out, full, work);
    }
    // Reached only by a value that matches no case, since each case returns.
    refuse_operation();
}

}  // namespace

void compute_math(std::shared_ptr<IGenericData> a, std::shared_ptr<IGenericData> b, std::shared_ptr<IGenericData> out,
                  MathType type) {
    bool const typed = for_element_type([&]<class T>(std::type_identity<T>) {
        auto typed_a = std::dynamic_pointer_cast<GenericData<T>>(a);
        if (!typed_a) return false;
        auto typed_b = std::dynamic_pointer_cast<GenericData<T>>(b);
        // The first operand has already fixed T, so no later candidate could fit; a second operand
        // of another type is refused at once instead of trying on.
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
    // The pointers are passed on as copies, so they stay valid whichever candidate finally matches
    // the output.
    bool const typed = for_element_type([&]<class U>(std::type_identity<U>) {
        auto typed_out = std::dynamic_pointer_cast<GenericData<U>>(out);
        if (!typed_out) return false;
        compute_math_specific<T, U>(a, b, typed_out, type);
        return true;
    });
    if (!typed) refuse_destination_type();
}

template <class T, class U>
void compute_math_specific(std::shared_ptr<GenericData<T>> a, std::shared_ptr<GenericData<T>> b,
                           std::shared_ptr<GenericData<U>> out, MathType type) {
    cudaStream_t const work = out->get_cuda_stream();
    // The second operand defines the full shape, both for the spreading mode and for the size of
    // the launch.
    shape const full = shape_of(*b);
    broadcast const mode = broadcast_of(shape_of(*a), full);
    // Tested after broadcast_of, so operands that do not fit each other are reported before an
    // output of the wrong size.
    if (shape_of(*out) != full)
        throw common::exception_invalid_argument(
            translate("Math operator cannot process data - Input and output dimension mismatch!"), 1);
    check_layouts(*a, *b, *out, mode);
    if (full.pixels() * full.channels == 0) {
        // On CUDA a launch of no blocks is itself an error: nothing to queue.
        if (!known(type)) refuse_operation();
        return;
    }
    auto const* const a_device = static_cast<T const*>(a->getMemory()->get_const_device());
    auto const* const b_device = static_cast<T const*>(b->getMemory()->get_const_device());
    auto* const out_device = static_cast<U*>(out->getMemory()->get_mutable_device());
    // Both operands may have work pending on streams of their own, so both streams are handed over
    // along with the output's.
    cudaStream_t const sources[] = {a->get_cuda_stream(), b->get_cuda_stream()};
    frame::ordered_after_sources(work, sources,
                                 [&] { launch_math<T, U>(type, mode, a_device, b_device, out_device, full, work); });
}

#define HSPEX_MATH_PARTIAL(T)                                                                               \
    template void compute_math_partial<T>(std::shared_ptr<GenericData<T>>, std::shared_ptr<GenericData<T>>, \
                                          std::shared_ptr<IGenericData>, MathType);
#define HSPEX_MATH_SPECIFIC(T, U)                                                                               \
    template void compute_math_specific<T, U>(std::shared_ptr<GenericData<T>>, std::shared_ptr<GenericData<T>>, \
                                              std::shared_ptr<GenericData<U>>, MathType);
// The partial stage is needed per operand type, the specific one per operand and output pair; both
// bodies are defined above and are instantiated here for callers in other units.
HSPEX_FOR_ELEMENT_TYPES(HSPEX_MATH_PARTIAL)
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_MATH_SPECIFIC)
#undef HSPEX_MATH_SPECIFIC
#undef HSPEX_MATH_PARTIAL

}  // namespace impl
}  // namespace vexlar::cuda::computation
