#pragma once
// The chunk data of a generated calibration, and the processing calibration and table manager made from it.
#include "vexlar/baltora_processing/LutManager.hpp"
#include "vexlar/baltora_processing/calibration.hpp"

#include "hspex_test/baltora_document.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace vexlar::baltora_processing::testing {

namespace gen = hspex_test::baltora;

// Offsets as the factory gives them: no cube offsets, zoom 1.
inline baltora_common::offsets factory_offsets() {
    return baltora_common::offsets(std::nullopt, std::nullopt, 1.0, true, std::nullopt, -1.0);
}
inline baltora_common::offsets channel_offsets(std::vector<cv::Point2f> const& points) {
    return baltora_common::offsets(points, std::nullopt, 1.0, false, std::nullopt, -1.0);
}

struct models {
    explicit models(gen::geometry const& g)
        : geometry(g),
          document(g),
          lens(document.chunk("lensCalibration")),
          homo(document.chunk("homography")),
          disp(document.chunk("dispersion"), std::nullopt) {}

    // B4's four wavelengths, or the realistic 450 … 850 nm in steps of 10.
    std::unique_ptr<calibration> make(std::shared_ptr<std::vector<unsigned>> wavelengths) const {
        return std::make_unique<calibration>(lens, homo, disp, std::move(wavelengths), factory_offsets(), nullptr,
                                             false);
    }
    std::unique_ptr<calibration> make_range(unsigned low, unsigned high, unsigned step, unsigned count) const {
        return std::make_unique<calibration>(lens, homo, disp, low, high, step, count, factory_offsets(), nullptr,
                                             false);
    }

    gen::geometry geometry;
    gen::product_document document;
    baltora_common::lensCalib::data lens;
    baltora_common::homography::data homo;
    baltora_common::dispersion::data disp;
};

inline std::shared_ptr<std::vector<unsigned>> wavelengths(std::vector<unsigned> values) {
    return std::make_shared<std::vector<unsigned>>(std::move(values));
}

inline std::unique_ptr<calibration> b4_calibration() {
    return models(gen::b4()).make(wavelengths({500, 525, 550, 650}));
}

// B4 with its pan sensor: the pan image and, for comparison, a second one made from the same chunks.
struct b4_with_pan {
    models spectral{gen::b4_with_pan()};
    baltora_common::lensCalib::data pan_lens{spectral.document.chunk("pan_lensCalibration")};
    baltora_common::homography::data pan_homo{spectral.document.chunk("pan_homography")};
    baltora_common::pan_image reference{pan_lens, pan_homo, spectral.homo.square_size};
    calibration made{spectral.lens,
                     spectral.homo,
                     spectral.disp,
                     wavelengths({500, 525, 550, 650}),
                     factory_offsets(),
                     std::make_unique<baltora_common::pan_image>(pan_lens, pan_homo, spectral.homo.square_size),
                     false};
};

// A read-only typed array holding a copy of the image.
inline std::shared_ptr<vexlar::data::IGenericData const> array_of(cv::Mat const& image) {
    return vexlar::data::genericdata_from_mat(image)->freeze();
}

}  // namespace vexlar::baltora_processing::testing
