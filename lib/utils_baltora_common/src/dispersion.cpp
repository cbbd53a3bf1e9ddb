/*
 * Turns a stack of projected channel images into a cube with one plane per requested wavelength,
 * by interpolating at each pixel between the two channels whose local wavelengths enclose it. The
 * lookup table for this comes from a sensitivity map, which gives the wavelength seen at raw
 * pixels and is lens-corrected and projected like an image, or from channels handed in already
 * projected. getDispersionCache is the one way to a table: it holds the cache lock while it looks
 * up or calculates, so parallel requests wait for each other. Correction then reads the shared
 * table without that lock.
 */
#include "dispersion_pimpl.hpp"

namespace vexlar::baltora_common {

namespace {

[[noreturn]] void refuse_argument() {
    throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
}

}  // namespace

// --- model ---

dispersion::dispersion(data const& d, homography const& homo, lensCalib const&,
                       std::shared_ptr<std::vector<unsigned>> wavelengths,
                       std::optional<std::vector<cv::Point2f>> const&)
    : impl(std::make_unique<pimpl>(d)) {
    // Only the projected size is taken from the homography. The lens calibration and the offsets
    // play no part here; they are handed in again with each request for a table.
    auto const size = homo.get_projected_size();
    impl->set_projected(size[0], size[1]);
    impl->set_wavelengths(std::move(wavelengths));
}

dispersion::dispersion(data const& d, homography const& homo, lensCalib const&, unsigned wlMin, unsigned wlMax,
                       unsigned wlStep, unsigned count, std::optional<std::vector<cv::Point2f>> const&)
    : impl(std::make_unique<pimpl>(d)) {
    auto const size = homo.get_projected_size();
    impl->set_projected(size[0], size[1]);
    impl->set_range(wlMin, wlMax, wlStep, count);
}

dispersion::dispersion(data const& d, std::vector<projected_channel> const& channels,
                       std::shared_ptr<std::vector<unsigned>> wavelengths,
                       std::optional<std::vector<cv::Point2f>> const&)
    : impl(std::make_unique<pimpl>(d)) {
    // front() needs at least one element. Only the first channel's size is read here; a channel
    // that differs from the projected size is refused when a table is calculated.
    if (channels.empty()) refuse_argument();
    impl->set_projected(channels.front().image.cols, channels.front().image.rows);
    impl->set_wavelengths(std::move(wavelengths));
}

dispersion::dispersion(data const& d, std::vector<projected_channel> const& channels, unsigned wlMin, unsigned wlMax,
                       unsigned wlStep, unsigned count, std::optional<std::vector<cv::Point2f>> const&)
    : impl(std::make_unique<pimpl>(d)) {
    if (channels.empty()) refuse_argument();
    impl->set_projected(channels.front().image.cols, channels.front().image.rows);
    impl->set_range(wlMin, wlMax, wlStep, count);
}

// Defaulted here, where pimpl is a complete type, as the deleter of the unique_ptr requires.
dispersion::~dispersion() = default;

std::array<std::uint64_t, 3> dispersion::get_dispersion_correced_size() const { return impl->size(); }

// Hands out the very list that fill_columns reads, not a copy, so a change to it would no longer
// match the tables already cached.
std::shared_ptr<std::vector<unsigned>> dispersion::get_wavelengths() const { return impl->wavelengths; }

// The returned cv::Mat is a header that shares the cached pixels; the accessor is held only while
// the header is copied.
cv::Mat dispersion::get_sensitivity_data() const { return impl->cache->get_accessor()->sensitivity; }

// Fills each channel's ROI with the wavelength its filter passes at that pixel, which falls with
// the distance from the channel's midpoint. Pixels outside all ROIs stay 0, which fill_columns
// later treats as no value; where ROIs overlap, the later channel wins.
void dispersion::pimpl::calculateSensitivtyDataCache(cacheData& held, lensCalib const& lens) const {
    cv::Mat map = cv::Mat::zeros(d.sensor_size.height, d.sensor_size.width, CV_32F);
    auto const& rois = lens.get_rois();
    std::size_t const count = d.mid.size();
    // At least 1, since fewer than ten channels would otherwise make the modulo below divide by
    // zero.
    std::size_t const every = std::max<std::size_t>(1, count / 10);
    for (std::size_t n = 0; n < count; ++n) {
        if (n % every == 0)
            log_info(format_t(translate("Calculate sensitivty data cache {1,num=fix,p=2,w=5}%")) %
                         (static_cast<double>(n) * 100.0 / static_cast<double>(count)),
                     "hspex_libs");
        cv::Rect const& roi = rois.at(n);
        double const lambda0 = d.filter_wavelength.at(n);
        cv::Point2f const mid = d.mid.at(n);
        double const nu = d.filter_index_of_refraction.at(n);
        if (roi.width <= 0) continue;
        for (int y = roi.y; y < roi.y + roi.height; ++y) {
            // Parts of an ROI beyond the sensor are skipped, because at<float> must stay inside
            // the map.
            if (y < 0 || y >= map.rows) continue;
            for (int x = roi.x; x < roi.x + roi.width; ++x) {
                if (x < 0 || x >= map.cols) continue;
                float const dx = mid.x - static_cast<float>(x);
                float const dy = mid.y - static_cast<float>(y);
                double const r = std::sqrt(static_cast<double>(dx * dx + dy * dy));
                // The tangent of the angle of incidence, so t2 / (t2 + 1) below is the squared
                // sine of that angle.
                double const t = r * d.sensor_res / d.focal_length;
                double const t2 = t * t;
                // With lambda0 = 800, t = 0.1 and nu = 2 the quotient is 0.01 / (1.01 * 4) =
                // 0.002475, and the pixel gets about 799.0. On the midpoint t is 0 and the value
                // is lambda0 itself.
                map.at<float>(y, x) = static_cast<float>(lambda0 * std::sqrt(1.0 - t2 / ((t2 + 1.0) * nu * nu)));
            }
        }
    }
    held.sensitivity = map;
}

// --- dispersion maps ---

void dispersion::pimpl::fill_columns(disp_map_plain_t& map, std::vector<cv::Mat> const& planes, std::uint64_t first,
                                     std::uint64_t last, bool progress, unsigned threads) const {
    // Handles the columns first to last, both included, over the full height. Each call writes
    // only entries of its own columns, so calls with disjoint ranges can fill one map in parallel
    // without a lock.
    auto const width = projected[0];
    auto const height = projected[1];
    auto const channels = static_cast<std::uint64_t>(channel_count);
    unsigned const every = (20 + threads - 1) / threads;
    std::multimap<float, std::uint64_t> pairs;
    for (std::uint64_t x = first; x <= last; ++x) {
        if (progress && x % every == 0)
            log_info(format_t(translate("Processing dispersion cache {1,num=fix,p=2,w=5}%")) %
                         (static_cast<double>(x * 100) / static_cast<double>(last - first)),
                     "hspex_libs");
        for (std::uint64_t y = 0; y < height; ++y) {
            std::uint64_t const p = y * width + x;
            pairs.clear();
            for (std::uint64_t c = 0; c < planes.size(); ++c) {
                float const value = planes[c].at<float>(static_cast<int>(y), static_cast<int>(x));
                // Drops the zeros from outside the ROIs and also NaN, for which the comparison is
                // false; a NaN key would break the order of the multimap.
                if (value >= 1.0f) pairs.emplace(value, c);  // equal values keep the channel order
            }
            for (std::uint64_t k = 0; k < channels; ++k) {
                float const lambda = static_cast<float>((*wavelengths)[k]);
                // The first channel strictly above the wavelength, so its predecessor is at or
                // below it. The difference used as divisor below is therefore positive, and an
                // exact match gets t = 0 and full weight on the lower channel.
                auto const upper = pairs.upper_bound(lambda);
                // The wavelengths of one pixel lie next to each other, the same order in which
                // correct writes the cube.
                auto& entry = map.entries[p * channels + k];
                entry.pixel = p;
                bool const has_lower = upper != pairs.begin();
                bool const has_upper = upper != pairs.end();
                if (has_lower && has_upper) {
                    auto const lower = std::prev(upper);
                    // For lambda 503 between channels at 500 and 510, t is 0.3: the lower channel
                    // weighs 0.7 and the upper 0.3.
                    float const t = (lambda - lower->first) / (upper->first - lower->first);
                    entry.channel1 = lower->second;
                    entry.channel2 = upper->second;
                    entry.weight1 = 1.0f - t;
                    entry.weight2 = t;
                } else if (has_lower) {
                    // Above the highest channel there is nothing to interpolate with, so the
                    // nearest channel is taken unchanged; the branch below does the same under the
                    // lowest one. Both indices are set, because correct reads both sources
                    // whatever their weights.
                    entry.channel1 = entry.channel2 = std::prev(upper)->second;
                    entry.weight1 = 1;
                    entry.weight2 = 0;
                } else if (has_upper) {
                    entry.channel1 = entry.channel2 = upper->second;
                    entry.weight1 = 0;
                    entry.weight2 = 1;
                } else {
                    // No usable channel: the weights become −∞ and +∞ for a positive wavelength.
                    entry.channel1 = entry.channel2 = 0;
                    float const zero = 0.0f;
                    entry.weight2 = lambda / zero;
                    entry.weight1 = 1.0f - lambda / zero;
                }
            }
        }
    }
}

std::shared_ptr<dispersion::pimpl::disp_map_plain_t> dispersion::pimpl::calculateDispersionCacheFromCorrected(
    std::vector<projected_channel> const& channels, double zoom) const {
    auto const [width, height, count] = size();
    std::uint64_t entries = 0;
    // Checks the entry count and its size in bytes for overflow before the resize, so an absurd
    // size ends as a corrupted calibration and not as a table that is too small.
    if (__builtin_mul_overflow(width, height, &entries) || __builtin_mul_overflow(entries, count, &entries) ||
        entries > std::numeric_limits<std::size_t>::max() / sizeof(disp_look_up_t))
        refuse_calibration();
    auto map = std::make_shared<disp_map_plain_t>();
    map->zoom = zoom;
    map->entries.resize(entries);
    // Past this point width is at least 1, which the width - 1 in the range split relies on.
    if (entries == 0) return map;

    std::vector<cv::Mat> planes;
    for (auto const& channel : channels) {
        if (channel.image.cols != static_cast<int>(width) || channel.image.rows != static_cast<int>(height))
            refuse_argument();
        cv::Mat plane;
        // fill_columns reads the planes with at<float>, whatever type the channels came in.
        channel.image.convertTo(plane, CV_32F);
        planes.push_back(plane);
    }

    unsigned const threads = std::max(1u, std::thread::hardware_concurrency());
    auto const h = static_cast<std::int32_t>(std::ceil(static_cast<double>(width) / threads));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (std::uint64_t start = 0; start < width;) {
        // The end is included, so a range spans h + 1 columns. For width 1000 and 8 threads h is
        // 125: the ranges are 0 to 125, 126 to 251 and so on, and the eighth ends at 999.
        std::uint64_t const end = std::min<std::uint64_t>(start + h, width - 1);
        ranges.emplace_back(start, end);
        start = end + 1;
    }
    // One range per task on the "Processing" pool. The caller, which holds the cache lock, takes part in them, and
    // their messages (the first range's progress among them) reach the application only after the lock is released.
    std::vector<std::size_t> indices(ranges.size());
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    common::runOnThreadPool(
        indices,
        [&](std::size_t i) {
            try {
                fill_columns(*map, planes, ranges[i].first, ranges[i].second, i == 0, threads);
            } catch (std::exception const&) {
                // A failure while reporting is swallowed, so that the throw below still passes on
                // the original exception.
                try {
                    common::exception_handler(translate("Major Error calculating dispersion cache. Terminating."),
                                              common::level::error, false, "hspex_libs");
                } catch (...) {}
                throw;
            }
        },
        getProcessingThreadPool(), true);
    return map;
}

std::shared_ptr<dispersion::pimpl::disp_map_plain_t> dispersion::pimpl::calculateDispersionCache(
    cacheData& held, std::optional<std::vector<cv::Point2f>> const& offsets, homography const& homo,
    lensCalib const& lens, double zoom) const {
    log_info(translate("Project dispersion image"), "hspex_libs");
    // The map does not depend on offsets or zoom, so it is calculated once and kept in the cache;
    // later tables repeat only the correction and projection.
    if (held.sensitivity.empty() && d.mapMode == 2) calculateSensitivtyDataCache(held, lens);
    cv::Mat sensitivity;
    held.sensitivity.convertTo(sensitivity, CV_32F);
    auto const count = lens.get_distortion_corrected_size()[2];
    std::vector<projected_channel> channels;
    for (std::uint64_t i = 0; i < count; ++i) {
        // at() raises for an offset list shorter than the channel count; getDispersionCache turns
        // that into exception_invalid_state.
        cv::Point2f const offset = offsets ? offsets->at(i) : cv::Point2f(0, 0);
        channels.push_back(homo.project(lens.correct_lens_errors(sensitivity, i), cv::Point_<double>(offset), zoom));
    }
    return calculateDispersionCacheFromCorrected(channels, zoom);
}

// Takes either `channels`, already projected, or `homo` and `lens`, which must both be set when
// `channels` is null. The returned table is shared with the cache and must not be changed.
std::shared_ptr<dispersion::pimpl::disp_map_plain_t> dispersion::pimpl::getDispersionCache(
    std::optional<std::vector<cv::Point2f>> const& offsets, std::vector<projected_channel> const* channels,
    homography const* homo, lensCalib const* lens, double zoom) const {
    try {
        // Held through the calculation as well, so a second caller with the same request waits and
        // then finds the finished table.
        auto held = cache->get_mutable_accessor();
        log_debug("requesting dispersion cache");
        auto const calculate = [&](double at) {
            return channels ? calculateDispersionCacheFromCorrected(*channels, at)
                            : calculateDispersionCache(*held, offsets, *homo, *lens, at);
        };
        // Without offsets there is a single table, always calculated at zoom 1.0; the `zoom`
        // argument is not used for it.
        if (!offsets) {
            log_debug("requesting dispersion cache for infinity-case");
            if (held->infinity_map && !held->infinity_map->entries.empty()) return held->infinity_map;
            log_debug("requesting dispersion cache for infinity-case -> calculating");
            held->infinity_map = calculate(1.0);
            return held->infinity_map;
        }
        // The table of the last request is tried first. The offsets must match exactly, the zoom
        // within 0.001.
        if (held->current_map && !held->current_map->entries.empty() &&
            std::abs(held->current_map->zoom - zoom) < 0.001 && held->current_offsets &&
            *held->current_offsets == *offsets) {
            log_debug("use current with zoom " + std::to_string(held->current_map->zoom));
            return held->current_map;
        }
        log_debug("check cache");
        if (auto found = held->find(*offsets)) {
            log_debug("use from cache");
            held->current_map = found;
            held->current_offsets = offsets;
            return found;
        }
        log_debug("not fround in cache");
        // Cleared at six tables, before the seventh is calculated. A correction still working with
        // a removed table keeps it alive through its own share.
        if (held->maps.size() > 5) {
            log_debug("dispersion cache limit reached, clearing whole dispersion cache prior new calculation");
            held->maps.clear();
        }
        auto map = calculate(zoom);
        log_debug("done. updating cache");
        held->maps.emplace_back(*offsets, map);
        // Set only after the calculation succeeded, so a failure leaves the previous current table
        // and its offsets as a matching pair.
        held->current_map = map;
        held->current_offsets = offsets;
        return map;
    } catch (...) {
        // The accessor belongs to the try block and is already released here, so the handler runs
        // without the cache lock. Callers see exception_invalid_state whatever the cause was.
        try {
            common::exception_handler("Error in dispersion cache", common::level::debug, false);
        } catch (...) {}
        throw common::exception_invalid_state(translate("Error in dispersion cache"), 1);
    }
}

std::vector<dispersion::disp_look_up_t> dispersion::getDispersionLut(
    std::optional<std::vector<cv::Point2f>> const& offsets, homography const& homo, lensCalib const& lens,
    double zoom) const {
    // Returns a copy of all entries, width × height × wavelengths of them, which the caller may
    // change without touching the cache.
    return impl->getDispersionCache(offsets, nullptr, &homo, &lens, zoom)->entries;
}

void dispersion::preCalcDispersionCache(std::optional<std::vector<cv::Point2f>> const& offsets,
                                        std::vector<projected_channel> const& channels) const {
    log_info(translate("Calculating dispersion cache for default distance."), "hspex_libs");
    // The result is dropped here on purpose: the cache keeps it, as the infinity table when
    // `offsets` is empty.
    impl->getDispersionCache(offsets, &channels, nullptr, nullptr, 1.0);
}

void dispersion::preCalcDispersionCache(std::optional<std::vector<cv::Point2f>> const& offsets, homography const& homo,
                                        lensCalib const& lens) const {
    log_info(translate("Calculating dispersion cache for default distance."), "hspex_libs");
    impl->getDispersionCache(offsets, nullptr, &homo, &lens, 1.0);
}

// --- correction ---

namespace {

template <class T>
T corrected_value(double value) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(value);
    } else {
        // Without a usable channel both weights are infinite with opposite signs and both sources
        // are the same pixel, so the sum is NaN. Integer cubes get 0 there, since converting NaN
        // to an integer is undefined; float cubes keep the NaN.
        if (!std::isfinite(value)) return 0;  // a pixel without usable channel
        // Adding 0.5 before the cut rounds to nearest for the non-negative counts: 12.4 gives 12
        // and 12.5 gives 13.
        return static_cast<T>(static_cast<std::int64_t>(value + 0.5));
    }
}

}  // namespace

template <class T>
std::shared_ptr<vexlar::data::IGenericData> dispersion::pimpl::correct(
    std::vector<projected_channel> const& channels, std::optional<std::vector<cv::Point2f>> const& offsets,
    homography const& homo, lensCalib const& lens, double zoom) const {
    auto const [width, height, count] = size();
    auto const channel_total = lens.get_distortion_corrected_size()[2];
    // All channels must share type, size and gapless rows, because the loop below reads them
    // through plain T pointers with one flat pixel index.
    if (channels.size() != channel_total) refuse_argument();
    for (auto const& channel : channels)
        if (channel.image.type() != channels.front().image.type() ||
            static_cast<std::uint64_t>(channel.image.cols) != width ||
            static_cast<std::uint64_t>(channel.image.rows) != height || !channel.image.isContinuous())
            refuse_argument();
    if (offsets && offsets->size() < channels.size()) refuse_argument();

    auto cube = vexlar::data::GenericData<T>::create(height, width, count, vexlar::data::MemoryFactory::host_args());
    auto const map = getDispersionCache(offsets, nullptr, &homo, &lens, zoom);  // held for the whole correction
    std::uint64_t const n = map->entries.size();
    if (n == 0) return cube;
    // The table index doubles as the cube index below, so both must have the same number of
    // elements.
    if (n != cube->length()) refuse_argument();

    std::vector<T const*> sources;
    for (auto const& channel : channels) sources.push_back(channel.image.ptr<T>());
    T* target = cube->get_data();
    std::uint64_t const chunk = std::min<std::uint64_t>(n, 400);
    // Rounded up so that the rest gets a job of its own: 1000 entries make 3 jobs, the last one
    // covering 800 to 999. Jobs write disjoint parts of the cube and only read the table.
    std::vector<std::uint64_t> jobs((n + chunk - 1) / chunk);
    for (std::uint64_t j = 0; j < jobs.size(); ++j) jobs[j] = j;
    common::runOnThreadPool(
        jobs,
        [&](std::uint64_t job) {
            std::uint64_t const end = std::min(n, (job + 1) * chunk);
            for (std::uint64_t e = job * chunk; e < end; ++e) {
                auto const& entry = map->entries[e];
                // The checked at() raises if a cached table names a channel that this call did not
                // supply.
                double const a = static_cast<double>(sources.at(entry.channel1)[entry.pixel]);
                double const b = static_cast<double>(sources.at(entry.channel2)[entry.pixel]);
                target[e] = corrected_value<T>((b * entry.weight2 + a * entry.weight1) * 1.0);
            }
        },
        getProcessingThreadPool(), true);
    return cube;
}

std::shared_ptr<vexlar::data::IGenericData> dispersion::correct_dispersion(
    std::vector<projected_channel> const& channels, std::optional<std::vector<cv::Point2f>> const& offsets,
    homography const& homo, lensCalib const& lens, double zoom) const {
    // The first channel's type selects T for the whole cube, and correct refuses channels of a
    // different type. An empty list gives -1 and is refused in the default case.
    int const type = channels.empty() ? -1 : channels.front().image.type();
    switch (type) {
    case CV_8UC1: return impl->correct<std::uint8_t>(channels, offsets, homo, lens, zoom);
    case CV_16UC1: return impl->correct<std::uint16_t>(channels, offsets, homo, lens, zoom);
    case CV_32FC1: return impl->correct<float>(channels, offsets, homo, lens, zoom);
    default: log_debug("bit depth not supported"); refuse_argument();
    }
}

}  // namespace vexlar::baltora_common
