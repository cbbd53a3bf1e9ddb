#pragma once
// The dispersion of the filter wavelengths across each channel: the sensitivity map (per sensor pixel the
// centre wavelength that reaches it, stored or computed from a filter model), the bad pixels that travel
// with it, and the dispersion maps that resample the projected channels onto the cube wavelengths.
#include "vexlar/baltora_common/homography.hpp"
#include "vexlar/baltora_common/lensCalib.hpp"
#include "vexlar/data/IGenericData.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace pugi {
class xml_node;
}

namespace vexlar::baltora_common {

// Immutable after construction apart from its map cache, whose requests are serialised by the model's own
// lock; every const operation may run on several threads at once.
class dispersion {
public:
    // One entry of a dispersion map: the cube value of `pixel` is weight1 × channel1 + weight2 × channel2.
    struct disp_look_up_t {
        std::uint64_t pixel = 0;
        std::uint64_t channel1 = 0;
        std::uint64_t channel2 = 0;
        double weight1 = 0;
        double weight2 = 0;
    };

    class data {
    public:
        data() = default;
        // The dispersion chunk and the optional bad-pixel chunk of the product's properties. Raises
        // exception_incompatible_version for a version it does not read and exception_corrupted_data for an
        // unknown map mode.
        data(pugi::xml_node const& chunk, std::optional<pugi::xml_node> const& badPixelChunk);
        // "dispersion.xml.gz" and, when present, "bad_px_pos.xml.gz" in `directory`, with the same rules.
        explicit data(std::string const& directory);
        // Writes both files and "bad_px_pos.xml.gz.b64", the bad-pixel chunk as a product carries it.
        void save(std::string const& directory) const;

        std::uint8_t mapMode = 0;  // 1 stored map, 2 filter model
        cv::Mat sensitivityData;   // 32-bit float once read
        std::vector<cv::Point2f> mid;
        std::vector<double> filter_wavelength;
        std::vector<double> filter_index_of_refraction;
        double focal_length = 0;
        double sensor_res = 0;
        cv::Size sensor_size;  // width, height
        std::vector<cv::Point3d> bad_px_pos;
        float sensitivityFixCommaValue = 1;
    };

    // The cube wavelengths as a shared list.
    dispersion(data const& d, homography const& homo, lensCalib const& lens,
               std::shared_ptr<std::vector<unsigned>> wavelengths,
               std::optional<std::vector<cv::Point2f>> const& cubeOffsets);
    // The cube wavelengths wlMin + wlStep × i for i < count (wlMax bounds nothing).
    dispersion(data const& d, homography const& homo, lensCalib const& lens, unsigned wlMin, unsigned wlMax,
               unsigned wlStep, unsigned count, std::optional<std::vector<cv::Point2f>> const& cubeOffsets);
    // The projected size from the first channel instead of the homography.
    dispersion(data const& d, std::vector<projected_channel> const& channels,
               std::shared_ptr<std::vector<unsigned>> wavelengths,
               std::optional<std::vector<cv::Point2f>> const& cubeOffsets);
    dispersion(data const& d, std::vector<projected_channel> const& channels, unsigned wlMin, unsigned wlMax,
               unsigned wlStep, unsigned count, std::optional<std::vector<cv::Point2f>> const& cubeOffsets);
    ~dispersion();
    dispersion(dispersion const&) = delete;
    dispersion& operator=(dispersion const&) = delete;

    // {width, height, channels} of the corrected cube.
    std::array<std::uint64_t, 3> get_dispersion_correced_size() const;
    std::shared_ptr<std::vector<unsigned>> get_wavelengths() const;
    // Shares the map's pixels; in map mode 2 empty until the first dispersion map was calculated.
    cv::Mat get_sensitivity_data() const;

    // A copy of the map's entries for these cube offsets (absent: the object at infinity, built at zoom 1);
    // the entry of cube pixel p and channel k at p × channels + k. Raises exception_invalid_state "Error in
    // dispersion cache" when the map cannot be had.
    std::vector<disp_look_up_t> getDispersionLut(std::optional<std::vector<cv::Point2f>> const& offsets,
                                                 homography const& homo, lensCalib const& lens, double zoom) const;
    // The projected channels (8- or 16-bit unsigned or 32-bit float, in the lens calibration's order, each of
    // the projected size) resampled onto the cube wavelengths, on the "Processing" pool. Raises
    // exception_invalid_argument for another type, other channel counts or sizes, or offsets with fewer
    // points than channels, before anything is read.
    std::shared_ptr<vexlar::data::IGenericData> correct_dispersion(
        std::vector<projected_channel> const& channels, std::optional<std::vector<cv::Point2f>> const& offsets,
        homography const& homo, lensCalib const& lens, double zoom) const;
    void preCalcDispersionCache(std::optional<std::vector<cv::Point2f>> const& offsets,
                                std::vector<projected_channel> const& channels) const;
    void preCalcDispersionCache(std::optional<std::vector<cv::Point2f>> const& offsets, homography const& homo,
                                lensCalib const& lens) const;

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::baltora_common
