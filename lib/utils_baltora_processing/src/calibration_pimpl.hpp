#pragma once
// The implementation object of the processing calibration, shared by the sources that define its members.
#include "vexlar/baltora_processing/LutManager.hpp"
#include "vexlar/baltora_processing/calibration.hpp"
#include "vexlar/baltora_common/processing_thread_pool.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/MeasurementTools.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexlar::baltora_processing {

using baltora_common::dispersion;
using baltora_common::homography;
using baltora_common::latticeCalib;
using baltora_common::lensCalib;
using baltora_common::offsets;
using baltora_common::pan_image;
using baltora_common::projected_channel;

// The inclusive channel ranges that the distance measurement gives one task each, for the thread count the
// platform reports (0: unknown, taken as 1).
std::vector<std::pair<std::size_t, std::size_t>> distance_chunks(std::size_t count, unsigned reported_threads);

// Passed in from the constructors.
struct wavelength_range {
    unsigned min, max, step, count;
};

struct calibration::pimpl {
    lensCalib lens;
    homography homo;
    dispersion disp;
    std::unique_ptr<pan_image> pan;
    bool force_spectral_no_offsets;
    bool forward = false;
    bool lut = false;
    bool all = false;
    std::unique_ptr<LutManager> manager;
    cv::Size2d min_img_size;

    pimpl(lensCalib::data const& lens_data, homography::data const& homo_data, dispersion::data const& disp_data,
          wavelength_range const& range, offsets const& initial, std::unique_ptr<pan_image>&& pan, bool no_offsets)
        : lens(lens_data),
          homo(homo_data),
          disp(disp_data, homo, lens, range.min, range.max, range.step, range.count, initial.get_cube_offsets()),
          pan(std::move(pan)),
          force_spectral_no_offsets(no_offsets),
          min_img_size(lens.get_min_img_size()) {}
    pimpl(lensCalib::data const& lens_data, homography::data const& homo_data, dispersion::data const& disp_data,
          std::shared_ptr<std::vector<unsigned>> wavelengths, offsets const& initial, std::unique_ptr<pan_image>&& pan,
          bool no_offsets)
        : lens(lens_data),
          homo(homo_data),
          disp(disp_data, homo, lens, std::move(wavelengths), initial.get_cube_offsets()),
          pan(std::move(pan)),
          force_spectral_no_offsets(no_offsets),
          min_img_size(lens.get_min_img_size()) {}

    void with_lens_table(lensCalib::data const& lens_data, homography::data const& homo_data, offsets const& initial) {
        manager = std::make_unique<LutManager>(lens_data, homo_data, disp, initial);
        log_info(translate("Using \"Lens\" calibration."), "hspex_libs");
        chooseCubalizeAlgorithm();
        log_debug("calibration loaded!");
    }

    void with_lattice_table(latticeCalib::data const& lattice, offsets const& initial) {
        manager = std::make_unique<LutManager>(lattice, disp, initial);
        log_info(translate("Using \"Lattice\" calibration."), "hspex_libs");
        log_info(translate("Using cubalize algorithm 'lut'."), "hspex_libs");
        lut = true;
        log_debug("calibration loaded!");
    }

    void chooseCubalizeAlgorithm();

    bool has_correct_size(cv::Mat const& frame) const {
        return !(min_img_size.width > frame.cols || min_img_size.height > frame.rows);
    }

    process_no_disp_return_t process_no_disp(cv::Mat const& frame, std::optional<offsets> const& given,
                                             std::optional<unsigned long> channel) const {
        double const zoom = given ? given->get_zoom() : 1.0;
        std::optional<std::vector<cv::Point2f>> const cube_offsets =
            given ? given->get_cube_offsets() : std::optional<std::vector<cv::Point2f>>();
        std::uint64_t const count = lens.get_distortion_corrected_size()[2];
        auto const projected_size = homo.get_projected_size();
        process_no_disp_return_t result;
        result.saturation_mask =
            cv::Mat::zeros(static_cast<int>(projected_size[1]), static_cast<int>(projected_size[0]), CV_16UC1);

        std::vector<baltora_common::distortion_corrected_channel> corrected;
        if (channel) {
            corrected.push_back(lens.correct_lens_errors(frame, *channel));
        } else {
            for (std::uint64_t i = 0; i < count; ++i) corrected.push_back(lens.correct_lens_errors(frame, i));
        }

        threads::mutex mutex;  // guards the mask and the map
        std::map<int, projected_channel> projected;
        // The waited run passes the first failing channel's error on once every channel has ended.
        common::runOnThreadPool(
            corrected,
            [&](baltora_common::distortion_corrected_channel const& one) {
                cv::Point_<double> const offset =
                    cube_offsets ? cv::Point_<double>(cube_offsets->at(one.index)) : cv::Point_<double>(0, 0);
                projected_channel p = homo.project(one, offset, zoom);
                cv::Mat over;
                cv::compare(p.image, 4090.0, over, cv::CMP_GT);  // 255 where saturated
                cv::Mat flag;
                over.convertTo(flag, CV_16U, 1.0 / 255.0);
                std::lock_guard const lock(mutex);
                cv::bitwise_or(result.saturation_mask, flag, result.saturation_mask);
                projected[static_cast<int>(one.index)] = std::move(p);
            },
            baltora_common::getProcessingThreadPool(), true);

        for (auto& [index, one] : projected) result.channels.push_back(std::move(one));
        if (given && given->get_info())
            cv::bitwise_or(result.saturation_mask, *given->get_info(), result.saturation_mask);
        return result;
    }

    // The forward cube of a raw frame, and its info layer when asked.
    cubalize_return_t forward_cube(std::shared_ptr<vexlar::data::IGenericData const> const& raw, offsets const& given,
                                   std::optional<unsigned long> channel, bool with_info) const {
        if (!raw) throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
        process_no_disp_return_t projected = process_no_disp(raw->to_mat_const(), given, channel);
        cubalize_return_t result;
        if (channel)
            result.cube = vexlar::data::genericdata_from_mat(projected.channels.front().image);
        else
            result.cube =
                disp.correct_dispersion(projected.channels, given.get_cube_offsets(), homo, lens, given.get_zoom());
        if (with_info)
            result.info = vexlar::data::GenericData<unsigned short>::create(projected.saturation_mask,
                                                                            vexlar::data::MemoryFactory::host_args());
        return result;
    }

    // `forward_channel`: the channel the forward assembly takes where it differs from the table's (a preview
    // asks for a physical channel, which the table serves with a cube channel).
    cubalize_return_t cubalize(std::shared_ptr<vexlar::data::IGenericData const> const& raw, offsets const& given,
                               baltora_common::ProcessingDataType type, std::optional<unsigned long> channel,
                               std::optional<unsigned long> forward_channel = std::nullopt) const {
        log_debug("cubalize - using zoom: " + std::to_string(given.get_zoom()));
        if (!forward_channel) forward_channel = channel;
        if (all) {
            // Both assemblies run; only the table's result leaves.
            forward_cube(raw, given, forward_channel, false);
            return manager->cubalize(raw, given, disp, type, channel);
        }
        if (lut) return manager->cubalize(raw, given, disp, type, channel);
        return forward_cube(raw, given, forward_channel, true);
    }

    // The table channel that stands for a physical channel: the nearest in proportion, at most the last.
    unsigned long table_channel(unsigned long physical) const {
        std::uint64_t const table_channels = disp.get_dispersion_correced_size()[2];
        std::uint64_t const physical_channels = lens.get_roi_count();
        if (table_channels == 0 || physical_channels == 0) return physical;
        double const nearest = std::round(static_cast<double>(table_channels) / static_cast<double>(physical_channels) *
                                          static_cast<double>(physical));
        return static_cast<unsigned long>(std::min(nearest, static_cast<double>(table_channels - 1)));
    }

    // The parallax model: one offset per channel for an object distance in millimetres.
    std::vector<cv::Point_<float>> calcFromDistance(double distance, unsigned long principal) const;
    // Measured offsets rotated into the lens grid, evened out and, by default, replaced by the model offsets
    // of the distance they estimate.
    offsets rectifyOffsets(offsets given, unsigned long principal) const;
    // 64 at every cube pixel that some channel does not fully cover at these offsets.
    void add_offsets_info(offsets& given) const;
};

}  // namespace vexlar::baltora_processing
