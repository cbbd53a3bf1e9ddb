/*
 * Launches the dark subtraction kernel over a cube and its info layer on the device. The entry
 * point tests types, layout and sizes first, since the kernel works on bare pointers and has no
 * means to refuse a bad array. It then reads the settings, bundles them with the ratio in one
 * struct and picks one of four instantiations of queue by the 8 or 16 bit types of cube and dark.
 * queue fetches the device pointers, settles the stream and launches.
 */
#include "vexlar/baltora_processing/dark_subtract.hpp"

#include "kernels/dark_subtract.h"
#include "vexlar/baltora_processing/dim3_from_generic_data.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/device/check.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vexlar::cuda::baltora {
namespace {

using baltora_processing::kernels::darkSubtractKernel;
using vexlar::data::GenericData;
using vexlar::data::IGenericData;

// Takes the untranslated text, so the literals at the call sites serve as the keys for translate.
// Being noreturn, it lets the checks below run on without else branches.
[[noreturn]] void refuse(char const* text) { throw common::exception_invalid_argument(translate(text), 1); }

// The constness of the pointer is carried into the element type: a shared_ptr to const
// IGenericData is tested against GenericData<std::uint8_t const>. A null pointer casts to null and
// yields false, so a null array is refused as an invalid pixel format before anything dereferences
// it.
template <class Array>
bool is_uint8(Array const& array) {
    using element = std::conditional_t<std::is_const_v<typename Array::element_type>, std::uint8_t const, std::uint8_t>;
    return std::dynamic_pointer_cast<GenericData<element> const>(array) != nullptr;
}

template <class Array>
bool is_uint16(Array const& array) {
    using element =
        std::conditional_t<std::is_const_v<typename Array::element_type>, std::uint16_t const, std::uint16_t>;
    return std::dynamic_pointer_cast<GenericData<element> const>(array) != nullptr;
}

bool same_size(IGenericData const& a, IGenericData const& b) {
    return a.getColumns() == b.getColumns() && a.getRows() == b.getRows() && a.getChannels() == b.getChannels();
}

// The kernel addresses every array channel-interleaved with 32-bit extents.
bool kernel_addressable(IGenericData const& array) {
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    return array.getMemoryLayout() == vexlar::data::MemoryLayout::rows_columns_channels &&
           array.getColumns() <= limit && array.getRows() <= limit && array.getChannels() <= limit;
}

// The settings of one call.
struct subtraction {
    std::int32_t tolerance;
    bool correct;
    float ratio;
};

// TCube and TDark must match what the arrays really hold, because the device pointers are cast
// without a further test. The caller guarantees it through is_uint8 and is_uint16.
template <class TCube, class TDark>
void queue(std::shared_ptr<IGenericData> const& cube, std::shared_ptr<IGenericData> const& info,
           std::shared_ptr<IGenericData const> const& dark, std::shared_ptr<IGenericData const> const& dark_info,
           subtraction const& how, std::optional<cudaStream_t> stream) {
    darkSubtractKernel<TCube, TDark, std::uint16_t> const kernel{
        static_cast<TCube*>(cube->getMemory()->get_mutable_device()),
        static_cast<std::uint16_t*>(info->getMemory()->get_mutable_device()),
        static_cast<TDark const*>(dark->getMemory()->get_const_device()),
        static_cast<std::uint16_t const*>(dark_info->getMemory()->get_const_device()),
        how.tolerance,
        how.correct,
        how.ratio,
        dim3_from_generic_data(cube),
        dim3_from_generic_data(info)};
    // After the device pointers, so that an array without any is reported as such, not for its stream.
    cudaStream_t const on = stream ? *stream : cube->get_cuda_stream();
    // The launch count comes from info, which has one channel, and not from the cube, so it does
    // not grow with the cube's channels. An empty layer returns without a launch, though its
    // pointers have been requested by then.
    std::size_t const words = info->length();
    if (words == 0) return;
    HSPEX_CUDA_CHECK(device::launch(kernel, words, on));
}

}  // namespace

void cudaDarkSubtract(std::shared_ptr<IGenericData> cube, std::shared_ptr<IGenericData> info,
                      std::shared_ptr<IGenericData const> dark, std::shared_ptr<IGenericData const> dark_info,
                      double ratio, std::optional<cudaStream_t> stream) {
    bool const cube_8 = is_uint8(cube);
    if (!cube_8 && !is_uint16(cube)) refuse("invalid cube pixelformat (cudaDarkSubtract)");
    if (!is_uint16(info)) refuse("invalid info pixelformat (cudaDarkSubtract)");
    bool const dark_8 = is_uint8(dark);
    if (!dark_8 && !is_uint16(dark)) refuse("invalid dark cube pixelformat (cudaDarkSubtract)");
    if (!is_uint16(dark_info)) refuse("invalid dark info pixelformat (cudaDarkSubtract)");
    // Every read and write must stay inside its array.
    for (IGenericData const* array : {static_cast<IGenericData const*>(cube.get()),
                                      static_cast<IGenericData const*>(info.get()), dark.get(), dark_info.get()})
        if (!kernel_addressable(*array))
            refuse("array is not channel-interleaved with 32-bit extents (cudaDarkSubtract)");
    // Sizes are compared only after the loop above has covered all four arrays. dark is tied to
    // cube, info to the cube's rows and columns, and dark_info to info, so one set of extents
    // bounds the access to all of them.
    if (!same_size(*dark, *cube)) refuse("dark cube size differs from cube size (cudaDarkSubtract)");
    if (info->getColumns() != cube->getColumns() || info->getRows() != cube->getRows() || info->getChannels() != 1)
        refuse("info size differs from cube size (cudaDarkSubtract)");
    if (!same_size(*dark_info, *info)) refuse("dark info size differs from info size (cudaDarkSubtract)");

    auto const& settings = common::settings_file::instance("");
    bool const correct_setting = settings.get(common::literals_settings_file::correct_ref_integration_time);
    std::int32_t const tolerance = settings.get(common::literals_settings_file::dark_underflow_tolerance_counts);
    // Narrowed before it is tested, so the test sees the value the kernel gets. A ratio of 1e-60
    // is positive as a double but becomes 0.0f here, which switches the correction off.
    float const single_ratio = static_cast<float>(ratio);
    // A ratio that is not finite and positive (an integration time of 0) would turn the dark into noise.
    bool const correct = correct_setting && std::isfinite(single_ratio) && single_ratio > 0.0f;

    subtraction const how{tolerance, correct, single_ratio};
    // Both flags are known to be exact at this point: an array that is not 8 bit has passed the 16
    // bit test above, so the else branches need no check of their own.
    if (cube_8 && dark_8)
        queue<std::uint8_t, std::uint8_t>(cube, info, dark, dark_info, how, stream);
    else if (cube_8)
        queue<std::uint8_t, std::uint16_t>(cube, info, dark, dark_info, how, stream);
    else if (dark_8)
        queue<std::uint16_t, std::uint8_t>(cube, info, dark, dark_info, how, stream);
    else
        queue<std::uint16_t, std::uint16_t>(cube, info, dark, dark_info, how, stream);
}

}  // namespace vexlar::cuda::baltora
