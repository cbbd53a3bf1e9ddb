/*
 * Implements three nodes over one operand each: Threshold replaces the values that fail a
 * comparison, Count counts the elements near a target, and Accumulate reduces all elements to a
 * sum, median or average. Each constructor checks its attributes and builds the child through
 * expression_factory; each evaluate computes the operand before its own result and offers a GPU
 * and a CPU version to compute_on_gpu_or_cpu. Threshold sizes its image by the cube, while Count
 * and Accumulate write into a one-element buffer made at construction.
 */
#include "vexlar/userplugin/single_operand_nodes.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/string.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/common/user_plugin_literals.hpp"
#include "vexlar/computation/average.hpp"
#include "vexlar/cuda/computation/accumulate.hpp"
#include "vexlar/cuda/computation/count.hpp"
#include "vexlar/cuda/computation/threshold.hpp"
#include "vexlar/userplugin/expression_factory.hpp"

#include <cmath>
#include <iterator>

namespace vexlar::userplugin {
namespace {

namespace literals = core::literals::user_plugins;
using math = computation::GenericDataHelper<float>::math;

[[noreturn]] void refuse_threshold() {
    throw common::exception_xml_error(
        translate("Error while parsing user plug-in, operator Threshold, invalid XML data."), 1);
}

// The one element of a result made at construction.
template <class R>
std::shared_ptr<ExpressionData<R>> single_element(bool zero) {
    uint64_t const dims[3]{1, 1, 1};
    return std::make_shared<ExpressionData<R>>(dims, zero);
}

// The returned index selects the text in to_string and the CPU function in evaluate, and is cast
// to AccumulateType there, so 0 sum, 1 median, 2 average must hold in all of them. The comparison
// ignores case.
uint32_t accumulate_method(pugi::xml_node const& node) {
    auto const text = common::pugixml::evaluate_attribute<std::string>(node.attribute(literals::method_key));
    char const* const methods[] = {literals::method_sum, literals::method_median, literals::method_average};
    for (uint32_t method = 0; method < std::size(methods); ++method)
        if (common::compare_case_insensitive(text, methods[method])) return method;
    throw common::exception_xml_error(
        translate("Error while parsing user plug-in, cannot determine 'accumulation_type', invalid XML data."), 1);
}

// How many elements lie within 1e-5 of `target`, the difference taken in float; NaN never counts.
void write_count(data::GenericData<float> const& source, data::GenericData<float>& out, float target) {
    uint64_t const n = source.length();
    uint64_t count = 0;
    // An empty source counts 0 without its memory being asked for.
    if (n != 0) {
        auto const* const x = static_cast<float const*>(source.getMemory()->get_const());
        // The comparison adds 1 or 0. For target 1, 1.000005 counts and 1.00002 does not; near 1e6
        // floats lie 0.0625 apart, so only an equal value counts. An infinite target matches
        // nothing, as infinity minus infinity is NaN.
        for (uint64_t k = 0; k < n; ++k) count += static_cast<double>(std::fabs(x[k] - target)) < 1e-5;
    }
    // A float holds whole numbers exactly up to 2^24 = 16777216; larger counts are rounded to a
    // neighbouring float.
    static_cast<float*>(out.getMemory()->get_mutable())[0] = static_cast<float>(count);
}

}  // namespace

template <class R, class T>
Threshold<R, T>::Threshold(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage) {
    auto const threshold_attribute = node.attribute("threshold");
    // Only threshold is mandatory: a missing lowpass means highpass, and a missing defaultto means
    // 0.
    if (!threshold_attribute) refuse_threshold();
    threshold = threshold_attribute.as_double(0.0);
    lowpass = node.attribute("lowpass").as_bool(false);
    defaultto = node.attribute("defaultto").as_double(0.0);
    auto const children = node.children();
    // Counts elements only, so a comment or text after the operand does not add to the number;
    // none or two elements are refused.
    auto const elements = std::count_if(children.begin(), children.end(),
                                        [](pugi::xml_node const& child) { return child.type() == pugi::node_element; });
    if (elements != 1) refuse_threshold();
    operand = expression_factory<R, T>(configuration, node.first_child(), storage);
}

template <class R, class T>
std::string Threshold<R, T>::to_string() const {
    return std::string(lowpass ? "lowpass(" : "highpass(") + operand->to_string() + " thd " +
           std::to_string(threshold) + " default_to " + std::to_string(defaultto) + ")";
}

template <class R, class T>
void Threshold<R, T>::invalidateBuffers() const {
    this->dirty = true;
    operand->invalidateBuffers();
}

template <class R, class T>
auto Threshold<R, T>::evaluate(data::Cube const* cube, bool formatChanged) const -> result_type {
    return this->evaluate_cached([&] {
        // The result takes its shape from the cube, so the cube needs data even when the operand
        // does not read it.
        if (cube == nullptr || !cube->data)
            throw common::exception_invalid_argument(translate("Userplugin got a cube without data."), 1);
        if (this->needs_new_buffer(formatChanged))
            this->buffer = std::make_shared<ExpressionData<R>>(
                computation::GenericDataHelper<float>::allocation::allocate_slice(cube->data.get()));
        auto const source = operand->evaluate(cube, formatChanged);
        auto const& out = this->buffer->get_array();
        // The number of elements to write; on the CPU an operand with more is read only this far.
        uint64_t const pixels = out->length();
        // A smaller operand (a constant, say) would be read past its end.
        if (source->length() < pixels)
            throw common::exception_invalid_value(translate("Userplugin operand has invalid dimension size."), 1);
        this->compute_on_gpu_or_cpu(
            [&] { cuda::computation::compute_threshold(source->get_gendata(), out, threshold, defaultto, lowpass); },
            [&] {
                auto const* const x = static_cast<float const*>(source->get_array()->getMemory()->get_const());
                auto* const target = static_cast<float*>(out->getMemory()->get_mutable());
                auto const fill = static_cast<float>(defaultto);
                for (uint64_t i = 0; i < pixels; ++i) {
                    double const value = x[i];
                    // Both comparisons are strict, so a value equal to the threshold is replaced
                    // either way, and so is NaN. With threshold 10 and default 0, the values 9,
                    // 10, 11 become 0, 0, 11 as highpass and 9, 0, 0 as lowpass.
                    bool const kept = lowpass ? value < threshold : value > threshold;
                    target[i] = kept ? x[i] : fill;
                }
            });
    });
}

template <class R, class T>
Count<R, T>::Count(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage) {
    auto const target_attribute = node.attribute("target");
    // A missing target is refused, whereas text that is not a number reads as 0 below.
    if (!target_attribute)
        throw common::exception_xml_error(translate("Error while parsing user plug-in, invalid XML data."), 1);
    target = static_cast<float>(target_attribute.as_double(0.0));
    // One element is enough for any operand, so the buffer is made here once and evaluate does not
    // ask needs_new_buffer.
    this->buffer = single_element<R>(true);
    operand = expression_factory<R, T>(configuration, node.first_child(), storage);
}

template <class R, class T>
std::string Count<R, T>::to_string() const {
    return "count(" + operand->to_string() + " == " + std::to_string(target) + ")";
}

template <class R, class T>
void Count<R, T>::invalidateBuffers() const {
    operand->invalidateBuffers();
    this->dirty = true;
}

template <class R, class T>
auto Count<R, T>::evaluate(data::Cube const* cube, bool formatChanged) const -> result_type {
    return this->evaluate_cached([&] {
        auto const source = operand->evaluate(cube, formatChanged);
        auto const& out = this->buffer->get_array();
        this->compute_on_gpu_or_cpu([&] { cuda::computation::apply_count(source->get_gendata(), out, target); },
                                    [&] { write_count(*source->get_array(), *out, target); });
    });
}

template <class R, class T>
Accumulate<R, T>::Accumulate(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage)
    : method(accumulate_method(node)) {
    this->buffer = single_element<R>(false);
    operand = expression_factory<R, T>(configuration, node.first_child(), storage);
}

template <class R, class T>
std::string Accumulate<R, T>::to_string() const {
    static char const* const names[] = {"sum(", "median(", "avg("};
    return names[method] + operand->to_string() + ")";
}

template <class R, class T>
void Accumulate<R, T>::invalidateBuffers() const {
    this->dirty = true;
    operand->invalidateBuffers();
}

template <class R, class T>
auto Accumulate<R, T>::evaluate(data::Cube const* cube, bool formatChanged) const -> result_type {
    return this->evaluate_cached([&] {
        auto const source = operand->evaluate(cube, formatChanged);
        auto const& out = this->buffer->get_array();
        this->compute_on_gpu_or_cpu(
            [&] {
                // Needs AccumulateType to number its values as accumulate_method does.
                cuda::computation::compute_accumulate(source->get_gendata(), out,
                                                      static_cast<cuda::computation::AccumulateType>(method));
            },
            [&] {
                static void (*const reductions[])(data::GenericData<float>*, data::GenericData<float> const*) = {
                    math::accumulate_sum<float>, math::accumulate_median<float>, math::accumulate_avg<float>};
                reductions[method](out.get(), source->get_array().get());
            });
    });
}

// The class templates are defined in this source file, so each T has to be instantiated here for
// other sources to link; R is float throughout.
#define HSPEX_USERPLUGIN_SINGLE_OPERAND_NODES(T) \
    template class Threshold<float, T>;          \
    template class Count<float, T>;              \
    template class Accumulate<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_SINGLE_OPERAND_NODES)

}  // namespace vexlar::userplugin
