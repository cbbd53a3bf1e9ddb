/*
 * Runs the reflectance kernel on the device over a cube and its info layer, with dark, white and
 * white-dark references as read-only inputs. Control first passes through checked, which refuses
 * arrays of the wrong type, layout or shape and reports the element type of each reference cube.
 * Device pointers are fetched and cast only after that, because the casts rely on those types. The
 * three run-time types then select one kernel instantiation, which is launched over the pixels on
 * the caller's stream or the cube's own.
 */
#include "vexlar/baltora_processing/cudaReflectance.hpp"

#include "kernels/reflectance.h"
#include "vexlar/baltora_common/kernel_arrays.hpp"
#include "vexlar/baltora_processing/dim3_from_generic_data.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/cuda/data/MemoryCudaOptimized.h"
#include "vexlar/device/check.hpp"

#include <array>
#include <string>

namespace vexlar::cuda::baltora {
namespace {

using baltora_common::count_type;
using baltora_common::holds;
using baltora_common::refuse;
using vexlar::data::IGenericData;

// The arrays in argument order, with their names in the messages.
constexpr std::array<char const*, 8> names{"cube",       "info",       "dark cube",       "dark info",
                                           "white cube", "white info", "white_dark cube", "white_dark info"};

std::string message(std::string const& text) { return text + " (cudaReflectance)"; }

// Carries the run-time element types of the reference cubes from checked to the nested visits in
// cudaReflectance, which turn them into template arguments. The cube and the info layers have no
// entry because they are held to 16 bits.
struct reference_types {
    count_type dark;
    count_type white;
    count_type white_dark;
};

// Element types first, then the shapes: the references have the cube's, their info layers the info's, which is
// one channel over the cube's rows and columns, all channel-interleaved.
reference_types checked(std::array<IGenericData const*, 8> const& arrays) {
    auto const refuse_type = [](std::size_t index) {
        refuse(message(std::string("invalid ") + names[index] + " pixelformat"));
    };
    // Looks up the element type of a reference cube, which may vary. refuse_type must not return
    // here, since the next statement dereferences the optional.
    auto const counts = [&](std::size_t index) {
        std::optional<count_type> const type = baltora_common::count_type_of(arrays[index]);
        if (!type) refuse_type(index);
        return *type;
    };
    reference_types types{};
    // The flag is false for the two arrays the kernel gets as mutable pointers and true for the
    // const info layers. The tests run in argument order, so with several wrong arrays the message
    // names the first one.
    if (!holds<std::uint16_t>(arrays[0], false)) refuse_type(0);
    if (!holds<std::uint16_t>(arrays[1], false)) refuse_type(1);
    types.dark = counts(2);
    if (!holds<std::uint16_t>(arrays[3], true)) refuse_type(3);
    types.white = counts(4);
    if (!holds<std::uint16_t>(arrays[5], true)) refuse_type(5);
    types.white_dark = counts(6);
    if (!holds<std::uint16_t>(arrays[7], true)) refuse_type(7);

    // The extents are tested before cudaReflectance turns them into dim3 values, which hold 32
    // bits each. The layout test covers the references too, since one index scheme serves them
    // all.
    for (IGenericData const* array : arrays) {
        if (!baltora_common::fits_dim3(*array)) refuse(message("array extents exceed 32 bits"));
        if (array->getMemoryLayout() != vexlar::data::MemoryLayout::rows_columns_channels)
            refuse(message("array layout is not channel-interleaved"));
    }
    IGenericData const& cube = *arrays[0];
    IGenericData const& info = *arrays[1];
    if (info.getChannels() != 1 || info.getRows() != cube.getRows() || info.getColumns() != cube.getColumns())
        refuse(message("info is not a single-channel layer of the cube's rows and columns"));
    // Even positions hold cubes and odd ones info layers. Index 5, the white info, gives 5 % 2 =
    // 1, so it is compared with info and the message reads "white info shape differs from info". A
    // new array has to keep this alternation.
    for (std::size_t index = 2; index < arrays.size(); ++index) {
        IGenericData const& like = index % 2 == 0 ? cube : info;
        if (!baltora_common::same_shape(*arrays[index], like))
            refuse(message(std::string(names[index]) + " shape differs from " + names[index % 2]));
    }
    return types;
}

}  // namespace

void cudaReflectance(std::shared_ptr<IGenericData> cube, std::shared_ptr<IGenericData> info,
                     std::shared_ptr<IGenericData const> dark, std::shared_ptr<IGenericData const> dark_info,
                     std::shared_ptr<IGenericData const> white, std::shared_ptr<IGenericData const> white_info,
                     std::shared_ptr<IGenericData const> white_dark,
                     std::shared_ptr<IGenericData const> white_dark_info, double dark_ratio, double white_ratio,
                     double white_dark_ratio, std::optional<cudaStream_t> stream) {
    std::array<IGenericData const*, 8> const arrays{cube.get(),       info.get(),           dark.get(),
                                                    dark_info.get(),  white.get(),          white_info.get(),
                                                    white_dark.get(), white_dark_info.get()};
    // Must stay ahead of everything below: the casts to std::uint16_t and the choice of kernel
    // types trust its result.
    reference_types const types = checked(arrays);
    cudaStream_t const launch_stream = stream.value_or(cube->get_cuda_stream());
    device::dim3 const cube_shape = dim3_from_generic_data(cube);
    device::dim3 const info_shape = dim3_from_generic_data(info);
    // info has one channel, so this is rows times columns. The first factor is widened so that the
    // product is formed in std::size_t: 70000 by 70000 pixels give 4.9e9, which 32 bits cannot
    // hold.
    std::size_t const pixels = std::size_t{info_shape.x} * info_shape.y * info_shape.z;
    // Empty arrays still go through the checks, but no settings are read, no device pointer is
    // requested and nothing is launched.
    if (pixels == 0) return;

    auto const& settings = common::settings_file::instance("");
    bool const correct = settings.get(common::literals_settings_file::correct_ref_integration_time);
    int const tolerance = settings.get<int>("dark_underflow_tolerance_counts", 5);
    // The two written arrays are asked for mutable device memory, while the references go through
    // the read lambda and get const pointers. The reference cubes stay void pointers until the
    // visits below know their element types.
    auto* const cube_data = static_cast<std::uint16_t*>(cube->getMemory()->get_mutable_device());
    auto* const info_data = static_cast<std::uint16_t*>(info->getMemory()->get_mutable_device());
    auto const read = [](std::shared_ptr<IGenericData const> const& array) {
        return array->getMemory()->get_const_device();
    };
    void const* const dark_data = read(dark);
    auto const* const dark_info_data = static_cast<std::uint16_t const*>(read(dark_info));
    void const* const white_data = read(white);
    auto const* const white_info_data = static_cast<std::uint16_t const*>(read(white_info));
    void const* const white_dark_data = read(white_dark);
    auto const* const white_dark_info_data = static_cast<std::uint16_t const*>(read(white_dark_info));

    using baltora_common::visit_count_type;
    // Each level fixes one template argument; std::type_identity passes the type as a tag without
    // needing a value of it. The kernel is instantiated for each combination of the three types,
    // so a further count type multiplies the number of instantiations.
    visit_count_type(types.dark, [&]<class Dark>(std::type_identity<Dark>) {
        visit_count_type(types.white, [&]<class White>(std::type_identity<White>) {
            visit_count_type(types.white_dark, [&]<class WhiteDark>(std::type_identity<WhiteDark>) {
                baltora_processing::kernels::reflectanceKernel<std::uint16_t, Dark, White, WhiteDark,
                                                               std::uint16_t> const kernel{
                    cube_data,
                    info_data,
                    static_cast<Dark const*>(dark_data),
                    dark_info_data,
                    static_cast<White const*>(white_data),
                    white_info_data,
                    static_cast<WhiteDark const*>(white_dark_data),
                    white_dark_info_data,
                    tolerance,
                    correct,
                    static_cast<float>(dark_ratio),
                    static_cast<float>(white_ratio),
                    static_cast<float>(white_dark_ratio),
                    cube_shape,
                    info_shape};
                // A launch that cannot start is reported here rather than lost.
                HSPEX_CUDA_CHECK(device::launch(kernel, pixels, launch_stream));
            });
        });
    });
    // The kernel receives info as a mutable pointer, yet the launch may be on a stream other than
    // info's own, so both streams are named here. The call has to follow the launch, because only
    // then is there queued work to order against.
    data::MemoryCudaOptimized::wait_for_stream(info->get_cuda_stream(), launch_stream);
}

}  // namespace vexlar::cuda::baltora
