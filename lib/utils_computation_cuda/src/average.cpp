/*
 * Averages several arrays element by element on the GPU and writes the result in the same element
 * type. The inputs are added up in a float image, which is then multiplied by the reciprocal of
 * their number. For float the destination itself is that image, while uint8 and uint16 use a
 * temporary one and convert back at the end. The steps are queued on the destination's stream,
 * ordered against the inputs' streams, so each finds the result of the one before.
 */
#include "vexlar/cuda/computation/average.hpp"

#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/cuda/computation/image_ops.hpp"
#include "vexlar/cuda/data/NppContext.h"

#include <type_traits>

namespace vexlar::cuda::computation {
namespace {

// Every array goes to the pixel operations as one channel of columns × channels elements per row.
struct image_geometry {
    image_ops::image_size size;
    // Steps are the bytes from one row to the next; rows follow each other without padding.
    std::int64_t float_step;
    std::int64_t element_step;
    std::size_t float_bytes;  // of a float image of this geometry
};

template <class T>
image_geometry geometry_of(vexlar::data::GenericData<T> const& array) {
    // For 640 columns, 480 rows and 3 channels of uint16 the width is 1920, float_step 7680,
    // element_step 3840 and float_bytes 3686400.
    auto const width = static_cast<std::int64_t>(array.getColumns() * array.getChannels());
    auto const rows = static_cast<std::int64_t>(array.getRows());
    std::int64_t const float_step = width * static_cast<std::int64_t>(sizeof(float));
    return {{width, rows},
            float_step,
            width * static_cast<std::int64_t>(sizeof(T)),
            static_cast<std::size_t>(float_step * rows)};
}

// Sums the inputs into the float image `sum` (cleared first) and multiplies it by 1/N, all on `work`.
template <class T>
void sum_and_scale(std::vector<T const*> const& inputs, float* sum, image_geometry const& geometry, cudaStream_t work,
                   NppStreamContext const& context) {
    // Additions go into what `sum` already holds, so it has to start at zero.
    frame::check(device::memset_async(sum, 0, geometry.float_bytes, work));
    auto const add = [&](float const* addend) {
        frame::check(
            image_ops::add_in_place(addend, geometry.float_step, sum, geometry.float_step, geometry.size, context));
    };
    if constexpr (std::is_same_v<T, float>) {
        for (float const* input : inputs) add(input);
    } else {
        // One temporary image serves every input: a conversion may overwrite it because the
        // preceding addition, queued earlier on the same stream, has read it by then.
        frame::with_device_block(geometry.float_bytes, work, [&](void* block) {
            auto* const converted = static_cast<float*>(block);
            for (T const* input : inputs) {
                frame::check(image_ops::convert_to_float(input, geometry.element_step, converted, geometry.float_step,
                                                         geometry.size, context));
                add(converted);
            }
        });
    }
    // The list must not be empty here, which the caller ensures by returning early. Two inputs of
    // 10 and 21 sum to 31 and become 15.5.
    float const scale = 1.0f / static_cast<float>(inputs.size());
    frame::check(image_ops::multiply_in_place(scale, sum, geometry.float_step, geometry.size, context));
}

}  // namespace

template <class T, class U>
void averageGenericDatasCUDA(std::vector<std::shared_ptr<vexlar::data::GenericData<T>>> const& inputs,
                             std::shared_ptr<vexlar::data::GenericData<U>> averaged, float) {
    static_assert(std::is_same_v<T, U>);
    // Averages of double are refused before the arguments are looked at, so even an empty input
    // list raises.
    if constexpr (std::is_same_v<T, double>) {
        throw common::exception_implementation_error(std::string("Invalid data type for CUDA averaging"), 1);
    } else {
        // With nothing to average the destination keeps its content.
        if (inputs.empty() || averaged->length() == 0) return;
        std::vector<T const*> sources;
        std::vector<cudaStream_t> source_streams;
        for (auto const& input : inputs) {
            sources.push_back(static_cast<T const*>(input->getMemory()->get_const_device()));
            source_streams.push_back(input->get_cuda_stream());
        }
        auto* const result = static_cast<U*>(averaged->getMemory()->get_mutable_device());
        cudaStream_t const work = averaged->get_cuda_stream();
        NppStreamContext const context = common::cuda::getNppContext(work);
        // The geometry comes from the destination alone, so each input must hold as many elements
        // in the same layout.
        image_geometry const geometry = geometry_of(*averaged);
        frame::ordered_after_sources(work, source_streams, [&] {
            // The float destination is cleared before the first input is added, so it must not
            // share memory with an input.
            if constexpr (std::is_same_v<T, float>) {
                sum_and_scale(sources, result, geometry, work, context);
            } else {
                // The float sum lives in stream-ordered memory, released behind the work that uses it.
                frame::with_device_block(geometry.float_bytes, work, [&](void* block) {
                    auto* const sum = static_cast<float*>(block);
                    sum_and_scale(sources, sum, geometry, work, context);
                    // The bounds passed, 0 and 255, are the limits of uint8 itself; the uint16
                    // conversion takes none.
                    if constexpr (std::is_same_v<T, uint8_t>)
                        frame::check(image_ops::scale_to_uint8(sum, geometry.float_step, result, geometry.element_step,
                                                               geometry.size, 0.0f, 255.0f, context));
                    else
                        frame::check(image_ops::convert_to_uint16(sum, geometry.float_step, result,
                                                                  geometry.element_step, geometry.size, context));
                });
            }
        });
    }
}

// double is instantiated too, so that its callers link and get the exception at run time.
#define HSPEX_AVERAGE(T)                                                                                           \
    template void averageGenericDatasCUDA<T, T>(std::vector<std::shared_ptr<vexlar::data::GenericData<T>>> const&, \
                                                std::shared_ptr<vexlar::data::GenericData<T>>, float);
HSPEX_AVERAGE(uint8_t)
HSPEX_AVERAGE(uint16_t)
HSPEX_AVERAGE(float)
HSPEX_AVERAGE(double)
#undef HSPEX_AVERAGE

}  // namespace vexlar::cuda::computation
