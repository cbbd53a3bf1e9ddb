#pragma once
// The gray display: one expression rendered through a colour map, named and parametrised by the `gray`
// element itself or by a colour-map input of the plug-in.
#include "vexlar/userplugin/colormap.hpp"
#include "vexlar/userplugin/display.hpp"

namespace vexlar::userplugin {

// R: the expression's element type (float); T: the cube element type; OutT: the frame's (uint8_t).
template <class R, class T, class OutT>
class GrayDisplay final : public GenDisplay<OutT> {
public:
    using storage_type = typename expression_interface<R, T>::storage_type;

    // `element`: the gray element. With a `colormap` attribute (even an empty one) the map and its `min`, `max`
    // and `discretize` come from the element; otherwise from the input that `ref_colormap` names (which must
    // be of type "colormap", else exception_xml_error), and without such an input the gray map over
    // [0, 255]. The element's first child is the expression.
    GrayDisplay(pugi::xml_node const& configuration, pugi::xml_node const& element, storage_type& storage);

    std::shared_ptr<ExpressionData<OutT>> evaluate(data::Cube const* cube, bool formatChanged) const override;
    void invalidateBuffers() const override { expression->invalidateBuffers(); }
    void gather_cube_reads(cube_reads& reads) const override { expression->gather_cube_reads(reads); }
    // "{Gray: " + the expression's text + " }".
    std::string to_string() const override { return "{Gray: " + expression->to_string() + " }"; }

private:
    std::unique_ptr<expression_interface<R, T>> expression;
    std::unique_ptr<IColormap<OutT, R>> colormap;
};

#define HSPEX_USERPLUGIN_GRAY_DISPLAY(T) extern template class GrayDisplay<float, T, uint8_t>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_GRAY_DISPLAY)
#undef HSPEX_USERPLUGIN_GRAY_DISPLAY

}  // namespace vexlar::userplugin
