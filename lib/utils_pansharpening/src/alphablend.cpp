#include "vexlar/pansharpening/alphablend.hpp"

#include "frame.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

namespace vexlar::pansharpening {

struct Alphablend::pimpl {
    int interpolation;
};

Alphablend::Alphablend(int interpolation) : impl(std::make_unique<pimpl const>(pimpl{interpolation})) {}

Alphablend::~Alphablend() = default;

IPanSharpeningAlgorithm::return_t Alphablend::sharp_and_select(std::vector<std::uint32_t> const&, std::string const&,
                                                         data::IGenericData const* cube, data::IGenericData const*,
                                                         data::GenericData<float const> const*, double, float, bool,
                                                         double, data::CaptureMode::CaptureMode) const {
    if (cube == nullptr) return frame::empty_result();
    throw common::exception_not_implemented(translate("Alpha-blend pan-sharpening is not available yet."), 1);
}

}  // namespace vexlar::pansharpening
