/*
 * Gives expressions a shared result cache: invalidateBuffers marks it stale, and the next
 * evaluate_cached runs the given computation and returns the buffer, which later calls hand out
 * unchanged.
 */
#include "vexlar/userplugin/expression.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

namespace vexlar::userplugin {

template <class R, class T>
void Expression<R, T>::invalidateBuffers() const {
    dirty = true;
}

template <class R, class T>
void Expression<R, T>::renew_viewed_buffer() const {
    if (buffer && viewed_elsewhere(*buffer->get_array())) buffer = buffer->renewed();
}

template <class R, class T>
auto Expression<R, T>::evaluate_cached(std::function<void()> const& compute) const -> result_type {
    if (dirty) {
        // Must come before compute, which would otherwise overwrite values that a holder of the
        // last result still sees.
        renew_viewed_buffer();
        compute();
        // Cleared last, so a computation that throws is tried again on the next call.
        dirty = false;
    }
    return buffer;
}

// An operand takes precedence; the cube serves when there is none.
template <class R, class T>
auto Expression<R, T>::operand_or_cube(expression_interface<R, T> const* operand, data::Cube const* cube,
                                       bool formatChanged) -> result_type {
    if (operand) return operand->evaluate(cube, formatChanged);
    if (cube != nullptr) return std::make_shared<ExpressionData<R>>(cube);
    throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
}

#define HSPEX_USERPLUGIN_EXPRESSION_BASES(T)       \
    template class expression_interface<float, T>; \
    template class Expression<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_EXPRESSION_BASES)

}  // namespace vexlar::userplugin
