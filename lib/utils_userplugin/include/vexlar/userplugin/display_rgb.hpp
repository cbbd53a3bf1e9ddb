#pragma once
// The RGB display: three expressions give the red, green and blue bytes of each pixel, each value clamped to
// 0 .. 255 and truncated (NaN giving 0). With CUDA the channels are evaluated on the calling thread and merged
// on the GPU (the CPU merging when that fails); otherwise they are evaluated as three tasks on the
// "Userplugin" pool, which the caller waits for (also from a worker of that pool), and merged on the CPU.
#include "vexlar/userplugin/display.hpp"

#include <array>

namespace vexlar::userplugin {

// R: the expressions' element type (float); T: the cube element type; OutT: the frame's (uint8_t).
template <class R, class T, class OutT>
class RGBDisplay final : public GenDisplay<OutT> {
public:
    using storage_type = typename expression_interface<R, T>::storage_type;

    // `element`: the element holding "R", "G" and "B", whose first children are the three expressions.
    RGBDisplay(pugi::xml_node const& configuration, pugi::xml_node const& element, storage_type& storage);

    // A channel holding fewer values than the frame has pixels (a constant, a whole-frame statistic) is refused
    // with exception_invalid_value before anything is merged. What a channel's evaluation throws passes on,
    // on the CPU path once all three channels have ended.
    std::shared_ptr<ExpressionData<OutT>> evaluate(data::Cube const* cube, bool formatChanged) const override;
    // Red, green, then blue.
    void invalidateBuffers() const override;
    // "{R => <red>,\n     G => <green>,\n     B => <blue>}".
    std::string to_string() const override;

private:
    std::unique_ptr<expression_interface<R, T>> red;
    std::unique_ptr<expression_interface<R, T>> green;
    std::unique_ptr<expression_interface<R, T>> blue;
};

#define HSPEX_USERPLUGIN_RGB_DISPLAY(T) extern template class RGBDisplay<float, T, uint8_t>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_RGB_DISPLAY)
#undef HSPEX_USERPLUGIN_RGB_DISPLAY

// The CPU merge: element i of channel c (in storage order) becomes byte 3i + c of `frame`, 0 below 0 and for
// NaN, 255 above 255, else truncated. A channel with fewer elements than the frame has pixels is refused with
// exception_invalid_value ("Userplugin operand has invalid dimension size.") before anything is written.
void merge_channels_on_cpu(std::array<data::GenericData<float> const*, 3> const& channels,
                           data::GenericData<uint8_t>& frame);

}  // namespace vexlar::userplugin
