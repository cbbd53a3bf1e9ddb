#pragma once
// The labeled display: one expression gives a label per pixel (its value truncated to an integer, modulo
// 256), and every label the plug-in assigns a colour is painted in it; all other pixels are black. Always
// computed on the CPU.
#include "vexlar/userplugin/display.hpp"

#include <map>

namespace vexlar::userplugin {

// R: the expression's element type (float); T: the cube element type; OutT: the frame's (uint8_t).
template <class R, class T, class OutT>
class LabeledDisplay final : public GenDisplay<OutT> {
public:
    using storage_type = typename expression_interface<R, T>::storage_type;

    struct color {
        OutT red = 0;
        OutT green = 0;
        OutT blue = 0;
    };

    // `element`: the labeled element. Each `assign` child gives the label in `channel` (decimal, modulo 256)
    // the colour of the input named by `ref_color` (a missing or non-colour input is logged and the label
    // left black) or else of its `color` attribute ("#RRGGBB"; the first character is dropped, the rest read
    // as hexadecimal; a blank rest gives black, an empty text is refused with exception_xml_error). The last
    // assignment of a label wins. The element's first child is the expression.
    LabeledDisplay(pugi::xml_node const& configuration, pugi::xml_node const& element, storage_type& storage);

    std::shared_ptr<ExpressionData<OutT>> evaluate(data::Cube const* cube, bool formatChanged) const override;
    // Paints `output` (three channels) from `labels` (one channel, as many pixels); refuses other shapes with
    // exception_unspecified before writing.
    void assignColors(data::GenericData<R> const* labels, data::GenericData<OutT>* output) const;
    void invalidateBuffers() const override { expression->invalidateBuffers(); }
    // "{Index: " + the expression's text, then per label "      ; \n<label> => (<r>,<g>,<b>)", then "}".
    std::string to_string() const override;

private:
    std::unique_ptr<expression_interface<R, T>> expression;
    std::map<uint8_t, color> labelColors;
};

#define HSPEX_USERPLUGIN_LABELED_DISPLAY(T) extern template class LabeledDisplay<float, T, uint8_t>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_LABELED_DISPLAY)
#undef HSPEX_USERPLUGIN_LABELED_DISPLAY

}  // namespace vexlar::userplugin
