/*
 * Holds a copy of the calibration data, the wavelength list and the projected size, beside a
 * locked cache of computed look-up maps. The constructor checks the filter model's sensor size and
 * seeds the cache with the sensitivity map. The setters refuse extents above
 * largest_calibration_extent, and size() reports what they stored. Cached maps are found by
 * comparing offset lists with a tolerance, so offsets that differ by rounding share one map. The
 * declared functions compute the maps and apply them to projected channels.
 */
#pragma once
// The dispersion model's state, shared by the file of its calibration content and the file of its maps and
// correction.
#include "vexlar/baltora_common/dispersion.hpp"

#include "vexlar/baltora_common/calibration_limits.hpp"
#include "vexlar/baltora_common/file_storage_wrapper.hpp"
#include "vexlar/baltora_common/processing_thread_pool.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/GenericData.h"

#include <cryptopp/base64.h>
#include <cryptopp/files.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <thread>

#include <pugixml.hpp>

namespace vexlar::baltora_common {

struct dispersion::pimpl {
    struct cacheData {
        struct disp_map_plain_t {
            std::vector<disp_look_up_t> entries;
            double zoom = 1.0;
        };

        // Orders offset lists within 0.001 per coordinate. The equivalence is not transitive, so no ordered
        // container is keyed by it.
        struct less_comparator {
            // The first coordinate, x before y, that differs by more than 0.001 decides. With one
            // point each, (1.0, 5.0) orders before (1.1, 2.0) because x settles it, while (1.0,
            // 5.0) and (1.0005, 5.0) order neither way and so count as equal.
            static bool compare(std::vector<cv::Point2f> const& a, std::vector<cv::Point2f> const& b) {
                // A shorter list orders first. From here on both lists have the same length, so
                // one index is valid for both.
                if (a.size() != b.size()) return a.size() < b.size();
                for (std::size_t i = 0; i < a.size(); ++i) {
                    for (float const d : {a[i].x - b[i].x, a[i].y - b[i].y}) {
                        if (d < -0.001f) return true;
                        if (d > 0.001f) return false;
                    }
                }
                return false;
            }
            bool operator()(std::vector<cv::Point2f> const& a, std::vector<cv::Point2f> const& b) const {
                return compare(a, b);
            }
        };

        // The first stored map whose offsets are equivalent (neither orders before the other).
        std::shared_ptr<disp_map_plain_t> find(std::vector<cv::Point2f> const& key) const {
            // A linear search, since equivalence does not chain: x values of 0, 0.0008 and 0.0016
            // match their neighbours, yet the first orders before the last. When several entries
            // match, the one stored earliest wins, so the order of the list affects the result.
            for (auto const& [stored, map] : maps)
                if (!less_comparator::compare(stored, key) && !less_comparator::compare(key, stored)) return map;
            return nullptr;
        }

        cv::Mat sensitivity;  // the model's map; computed here in map mode 2
        // Maps are held by shared_ptr, so one returned by find stays valid for its user even after
        // its entry is dropped.
        std::vector<std::pair<std::vector<cv::Point2f>, std::shared_ptr<disp_map_plain_t>>> maps;  // at most 6
        std::shared_ptr<disp_map_plain_t> infinity_map;
        std::optional<std::vector<cv::Point2f>> current_offsets;
        std::shared_ptr<disp_map_plain_t> current_map;
    };
    using disp_map_plain_t = cacheData::disp_map_plain_t;
    using cache_accessor = common::locked_type<cacheData>::mutable_accessor<cacheData>;

    explicit pimpl(data const& given) : d(given), cache(common::locked_type<cacheData>::make_shared()) {
        // The filter model's map is made later: its size is refused now, before anything is allocated.
        if (d.mapMode == 2 && (d.sensor_size.width < 0 || d.sensor_size.height < 0 ||
                               static_cast<std::uint64_t>(d.sensor_size.width) > largest_calibration_extent ||
                               static_cast<std::uint64_t>(d.sensor_size.height) > largest_calibration_extent))
            refuse_calibration();
        // Assigning a cv::Mat shares its pixels: writing into this matrix in place would also
        // change d.sensitivityData. Assign a new matrix instead.
        cache->get_mutable_accessor()->sensitivity = d.sensitivityData;
    }

    data d;
    // Width and height, both 0 until set_projected is called.
    std::array<std::uint64_t, 2> projected{0, 0};
    std::shared_ptr<std::vector<unsigned>> wavelengths;
    unsigned wlMin = 0, wlMax = 0, wlStep = 0;
    unsigned channel_count = 0;
    std::shared_ptr<common::locked_type<cacheData>> cache;

    // The loaders are static because the data constructors call them before any pimpl exists.
    static void load_disp(cv::FileStorage const& fs, data& d);
    static void load_bad_pix(cv::FileStorage const& fs, data& d);

    // A null list becomes an empty one, so after this call wavelengths can be dereferenced and
    // channel_count is 0. Change the list through here, or the count no longer matches it.
    void set_wavelengths(std::shared_ptr<std::vector<unsigned>> list) {
        wavelengths = std::move(list);
        if (!wavelengths) wavelengths = std::make_shared<std::vector<unsigned>>();
        if (wavelengths->size() > largest_calibration_extent) refuse_calibration();
        channel_count = static_cast<unsigned>(wavelengths->size());
    }
    // The count, not the maximum, fixes the length of the list; the maximum is stored without
    // being compared to the last wavelength.
    void set_range(unsigned minimum, unsigned maximum, unsigned step, unsigned count) {
        // Checked before the allocation below, so an excessive count does not reserve memory
        // first.
        if (count > largest_calibration_extent) refuse_calibration();
        auto list = std::make_shared<std::vector<unsigned>>(count);
        // With a minimum of 400, a step of 5 and a count of 3 this gives 400, 405 and 410.
        for (unsigned i = 0; i < count; ++i) (*list)[i] = minimum + step * i;
        set_wavelengths(std::move(list));
        wlMin = minimum;
        wlMax = maximum;
        wlStep = step;
    }
    void set_projected(std::uint64_t width, std::uint64_t height) {
        if (width > largest_calibration_extent || height > largest_calibration_extent) refuse_calibration();
        projected = {width, height};
    }

    // Width, height, channels, in that order. The channel count comes from the wavelength list, so
    // it is 0 until a list has been set.
    std::array<std::uint64_t, 3> size() const { return {projected[0], projected[1], channel_count}; }

    void calculateSensitivtyDataCache(cacheData& held, lensCalib const& lens) const;
    std::shared_ptr<disp_map_plain_t> getDispersionCache(std::optional<std::vector<cv::Point2f>> const& offsets,
                                                         std::vector<projected_channel> const* channels,
                                                         homography const* homo, lensCalib const* lens,
                                                         double zoom) const;
    std::shared_ptr<disp_map_plain_t> calculateDispersionCache(cacheData& held,
                                                               std::optional<std::vector<cv::Point2f>> const& offsets,
                                                               homography const& homo, lensCalib const& lens,
                                                               double zoom) const;
    std::shared_ptr<disp_map_plain_t> calculateDispersionCacheFromCorrected(
        std::vector<projected_channel> const& channels, double zoom) const;
    void fill_columns(disp_map_plain_t& map, std::vector<cv::Mat> const& planes, std::uint64_t first,
                      std::uint64_t last, bool progress, unsigned threads) const;
    template <class T>
    std::shared_ptr<vexlar::data::IGenericData> correct(std::vector<projected_channel> const& channels,
                                                        std::optional<std::vector<cv::Point2f>> const& offsets,
                                                        homography const& homo, lensCalib const& lens,
                                                        double zoom) const;
};

}  // namespace vexlar::baltora_common
