#include "vexlar/userplugin/expression.hpp"

#include "vexlar/userplugin/computation_target.hpp"
#include "vexlar/userplugin/gpu_fallback.hpp"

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

template <class R, class T>
void Expression<R, T>::compute_on_gpu_or_cpu(std::function<void()> const& gpu, std::function<void()> const& cpu) const {
    if (!userpluginsUseCUDA()) return cpu();
    run_with_cpu_fallback(gpu_work::node, gpu, [this] { return this->to_string(); }, cpu);
}

#define HSPEX_USERPLUGIN_EXPRESSION_BASES(T)                                                                       \
    template class expression_interface<float, T>;                                                                 \
    template class Expression<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_EXPRESSION_BASES)

}  // namespace vexlar::userplugin
