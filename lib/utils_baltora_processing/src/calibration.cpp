/*
 * Implements the public calibration class as a thin layer over its pimpl, and a separate automatic
 * contrast stretch for images. Each constructor first builds the pimpl with its lens, homography
 * and dispersion, then the look-up table from either lens or lattice data. cubalize and
 * get_preview follow the algorithm flags set at that point, while cubalizePrepared goes straight
 * to the table manager. process_no_disp and calc_pan enlarge frames below the calibrated minimum
 * size before they work on them.
 */
#include "vexlar/baltora_processing/calibration.hpp"

#include "calibration_pimpl.hpp"

#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/settings_file.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

namespace vexlar::baltora_processing {

namespace {

// The setting "force_cubalize_algorithm" as the first call of the process found it (none when it has no value).
std::optional<std::string> const& forced_algorithm() {
    // Initialisation of a local static runs once even when first calls coincide, so later changes
    // to the settings do not reach calibrations made in the same process.
    static threads::immortal<std::optional<std::string> const> const kept([]() -> std::optional<std::string> {
        pugi::xml_attribute const value =
            common::settings_file::instance("").get_property("force_cubalize_algorithm").node().attribute("value");
        // A missing node also yields an empty attribute and ends here. An attribute that is
        // present but empty gives an empty string instead, which chooseCubalizeAlgorithm treats as
        // an unknown option.
        if (!value) return std::nullopt;
        // Copied, because the characters belong to the XML document.
        return std::string(value.value());
    }());
    return *kept;
}

cv::Mat zero_frame(cv::Size2d const& size) {
    return cv::Mat::zeros(static_cast<int>(std::lround(size.height)), static_cast<int>(std::lround(size.width)),
                          CV_16UC1);
}

}  // namespace

// Sets one of three flags that start out false; pimpl::cubalize tests all, then lut, and otherwise
// runs the forward assembly. Only the lens path calls this, as a lattice calibration sets lut
// itself. The comparison is case-sensitive, so "LUT" ends in the last branch.
void calibration::pimpl::chooseCubalizeAlgorithm() {
    std::optional<std::string> const& value = forced_algorithm();
    if (!value) {
        lut = true;
        log_info(translate("Using default cubalize algorithm 'lut'."), "hspex_libs");
    } else if (*value == "forward") {
        forward = true;
        log_info(translate("Forcing cubalize algorithm 'forward' from settings file."), "hspex_libs");
    } else if (*value == "lut") {
        lut = true;
        log_info(translate("Forcing cubalize algorithm 'lut' from settings file."), "hspex_libs");
    } else if (*value == "all") {
        all = true;
        log_info(translate("Forcing cubalize algorithm 'all' from settings file."), "hspex_libs");
    } else {
        lut = true;
        log_info(translate("Unknown option for setting \"force_cubalize_algorithm\". Using default cubalize "
                           "algorithm 'lut'."),
                 "hspex_libs");
    }
}

// The initial offsets serve twice: the dispersion takes its cube offsets from them, and the first
// table is built for them. The table step must follow the pimpl's construction because it reads
// the finished dispersion.
calibration::calibration(lensCalib::data const& lens, homography::data const& homo, dispersion::data const& disp,
                         unsigned wl_min, unsigned wl_max, unsigned wl_step, unsigned channels, offsets const& initial,
                         std::unique_ptr<pan_image>&& pan, bool force_spectral_no_offsets)
    : impl(std::make_unique<pimpl>(lens, homo, disp, wavelength_range{wl_min, wl_max, wl_step, channels}, initial,
                                   std::move(pan), force_spectral_no_offsets)) {
    impl->with_lens_table(lens, homo, initial);
}

// Lens and homography are still needed for the projection and the dispersion; only the table comes
// from the lattice.
calibration::calibration(lensCalib::data const& lens, homography::data const& homo, dispersion::data const& disp,
                         latticeCalib::data const& lattice, unsigned wl_min, unsigned wl_max, unsigned wl_step,
                         unsigned channels, offsets const& initial, std::unique_ptr<pan_image>&& pan,
                         bool force_spectral_no_offsets)
    : impl(std::make_unique<pimpl>(lens, homo, disp, wavelength_range{wl_min, wl_max, wl_step, channels}, initial,
                                   std::move(pan), force_spectral_no_offsets)) {
    impl->with_lattice_table(lattice, initial);
}

calibration::calibration(lensCalib::data const& lens, homography::data const& homo, dispersion::data const& disp,
                         std::shared_ptr<std::vector<unsigned>> wavelengths, offsets const& initial,
                         std::unique_ptr<pan_image>&& pan, bool force_spectral_no_offsets)
    : impl(std::make_unique<pimpl>(lens, homo, disp, std::move(wavelengths), initial, std::move(pan),
                                   force_spectral_no_offsets)) {
    impl->with_lens_table(lens, homo, initial);
}

calibration::calibration(lensCalib::data const& lens, homography::data const& homo, dispersion::data const& disp,
                         latticeCalib::data const& lattice, std::shared_ptr<std::vector<unsigned>> wavelengths,
                         offsets const& initial, std::unique_ptr<pan_image>&& pan, bool force_spectral_no_offsets)
    : impl(std::make_unique<pimpl>(lens, homo, disp, std::move(wavelengths), initial, std::move(pan),
                                   force_spectral_no_offsets)) {
    impl->with_lattice_table(lattice, initial);
}

// Defaulted here, where pimpl is a complete type, which a unique_ptr needs in order to delete it.
calibration::~calibration() = default;

calibration::cubalize_return_t calibration::cubalize(std::shared_ptr<vexlar::data::IGenericData const> raw,
                                                     offsets const& given, baltora_common::ProcessingDataType type,
                                                     std::optional<unsigned long> channel) const {
    return impl->cubalize(raw, given, type, channel);
}

// Uses the table whatever algorithm is set, since the forward assembly takes neither info_in nor
// factors.
calibration::cubalize_return_t calibration::cubalizePrepared(std::shared_ptr<vexlar::data::IGenericData const> raw,
                                                             std::shared_ptr<vexlar::data::IGenericData const> info_in,
                                                             std::shared_ptr<vexlar::data::IGenericData const> factors,
                                                             offsets const& given,
                                                             baltora_common::ProcessingDataType type,
                                                             std::optional<unsigned long> channel) const {
    log_debug("cubalizePrepared - using zoom: " + std::to_string(given.get_zoom()));
    return impl->manager->cubalizePrepared(std::move(raw), std::move(info_in), std::move(factors), given, impl->disp,
                                           type, channel);
}

// Take the hold before any lock that cubalizations will run under, and release it on the thread
// that took it, because holds are recorded per thread.
std::shared_ptr<void> calibration::hold_processor_slot() const { return impl->manager->hold_slot(); }

// The channel is a physical one. With 100 table channels and 50 physical ones, channel 20 is
// served by table channel round(100 / 50 * 20) = 40, while the forward assembly gets 20 itself.
cv::Mat calibration::get_preview(std::shared_ptr<vexlar::data::IGenericData const> raw, unsigned long channel,
                                 offsets const& given) const {
    // The table's channels are cube wavelengths; the forward assembly works on physical channels.
    cubalize_return_t const result =
        impl->cubalize(raw, given, baltora_common::ProcessingDataType::uint16, impl->table_channel(channel), channel);
    if (result.cube->getChannels() == 1) return result.cube->getMatCopy();
    log_debug("Principal channel not in cube");
    throw common::exception_invalid_state(translate("invalid state exception"), 1);
}

// A frame too small in either direction is doubled in both, once: with a minimum of 2000 x 1000, a
// 1000 x 500 frame just fits afterwards.
process_no_disp_return_t calibration::process_no_disp(cv::Mat const& frame, offsets const& given) const {
    offsets const copy = given;
    if (impl->has_correct_size(frame)) return impl->process_no_disp(frame, copy, std::nullopt);
    cv::Mat doubled;
    cv::resize(frame, doubled, cv::Size(frame.cols * 2, frame.rows * 2), 0, 0, cv::INTER_LINEAR);
    return impl->process_no_disp(doubled, copy, std::nullopt);
}

std::pair<cv::Mat, cv::Mat> calibration::calc_pan(cv::Mat const& pan_frame, offsets const& given) const {
    if (!impl->pan) {
        throw common::exception_invalid_state(
            translate("Cannot process pan image, because pan-calibration is not set."), 1);
    }
    // The zooms multiply, an absent pan zoom counting as 1: 1.5 and 0.8 give 1.2.
    double const zoom = given.get_zoom() * given.get_pan_dist_zoom().value_or(1.0);
    log_debug("pan: using effective zoom: " + std::to_string(zoom));
    // The zero default is for the log only; calc_pan receives the optional itself and can tell an
    // absent offset from a zero one.
    cv::Point_<float> const shown = given.get_pan_offset().value_or(cv::Point_<float>(0, 0));
    log_debug("pan: using offsets: " + std::to_string(shown.x) + "/" + std::to_string(shown.y));
    cv::Size2d const minimum = impl->pan->get_min_img_size();
    if (pan_frame.cols < minimum.width || pan_frame.rows < minimum.height) {
        cv::Mat doubled;
        cv::resize(pan_frame, doubled, cv::Size(pan_frame.cols * 2, pan_frame.rows * 2), 0, 0, cv::INTER_LINEAR);
        return impl->pan->calc_pan(doubled, given.get_pan_offset(), zoom, given.get_pan_info());
    }
    return impl->pan->calc_pan(pan_frame, given.get_pan_offset(), zoom, given.get_pan_info());
}

// Pass the offsets that the channels were projected with, as forward_cube does. The channels go on
// by mutable reference, so do not rely on them staying unchanged.
std::shared_ptr<vexlar::data::IGenericData> calibration::apply_disp(std::vector<projected_channel>& channels,
                                                                    offsets const& given) const {
    return impl->disp.correct_dispersion(channels, given.get_cube_offsets(), impl->homo, impl->lens, given.get_zoom());
}

// An undersized frame is not doubled here; the last argument tells the lens about it instead.
vexlar::data::exposure_metric calibration::calculateExposureMetrics(cv::Mat const& frame, unsigned threshold,
                                                                    unsigned step) const {
    return impl->lens.calculateExposureMetrics(frame, threshold, step, !impl->has_correct_size(frame));
}

std::shared_ptr<std::vector<unsigned>> calibration::get_wavelengths() const { return impl->disp.get_wavelengths(); }

std::array<std::uint64_t, 3> calibration::get_cube_size() const { return impl->disp.get_dispersion_correced_size(); }

std::uint64_t calibration::get_physical_channel_count() const { return impl->lens.get_roi_count(); }

// False under 'all' as well, although the table's result is the one returned there.
bool calibration::get_use_lut() const { return impl->lut; }

cv::Mat calibration::get_dummy_frame() const { return zero_frame(impl->min_img_size); }

// Without a pan calibration this returns nothing, where calc_pan throws.
std::optional<cv::Mat> calibration::get_pan_dummy_frame() const {
    if (!impl->pan) return std::nullopt;
    return zero_frame(impl->pan->get_min_img_size());
}

// Stretches values linearly so that the range from low to high fills the scale. clipHistPercent is
// the share of pixels ignored, half at each end; 0 takes the plain minimum and maximum.
void BrightnessAndContrastAuto(cv::Mat const& src, cv::Mat& dst, float clipHistPercent) {
    CV_Assert(clipHistPercent >= 0);
    int const depth = src.depth();
    int const channels = src.channels();
    int const bins = depth == CV_16U && (channels == 1 || channels == 3 || channels == 4) ? 65536 : 256;

    double low = 0, high = 0;
    // minMaxLoc needs a single channel, so the channels are laid side by side and all count
    // towards the extremes.
    cv::minMaxLoc(src.reshape(1), &low, &high);
    if (clipHistPercent > 0 && low != high) {
        // Only the first channel is counted, so it alone decides the clipping limits of a colour
        // image.
        int const histogram_channel = 0;
        // The upper bound is exclusive, which makes each bin one value wide and lets a bin index
        // serve as a pixel value.
        float const range[] = {0.0f, static_cast<float>(bins)};
        float const* ranges[] = {range};
        cv::Mat histogram;
        cv::calcHist(&src, 1, &histogram_channel, cv::Mat(), histogram, 1, &bins, ranges, true, false);
        std::vector<float> accumulated(static_cast<std::size_t>(bins));
        accumulated[0] = histogram.at<float>(0);
        for (int i = 1; i < bins; ++i) accumulated[i] = accumulated[i - 1] + histogram.at<float>(i);
        float const total = accumulated.back();
        // Pixels to cut at each end: 10000 pixels at 2 percent give 100.
        float const clip = static_cast<float>(total / 100.0 * clipHistPercent) * 0.5f;
        int lowest = 0;
        while (lowest < bins - 1 && accumulated[lowest] < clip) ++lowest;
        // Steps down to the last bin whose running count is below total - clip, 9900 in that
        // example; the bound at 0 keeps the index valid.
        int highest = bins - 1;
        while (highest > 0 && accumulated[highest] >= total - clip) --highest;
        low = lowest;
        high = highest;
    }
    // Also reached by a constant image; the division below would be by zero.
    if (high == low) {
        // No contrast to stretch.
        src.copyTo(dst);
        return;
    }
    // For 8 bits with low 50 and high 200, alpha is 255 / 150 = 1.7 and beta -85, so 50 maps to 0
    // and 200 to 255. Values outside saturate in convertTo.
    float const alpha = static_cast<float>(bins - 1) / static_cast<float>(high - low);
    float const beta = static_cast<float>(-low) * alpha;
    src.convertTo(dst, -1, alpha, beta);
    // The stretch also changed the fourth channel, so it is restored from the source.
    if (dst.type() == CV_8UC4) {
        int const from_to[] = {3, 3};
        cv::mixChannels(&src, 1, &dst, 1, from_to, 1);
    }
}

}  // namespace vexlar::baltora_processing
