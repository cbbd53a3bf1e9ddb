/*
 * Checks the types and extents, then queues the whole picture computation on the output's stream.
 * The band means are first written as floats into a temporary device block, a single scale factor
 * is worked out in the same block, and the floats are multiplied by it and converted to bytes. The
 * steps hand results to each other only through device memory, so their order on that one stream
 * is what keeps them correct.
 */
#include "vexlar/cuda/userplugin/fast_rgb.hpp"

#include "device_blocks.hpp"
#include "kernels/fast_rgb.h"
#include "kernels/scale_factor.h"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/cuda/computation/image_ops.hpp"
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/cuda/data/MemoryCudaOptimized.h"
#include "vexlar/cuda/data/NppContext.h"

#include <cstdint>

namespace vexlar::cuda::userplugin {
namespace {

namespace frame = computation::frame;

}  // namespace

void runFastRGBKernel(std::shared_ptr<vexlar::data::IGenericData> input,
                      std::shared_ptr<vexlar::data::IGenericData> output,
                      std::shared_ptr<vexlar::data::GenericData<unsigned int>> bands, float normalization) {
    auto const in = std::dynamic_pointer_cast<vexlar::data::GenericData<float>>(input);
    if (!in)
        throw common::exception_cast_error_dynamic(
            translate("Userplugin FastRGB only supports 32 bit float input data!"), 1);
    auto const out = std::dynamic_pointer_cast<vexlar::data::GenericData<unsigned char>>(output);
    if (!out)
        throw common::exception_cast_error_dynamic(translate("Unsupported result data type in FastRGB userplugin!"), 1);
    uint64_t const columns = out->getColumns(), rows = out->getRows();
    // The kernel addresses the input with the picture's columns and rows.
    if (in->getColumns() != columns || in->getRows() != rows)
        throw common::exception_invalid_value(translate("Userplugin operand has invalid dimension size."), 1);
    // Three colour values per pixel. This count sizes the float picture, the band mean launch and
    // the mean, so normalising uses one mean over all three colours and keeps their proportions.
    uint64_t const values = columns * rows * 3;
    // An empty picture ends here, after the type and extent checks but before any stream or device
    // memory is asked for.
    if (values == 0) return;

    cudaStream_t const work = out->get_cuda_stream();
    cudaStream_t const from = in->get_cuda_stream();
    // Lets the output's stream wait for work still writing the input. Within a single stream the
    // order is already given.
    if (from != work) data::MemoryCudaOptimized::wait_for_stream(work, from);
    NppStreamContext const context = common::cuda::getNppContext(work);
    // Zero counts as normalising too, with a target mean of 0; only -1 and below select the fixed
    // factor.
    bool const normalised = normalization > -1.0f;
    std::size_t const picture_bytes = aligned(values * sizeof(float));
    std::size_t scratch = 0;
    // The scratch size must be known before the block is reserved, as one allocation holds
    // everything.
    if (normalised) frame::check(image_ops::mean_scratch_bytes<float>(values, &scratch));

    auto const* const pixels = static_cast<float const*>(in->getMemory()->get_const_device());
    auto const* const table = static_cast<unsigned int const*>(bands->getMemory()->get_const_device());
    auto* const to = static_cast<uint8_t*>(out->getMemory()->get_mutable_device());
    device::dim3 const input_size(extent(in->getColumns()), extent(in->getRows()), extent(in->getChannels()));
    device::dim3 const output_size(extent(columns), extent(rows), 3);
    // One row of 3 × columns values per picture row, packed.
    image_ops::image_size const size{static_cast<std::int64_t>(columns * 3), static_cast<std::int64_t>(rows)};
    std::int64_t const step = size.width * std::int64_t{sizeof(float)};

    // The block holds the scale cell, the float picture and the scratch, in that order. For 100 ×
    // 10 pixels the picture takes 12000 bytes, aligned to 12032, so the scratch starts at 256 +
    // 12032 = 12288.
    frame::with_device_block(block_alignment + picture_bytes + scratch, work, [&](void* block) {
        auto* const bytes = static_cast<unsigned char*>(block);
        void* const cell = bytes;
        auto* const picture = reinterpret_cast<float*>(bytes + block_alignment);
        frame::launch_checked(FastRGBKernelSingle<float, float>{pixels, picture, input_size, output_size, table},
                              values, work);
        if (normalised) {
            // The mean is written to the cell as a double, and the next launch replaces it there
            // with the float factor that the multiplication reads. With a mean of 2500 and a
            // normalisation of 1 that factor is 128 ÷ 2500 = 0.0512.
            frame::check(image_ops::mean<float>(picture, values, static_cast<double*>(cell),
                                                bytes + block_alignment + picture_bytes, scratch, context));
            frame::launch_checked(ScaleScaleFactor{cell, static_cast<double>(normalization) * 128.0, -1.0}, 1, work);
        } else {
            frame::launch_checked(ScaleScaleFactor{cell, 255.0, 10000.0}, 1, work);
        }
        frame::check(image_ops::multiply_in_place(static_cast<float const*>(cell), picture, step, size, context));
        // With a factor of exactly 1, the conversion rounds to nearest (ties to even) and saturates.
        frame::check(image_ops::scale_to_uint8(picture, step, to, size.width, size, 0.0f, 255.0f, context));
    });
}

}  // namespace vexlar::cuda::userplugin
