/*
 * Builds a float picture by copying each pixel from one of two operands, depending on how the
 * first channel of the input compares with a threshold. The entry point settles the element types
 * and the picture size, then hands over to a template for float or byte input. That template
 * checks the operand shapes, gathers device pointers and extents into a kernel and launches it on
 * the result's stream.
 */
#include "vexlar/cuda/userplugin/select.hpp"

#include "device_blocks.hpp"
#include "kernels/select.h"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/data/GenericData.h"

#include <cstdint>

namespace vexlar::cuda::userplugin {
namespace {

namespace frame = computation::frame;
using vexlar::data::GenericData;
using vexlar::data::IGenericData;

// An operand's extents for the kernel: all 0 for a single pixel, read there for every pixel.
device::dim3 operand_size(IGenericData const& operand, IGenericData const& input, IGenericData const& result) {
    if (operand.getColumns() == 1 && operand.getRows() == 1) {
        // Surplus channels are allowed and stay unread, since the kernel copies as many channels
        // as the result has; with fewer it would read past the pixel.
        if (operand.getChannels() < result.getChannels())
            throw common::exception_invalid_value(translate("Userplugin operand has invalid dimension size."), 1);
        return {0, 0, 0};
    }
    // The kernel addresses a full-size operand with the input's x and y, so both extents must
    // match exactly.
    if (operand.getColumns() != input.getColumns() || operand.getRows() != input.getRows() ||
        operand.getChannels() < result.getChannels())
        throw common::exception_invalid_value(translate("Userplugin operand has invalid dimension size."), 1);
    return {extent(operand.getColumns()), extent(operand.getRows()), extent(operand.getChannels())};
}

// The threshold as the 8-bit value an 8-bit input is compared with.
unsigned char byte_threshold(float threshold) {
    // The negated test also catches NaN, whose conversion to an integer would be undefined. A
    // threshold of -3 becomes 0, so an input byte of 0 still takes a.
    if (!(threshold >= 0.0f)) return 0;
    // No byte is above 255, so such a threshold selects a everywhere.
    if (threshold > 255.0f) return 255;
    // Adding a half before truncation rounds to the nearest value: 0.49 gives 0, 0.5 gives 1 and
    // 254.4 gives 254.
    return static_cast<unsigned char>(threshold + 0.5f);
}

// The caller must already have matched the result's columns and rows to the input's; only the
// operands are checked here.
template <class In>
void queue_select(GenericData<In> const& input, GenericData<float> const& a, GenericData<float> const& b,
                  GenericData<float>& result, In threshold) {
    device::dim3 const input_size(extent(input.getColumns()), extent(input.getRows()), extent(input.getChannels()));
    // Shapes first: a refusal queues nothing, not even a copy to the device.
    device::dim3 const a_size = operand_size(a, input, result);
    device::dim3 const b_size = operand_size(b, input, result);
    cudaStream_t const work = result.get_cuda_stream();
    cudaStream_t const sources[] = {a.get_cuda_stream(), b.get_cuda_stream(), input.get_cuda_stream()};
    SelectKernel<In, float> const kernel{
        static_cast<In const*>(input.getMemory()->get_const_device()),
        static_cast<float const*>(a.getMemory()->get_const_device()),
        static_cast<float const*>(b.getMemory()->get_const_device()),
        static_cast<float*>(result.getMemory()->get_mutable_device()),
        input_size,
        a_size,
        b_size,
        {extent(result.getColumns()), extent(result.getRows()), extent(result.getChannels())},
        threshold};
    // One index is launched per input element, so a pixel with two channels is written twice with
    // the same values.
    frame::ordered_after_sources(work, sources, [&] { frame::launch_checked(kernel, input.length(), work); });
}

}  // namespace

void runSelectKernel(std::shared_ptr<IGenericData> input, std::shared_ptr<IGenericData> a,
                     std::shared_ptr<IGenericData> b, std::shared_ptr<IGenericData> result, float threshold) {
    auto const float_input = std::dynamic_pointer_cast<GenericData<float>>(input);
    auto const byte_input = std::dynamic_pointer_cast<GenericData<unsigned char>>(input);
    if (!float_input && !byte_input)
        throw common::exception_cast_error_dynamic(to_wmsg("Select kernel got invalid input data type!"), 1);
    auto const out = std::dynamic_pointer_cast<GenericData<float>>(result);
    if (!out) throw common::exception_cast_error_dynamic(to_wmsg("Select kernel got invalid result data type!"), 1);
    auto const low = std::dynamic_pointer_cast<GenericData<float>>(a);
    auto const high = std::dynamic_pointer_cast<GenericData<float>>(b);
    if (!low || !high)
        throw common::exception_cast_error_dynamic(to_wmsg("Select kernel got invalid operand data type!"), 1);
    // The kernel writes the result at the input's x and y, so a smaller result would be overrun.
    if (input->getColumns() != out->getColumns() || input->getRows() != out->getRows())
        throw common::exception_invalid_value(translate("Userplugin operand has invalid dimension size."), 1);
    // An empty input returns before the operand shapes are looked at, so a mismatch there raises
    // nothing.
    if (input->length() == 0) return;
    if (float_input)
        queue_select<float>(*float_input, *low, *high, *out, threshold);
    else
        queue_select<unsigned char>(*byte_input, *low, *high, *out, byte_threshold(threshold));
}

}  // namespace vexlar::cuda::userplugin
