/*
 * Shows a single expression as a picture by sending its values through a colour map. The
 * constructor settles the map, from the element itself, a linked input or a default, and builds
 * the expression from the first child. evaluate then fetches the frame and the values and lets the
 * map write one into the other.
 */
#include "vexlar/userplugin/display_gray.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/userplugin/expression_factory.hpp"

namespace vexlar::userplugin {
namespace {

// The map's name and window from the element that holds them (the gray element or a colour-map input).
std::unique_ptr<IColormap<uint8_t, float>> colormap_from(pugi::xml_node const& holder, std::string const& name) {
    // A missing min or max counts as 0 and a missing discretize as false.
    return make_colormap(name, static_cast<float>(holder.attribute("min").as_double(0.0)),
                         static_cast<float>(holder.attribute("max").as_double(0.0)),
                         holder.attribute("discretize").as_bool(false));
}

std::unique_ptr<IColormap<uint8_t, float>> colormap_of(pugi::xml_node const& configuration,
                                                       pugi::xml_node const& element) {
    // The element's own attribute wins over a link; its presence decides, even if its value is
    // empty.
    if (auto const own = element.attribute("colormap")) return colormap_from(element, own.value());
    pugi::xml_node const input = linked_input(configuration, element.attribute("ref_colormap").value());
    // A link that leads to no input is no error: an unnamed map over 0 to 255 is used instead.
    if (!input) return make_colormap("", 0.0f, 255.0f, false);
    if (std::string_view(input.attribute("type").value()) != "colormap")
        throw common::exception_xml_error(
            translate("Error while parsing user plug-in, referenced colormap input is not a colormap, invalid XML "
                      "data."),
            1);
    // For a linked input the name is the element's text, while the window still comes from its
    // attributes.
    return colormap_from(input, input.text().get());
}

}  // namespace

template <class R, class T, class OutT>
GrayDisplay<R, T, OutT>::GrayDisplay(pugi::xml_node const& configuration, pugi::xml_node const& element,
                                     storage_type& storage)
    : colormap(colormap_of(configuration, element)) {
    expression = expression_factory<R, T>(configuration, element.first_child(), storage);
}

template <class R, class T, class OutT>
std::shared_ptr<ExpressionData<OutT>> GrayDisplay<R, T, OutT>::evaluate(data::Cube const* cube,
                                                                        bool formatChanged) const {
    auto const& frame = this->frame_for(cube, formatChanged);
    auto const values = expression->evaluate(cube, formatChanged);
    // This runs on each call, so the frame is rewritten even when the expression returns a buffer
    // it had cached.
    colormap->calc(values->get_array(), frame->get_array());
    return frame;
}

#define HSPEX_USERPLUGIN_GRAY_DISPLAY(T) template class GrayDisplay<float, T, uint8_t>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_GRAY_DISPLAY)

}  // namespace vexlar::userplugin
