/*
 * Translates the interpolation choice into an OpenCV flag and builds the chosen algorithm around
 * it. The interpolation is checked first, so when both arguments are invalid its error is the one
 * reported. The flag is fixed at construction and the result is shared.
 */
#include "vexlar/pansharpening/factory.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/pansharpening/alphablend.hpp"
#include "vexlar/pansharpening/noop.hpp"
#include "vexlar/pansharpening/vexlar_macro_pixel.hpp"
#include "vexlar/pansharpening/vexlar_pan_ratio.hpp"

#include <opencv2/imgproc.hpp>

namespace vexlar::pansharpening {

std::shared_ptr<IPanSharpeningAlgorithm> PanSharpeningAlgorithmFactory::generate(Algorithm algorithm,
                                                                                 InterpolationType interpolation) {
    int flag = 0;
    switch (interpolation) {
    case InterpolationType::Nearest: flag = cv::INTER_NEAREST; break;
    case InterpolationType::LinearExact: flag = cv::INTER_LINEAR_EXACT; break;
    case InterpolationType::Cubic: flag = cv::INTER_CUBIC; break;
    case InterpolationType::Lanczos4: flag = cv::INTER_LANCZOS4; break;
    default: throw common::exception_invalid_argument(translate("Unkown interpolation type."), 1);
    }
    switch (algorithm) {
    case Algorithm::Noop: return std::make_shared<Noop>(flag);
    case Algorithm::VexlarMacroPixel: return std::make_shared<VexlarMacroPixel>(flag);
    case Algorithm::VexlarPanRatio: return std::make_shared<VexlarPanRatio>(flag);
    case Algorithm::Alphablend: return std::make_shared<Alphablend>(flag);
    }
    // Reached only by a value that matches none of the cases, such as an integer cast to the enum,
    // since each case returns.
    throw common::exception_invalid_argument(translate("Unkown algorithm."), 1);
}

}  // namespace vexlar::pansharpening
