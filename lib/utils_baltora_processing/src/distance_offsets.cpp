// The parallax offsets of a calibration: the model for a known object distance, their measurement from one
// raw frame and the rectification of measured offsets against the model.
#include "calibration_pimpl.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/computation/alignment.hpp"
#include "vexlar/threads/future.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <thread>

#include <opencv2/imgproc.hpp>

namespace vexlar::baltora_processing {

namespace {

// NaN, infinity, zero and negative values all fail, which suits values that are later used as
// divisors.
bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

// Options that steer rectifyOffsets. The two bounds are fractions of the sorted distance
// estimates, not distances, and corr_angle is in degrees and is added to the angle of the lens.
struct rectification_settings {
    bool set_zero_offset;
    bool avg_cell_offsets;
    bool offsets_from_intrinsic_distance;
    double lower_bound;
    double upper_bound;
    double corr_angle;
};

// Bounds outside 0 ≤ lower ≤ upper ≤ 1 would index past the sorted estimates.
void hold_bounds(double& lower, double& upper) {
    // The negated comparisons also catch NaN, which fails every comparison: a NaN lower bound
    // becomes 0 and a NaN upper bound becomes 1. Bounds of 0.8 and 0.2 end up as 0.2 and 0.2,
    // which selects an empty range and not a reversed one.
    if (!(lower >= 0.0)) lower = 0.0;
    if (!(upper <= 1.0)) upper = 1.0;
    if (!(upper >= 0.0)) upper = 0.0;
    if (lower > upper) lower = upper;
}

// The settings are read once, on the first call, and kept for the life of the process, so later
// changes to them have no effect here. Initialisation of a function-local static is thread-safe.
// The logged bounds are the ones after hold_bounds, which can differ from the settings.
rectification_settings const& rectification() {
    static rectification_settings const kept = [] {
        common::settings_file const& settings = common::settings_file::instance("");
        rectification_settings read{
            settings.get<bool>("OstrelCalibDistSetZeroOffset", true),
            settings.get<bool>("OstrelCalibDistAvgCellOffsets", false),
            settings.get<bool>("OstrelCalibDistOffsetsFromIntrinsicDistance", true),
            settings.get<double>("OstrelCalibDistOffsetsIntrinsicDistancePercentileLowerBound", 0.25),
            settings.get<double>("OstrelCalibDistOffsetsIntrinsicDistancePercentileUpperBound", 0.75),
            settings.get<double>("OstrelCalibDistCorrAngle", 0.0)};
        hold_bounds(read.lower_bound, read.upper_bound);
        log_debug("OstrelCalibDistSetZeroOffset = " + std::to_string(read.set_zero_offset ? 1 : 0));
        log_debug("OstrelCalibDistAvgCellOffsets = " + std::to_string(read.avg_cell_offsets ? 1 : 0));
        log_debug("OstrelCalibDistOffsetsFromIntrinsicDistance = " +
                  std::to_string(read.offsets_from_intrinsic_distance ? 1 : 0));
        log_debug("OstrelCalibDistOffsetsIntrinsicDistancePercentileLowerBound = " + std::to_string(read.lower_bound));
        log_debug("OstrelCalibDistOffsetsIntrinsicDistancePercentileUpperBound = " + std::to_string(read.upper_bound));
        log_debug("OstrelCalibDistCorrAngle [degree] = " + std::to_string(read.corr_angle));
        return read;
    }();
    return kept;
}

// Every offset turned by `theta` about the principal channel's rectangle corner.
std::vector<cv::Point_<float>> rotate(std::vector<cv::Point_<float>> const& given, std::vector<cv::Rect> const& rois,
                                      float px, float py, double theta, std::size_t count) {
    std::vector<cv::Point_<float>> turned(count);
    double const c = std::cos(theta);
    double const s = std::sin(theta);
    for (std::size_t n = 0; n < count; ++n) {
        // An offset is relative to its own channel, so it is first made a position relative to the
        // principal corner, then turned, then made relative again. With the principal corner at
        // (0, 0), a channel corner at (100, 0), a zero offset and 90 degrees, the position (100,
        // 0) turns to (0, 100) and the offset becomes (-100, 100).
        cv::Point_<float> const o = given.at(n);
        auto const rx = static_cast<float>(rois.at(n).x);
        auto const ry = static_cast<float>(rois.at(n).y);
        float const k = o.x + rx - px;
        float const m = o.y + ry - py;
        turned[n].x = static_cast<float>(k * c - m * s) + px - rx;
        turned[n].y = static_cast<float>(k * s + m * c) + py - ry;
    }
    return turned;
}

// Edges of a channel image scaled about its centre and resized, as the correlation compares them.
cv::Mat scaled_edges(cv::Mat const& image, cv::Mat const& affine, double resize) {
    // Edges are found at the original resolution, before any interpolation. The warp keeps the
    // image size, so a scale above 1 pushes the margins out of the picture, and the final resize
    // takes its size from the two factors because the given size is zero.
    cv::Mat const edges = computation::auto_canny(image, 0.33);
    cv::Mat warped;
    cv::warpAffine(edges, warped, affine, edges.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat resized;
    cv::resize(warped, resized, cv::Size(0, 0), resize, resize, cv::INTER_LINEAR);
    return resized;
}

}  // namespace

// Splits the indices 0 to count - 1 into ranges whose last index is included. A reported thread
// count of 0, which the standard library may return, is treated as 1, and a count of 0 gives no
// ranges.
std::vector<std::pair<std::size_t, std::size_t>> distance_chunks(std::size_t count, unsigned reported_threads) {
    unsigned const threads = std::max(1u, reported_threads);
    auto const chunk = static_cast<std::size_t>(std::ceil(static_cast<double>(count) / threads));
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    for (std::size_t first = 0; first < count;) {
        // As last is inclusive, a full range holds chunk + 1 indices. For 10 channels and 4
        // threads chunk is 3, which gives (0, 3), (4, 7) and (8, 9), so three ranges are enough.
        std::size_t const last = first + chunk < count ? first + chunk : count - 1;
        chunks.emplace_back(first, last);
        first = last + 1;
    }
    return chunks;
}

// The offset per grid step is chn * (calib / distance - 1), so it vanishes at the calibration
// distance and changes sign there. With du = 2, chn_distance = 1.5, calib_distance = 1000 and
// distance = 500, x is 6 - 3 = 3. The principal channel gets (0, 0). The distance must not be
// zero, and a principal outside the grid makes at() throw.
std::vector<cv::Point_<float>> calibration::pimpl::calcFromDistance(double distance, unsigned long principal) const {
    std::vector<int> const u = lens.get_u();
    std::vector<int> const v = lens.get_v();
    int const u_p = u.at(principal);
    int const v_p = v.at(principal);
    baltora_common::distance_params const params = homo.getDistanceParams();
    std::vector<cv::Point_<float>> model;
    model.reserve(u.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        double const du = u_p - u[i];
        double const dv = v_p - v.at(i);
        double const x = du * params.chn_distance * params.calib_distance / distance - du * params.chn_distance;
        double const y = dv * params.chn_distanceY * params.calib_distanceY / distance - dv * params.chn_distanceY;
        model.emplace_back(static_cast<float>(x), static_cast<float>(y));
    }
    return model;
}

// Turns the measured offsets into the aligned grid, smooths them as the settings ask, estimates
// one object distance from them and turns the result back. The returned distance is -1 if no
// estimate could be selected. With force_spectral_no_offsets the input comes back unchanged,
// including its distance.
offsets calibration::pimpl::rectifyOffsets(offsets given, unsigned long principal) const {
    if (force_spectral_no_offsets) return given;
    std::vector<int> const u = lens.get_u();
    std::vector<int> const v = lens.get_v();
    int const u_p = u.at(principal);
    int const v_p = v.at(principal);
    rectification_settings const& settings = rectification();

    std::vector<cv::Rect> const& rois = lens.get_rois();
    auto const px = static_cast<float>(rois.at(principal).x);
    auto const py = static_cast<float>(rois.at(principal).y);
    double const extrinsic = lens.get_angle();
    log_debug("intrinsic angle: " + std::to_string(settings.corr_angle));
    log_debug("extrinsic angle: " + std::to_string(extrinsic));
    log_debug("total angle: " + std::to_string(extrinsic + settings.corr_angle));

    double const theta = (extrinsic + settings.corr_angle) * CV_PI / 180.0;
    std::vector<cv::Point_<float>> grid = rotate(given.get_cube_offsets().value(), rois, px, py, theta, u.size());

    int max_u = 0;
    int max_v = 0;
    for (std::size_t n = 0; n < u.size(); ++n) {
        // Channels in the principal's column have du = 0 and so no x offset in the model; the same
        // holds for y along its row. This applies to the turned grid only, so it has to come after
        // rotate.
        if (settings.set_zero_offset) {
            if (u[n] == u_p) grid[n].x = 0.0f;
            if (v.at(n) == v_p) grid[n].y = 0.0f;
        }
        max_u = std::max(max_u, u[n]);
        max_v = std::max(max_v, v.at(n));
    }

    if (settings.avg_cell_offsets) {
        // Replaces one component by its mean over the channels that share a grid index: x over
        // equal u, y over equal v. Indices without a channel are skipped, which avoids dividing by
        // zero.
        auto const average = [&](std::vector<int> const& index, int last, float cv::Point_<float>::*component) {
            for (int i = 0; i <= last; ++i) {
                double sum = 0.0;
                std::size_t count = 0;
                for (std::size_t n = 0; n < grid.size(); ++n) {
                    if (index.at(n) != i) continue;
                    sum += grid[n].*component;
                    ++count;
                }
                if (count == 0) continue;
                auto const mean = static_cast<float>(sum / static_cast<double>(count));
                for (std::size_t n = 0; n < grid.size(); ++n)
                    if (index.at(n) == i) grid[n].*component = mean;
            }
        };
        average(u, max_u, &cv::Point_<float>::x);
        average(v, max_v, &cv::Point_<float>::y);
    }

    baltora_common::distance_params const params = homo.getDistanceParams();
    std::vector<double> estimates;
    // Solves the formula of calcFromDistance for the distance, with q as the offset per grid step.
    // For q = 1.5, chn = 1.5 and calib = 1000 this gives 1500 / 3 = 500. A negative result has no
    // meaning as a distance and is replaced by a large value, which sorts it towards the far end,
    // where the upper bound can cut it off.
    auto const estimate = [&estimates](float q, double chn, double calib) {
        double const d = chn * calib / (q + chn);
        estimates.push_back(d < 0.0 ? 100000.0 : d);
    };
    for (std::size_t n = 0; n < u.size(); ++n) {
        int const du = u_p - u[n];
        int const dv = v_p - v.at(n);
        // A channel contributes up to two estimates, one per axis. Zero steps are left out because
        // they carry no distance information and would divide by zero.
        if (du != 0) estimate(grid[n].x / static_cast<float>(du), params.chn_distance, params.calib_distance);
        if (dv != 0) estimate(grid[n].y / static_cast<float>(dv), params.chn_distanceY, params.calib_distanceY);
    }
    std::sort(estimates.begin(), estimates.end());
    double const k = static_cast<double>(estimates.size());
    // The range is half open, so an upper bound of 1 stays inside the vector. A 4 by 4 grid gives
    // 12 estimates per axis, 24 in all; bounds of 0.25 and 0.75 select indices 6 to 17, and the
    // mean is taken over those 12.
    auto const lo = static_cast<std::size_t>(settings.lower_bound * k);
    auto const hi = static_cast<std::size_t>(settings.upper_bound * k);

    double distance = -1.0;
    // Happens without estimates, as with a single channel, or when the bounds truncate to the same
    // index. The mean would then divide by zero, so the distance stays -1 and the grid keeps its
    // measured values.
    if (lo == hi) {
        log_warning(format_t(translate("Calculate Distance - range is empty ({1} - {2}).")) %
                        std::to_wstring(settings.lower_bound) % std::to_wstring(settings.upper_bound),
                    "hspex_libs");
    } else {
        double sum = 0.0;
        for (std::size_t i = lo; i < hi; ++i) sum += estimates[i];
        distance = sum / static_cast<double>(hi - lo);
        log_info(format_t(translate("Estimated distance: {1,num=fix,p=2} mm.")) % distance, "hspex_libs");
        // With this setting the measured values serve only to find the distance, and the model
        // replaces them all. Otherwise the measured grid is returned together with the estimated
        // distance.
        if (settings.offsets_from_intrinsic_distance) grid = calcFromDistance(distance, principal);
    }

    // The opposite angle undoes the first rotation, so the returned offsets are again in the
    // orientation of the given ones.
    std::vector<cv::Point_<float>> back = rotate(grid, rois, px, py, -theta, grid.size());
    return offsets(back, given.get_pan_offset(), given.get_zoom(), given.is_factory(), given.get_pan_dist_zoom(),
                   distance);
}

// Builds a mask of the cube's size that marks pixels which at least one channel does not cover
// once its offset is applied. It does so by projecting a constant image for each channel and
// looking for places where the constant did not arrive.
void calibration::pimpl::add_offsets_info(offsets& given) const {
    std::array<std::uint64_t, 3> const cube = disp.get_dispersion_correced_size();
    int const w = static_cast<int>(cube[0]);
    int const h = static_cast<int>(cube[1]);
    cv::Mat info = cv::Mat::zeros(h, w, CV_16UC1);
    std::array<std::uint64_t, 3> const corrected = lens.get_distortion_corrected_size();
    cv::Mat const full(static_cast<int>(corrected[1]), static_cast<int>(corrected[0]), CV_16UC1, cv::Scalar(200));
    std::vector<cv::Point_<float>> const& channel_offsets = given.get_cube_offsets().value();
    for (std::size_t i = 0; i < channel_offsets.size(); ++i) {
        cv::Point_<float> const o = channel_offsets[i];
        // One offset that is not finite cannot be projected, so the whole mask is flagged and the
        // remaining channels are skipped.
        if (!std::isfinite(o.x) || !std::isfinite(o.y)) {
            log_warning(translate("Offsets contain non-numeric values."), "hspex_libs");
            given.add_info(cv::Mat(h, w, CV_16UC1, cv::Scalar(64)));
            return;
        }
        projected_channel const p = homo.project({full, i}, cv::Point_<double>(o.x, o.y), given.get_zoom());
        cv::Mat uncovered;
        // The inverted threshold maps values above 199 to 0 and the rest to 64. A covered pixel
        // keeps 200 and gives 0, while an uncovered one, or a border pixel that interpolation
        // lowered to 150, gives 64. The conversion that follows matches the type of info, which
        // bitwise_or requires.
        cv::threshold(p.image, uncovered, 199.0, 64.0, cv::THRESH_BINARY_INV);
        cv::Mat flag;
        uncovered.convertTo(flag, CV_16U);
        cv::bitwise_or(info, flag, info);
    }
    given.add_info(info);
}

offsets calibration::generateOffsets(double distance, unsigned long principal, double zoom) const {
    // Distance 0 or below would give non-finite offsets that a reference then keeps.
    if (!finite_positive(distance)) {
        throw common::exception_invalid_argument(translate("The object distance must be finite and positive."), 1);
    }
    // The model needs no image, so these offsets depend only on the distance and the calibration.
    // A calibration with a pan sensor is refused just below.
    std::vector<cv::Point_<float>> model = impl->calcFromDistance(distance, principal);
    if (impl->pan) {
        log_debug("calculate pan offsets and disp. zoom.");
        throw common::exception_invalid_argument(translate("Offsets generation for pan-sensor not supported."), 1);
    }
    offsets generated(std::move(model), std::nullopt, zoom, false, std::nullopt, distance);
    impl->add_offsets_info(generated);
    return generated;
}

// Measures the shift of each channel against the principal one by cross-correlating edge images,
// in parallel over ranges of channels. The raw shifts then pass through rectifyOffsets, which also
// supplies the distance that the pan step needs. The coverage mask is added last.
offsets calibration::calculateOffsets(cv::Mat frame, unsigned long principal, cross_par par, double zoom,
                                      std::optional<cv::Mat> pan) const {
    // Both scales come from settings; zero would divide every shift by zero.
    if (!finite_positive(par.zoom_in) || !finite_positive(par.resize)) {
        throw common::exception_invalid_argument(
            translate("The cross-correlation zoom and resize must be finite and positive."), 1);
    }
    std::size_t const count = impl->homo.get_projected_size()[2];
    if (principal >= count) {
        throw common::exception_invalid_argument(translate("The principal channel is not a channel of the camera."), 1);
    }
    // A frame that fails the size test is doubled in both directions, for example from 1000 by 500
    // to 2000 by 1000. frame is a by-value header, so assigning to it leaves the caller's image
    // alone.
    if (!impl->has_correct_size(frame)) {
        cv::Mat doubled;
        cv::resize(frame, doubled, cv::Size(frame.cols * 2, frame.rows * 2), 0, 0, cv::INTER_LINEAR);
        frame = doubled;
    }
    std::vector<projected_channel> const channels = impl->process_no_disp(frame, std::nullopt, std::nullopt).channels;
    // The tasks index channels and found by the same i without bounds checks, so both must have
    // exactly count entries.
    if (channels.size() != count) {
        throw common::exception_invalid_argument(translate("The principal channel is not a channel of the camera."), 1);
    }
    cv::Mat const reference = channels[principal].image;

    unsigned const reported = std::thread::hardware_concurrency();
    log_debug("calculateOffsets => #max threads: " + std::to_string(reported));
    unsigned const threads = std::max(1u, reported);

    double const s = par.zoom_in;
    // The translation keeps the centre fixed: with s = 2 and 100 columns it is -50, so column 50
    // maps to 100 - 50 = 50. All channels share this matrix, taken from the size of the reference.
    cv::Mat const affine =
        (cv::Mat_<double>(2, 3) << s, 0.0, (1.0 - s) * reference.cols / 2.0, 0.0, s, (1.0 - s) * reference.rows / 2.0);
    cv::Mat const reference_edges = scaled_edges(reference, affine, par.resize);

    // Sized before the tasks start. Each task writes only the entries of its own range, and the
    // ranges do not overlap, so no lock is needed.
    std::vector<cv::Point_<float>> found(count, cv::Point_<float>(0, 0));
    log_info(translate("Distance offsets:"), "hspex_libs");

    // Rounding up keeps the step at 1 or more, so the modulo in the task never divides by zero: 1
    // thread gives 8, 4 threads give 2 and 16 give 1.
    int const progress_step = static_cast<int>(std::ceil(8.0 / threads));
    auto const task = [&](std::size_t first, std::size_t last, bool progress) {
        for (std::size_t i = first; i <= last; ++i) {
            if (progress && i % static_cast<std::size_t>(progress_step) == 0) {
                // A one-channel chunk counts as done at once.
                double const span = last > first ? static_cast<double>(last - first) : 1.0;
                log_info(format_t(translate("Calculating distance offsets: {1,num=fix,p=2}%")) %
                             (static_cast<double>(i) * 100.0 / span),
                         "hspex_libs");
            }
            // The principal channel is the origin of the offsets, so it needs no correlation.
            if (i == principal || impl->force_spectral_no_offsets) {
                found[i] = cv::Point_<float>(0, 0);
                continue;
            }
            cv::Mat const edges = scaled_edges(channels[i].image, affine, par.resize);
            cv::Mat const map = computation::cross_correlation(reference_edges, edges);
            cv::Point_<float> const shift = computation::cross_correlation_shift(map).first;
            // The shift was measured in the enlarged edge images, so both scales are divided out.
            // A shift of 12 with zoom_in = 2 and resize = 4 is 1.5 pixels in the channel image.
            double const x = shift.x / par.zoom_in / par.resize;
            double const y = shift.y / par.zoom_in / par.resize;
            log_debug(std::to_string(i) + " => " + std::to_string(x) + " / " + std::to_string(y));
            found[i] = cv::Point_<float>(static_cast<float>(x), static_cast<float>(y));
        }
    };

    // The tasks refer to the locals above by reference. This vector is declared after them, so if
    // the function unwinds it is destroyed before the data its tasks use.
    std::vector<threads::async_result<void>> tasks;
    for (auto const& [first, last] : distance_chunks(count, reported)) {
        log_debug("spawn async" + std::to_string(first));
        // tasks.empty() is true only for the first range, so a single task reports progress. That
        // range starts at 0, which is why its index divided by its span works as a percentage.
        tasks.push_back(threads::async(task, first, last, tasks.empty()));
    }
    // The results wait for their tasks as they go, so a failure still lets the other tasks end first.
    for (auto& one : tasks) {
        log_debug("join async");
        try {
            one.get();
        } catch (...) {
            common::exception_handler(translate("Distance offset calibration failed."), common::level::error, true,
                                      "hspex_libs");
        }
    }

    log_debug("rectify distance offsets.");
    // The -1 says that no distance is known yet; rectifyOffsets fills it in when it can.
    offsets result = impl->rectifyOffsets(offsets(found, std::nullopt, zoom, false, std::nullopt, -1.0), principal);
    if (impl->pan) {
        log_debug("calculate pan offsets and disp. zoom.");
        // Uses the distance from the rectification, so it cannot move ahead of it. A calibration
        // with a pan sensor needs a pan frame, since value() throws on an empty optional.
        baltora_common::pan_offset_result const located =
            impl->pan->calculateOffset(pan.value(), reference, par.zoom_in, par.resize, result.get_distance());
        // The result is built anew to take in the pan values, so infos are attached only
        // afterwards: the pan info next, and the coverage mask once both cases have joined again.
        result = offsets(result.get_cube_offsets(), located.pan_offset, zoom, false, located.pan_dist_zoom,
                         result.get_distance());
        result.add_pan_info(located.pan_info);
    }
    impl->add_offsets_info(result);
    log_info(translate("Distance calculation finished."), "hspex_libs");
    return result;
}

}  // namespace vexlar::baltora_processing
