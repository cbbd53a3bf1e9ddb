#pragma once
// Builds the look-up table that turns cube assembly into one resampling step: for every cube pixel and
// channel at most two weighted positions on the raw sensor frame, from the lens and homography data with
// the dispersion map, or from the lattice mesh with or without dispersion.
#include "vexlar/baltora_common/dispersion.hpp"
#include "vexlar/baltora_common/homography.hpp"
#include "vexlar/baltora_common/latticeCalib.hpp"
#include "vexlar/baltora_common/lensCalib.hpp"
#include "vexlar/baltora_common/offsets.hpp"
#include "vexlar/baltora_processing/lut_data.hpp"

#include <memory>

#include <opencv2/core/mat.hpp>

namespace vexlar::baltora_processing {

// Not safe for concurrent builds, nor for a build concurrent with rebuildNeeded; its owner serialises them.
class BaltoraLutBuilder {
public:
    using table = vexlar::data::GenericData<baltora_common::lut_data_t>;

    BaltoraLutBuilder(baltora_common::lensCalib::data const& lens, baltora_common::homography::data const& homo);
    explicit BaltoraLutBuilder(baltora_common::latticeCalib::data const& lattice);
    ~BaltoraLutBuilder();
    BaltoraLutBuilder(BaltoraLutBuilder const&) = delete;
    BaltoraLutBuilder& operator=(BaltoraLutBuilder const&) = delete;

    // Whether `offsets` differ (beyond 0.001) from those of the last successful build.
    bool rebuildNeeded(baltora_common::offsets const& offsets, baltora_common::dispersion const& disp) const;
    // A new table; on failure nothing changes and the error (also one raised inside a parallel task) reaches
    // the caller. A calibration whose sizes cannot make a table raises exception_corrupted_calibration.
    std::shared_ptr<table> buildLut(baltora_common::offsets const& offsets, baltora_common::dispersion const& disp);
    std::shared_ptr<table> buildLutLensHomo(baltora_common::offsets const& offsets,
                                            baltora_common::dispersion const& disp);
    std::shared_ptr<table> buildLutLattice(baltora_common::offsets const& offsets,
                                           baltora_common::dispersion const& disp);

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

// Bilinear value of a single-channel 32-bit float matrix at (x, y); the caller keeps (x, y) inside
// [0, columns − 1) × [0, rows − 1).
float sensitivityDataInterpolate(cv::Mat data, float x, float y);

}  // namespace vexlar::baltora_processing
