#pragma once
// The processing facade of one Baltora calibration: its optical models and look-up table, and the two ways
// of turning a raw frame into a cube, the look-up table (the default, and always for lattice calibrations)
// or the forward assembly (lens correction and projection of every channel, then the dispersion correction).
#include "vexlar/baltora_common/dispersion.hpp"
#include "vexlar/baltora_common/homography.hpp"
#include "vexlar/baltora_common/latticeCalib.hpp"
#include "vexlar/baltora_common/lensCalib.hpp"
#include "vexlar/baltora_common/offsets.hpp"
#include "vexlar/baltora_common/pan_image.hpp"
#include "vexlar/baltora_processing/ILutProcessor.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace vexlar::baltora_processing {

// The channels of a raw frame on the common grid, without dispersion correction.
struct process_no_disp_return_t {
    std::vector<baltora_common::projected_channel> channels;  // ascending channel index
    cv::Mat saturation_mask;  // uint16, the projected size: 1 where a channel exceeds 4090, with the offsets' info
};

// Built once, then only read: every member is const and safe from several threads at once.
class calibration {
public:
    using cubalize_return_t = baltora_common::cubalize_return_t;

    // How the edge images are scaled for their cross-correlation; both finite and positive.
    struct cross_par {
        double zoom_in;  // about the image centre
        double resize;   // after the scaling
    };

    // Cube wavelengths wl_min + wl_step × i for i < channels. The look-up table is built here for `offsets`.
    calibration(baltora_common::lensCalib::data const& lens, baltora_common::homography::data const& homo,
                baltora_common::dispersion::data const& disp, unsigned wl_min, unsigned wl_max, unsigned wl_step,
                unsigned channels, baltora_common::offsets const& offsets,
                std::unique_ptr<baltora_common::pan_image>&& pan, bool force_spectral_no_offsets);
    calibration(baltora_common::lensCalib::data const& lens, baltora_common::homography::data const& homo,
                baltora_common::dispersion::data const& disp, baltora_common::latticeCalib::data const& lattice,
                unsigned wl_min, unsigned wl_max, unsigned wl_step, unsigned channels,
                baltora_common::offsets const& offsets, std::unique_ptr<baltora_common::pan_image>&& pan,
                bool force_spectral_no_offsets);
    calibration(baltora_common::lensCalib::data const& lens, baltora_common::homography::data const& homo,
                baltora_common::dispersion::data const& disp, std::shared_ptr<std::vector<unsigned>> wavelengths,
                baltora_common::offsets const& offsets, std::unique_ptr<baltora_common::pan_image>&& pan,
                bool force_spectral_no_offsets);
    calibration(baltora_common::lensCalib::data const& lens, baltora_common::homography::data const& homo,
                baltora_common::dispersion::data const& disp, baltora_common::latticeCalib::data const& lattice,
                std::shared_ptr<std::vector<unsigned>> wavelengths, baltora_common::offsets const& offsets,
                std::unique_ptr<baltora_common::pan_image>&& pan, bool force_spectral_no_offsets);
    ~calibration();
    calibration(calibration const&) = delete;
    calibration& operator=(calibration const&) = delete;

    // A cube and its info layer; with `channel`, that cube channel only (the forward algorithm: that physical
    // channel, projected, in the raw frame's element type).
    cubalize_return_t cubalize(std::shared_ptr<vexlar::data::IGenericData const> raw,
                               baltora_common::offsets const& offsets, baltora_common::ProcessingDataType type,
                               std::optional<unsigned long> channel) const;
    // Always through the look-up table, with the prepared inputs of ILutProcessor::processPrepared.
    cubalize_return_t cubalizePrepared(std::shared_ptr<vexlar::data::IGenericData const> raw,
                                       std::shared_ptr<vexlar::data::IGenericData const> info_in,
                                       std::shared_ptr<vexlar::data::IGenericData const> factors,
                                       baltora_common::offsets const& offsets, baltora_common::ProcessingDataType type,
                                       std::optional<unsigned long> channel) const;
    // A processor slot of the look-up table held for the calling thread, which its cubalizations share while the
    // hold lives (LutManager::hold_slot).
    [[nodiscard]] std::shared_ptr<void> hold_processor_slot() const;
    // One channel of the cube for a physical channel: through the look-up table the cube channel nearest to it
    // (uint16), forward the projected physical channel (the raw frame's type).
    cv::Mat get_preview(std::shared_ptr<vexlar::data::IGenericData const> raw, unsigned long channel,
                        baltora_common::offsets const& offsets) const;
    // Accepts half-size frames, which it doubles first.
    process_no_disp_return_t process_no_disp(cv::Mat const& frame, baltora_common::offsets const& offsets) const;
    // The corrected panchromatic image on the common grid and its saturation mask, at the offsets' zoom (times
    // their pan distance zoom) and pan offset. A frame below the pan sensor's minimum size is doubled first.
    // Raises exception_invalid_state when the calibration has no panchromatic image.
    // The model offsets of an object distance in millimetres, with their info layer. Raises
    // exception_invalid_argument for a distance that is not finite and positive and on a calibration with a
    // panchromatic image.
    baltora_common::offsets generateOffsets(double distance, unsigned long principal, double zoom) const;
    // The offsets measured from one raw frame by correlating every channel's edges with the principal
    // channel's, then rectified against the model. `pan` (the panchromatic frame) is needed when the
    // calibration has a panchromatic image. Raises exception_invalid_argument for a principal index beyond the
    // channels and for scales that are not finite and positive.
    baltora_common::offsets calculateOffsets(cv::Mat frame, unsigned long principal, cross_par par, double zoom,
                                             std::optional<cv::Mat> pan) const;
    std::pair<cv::Mat, cv::Mat> calc_pan(cv::Mat const& pan_frame, baltora_common::offsets const& offsets) const;
    std::shared_ptr<vexlar::data::IGenericData> apply_disp(std::vector<baltora_common::projected_channel>& channels,
                                                           baltora_common::offsets const& offsets) const;

    // A frame smaller than the minimum image size counts as binned.
    vexlar::data::exposure_metric calculateExposureMetrics(cv::Mat const& frame, unsigned threshold,
                                                           unsigned step) const;
    std::shared_ptr<std::vector<unsigned>> get_wavelengths() const;
    // {width, height, channels} of every full cube.
    std::array<std::uint64_t, 3> get_cube_size() const;
    std::uint64_t get_physical_channel_count() const;
    // False for the algorithms "forward" and "all".
    bool get_use_lut() const;
    // Zero uint16 frames of the minimum size of the raw (and pan) sensor.
    cv::Mat get_dummy_frame() const;
    std::optional<cv::Mat> get_pan_dummy_frame() const;

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

// Stretches the grey levels so that `clipHistPercent` of the pixels are clipped, half at each end (0: the plain
// minimum and maximum). A negative percentage raises OpenCV's assertion error and leaves `dst` untouched; an
// image without contrast is copied.
void BrightnessAndContrastAuto(cv::Mat const& src, cv::Mat& dst, float clipHistPercent);

}  // namespace vexlar::baltora_processing
