#include "vexlar/pansharpening/vexlar_macro_pixel.hpp"

#include "frame.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

namespace vexlar::pansharpening {

struct VexlarMacroPixel::pimpl {
    int interpolation;
};

VexlarMacroPixel::VexlarMacroPixel(int interpolation) : impl(std::make_unique<pimpl const>(pimpl{interpolation})) {}

VexlarMacroPixel::~VexlarMacroPixel() = default;

IPanSharpeningAlgorithm::return_t VexlarMacroPixel::sharp_and_select(std::vector<std::uint32_t> const&, std::string const&,
                                                         data::IGenericData const* cube, data::IGenericData const*,
                                                         data::GenericData<float const> const*, double, float, bool,
                                                         double, data::CaptureMode::CaptureMode) const {
    if (cube == nullptr) return frame::empty_result();
    throw common::exception_not_implemented(translate("Macro-pixel pan-sharpening is not available yet."), 1);
}

}  // namespace vexlar::pansharpening
