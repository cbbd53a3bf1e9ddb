#include "vexlar/userplugin/expression.hpp"

namespace vexlar::userplugin {

template <class R, class T>
void Expression<R, T>::invalidateBuffers() const {
    dirty = true;
}

template <class R, class T>
auto Expression<R, T>::evaluate_cached(std::function<void()> const& compute) const -> result_type {
    if (dirty) {
        compute();
        dirty = false;
    }
    return buffer;
}

#define HSPEX_USERPLUGIN_EXPRESSION_BASES(T)                                                                       \
    template class expression_interface<float, T>;                                                                 \
    template class Expression<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_EXPRESSION_BASES)

}  // namespace vexlar::userplugin
