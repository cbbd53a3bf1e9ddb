/*
 * Averages a range of bands at each pixel of a float cube and multiplies the result by one scale
 * for the whole picture. The operands are checked first, and then the steps are queued on the
 * output's stream in a fixed order: band mean, scale, multiplication and, for a byte output,
 * conversion. Each step reads what the one before it left in device memory, with the scale handed
 * over in a small cell at the start of a temporary block.
 */
#include "vexlar/cuda/userplugin/mono.hpp"

#include "device_blocks.hpp"
#include "kernels/mono.h"
#include "kernels/scale_factor.h"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/cuda/computation/image_ops.hpp"
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/cuda/data/NppContext.h"

#include <cstdint>

namespace vexlar::cuda::userplugin {
namespace {

namespace frame = computation::frame;

}  // namespace

// A normalization above 0 brings the picture's mean to 128 × normalization; 0, a negative value or
// NaN selects the fixed scale 255 / 10000.
void runZezuVeviKernel(std::shared_ptr<vexlar::data::IGenericData> input,
                       std::shared_ptr<vexlar::data::IGenericData> output,
                       std::shared_ptr<vexlar::data::GenericData<unsigned int>> bands, float normalization) {
    auto const in = std::dynamic_pointer_cast<vexlar::data::GenericData<float>>(input);
    if (!in)
        throw common::exception_cast_error_dynamic(translate("Userplugin Mono only supports 32 bit float input data!"),
                                                   1);
    auto const floats = std::dynamic_pointer_cast<vexlar::data::GenericData<float>>(output);
    auto const bytes = std::dynamic_pointer_cast<vexlar::data::GenericData<uint8_t>>(output);
    // A null output fails both casts, so it is refused here, before its size is read.
    if (!floats && !bytes)
        throw common::exception_cast_error_dynamic(translate("Unsupported result data type in Mono userplugin!"), 1);
    uint64_t const columns = output->getColumns(), rows = output->getRows();
    // The kernel addresses the input with the picture's columns and rows and reads two table entries.
    if (in->getColumns() != columns || in->getRows() != rows || output->getChannels() != 1 || !bands ||
        bands->length() < 2)
        throw common::exception_invalid_value(translate("Userplugin operand has invalid dimension size."), 1);
    uint64_t const pixels = columns * rows;
    if (pixels == 0) return;

    cudaStream_t const work = output->get_cuda_stream();
    cudaStream_t const from = in->get_cuda_stream();
    cudaStream_t const sources[] = {from};
    frame::wait_for_streams(work, sources);
    NppStreamContext const context = common::cuda::getNppContext(work);
    bool const normalised = normalization > 0.0f;
    // A float output is computed in place and needs no temporary picture. For bytes the size is
    // rounded up, because the mean's scratch space starts right behind the picture.
    std::size_t const picture_bytes = floats ? 0 : aligned(pixels * sizeof(float));
    std::size_t scratch = 0;
    if (normalised) frame::check(image_ops::mean_scratch_bytes<float>(pixels, &scratch));

    auto const* const values = static_cast<float const*>(in->getMemory()->get_const_device());
    auto const* const table = static_cast<unsigned int const*>(bands->getMemory()->get_const_device());
    device::dim3 const input_size(extent(in->getColumns()), extent(in->getRows()), extent(in->getChannels()));
    device::dim3 const output_size(extent(columns), extent(rows), 1);
    image_ops::image_size const size{static_cast<std::int64_t>(columns), static_cast<std::int64_t>(rows)};
    std::int64_t const step = size.width * std::int64_t{sizeof(float)};

    // The block holds the cell in its first block_alignment bytes, then the temporary picture (0
    // bytes for a float output), then the scratch space (0 bytes without normalisation).
    frame::with_device_block(block_alignment + picture_bytes + scratch, work, [&](void* block) {
        auto* const base = static_cast<unsigned char*>(block);
        void* const cell = base;
        auto* const picture = floats ? static_cast<float*>(floats->getMemory()->get_mutable_device())
                                     : reinterpret_cast<float*>(base + block_alignment);
        frame::launch_checked(ZezuVeviKernel<float, float>{values, picture, input_size, output_size, table}, pixels,
                              work);
        if (normalised) {
            frame::check(image_ops::mean<float>(picture, pixels, static_cast<double*>(cell),
                                                base + block_alignment + picture_bytes, scratch, context));
            // The denominator of -1 makes the kernel divide by the mean just stored in the cell,
            // so this must follow the mean and come before the multiplication. The float scale
            // then overwrites part of that double.
            frame::launch_checked(ScaleScaleFactor{cell, 128.0 * static_cast<double>(normalization), -1.0, false}, 1,
                                  work);
        } else {
            // The scale is 0.0255, so a band mean of 4000 becomes 102 and one of 10000 becomes
            // 255.
            frame::launch_checked(ScaleScaleFactor{cell, 255.0, 10000.0}, 1, work);
        }
        frame::check(image_ops::multiply_in_place(static_cast<float const*>(cell), picture, step, size, context));
        if (bytes) {
            auto* const to = static_cast<uint8_t*>(bytes->getMemory()->get_mutable_device());
            frame::check(image_ops::scale_to_uint8(picture, step, to, size.width, size, 0.0f, 255.0f, context));
        }
    });
}

}  // namespace vexlar::cuda::userplugin
