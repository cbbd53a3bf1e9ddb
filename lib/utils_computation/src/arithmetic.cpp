// The CPU arithmetic of plug-in operators: operands folded into a result with broadcasting.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/computation/average.hpp"
#include "vexlar/device/launch.hpp"

#include <cmath>

namespace vexlar::computation {
namespace {

// Which operand element output element j = p × channels + c reads.
enum class broadcast { scalar, per_pixel, per_channel, full };

// One operand into the output, the mode fixed outside the loop so that it vectorises: out[j] = value (the first
// operand, which reads nothing of out) or out[j] op value.
template <broadcast mode, bool first, class U, class Op>
HSPEX_HOST_LOOP void fold_operand(float* target, U const* source, uint64_t pixels, uint64_t channels, Op op) {
    for (uint64_t p = 0; p < pixels; ++p)
        for (uint64_t c = 0; c < channels; ++c) {
            // Elements are stored pixel by pixel, with the channels of one pixel side by side, so
            // a channel index runs fastest.
            uint64_t const j = p * channels + c;
            // The mode is a template argument, so this choice is constant within each
            // instantiation. With 3 channels, p = 1 and c = 2, j is 5: per_pixel reads source[1],
            // per_channel source[2], full source[5] and scalar source[0].
            uint64_t const at = mode == broadcast::scalar        ? 0
                                : mode == broadcast::per_pixel   ? p
                                : mode == broadcast::per_channel ? c
                                                                 : j;
            float const value = static_cast<float>(source[at]);
            // The first pass stores the operand unchanged and ignores what the output held, so the
            // output needs no initial fill; op runs only from the second operand on.
            target[j] = first ? value : op(target[j], value);
        }
}

// Turns the run-time mode into the template argument of the loop above, so that the choice is made
// once per operand and not once per element.
template <bool first, class U, class Op>
void fold_operand(broadcast mode, float* target, U const* source, uint64_t pixels, uint64_t channels, Op op) {
    // Scalar and full operands run as one row of all elements.
    switch (mode) {
    // With one row, 4 pixels of 3 channels become 1 × 12 and the inner loop covers everything in
    // one run; a scalar still reads source[0] throughout.
    case broadcast::scalar: return fold_operand<broadcast::scalar, first>(target, source, 1, pixels * channels, op);
    case broadcast::per_pixel: return fold_operand<broadcast::per_pixel, first>(target, source, pixels, channels, op);
    case broadcast::per_channel:
        return fold_operand<broadcast::per_channel, first>(target, source, pixels, channels, op);
    // With p fixed at 0, j equals c, so the single long row visits the same elements in the same
    // order as the nested loops would.
    case broadcast::full: return fold_operand<broadcast::full, first>(target, source, 1, pixels * channels, op);
    }
}

// out[j] = operand 0 broadcast, then out[j] = out[j] op operand k for every later k, one pass per operand.
template <class U, class Op>
void fold(data::GenericData<float>* out, data::GenericData<U> const* const* operands, std::uint8_t count, Op op) {
    // With no operands the output keeps its contents, and a null operand array is accepted,
    // because this test comes first.
    if (count == 0) return;
    if (operands == nullptr) throw common::exception_invalid_argument(translate("Operands missing."), 1);
    // The output alone sets the shape of the loops; operands are only compared with it.
    uint64_t const pixels = out->getColumns() * out->getRows();
    uint64_t const channels = out->getChannels();
    auto* const target = static_cast<float*>(out->getMemory()->get_mutable());
    // The passes must stay in operand order, since subtraction, division, power and logarithm
    // depend on it. The output holds the running result, so a later operand that shared its memory
    // would be read after pass 0 had overwritten it.
    for (std::uint8_t k = 0; k < count; ++k) {
        auto const& operand = *operands[k];
        auto const* const source = static_cast<U const*>(operand.getMemory()->get_const());
        // A dimension smaller than the output's is read as if its extent were 1. For an output of
        // 640 × 480 × 3, an operand of 1 × 1 × 3 is per_channel, one of 640 × 480 × 1 is per_pixel
        // and one of 1 × 1 × 1 is scalar.
        bool const fewer_pixels = operand.getColumns() * operand.getRows() < pixels;
        bool const fewer_channels = operand.getChannels() < channels;
        broadcast const mode = fewer_pixels ? (fewer_channels ? broadcast::scalar : broadcast::per_channel)
                                            : (fewer_channels ? broadcast::per_pixel : broadcast::full);
        if (k == 0)
            fold_operand<true>(mode, target, source, pixels, channels, op);
        else
            fold_operand<false>(mode, target, source, pixels, channels, op);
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
    // Folds from the left: operands 10, 3 and 2 give (10 - 3) - 2 = 5.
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
    // Zero divisors are not tested for: under IEEE rules 1 / 0 gives infinity and 0 / 0 gives NaN,
    // which the remaining passes carry on.
    fold(out, operands, count, [](float a, float b) { return a / b; });
}
template void GenericDataHelper<float>::math::divide<float>(data::GenericData<float>*,
                                                            data::GenericData<float> const* const*, std::uint8_t);

template <class T>
template <class U>
void GenericDataHelper<T>::math::power(data::GenericData<T>* out, data::GenericData<U> const* const* operands,
                                       std::uint8_t count) {
    // Left to right, unlike the usual reading of stacked exponents: 2, 3 and 2 give (2^3)^2 = 64,
    // not 2^9 = 512.
    fold(out, operands, count, [](float a, float b) { return std::pow(a, b); });
}
template void GenericDataHelper<float>::math::power<float>(data::GenericData<float>*,
                                                           data::GenericData<float> const* const*, std::uint8_t);

template <class T>
template <class U>
void GenericDataHelper<T>::math::logarithm(data::GenericData<T>* out, data::GenericData<U> const* const* operands,
                                           std::uint8_t count) {
    // Operand 0 is the value and operand 1 the base, so 8 and 2 give 3; a third operand becomes
    // the base of a logarithm of that result. A single operand is copied out with no logarithm
    // taken.
    fold(out, operands, count, [](float a, float b) {
        // The quotient is formed in double and rounded to float once, which absorbs the small
        // errors of the two logarithms: 1000 to base 10 may come out just below 3 in double but is
        // stored as 3.
        return static_cast<float>(std::log(static_cast<double>(a)) / std::log(static_cast<double>(b)));
    });
}
template void GenericDataHelper<float>::math::logarithm<float>(data::GenericData<float>*,
                                                               data::GenericData<float> const* const*, std::uint8_t);

}  // namespace vexlar::computation
