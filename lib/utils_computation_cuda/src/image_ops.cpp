/*
 * Runs per-pixel arithmetic, morphological opening and closing, and mean and extreme-value
 * reductions on device images, reporting failures as a status instead of throwing. Pixel
 * operations go through map, which checks both images and launches one kernel; opening and closing
 * share a two-pass routine; reductions leave their result in scratch memory, from which a
 * one-element kernel writes it out. The caller owns the scratch: it first asks the matching size
 * function, then passes a buffer at least that large. Work is launched on the stream of the given
 * context.
 */
#include "vexlar/cuda/computation/image_ops.hpp"

#include "kernels/image_ops.h"
#include "vexlar/cuda/data/NppContext.h"
#include "vexlar/device/reduce.hpp"

namespace vexlar::cuda::image_ops {
namespace {

// Records the error as the device layer's last error as well as returning it, so both ways of
// asking agree. Failures of a reduction or launch do not pass through here; their status is
// returned unchanged.
device::status refuse() {
    device::set_last_error(device::error_invalid_value);
    return device::error_invalid_value;
}

// The scratch starts with the reduction's result, padded to the alignment the reduction's own scratch wants.
constexpr std::size_t result_slot = 256;

// Adds the result slot to what the reduction asks for: a need of 1000 bytes is reported as 1256.
// reduce_then takes the same 256 bytes off again, so the two must change together.
template <class Reduction>
device::status scratch_bytes(std::uint64_t count, std::size_t* bytes) {
    device::status const status = device::reduce_scratch_bytes<Reduction>(count, bytes);
    if (status == device::success) *bytes += result_slot;
    return status;
}

// Reduces the elements into the scratch's result slot, then has `hand_out` copy the result out on the device.
template <class Reduction, class HandOut>
device::status reduce_then(typename Reduction::input const* elements, std::uint64_t count, void* scratch,
                           std::size_t scratch_bytes, cudaStream_t stream, HandOut hand_out) {
    // Both sizes are unsigned: with 100 bytes of scratch, the subtraction of 256 below would wrap
    // to a huge size instead of going negative.
    if (scratch_bytes < result_slot) return refuse();
    auto* const result = static_cast<typename Reduction::value*>(scratch);
    device::status const status =
        device::reduce(Reduction{}, elements, count, result, static_cast<unsigned char*>(scratch) + result_slot,
                       scratch_bytes - result_slot, stream);
    if (status != device::success) return status;
    // hand_out runs on the host but only receives the result's address, from which it builds the
    // kernel. Using the same stream places that kernel after the reduction, so it reads a finished
    // result.
    return device::launch(hand_out(result), 1, stream);
}

// Whether an image of T with this geometry lies wholly in the address range, from a non-null address.
template <class T>
bool addressable(T const* image, std::int64_t step, image_size size) {
    // Needs a height of at least one, which the callers test beforehand. A step shorter than a row
    // is refused, and with it negative steps. The last row counts without its padding: 640×480
    // floats at a step of 4096 give row_bytes 2560, last_row 4096 × 479 = 1961984 and extent
    // 1964544. The final addition catches an image that would run past the top of the address
    // range.
    std::int64_t row_bytes = 0;
    std::int64_t last_row = 0;
    std::int64_t extent = 0;
    std::uintptr_t end = 0;
    return image != nullptr && !__builtin_mul_overflow(size.width, std::int64_t{sizeof(T)}, &row_bytes) &&
           step >= row_bytes && !__builtin_mul_overflow(step, size.height - 1, &last_row) &&
           !__builtin_add_overflow(last_row, row_bytes, &extent) &&
           !__builtin_add_overflow(reinterpret_cast<std::uintptr_t>(image), extent, &end);
}

// Checks both images, then launches op over every element on the context's stream.
template <class S, class D, class Op>
device::status map(S const* source, std::int64_t source_step, D* destination, std::int64_t destination_step,
                   image_size size, Op op, NppStreamContext const& context) {
    // The size tests come first because addressable computes with height − 1. Source and
    // destination may be the same image, as the in-place multiplications below require.
    if (size.width < 1 || size.height < 1 || !addressable(source, source_step, size) ||
        !addressable(destination, destination_step, size))
        return refuse();
    auto const width = static_cast<std::size_t>(size.width);
    map_pixels<S, D, Op> const kernel{source, source_step, destination, destination_step, width, op};
    // The product cannot overflow: addressable has shown that the whole extent fits in 64 signed
    // bits, and that is at least width × height elements.
    return device::launch(kernel, width * static_cast<std::size_t>(size.height), context.hStream);
}

// The size of one tightly packed image: 640×480 pixels of uint16_t need 614400 bytes. On refusal
// *bytes is left untouched, and both multiplications are checked before the value is stored.
template <class T>
device::status scratch_for(image_size size, std::size_t* bytes) {
    std::int64_t elements = 0;
    std::int64_t total = 0;
    if (bytes == nullptr || size.width < 1 || size.height < 1 ||
        __builtin_mul_overflow(size.width, size.height, &elements) ||
        __builtin_mul_overflow(elements, std::int64_t{sizeof(T)}, &total))
        return refuse();
    *bytes = static_cast<std::size_t>(total);
    return device::success;
}

// Two passes through the scratch (rows packed): first with the anchor, then with the mirrored one.
template <class T, bool first_maximum>
device::status morphology(T const* source, std::int64_t source_step, T* destination, std::int64_t destination_step,
                          image_size size, std::uint8_t const* mask, image_size mask_size, image_point anchor,
                          void* scratch, std::size_t scratch_bytes, border_type border,
                          NppStreamContext const& context) {
    std::size_t needed = 0;
    // The order within this condition matters: scratch_for fills needed before it is compared, and
    // also proves the size positive before addressable uses it. The anchor must lie inside the
    // mask, which keeps the mirrored anchor inside too. Source, destination and scratch must start
    // at different addresses, and replicate is the one border type accepted.
    if (border != border_type::replicate || mask == nullptr || scratch == nullptr || mask_size.width < 1 ||
        mask_size.height < 1 || anchor.x < 0 || anchor.y < 0 || anchor.x >= mask_size.width ||
        anchor.y >= mask_size.height || scratch_for<T>(size, &needed) != device::success || scratch_bytes < needed ||
        !addressable(source, source_step, size) || !addressable(destination, destination_step, size) ||
        static_cast<void const*>(source) == static_cast<void const*>(destination) ||
        static_cast<void const*>(source) == scratch || static_cast<void const*>(destination) == scratch)
        return refuse();
    auto* const middle = static_cast<T*>(scratch);
    // Rows in the scratch have no padding, matching the size scratch_for computed; that check also
    // rules out overflow in this product.
    std::int64_t const middle_step = size.width * std::int64_t{sizeof(T)};
    auto const pixels = static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height);
    // With first_maximum false this is the minimum pass and the next the maximum, which makes an
    // opening; with true the order is reversed and gives a closing.
    morphology_pass<T, first_maximum> const first{source,           source_step, middle,  middle_step,
                                                  size.width,       size.height, mask,    mask_size.width,
                                                  mask_size.height, anchor.x,    anchor.y};
    device::status const status = device::launch(first, pixels, context.hStream);
    // Without a launched first pass the scratch holds no intermediate image, so the second must
    // not start.
    if (status != device::success) return status;
    // Reads what the first pass wrote, with the opposite extreme. The anchor is mirrored within
    // the mask: for a width of 5 and anchor.x 1 it becomes 5 − 1 − 1 = 3, while the centre of an
    // odd mask stays put, as 3 − 1 − 1 = 1.
    morphology_pass<T, !first_maximum> const second{middle,
                                                    middle_step,
                                                    destination,
                                                    destination_step,
                                                    size.width,
                                                    size.height,
                                                    mask,
                                                    mask_size.width,
                                                    mask_size.height,
                                                    mask_size.width - 1 - anchor.x,
                                                    mask_size.height - 1 - anchor.y};
    // Both passes go to one stream, whose order guarantees that the intermediate image is complete
    // before it is read.
    return device::launch(second, pixels, context.hStream);
}

}  // namespace

// One size serves both opening and closing, as each keeps a single intermediate image. It depends
// on neither the mask nor the steps of the images.
template <class T>
device::status morphology_scratch_bytes(image_size size, std::size_t* bytes) {
    return scratch_for<T>(size, bytes);
}

// Minimum first, then maximum: bright details that the mask does not fit into disappear.
template <class T>
device::status morphology_open(T const* source, std::int64_t source_step, T* destination, std::int64_t destination_step,
                               image_size size, std::uint8_t const* mask, image_size mask_size, image_point anchor,
                               void* scratch, std::size_t scratch_bytes, border_type border,
                               NppStreamContext const& context) {
    return morphology<T, false>(source, source_step, destination, destination_step, size, mask, mask_size, anchor,
                                scratch, scratch_bytes, border, context);
}

// Maximum first, then minimum: dark gaps that the mask does not fit into are filled.
template <class T>
device::status morphology_close(T const* source, std::int64_t source_step, T* destination,
                                std::int64_t destination_step, image_size size, std::uint8_t const* mask,
                                image_size mask_size, image_point anchor, void* scratch, std::size_t scratch_bytes,
                                border_type border, NppStreamContext const& context) {
    return morphology<T, true>(source, source_step, destination, destination_step, size, mask, mask_size, anchor,
                               scratch, scratch_bytes, border, context);
}

#define HSPEX_MORPHOLOGY(T)                                                                                       \
    template device::status morphology_scratch_bytes<T>(image_size, std::size_t*);                                \
    template device::status morphology_open<T>(T const*, std::int64_t, T*, std::int64_t, image_size,              \
                                               std::uint8_t const*, image_size, image_point, void*, std::size_t,  \
                                               border_type, NppStreamContext const&);                             \
    template device::status morphology_close<T>(T const*, std::int64_t, T*, std::int64_t, image_size,             \
                                                std::uint8_t const*, image_size, image_point, void*, std::size_t, \
                                                border_type, NppStreamContext const&);
// Makes the size query, opening and closing together for each listed type, so a type that has one
// has all three.
HSPEX_FOR_MORPHOLOGY_TYPES(HSPEX_MORPHOLOGY)
#undef HSPEX_MORPHOLOGY

template <class S>
device::status convert_to_float(S const* source, std::int64_t source_step, float* destination,
                                std::int64_t destination_step, image_size size, NppStreamContext const& context) {
    return map(source, source_step, destination, destination_step, size, to_float_op{}, context);
}
template device::status convert_to_float<uint8_t>(uint8_t const*, std::int64_t, float*, std::int64_t, image_size,
                                                  NppStreamContext const&);
template device::status convert_to_float<uint16_t>(uint16_t const*, std::int64_t, float*, std::int64_t, image_size,
                                                   NppStreamContext const&);

device::status add_in_place(float const* addend, std::int64_t addend_step, float* sum, std::int64_t sum_step,
                            image_size size, NppStreamContext const& context) {
    return map(addend, addend_step, sum, sum_step, size, add_op{}, context);
}

// The factor is a host value placed in the operation itself. The image is passed as both source
// and destination, with the same step for each.
device::status multiply_in_place(float factor, float* image, std::int64_t step, image_size size,
                                 NppStreamContext const& context) {
    return map(image, step, image, step, size, multiply_op{factor}, context);
}

device::status multiply_in_place(float const* factor, float* image, std::int64_t step, image_size size,
                                 NppStreamContext const& context) {
    // The pointer is handed to the operation and not read here, so the null test is all the host
    // can say about it. The cell must hold the factor by the time the kernel runs.
    if (factor == nullptr) return refuse();
    return map(image, step, image, step, size, multiply_by_cell_op{factor}, context);
}

device::status scale_to_uint8(float const* source, std::int64_t source_step, uint8_t* destination,
                              std::int64_t destination_step, image_size size, float minimum, float maximum,
                              NppStreamContext const& context) {
    // Written as a negated comparison so that NaN bounds are refused along with equal or reversed
    // ones; maximum <= minimum would let NaN through. It also keeps the divisor below from being
    // zero.
    if (!(maximum > minimum)) return refuse();
    // The division is done once on the host and the kernel receives the factor: bounds 0 and 51
    // give 255 / 51 = 5 steps per unit.
    return map(source, source_step, destination, destination_step, size,
               scale_to_uint8_op{minimum, 255.0f / (maximum - minimum)}, context);
}

device::status convert_to_uint16(float const* source, std::int64_t source_step, uint16_t* destination,
                                 std::int64_t destination_step, image_size size, NppStreamContext const& context) {
    return map(source, source_step, destination, destination_step, size, round_to_uint16_op{}, context);
}

// Must name the same reduction as mean, because the scratch size is computed for that reduction
// type and element count. Ask with the count that will be passed to mean.
template <class T>
device::status mean_scratch_bytes(std::uint64_t count, std::size_t* bytes) {
    return scratch_bytes<sum_of<T>>(count, bytes);
}

// The sum stays on the device: count and the result address go into the one-element kernel that
// writes the mean, so the value is not available to the host merely because this returned success.
// The lambda may capture by reference since reduce_then calls it before returning.
template <class T>
device::status mean(T const* elements, std::uint64_t count, double* result, void* scratch, std::size_t scratch_bytes,
                    NppStreamContext const& context) {
    return reduce_then<sum_of<T>>(elements, count, scratch, scratch_bytes, context.hStream,
                                  [&](sum_type<T> const* sum) {
                                      return write_mean<T>{sum, count, result};
                                  });
}

template <class T>
device::status min_max_scratch_bytes(std::uint64_t count, std::size_t* bytes) {
    return scratch_bytes<extremes_of<T>>(count, bytes);
}

// One reduction finds both extremes, so the elements are traversed once for the pair, and a single
// kernel then receives both output addresses. The scratch must be sized by min_max_scratch_bytes,
// as the reduction type differs from that of mean.
template <class T>
device::status min_max(T const* elements, std::uint64_t count, T* minimum, T* maximum, void* scratch,
                       std::size_t scratch_bytes, NppStreamContext const& context) {
    return reduce_then<extremes_of<T>>(elements, count, scratch, scratch_bytes, context.hStream,
                                       [&](extremes<T> const* found) {
                                           return write_extremes<T>{found, minimum, maximum};
                                       });
}

#define HSPEX_MEAN(T)                                                           \
    template device::status mean_scratch_bytes<T>(std::uint64_t, std::size_t*); \
    template device::status mean<T>(T const*, std::uint64_t, double*, void*, std::size_t, NppStreamContext const&);
#define HSPEX_MIN_MAX(T)                                                           \
    template device::status min_max_scratch_bytes<T>(std::uint64_t, std::size_t*); \
    template device::status min_max<T>(T const*, std::uint64_t, T*, T*, void*, std::size_t, NppStreamContext const&);
// Separate type lists let the mean and the extremes support different element types; each macro
// pairs an operation with its size query so that neither is instantiated alone.
HSPEX_FOR_MEAN_TYPES(HSPEX_MEAN)
HSPEX_FOR_MIN_MAX_TYPES(HSPEX_MIN_MAX)
#undef HSPEX_MIN_MAX
#undef HSPEX_MEAN

}  // namespace vexlar::cuda::image_ops
