/*
 * Chooses between two operands pixel by pixel by comparing a condition with a threshold. The
 * constructor reads the threshold and builds three children in the order condition, low, high.
 * evaluate computes all three in full, even if one choice is never picked, checks their shapes
 * when a new buffer is needed, and fills a single-channel image of the condition's grid with the
 * GPU kernel or a CPU loop.
 */
#include "vexlar/userplugin/select_node.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/cuda/userplugin/select.hpp"
#include "vexlar/userplugin/configuration_links.hpp"
#include "vexlar/userplugin/expression_factory.hpp"

#include <array>

namespace vexlar::userplugin {
namespace {

// Looks at the first two axes only; the number of channels may differ from 1.
bool single_value(IExpressionData const& operand) { return operand.size()[0] == 1 && operand.size()[1] == 1; }

bool same_grid(IExpressionData const& one, IExpressionData const& other) {
    return one.size()[0] == other.size()[0] && one.size()[1] == other.size()[1];
}

// A choice is one value or an image of the condition's grid, and every operand has a channel: any other shape
// would be read past its end.
void refuse_other_shapes(IExpressionData const& condition, IExpressionData const& low, IExpressionData const& high) {
    auto const fits = [&](IExpressionData const& choice) {
        return (single_value(choice) || same_grid(choice, condition)) && choice.size()[2] != 0;
    };
    if (condition.size()[2] == 0 || !fits(low) || !fits(high))
        throw common::exception_invalid_value(translate("Userplugin operand has invalid dimension size."), 1);
}

}  // namespace

template <class R, class T>
Select<R, T>::Select(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage) {
    auto const attribute = node.attribute("threshold");
    if (!attribute)
        throw common::exception_xml_error(translate("Operand 'Select' is missing attribute 'threshold'!"), 1);
    // The attribute either refers to an input, which is then asked for as a scalar and whose text
    // is the threshold, or holds the number itself. Text that is not a number reads as 0.
    if (linked_input(configuration, attribute.value()))
        threshold = typed_input(configuration, node, "Select", "threshold", "scalar").text().as_float(0.0f);
    else
        threshold = attribute.as_float(0.0f);
    std::array<std::unique_ptr<expression_interface<R, T>>*, 3> const operands = {&condition, &low, &high};
    std::size_t count = 0;
    for (auto const& child : node.children()) {
        // Children past the third are counted but not built, and the check after the loop then
        // throws. Too few throw there as well, so a finished node has all three operands and the
        // other methods need no null test.
        if (count < operands.size()) *operands[count] = expression_factory<R, T>(configuration, child, storage);
        ++count;
    }
    if (count != operands.size())
        throw common::exception_xml_error(translate("Operator Select has wrong number of sub operands!"), 1);
}

template <class R, class T>
std::string Select<R, T>::to_string() const {
    return "Select CUDA (threshold=" + std::to_string(threshold) + ")";
}

template <class R, class T>
void Select<R, T>::invalidateBuffers() const {
    this->dirty = true;
    condition->invalidateBuffers();
    low->invalidateBuffers();
    high->invalidateBuffers();
}

template <class R, class T>
auto Select<R, T>::evaluate(data::Cube const* cube, bool formatChanged) const -> result_type {
    return this->evaluate_cached([&] {
        auto const selector = condition->evaluate(cube, formatChanged);
        auto const below = low->evaluate(cube, formatChanged);
        auto const above = high->evaluate(cube, formatChanged);
        if (this->needs_new_buffer(formatChanged)) {
            refuse_other_shapes(*selector, *below, *above);
            uint64_t const dims[3] = {selector->size()[0], selector->size()[1], 1};
            this->buffer = std::make_shared<ExpressionData<R>>(dims, true);
        }
        auto const& out = this->buffer->get_array();
        // The device is chosen here directly rather than through compute_on_gpu_or_cpu, so this
        // method has no second attempt on the CPU.
        if (common::cudaUse(false)) {
            cuda::userplugin::runSelectKernel(selector->get_gendata(), below->get_gendata(), above->get_gendata(), out,
                                              threshold);
            return;
        }
        // One channel's worth of elements: the loop reads no further into operands that have more
        // channels.
        uint64_t const pixels = selector->size()[0] * selector->size()[1];
        auto const* const x = static_cast<float const*>(selector->get_array()->getMemory()->get_const());
        auto const* const a = static_cast<float const*>(below->get_array()->getMemory()->get_const());
        auto const* const b = static_cast<float const*>(above->get_array()->getMemory()->get_const());
        // Step 0 reads element 0 for every pixel, which spreads a single value over the grid; step
        // 1 walks an image alongside the condition.
        std::size_t const a_step = single_value(*below) ? 0 : 1;
        std::size_t const b_step = single_value(*above) ? 0 : 1;
        auto* const target = static_cast<float*>(out->getMemory()->get_mutable());
        // Equality picks low: with a threshold of 0.5, 0.5 takes a and 0.75 takes b. NaN fails the
        // comparison and takes b.
        for (uint64_t i = 0; i < pixels; ++i) target[i] = x[i] <= threshold ? a[i * a_step] : b[i * b_step];
    });
}

#define HSPEX_USERPLUGIN_SELECT(T) template class Select<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_SELECT)

}  // namespace vexlar::userplugin
