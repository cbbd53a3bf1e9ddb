/*
 * Converts arrays between element types on the GPU, with a scale factor. Functions on raw pointers
 * for each type pair, a convertTo that creates its result and one that fills a given array all
 * lead to the same kernel launch. The array versions first find the source's element type,
 * accepting const elements too, and the work is queued on the destination's stream, ordered
 * against the source's. The creating version hands sources in other kinds of memory to their own
 * conversion methods.
 */
#include "vexlar/cuda/computation/convertTo.h"

#include "element_types.hpp"
#include "kernels/convertTo.h"
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/GenericData.h"

#include <type_traits>

namespace vexlar::cuda::computation {
namespace {

// 64-bit work for every count; the exported functions only narrow what they accept.
template <class S, class D>
void convert_elements(S const* source, D* destination, std::uint64_t count, float scale, cudaStream_t source_stream,
                      cudaStream_t destination_stream) {
    // Returns before the streams are ordered, so an empty conversion queues nothing.
    if (count == 0) return;
    cudaStream_t const sources[] = {source_stream};
    frame::ordered_after_sources(destination_stream, sources, [&] {
        // A scale of exactly 1 selects the kernel variant with the flag off; any other value, NaN
        // included, takes the other variant.
        if (scale == 1.0f)
            frame::launch_checked(convertToKernel<S, D, false>{source, destination, scale}, count, destination_stream);
        else
            frame::launch_checked(convertToKernel<S, D, true>{source, destination, scale}, count, destination_stream);
    });
}

template <class S>
bool holds(vexlar::data::IGenericData const& array) {
    // GenericData<S const> and GenericData<S> are distinct types, so a cast to one need not find
    // the other and both are tried.
    return dynamic_cast<vexlar::data::GenericData<S const> const*>(&array) != nullptr ||
           dynamic_cast<vexlar::data::GenericData<S> const*>(&array) != nullptr;
}

bool holds_an_element_type(vexlar::data::IGenericData const& array) {
    return for_element_type([&]<class S>(std::type_identity<S>) { return holds<S>(array); });
}

// Converts a source of one of the five element types on the device into `destination`, of its length.
template <class T>
void convert_on_device(vexlar::data::IGenericData const& source, vexlar::data::GenericData<T>& destination,
                       float scale) {
    // The search's result is dropped, so callers must have checked the type with
    // holds_an_element_type; otherwise the destination would stay unwritten without an error.
    for_element_type([&]<class S>(std::type_identity<S>) {
        if (!holds<S>(source)) return false;
        // An empty source counts as converted, and no device pointer is requested for it.
        if (uint64_t const count = source.length(); count != 0) {
            auto* const to = static_cast<T*>(destination.getMemory()->get_mutable_device());
            cudaStream_t const work = destination.get_cuda_stream();
            auto const* const from = static_cast<S const*>(source.getMemory()->get_const_device());
            convert_elements(from, to, count, scale, source.get_cuda_stream(), work);
        }
        return true;
    });
}

}  // namespace

// The names are pasted from the type tokens, so the pair float, double defines
// convert_float_to_double. The 32-bit n widens to 64 bits in the call.
#define HSPEX_CONVERSION(S, D)                                                                                      \
    void convert_##S##_to_##D(S const* source, D* destination, uint32_t n, float scale, cudaStream_t source_stream, \
                              cudaStream_t destination_stream) {                                                    \
        convert_elements(source, destination, n, scale, source_stream, destination_stream);                         \
    }
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_CONVERSION)
#undef HSPEX_CONVERSION

template <class T>
std::shared_ptr<vexlar::data::IGenericData> convertTo(std::shared_ptr<vexlar::data::IGenericData const> source,
                                                      float scale) {
    if (!source) return {};
    int32_t const kind = source->getMemoryType();
    // Memory type 2 is converted by the kernels here; for other types the array's own method does
    // the work, and the result is requested in the source's memory type.
    if (kind != 2) {
        vexlar::data::MemoryFactory::FactoryArgs const args{kind, true, std::nullopt, false};
        // The template is instantiated for float and unsigned char alone, so the else branch
        // stands for uint8.
        if constexpr (std::is_same_v<T, float>)
            return source->convert_to_float(args, scale);
        else
            return source->convert_to_uint8(args, scale);
    }
    // An unsupported element type gives an empty pointer here, while the overload below raises an
    // exception, so callers of this one have to test the result.
    if (!holds_an_element_type(*source)) return {};
    auto converted = vexlar::data::GenericData<T>::create(source->size(), {2, true, std::nullopt, false});
    convert_on_device(*source, *converted, scale);
    return converted;
}

template <class T>
void convertTo(std::shared_ptr<vexlar::data::IGenericData const> source,
               std::shared_ptr<vexlar::data::GenericData<T>> destination, float scale) {
    // A null source raises the same exception as an unsupported type, and the source is judged
    // before the destination.
    if (!source || !holds_an_element_type(*source))
        throw common::exception_cast_error_dynamic(
            translate("Invalid datatype encountered for source data in convertTo!"), 1);
    // Compared by dimension, not by total length: one-channel arrays of 4 × 6 and 6 × 4 both hold
    // 24 elements but are refused.
    if (!destination || destination->getColumns() != source->getColumns() ||
        destination->getRows() != source->getRows() || destination->getChannels() != source->getChannels())
        throw common::exception_invalid_argument(
            translate("convertTo got a destination whose shape differs from the source's!"), 1);
    convert_on_device(*source, *destination, scale);
}

#define HSPEX_CONVERT_TO(T)                                                       \
    template std::shared_ptr<vexlar::data::IGenericData> convertTo<T>(            \
        std::shared_ptr<vexlar::data::IGenericData const>, float);                \
    template void convertTo<T>(std::shared_ptr<vexlar::data::IGenericData const>, \
                               std::shared_ptr<vexlar::data::GenericData<T>>, float);
HSPEX_CONVERT_TO(float)
HSPEX_CONVERT_TO(unsigned char)
#undef HSPEX_CONVERT_TO

}  // namespace vexlar::cuda::computation
