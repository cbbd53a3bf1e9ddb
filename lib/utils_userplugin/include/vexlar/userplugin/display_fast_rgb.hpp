#pragma once
// The fast RGB display: each colour the mean of the bands inside a wavelength range, scaled into 8 bits by
// 255 / 10000 or, with a normalisation value, so that the picture's mean becomes 128 × that value. It renders
// through the GPU whenever the library uses CUDA (an error there passes on) and otherwise on the CPU.
#include "vexlar/userplugin/display.hpp"

#include <opencv2/core.hpp>

#include <optional>

namespace vexlar::userplugin {

template <class R, class T, class OutT>
class FastRGBDisplay final : public GenDisplay<OutT> {
public:
    using storage_type = typename expression_interface<R, T>::storage_type;

    // Each range limit and the normalisation name an input of the configuration, of type "wavelength" and
    // "scalar"; another type or no such input is refused with exception_xml_error. The element's first child,
    // when there is one, is the expression displayed instead of the cube.
    FastRGBDisplay(pugi::xml_node const& configuration, pugi::xml_node const& element, storage_type& storage);

    // The band table follows the wavelengths of the pass's input whenever the format changes. An input whose
    // columns or rows differ from the cube's is refused with exception_invalid_value before it is read.
    std::shared_ptr<ExpressionData<OutT>> evaluate(data::Cube const* cube, bool formatChanged) const override;
    void invalidateBuffers() const override;
    // "FastRGBDisplay (RED[<min> - <max>], GREEN[…], BLUE[…])".
    std::string to_string() const override;

private:
    int32_t red_min = 0, red_max = 0;
    int32_t green_min = 0, green_max = 0;
    int32_t blue_min = 0, blue_max = 0;
    std::optional<double> normalization;
    // First and last band of red, green and blue.
    mutable std::shared_ptr<data::GenericData<unsigned int>> band_table;
    std::unique_ptr<expression_interface<R, T>> expression;
    // The CPU path's float picture, kept between passes of one format so that no pass pays for fresh pages.
    mutable cv::Mat means;
};

#define HSPEX_USERPLUGIN_FAST_RGB_DISPLAY(T) extern template class FastRGBDisplay<float, T, uint8_t>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_FAST_RGB_DISPLAY)
#undef HSPEX_USERPLUGIN_FAST_RGB_DISPLAY

}  // namespace vexlar::userplugin
