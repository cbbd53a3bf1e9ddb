/*
 * Turns a one-channel frame into a three-channel colour image on the GPU. A map given by name is
 * looked up and passed on as an enumeration value. Two dispatch steps then find the element types
 * of source and destination, and the typed step checks the shapes, picks the kernel type for the
 * map and launches one item per pixel on the destination's stream, ordered against the source's.
 * The kernels are all built from the same five values: both pointers, the range, the minimum and
 * the value of a full channel.
 */
#include "vexlar/cuda/computation/colormap.h"

#include "element_types.hpp"
#include "refusals.hpp"
#include "kernels/colormap.h"
#include "vexlar/cuda/computation/operation_frame.hpp"
#include "vexlar/common/exceptions.hpp"

#include <type_traits>

namespace vexlar::cuda::computation {
namespace {

// `min` in the source type: integers take the nearest value in their range (halves upward, NaN giving 0).
template <class S>
S minimum_in(float min) {
    if constexpr (std::is_floating_point_v<S>) {
        return static_cast<S>(min);
    } else {
        // The negated test catches NaN as well as negative values, since a comparison with NaN is
        // false.
        if (!(min >= 0.0f)) return 0;
        // Must precede the cast, which is undefined for values out of range. For uint8, 300 gives
        // 255; for uint32 the bound becomes 2^32 as a float, and every smaller float fits.
        if (min >= static_cast<float>(largest<S>())) return largest<S>();
        // The sum is formed in double because float would round it: 8388609 + 0.5 becomes 8388610
        // in float but truncates back to 8388609 here. A minimum of 2.5 gives 3.
        return static_cast<S>(static_cast<double>(min) + 0.5);
    }
}

// The value of a full colour channel.
template <class D>
constexpr float full_scale() {
    // A full channel is 255 for uint8 and 65535 for uint16.
    if constexpr (std::is_floating_point_v<D>)
        return 3.4028235e38f;  // the largest float, for double too, so both hold the same values
    else
        return static_cast<float>(largest<D>());  // 2^32 for uint32, which the store clamps
}

// Calls use(std::type_identity<kernel>) with the map's kernel; refuses values outside the enumeration.
template <class S, class D, class Use>
void with_kernel(ColorMapType type, Use&& use) {
    // Just the kernel's type is handed over, so the caller can build the kernel once it has the
    // pointers. The switch has no default, so a value outside the enumeration reaches the throw
    // below.
    switch (type) {
    case ColorMapType::gray: return use(std::type_identity<kernel_gray_cm<S, D>>{});
    case ColorMapType::gray_inverted: return use(std::type_identity<kernel_gray_inverted_cm<S, D>>{});
    case ColorMapType::hot: return use(std::type_identity<kernel_hot_cm<S, D>>{});
    case ColorMapType::red_yellow: return use(std::type_identity<kernel_redyellow_cm<S, D>>{});
    case ColorMapType::jet: return use(std::type_identity<kernel_jet_cm<S, D>>{});
    case ColorMapType::hsv: return use(std::type_identity<kernel_hsv_cm<S, D>>{});
    case ColorMapType::ndvi: return use(std::type_identity<kernel_ndvi_cm<S, D>>{});
    }
    throw common::exception_enum_not_handled(translate("Invalid/Unknown colormap type selected!"), 1);
}

}  // namespace

void apply_colormap(std::shared_ptr<vexlar::data::IGenericData> src, std::shared_ptr<vexlar::data::IGenericData> dst,
                    float min, float max, ColorMapType type) {
    // A null src fails every cast and is refused like an unsupported type. On a match both
    // pointers are moved from, so no further type may be tried after that.
    bool const applied = for_element_type([&]<class S>(std::type_identity<S>) {
        auto typed = std::dynamic_pointer_cast<vexlar::data::GenericData<S>>(src);
        if (!typed) return false;
        impl::apply_colormap_partial<S>(std::move(typed), std::move(dst), min, max, type);
        return true;
    });
    if (!applied) refuse_type("Invalid datatype encountered for source data in Apply Colormap operator!");
}

void apply_colormap(std::shared_ptr<vexlar::data::IGenericData> src, std::shared_ptr<vexlar::data::IGenericData> dst,
                    float min, float max, std::string name) {
    auto const found = c_colormapNames->find(name);
    // The refusal has to leave the function, because `found` must not be dereferenced when it is
    // the end iterator.
    if (found == c_colormapNames->end()) refuse("Apply Colormap got unknown colormap name!");
    apply_colormap(std::move(src), std::move(dst), min, max, found->second);
}

namespace impl {

template <class S>
void apply_colormap_partial(std::shared_ptr<vexlar::data::GenericData<S>> src,
                            std::shared_ptr<vexlar::data::IGenericData> dst, float min, float max, ColorMapType type) {
    bool const applied = for_element_type([&]<class D>(std::type_identity<D>) {
        auto typed = std::dynamic_pointer_cast<vexlar::data::GenericData<D>>(dst);
        if (!typed) return false;
        apply_colormap_specific<S, D>(std::move(src), std::move(typed), min, max, type);
        return true;
    });
    if (!applied) refuse_type("Invalid datatype encountered for destination data in Apply Colormap operator!");
}

template <class S, class D>
void apply_colormap_specific(std::shared_ptr<vexlar::data::GenericData<S>> src,
                             std::shared_ptr<vexlar::data::GenericData<D>> dst, float min, float max,
                             ColorMapType type) {
    cudaStream_t const work = dst->get_cuda_stream();
    if (src->getChannels() != 1) refuse("Apply Colormap got input image with channel count != 1!");
    if (dst->getChannels() != 3) refuse("Apply Colormap got output image with channel count != 3!");
    if (src->getColumns() != dst->getColumns() || src->getRows() != dst->getRows())
        refuse("Apply Colormap got input and output images with non-matching spatial dimensions!");
    // The map type is resolved before the return for empty frames, so an invalid type is refused
    // even when there are no pixels.
    with_kernel<S, D>(type, [&]<class Kernel>(std::type_identity<Kernel>) {
        // Counts work items, not elements written: 640 × 480 gives 307200 items for 921600
        // destination elements.
        uint64_t const pixels = src->getColumns() * src->getRows();
        if (pixels == 0) return;
        auto const* const from = static_cast<S const*>(src->getMemory()->get_const_device());
        auto* const to = static_cast<D*>(dst->getMemory()->get_mutable_device());
        cudaStream_t const sources[] = {src->get_cuda_stream()};
        // The range is taken from the unrounded limits: for a uint8 source, min 2.5 and max 10.5
        // give a range of 8 and a minimum of 3.
        Kernel const kernel{{from, to, max - min, minimum_in<S>(min), full_scale<D>()}};
        frame::ordered_after_sources(work, sources, [&] { frame::launch_checked(kernel, pixels, work); });
    });
}

#define HSPEX_COLORMAP_SOURCE(S)                                                        \
    template void apply_colormap_partial(std::shared_ptr<vexlar::data::GenericData<S>>, \
                                         std::shared_ptr<vexlar::data::IGenericData>, float, float, ColorMapType);
#define HSPEX_COLORMAP(S, D)                                                             \
    template void apply_colormap_specific(std::shared_ptr<vexlar::data::GenericData<S>>, \
                                          std::shared_ptr<vexlar::data::GenericData<D>>, float, float, ColorMapType);
// The partial step is needed once per source type, the specific step once per pair of types.
HSPEX_FOR_ELEMENT_TYPES(HSPEX_COLORMAP_SOURCE)
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_COLORMAP)
#undef HSPEX_COLORMAP
#undef HSPEX_COLORMAP_SOURCE

}  // namespace impl
}  // namespace vexlar::cuda::computation
