// The CPU arithmetic of plug-in operators: operands folded into a result with broadcasting.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/computation/average.hpp"

#include <cmath>

namespace vexlar::computation {
namespace {

// out[j] = operand 0 broadcast, then out[j] = out[j] op operand k for every later k, one pass per operand.
template <class U, class Op>
void fold(data::GenericData<float>* out, data::GenericData<U> const* const* operands, std::uint8_t count, Op op) {
    if (count == 0) return;
    if (operands == nullptr) throw common::exception_invalid_argument(translate("Operands missing."), 1);
    uint64_t const pixels = out->getColumns() * out->getRows();
    uint64_t const channels = out->getChannels();
    uint64_t const length = out->length();
    auto* const target = static_cast<float*>(out->getMemory()->get_mutable());
    for (std::uint8_t k = 0; k < count; ++k) {
        auto const& operand = *operands[k];
        auto const* const source = static_cast<U const*>(operand.getMemory()->get_const());
        bool const fewer_pixels = operand.getColumns() * operand.getRows() < pixels;
        bool const fewer_channels = operand.getChannels() < channels;
        // Which operand element output element j reads.
        auto const index = [&](uint64_t j) -> uint64_t {
            if (fewer_pixels) return fewer_channels ? 0 : j % channels;
            return fewer_channels ? j / channels : j;
        };
        if (k == 0)
            for (uint64_t j = 0; j < length; ++j) target[j] = static_cast<float>(source[index(j)]);
        else
            for (uint64_t j = 0; j < length; ++j) target[j] = op(target[j], static_cast<float>(source[index(j)]));
    }
}

}  // namespace

template <class T>
template <class U>
void GenericDataHelper<T>::math::add(data::GenericData<T>* out, data::GenericData<U> const* const* operands,
                                     std::uint8_t count) {
    fold(out, operands, count, [](float a, float b) { return a + b; });
}
template void GenericDataHelper<float>::math::add<float>(data::GenericData<float>*,
                                                         data::GenericData<float> const* const*, std::uint8_t);

template <class T>
template <class U>
void GenericDataHelper<T>::math::subtract(data::GenericData<T>* out, data::GenericData<U> const* const* operands,
                                          std::uint8_t count) {
    fold(out, operands, count, [](float a, float b) { return a - b; });
}
template void GenericDataHelper<float>::math::subtract<float>(data::GenericData<float>*,
                                                              data::GenericData<float> const* const*, std::uint8_t);

template <class T>
template <class U>
void GenericDataHelper<T>::math::multiply(data::GenericData<T>* out, data::GenericData<U> const* const* operands,
                                          std::uint8_t count) {
    fold(out, operands, count, [](float a, float b) { return a * b; });
}
template void GenericDataHelper<float>::math::multiply<float>(data::GenericData<float>*,
                                                              data::GenericData<float> const* const*, std::uint8_t);

template <class T>
template <class U>
void GenericDataHelper<T>::math::divide(data::GenericData<T>* out, data::GenericData<U> const* const* operands,
                                        std::uint8_t count) {
    fold(out, operands, count, [](float a, float b) { return a / b; });
}
template void GenericDataHelper<float>::math::divide<float>(data::GenericData<float>*,
                                                            data::GenericData<float> const* const*, std::uint8_t);

template <class T>
template <class U>
void GenericDataHelper<T>::math::power(data::GenericData<T>* out, data::GenericData<U> const* const* operands,
                                       std::uint8_t count) {
    fold(out, operands, count, [](float a, float b) { return std::pow(a, b); });
}
template void GenericDataHelper<float>::math::power<float>(data::GenericData<float>*,
                                                           data::GenericData<float> const* const*, std::uint8_t);

template <class T>
template <class U>
void GenericDataHelper<T>::math::logarithm(data::GenericData<T>* out, data::GenericData<U> const* const* operands,
                                           std::uint8_t count) {
    fold(out, operands, count, [](float a, float b) {
        return static_cast<float>(std::log(static_cast<double>(a)) / std::log(static_cast<double>(b)));
    });
}
template void GenericDataHelper<float>::math::logarithm<float>(data::GenericData<float>*,
                                                               data::GenericData<float> const* const*, std::uint8_t);

}  // namespace vexlar::computation
