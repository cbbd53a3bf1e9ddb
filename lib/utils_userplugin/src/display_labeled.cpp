/*
 * Paints each pixel in the colour assigned to its label. The constructor collects label and colour
 * pairs from the assign elements and builds the expression that yields the labels. evaluate runs
 * that expression and passes its result with the frame to assignColors, which checks both shapes
 * and fills the frame on the host through a 256-entry table.
 */
#include "vexlar/userplugin/display_labeled.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/userplugin/expression_factory.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace vexlar::userplugin {
namespace {

// The low eight bits of the value truncated to a 32-bit integer; NaN, infinities and values beyond that
// range give 0.
inline uint8_t label_of(float value) {
    // The test must precede the cast, because converting a float outside the int32 range is
    // undefined; NaN fails both comparisons. The upper bound is exclusive since 2147483648 itself
    // no longer fits.
    bool const fits = value >= -2147483648.0f && value < 2147483648.0f;
    // Labels wrap modulo 256: 257.9 is cut to 257 and gives 1, and -1 gives 255.
    return static_cast<uint8_t>(fits ? static_cast<int32_t>(value) : 0);
}

// "#RRGGBB": the first character dropped, the rest read as a hexadecimal number (white space skipped, an
// optional 0x, up to the first non-digit; no digit gives 0, too large a value the largest int32).
int32_t color_value(std::string const& text) {
    // Without this check substr(1) would throw std::out_of_range on an empty text instead of the
    // XML error.
    if (text.empty()) throw common::exception_xml_error(translate("Error while parsing user plug-in, invalid XML data."), 1);
    std::istringstream rest(text.substr(1));
    int32_t value = 0;  // stays 0 (black) when the rest is blank and nothing is read
    rest >> std::hex >> value;
    return value;
}

}  // namespace

template <class R, class T, class OutT>
LabeledDisplay<R, T, OutT>::LabeledDisplay(pugi::xml_node const& configuration, pugi::xml_node const& element,
                                           storage_type& storage) {
    for (pugi::xml_node const assign : element.children("assign")) {
        // Text without leading digits, or a missing attribute, gives label 0, and larger numbers
        // wrap: 300 becomes 44.
        auto const label = static_cast<uint8_t>(std::strtol(assign.attribute("channel").value(), nullptr, 10));
        std::string text;
        // A link takes precedence over the element's own colour. If it leads to no colour input,
        // the assignment is logged and dropped without trying the own colour, and the rest are
        // still read.
        if (auto const reference = assign.attribute("ref_color")) {
            pugi::xml_node const input = linked_input(configuration, reference.value());
            if (!input || std::string_view(input.attribute("type").value()) != "color") {
                log_warning(translate("tried to assign non-color as color (labeled display)"), "hspex_libs");
                continue;
            }
            text = input.text().get();
        } else if (auto const own = assign.attribute("color")) {
            text = own.value();
        } else {
            continue;
        }
        int32_t const value = color_value(text);
        // Each component scaled from 0 .. 255 to the frame's range, keeping its low bits.
        auto const component = [](int32_t c) {
            double const largest = std::numeric_limits<OutT>::max();
            return static_cast<OutT>(static_cast<int32_t>(c / 255.0 * largest));
        };
        // For "#FF8000" the value is 16744448, which splits into 255, 128 and 0 before scaling. A
        // later assignment to the same label replaces the earlier one.
        labelColors[label] = {component(value / 65536), component((value / 256) % 256), component(value % 256)};
    }
    // The expression is the first child whatever its name, so it has to stand before the assign
    // elements.
    expression = expression_factory<R, T>(configuration, element.first_child(), storage);
}

template <class R, class T, class OutT>
std::shared_ptr<ExpressionData<OutT>> LabeledDisplay<R, T, OutT>::evaluate(data::Cube const* cube,
                                                                           bool formatChanged) const {
    auto const& frame = this->frame_for(cube, formatChanged);
    auto const labels = expression->evaluate(cube, formatChanged);
    assignColors(labels->get_array().get(), frame->get_array().get());
    return frame;
}

template <class R, class T, class OutT>
void LabeledDisplay<R, T, OutT>::assignColors(data::GenericData<R> const* labels, data::GenericData<OutT>* output) const {
    auto const refuse = [](char const* text) { throw common::exception_unspecified(translate(text), 1); };
    if (labels->getChannels() != 1) refuse("Invalid input format.");
    if (output->getChannels() != 3) refuse("Invalid output format.");
    // Just the pixel totals are compared, because the loop below walks both arrays linearly; 4 by
    // 6 labels would pass for a 6 by 4 frame.
    if (labels->getColumns() * labels->getRows() != output->getColumns() * output->getRows())
        refuse("Input / output resolution mismatch.");
    // Every label's colour, black where none is assigned.
    std::array<color, 256> palette{};
    // Copying the map into an array once per call spares a map search per pixel. Its 256 entries
    // cover every uint8_t that label_of can return, so the lookup needs no bounds check.
    for (auto const& [label, colour] : labelColors) palette[label] = colour;
    auto* const to = static_cast<OutT*>(output->getMemory()->get_mutable());
    auto const* const from = static_cast<R const*>(labels->getMemory()->get_const());
    // length() counts single values, three to a pixel.
    std::size_t const pixels = output->length() / 3;
    for (std::size_t p = 0; p < pixels; ++p) {
        color const& colour = palette[label_of(from[p])];
        to[3 * p] = colour.red;
        to[3 * p + 1] = colour.green;
        to[3 * p + 2] = colour.blue;
    }
}

template <class R, class T, class OutT>
std::string LabeledDisplay<R, T, OutT>::to_string() const {
    std::string text = "{Index: " + expression->to_string();
    // std::to_string promotes the uint8_t label to int, so it appears as a number and not as a
    // character.
    for (auto const& [label, colour] : labelColors)
        text += "      ; \n" + std::to_string(label) + " => (" + std::to_string(colour.red) + "," +
                std::to_string(colour.green) + "," + std::to_string(colour.blue) + ")";
    return text + "}";
}

#define HSPEX_USERPLUGIN_LABELED_DISPLAY(T) template class LabeledDisplay<float, T, uint8_t>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_LABELED_DISPLAY)

}  // namespace vexlar::userplugin
