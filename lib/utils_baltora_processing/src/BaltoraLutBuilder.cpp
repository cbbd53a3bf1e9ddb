/*
 * Builds a look-up table that gives, for each cube pixel and channel, up to two raw sensor
 * positions and their weights. The constructor fixes one of two models, and buildLut follows that
 * choice. The lens and homography model maps cube pixels back to the sensor analytically and takes
 * channel pairs and weights from the dispersion map, while the lattice model rasterises mesh
 * triangles per physical channel and then blends the channels by wavelength. Both split the work
 * over the processing pool so that no two tasks write the same entry. Both record the offsets as
 * the last step, which is what rebuildNeeded compares against later, so a build that throws leaves
 * that record as it was.
 */
#include "vexlar/baltora_processing/BaltoraLutBuilder.hpp"

#include "vexlar/baltora_common/calibration_limits.hpp"
#include "vexlar/baltora_common/processing_thread_pool.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>

#include <opencv2/imgproc.hpp>

namespace vexlar::baltora_processing {

using namespace baltora_common;

namespace {

// A zero-filled table, refused before anything is allocated when its sizes cannot come from a camera.
std::shared_ptr<BaltoraLutBuilder::table> make_table(std::uint64_t rows, std::uint64_t columns,
                                                     std::uint64_t channels) {
    // The running product serves the overflow check alone; the table is created from the three
    // extents. Because it includes the 24 bytes of an entry, a size that passes also leaves room
    // for the 64-bit index arithmetic of the fill loops.
    std::uint64_t bytes = sizeof(lut_data_t);
    for (std::uint64_t const extent : {rows, columns, channels})
        if (extent > largest_calibration_extent || __builtin_mul_overflow(bytes, extent, &bytes)) refuse_calibration();
    vexlar::data::MemoryFactory::FactoryArgs args;
    args.type = 2;  // host memory while CUDA is not in use
    args.zero = true;
    return BaltoraLutBuilder::table::create(rows, columns, channels, args);
}

// Messages of the parallel tasks, logged by the building thread after the loop: application log callbacks
// must not run on a worker while the builder's owner holds its locks and waits for that worker.
class task_log {
public:
    // Called from the workers, hence the lock. The call must own what it prints, by capturing
    // values, because it runs after the task that queued it has ended.
    void add(std::function<void()> call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Takes no lock, so it may run only once the parallel loop has returned and no worker can
    // still add. Messages come out in the order they were queued, which mixes the channels of
    // concurrent tasks.
    void flush() {
        for (auto const& call : calls) call();
        calls.clear();
    }

private:
    threads::mutex mutex;
    std::vector<std::function<void()>> calls;
};

// Runs `body` for every index on the processing pool and returns when all have run, rethrowing the first
// error. Called from a worker of that pool, the caller takes part.
template <class Body>
void parallel_indices(std::uint64_t count, Body const& body) {
    // The pool helper walks a container, so the index range is written out as one. Indices and
    // body are handed over by reference, which holds only because the call blocks until the tasks
    // are finished.
    std::vector<std::uint64_t> indices(count);
    std::iota(indices.begin(), indices.end(), std::uint64_t{0});
    common::runOnThreadPool(
        indices, [&body](std::uint64_t index) { body(index); }, getProcessingThreadPool(), true);
}

// Element (row, column) of a small matrix, read in double for 64-bit matrices and as float otherwise.
double element(cv::Mat const& m, int row, int column) {
    // Depths other than CV_64F are read as float without conversion, so a matrix passed here has
    // to be single-channel CV_32F or CV_64F.
    return m.depth() == CV_64F ? m.at<double>(row, column) : static_cast<double>(m.at<float>(row, column));
}

// Element i of a matrix in row-major order, or 0 past its end.
double flat(cv::Mat const& m, int i) {
    // Lets distortion vectors be stored as a row or a column and be shorter than five: with four
    // coefficients, index 4 yields 0 and the k3 term drops out. An empty matrix also returns here,
    // before the division by its zero column count.
    if (i >= static_cast<int>(m.total())) return 0;
    return element(m, i / m.cols, i % m.cols);
}

// What the inverse mapping of one channel needs, read once per build.
struct channel_geometry {
    // The upper two rows of the homography. The third row is not read, so the mapping is inverted
    // as an affine one.
    double h00, h01, h02, h10, h11, h12;
    double fx, fy, cx, cy;
    // In the coefficient order of OpenCV: two radial, two tangential, then the third radial term.
    double k1, k2, p1, p2, k3;
    // Origin of the channel's rectangle on the sensor, added last to turn a position within the
    // channel into one on the frame.
    float rx, ry;
    // The channel's cube offset, in cube pixels before the zoom is applied.
    float ox, oy;
};

struct lattice_settings {
    bool show_triangles;
    bool with_dispersion;
};

// Read at the first lattice build and kept for the life of the process, so a later change of
// either setting has no effect on further builds. Initialisation of the static is thread-safe.
lattice_settings const& lattice_settings_once() {
    static lattice_settings const settings{
        common::settings_file::instance("").get<bool>("lattice_show_triangles", false),
        common::settings_file::instance("").get<bool>("lattice_with_dispersion", true)};
    return settings;
}

}  // namespace

// Holds the input of one model only: the lens constructor leaves the lattice members empty and the
// lattice constructor leaves the lens and homography empty, so `lattice` decides which of them may
// be used.
struct BaltoraLutBuilder::pimpl {
    lensCalib::data lens;
    homography::data homo;
    std::vector<latticeCalib::ChannelData> lattice_channels;
    cv::Size lattice_target;
    // Default-constructed until the first build succeeds.
    offsets last_offsets;
    bool lattice = false;

    std::vector<channel_geometry> geometry(std::vector<cv::Point2f> const& cube_offsets) const;
};

std::vector<channel_geometry> BaltoraLutBuilder::pimpl::geometry(std::vector<cv::Point2f> const& cube_offsets) const {
    // A channel is complete only with its homography, its rectangle and its cube offset; an entry naming
    // another channel fails with std::out_of_range.
    std::size_t const count = std::min({homo.homographies.size(), lens.roi.size(), cube_offsets.size()});
    // Cut to the shortest of the three lists, so that the loop never indexes past one of them. The
    // lens model is not counted because it has defaults.
    std::vector<channel_geometry> made(count);
    for (std::size_t q = 0; q < count; ++q) {
        cv::Mat const& h = homo.homographies[q];
        cv::Rect const& roi = lens.roi[q];
        // Without a lens model, the lens calibration's own defaults.
        cv::Mat const k = q < lens.intrinsics.size()
                              ? lens.intrinsics[q]
                              : cv::Mat(cv::Matx33d(1, 0, roi.width * 0.5, 0, 1, roi.height * 0.5, 0, 0, 1));
        // Zero distortion together with focal length 1 makes the lens step the identity: xn = xs -
        // cx, the radial factor is 1, and u = xn + cx = xs.
        cv::Mat const dist = q < lens.distcoeff.size() ? lens.distcoeff[q] : cv::Mat::zeros(1, 5, CV_64F);
        made[q] = channel_geometry{element(h, 0, 0),
                                   element(h, 0, 1),
                                   element(h, 0, 2),
                                   element(h, 1, 0),
                                   element(h, 1, 1),
                                   element(h, 1, 2),
                                   element(k, 0, 0),
                                   element(k, 1, 1),
                                   element(k, 0, 2),
                                   element(k, 1, 2),
                                   flat(dist, 0),
                                   flat(dist, 1),
                                   flat(dist, 2),
                                   flat(dist, 3),
                                   flat(dist, 4),
                                   static_cast<float>(roi.x),
                                   static_cast<float>(roi.y),
                                   cube_offsets[q].x,
                                   cube_offsets[q].y};
    }
    return made;
}

BaltoraLutBuilder::BaltoraLutBuilder(lensCalib::data const& lens, homography::data const& homo)
    : impl(std::make_unique<pimpl>()) {
    impl->lens = lens;
    impl->homo = homo;
}

BaltoraLutBuilder::BaltoraLutBuilder(latticeCalib::data const& lattice) : impl(std::make_unique<pimpl>()) {
    impl->lattice_channels = lattice.channels;
    impl->lattice_target = lattice.target_roi;
    impl->lattice = true;
}

BaltoraLutBuilder::~BaltoraLutBuilder() = default;

// Only the offsets are compared; a different dispersion does not ask for a rebuild. A builder that
// has built nothing compares against default offsets and can answer false, so the caller has to
// check for itself that it has a table.
bool BaltoraLutBuilder::rebuildNeeded(offsets const& offsets, dispersion const&) const {
    return offsets != impl->last_offsets;
}

std::shared_ptr<BaltoraLutBuilder::table> BaltoraLutBuilder::buildLut(offsets const& offsets, dispersion const& disp) {
    return impl->lattice ? buildLutLattice(offsets, disp) : buildLutLensHomo(offsets, disp);
}

std::shared_ptr<BaltoraLutBuilder::table> BaltoraLutBuilder::buildLutLensHomo(offsets const& offsets,
                                                                              dispersion const& disp) {
    double const z = offsets.get_zoom();
    // Absent cube offsets count as zero for the geometry, one per channel rectangle. The
    // dispersion map below still receives them as they were given, absent or not.
    std::vector<cv::Point2f> const cube_offsets =
        offsets.get_cube_offsets() ? *offsets.get_cube_offsets()
                                   : std::vector<cv::Point2f>(impl->lens.roi.size(), cv::Point2f(0, 0));
    lensCalib const lens(impl->lens);
    homography const homo(impl->homo);
    auto const map = disp.getDispersionLut(offsets.get_cube_offsets(), homo, lens, z);
    cv::Mat const sensitivity = disp.get_sensitivity_data();
    float const sensor_width = static_cast<float>(sensitivity.cols);
    float const sensor_height = static_cast<float>(sensitivity.rows);
    auto const size = disp.get_dispersion_correced_size();
    std::uint64_t const width = size[0], height = size[1], channels = size[2];
    auto lut = make_table(height, width, channels);
    // The map is read with the same index as the table, so a map of another length would be read
    // out of bounds or pair weights with the wrong pixels.
    if (map.size() != lut->length()) throw common::exception_invalid_state(translate("Error in dispersion cache"), 1);
    auto const geometry = impl->geometry(cube_offsets);
    cv::Rect const target = impl->homo.target_roi;
    lut_data_t* const entries = lut->get_data();

    // The sensor position of cube pixel (c, r) in channel q, and whether it lies on the frame.
    auto const position = [&](std::uint64_t c, std::uint64_t r, std::uint64_t q) {
        // Throws std::out_of_range for a channel without complete geometry; parallel_indices
        // passes that on to the caller of the build.
        channel_geometry const& g = geometry.at(q);
        double const dx = static_cast<double>(g.ox - static_cast<float>(target.x));
        double const dy = static_cast<double>(g.oy - static_cast<float>(target.y));
        // Undoes the zoom about the target's centre and then the offset. With width 1000, zoom 2
        // and dx 0, column 500 stays at 500 and column 0 becomes (0 + 500) / 2 = 250, so the cube
        // shows the middle half of the target.
        auto const px = static_cast<float>((static_cast<double>(c) - (dx * z + target.width * 0.5 * (1 - z))) / z);
        auto const py = static_cast<float>((static_cast<double>(r) - (dy * z + target.height * 0.5 * (1 - z))) / z);
        // Determinant of the 2 × 2 part of the homography. The next two lines are its closed-form
        // affine inverse, leading from the common grid back to undistorted channel pixels.
        double const d = g.h00 * g.h11 - g.h01 * g.h10;
        auto const xs = static_cast<float>((g.h01 * g.h12 - g.h02 * g.h11 + g.h11 * px - g.h01 * py) / d);
        auto const ys = static_cast<float>((g.h02 * g.h10 - g.h00 * g.h12 - g.h10 * px + g.h00 * py) / d);
        // The lens model works on coordinates relative to the principal point in units of the
        // focal length. Distortion is applied rather than removed, because the path runs from the
        // ideal image to the raw one.
        double const xn = (xs - g.cx) / g.fx;
        double const yn = (ys - g.cy) / g.fy;
        double const rho = xn * xn + yn * yn;
        double const radial = 1 + g.k1 * rho + g.k2 * rho * rho + g.k3 * rho * rho * rho;
        auto const u =
            static_cast<float>((xn * radial + 2 * g.p1 * xn * yn + g.p2 * (rho + 2 * xn * xn)) * g.fx + g.cx);
        auto const v =
            static_cast<float>((yn * radial + g.p1 * (rho + 2 * yn * yn) + 2 * g.p2 * xn * yn) * g.fy + g.cy);
        cv::Point2f const at(u + g.rx, v + g.ry);
        // Tested against the whole frame, with the upper bounds excluded. A NaN coordinate fails
        // the comparisons and therefore counts as outside.
        bool const inside = at.x >= 0 && at.x < sensor_width && at.y >= 0 && at.y < sensor_height;
        return std::pair(at, inside);
    };

    // One task per cube row. Rows occupy separate stretches of the table, so the writes need no
    // lock.
    parallel_indices(height, [&](std::uint64_t r) {
        for (std::uint64_t c = 0; c < width; ++c) {
            for (std::uint64_t k = 0; k < channels; ++k) {
                // Channel-interleaved: with width 100 and 10 channels, row 2, column 3, channel 4
                // is entry (2 × 100 + 3) × 10 + 4 = 2034.
                std::uint64_t const index = (r * width + c) * channels + k;
                auto const& e = map[index];
                auto const [first, first_inside] = position(c, r, e.channel1);
                auto const [second, second_inside] = position(c, r, e.channel2);
                lut_data_t entry{0, 0, 0, 0, 0, 0};
                if (first_inside) entry = lut_data_t{first.x, first.y, static_cast<float>(e.weight1), 0, 0, 0};
                // The weights sum to 1 whenever at least one position is on the frame. With
                // weight1 = 0.3 and both inside they are 0.3 and 0.7; with only the second inside,
                // w1 is still 0 and w2 becomes 1; with only the first inside, the else branch
                // raises w1 to 1. With neither, the entry stays zero.
                if (second_inside) {
                    entry.x2 = second.x;
                    entry.y2 = second.y;
                    entry.w2 = 1 - entry.w1;
                } else {
                    entry.w1 = first_inside ? 1.0f : 0.0f;
                }
                entries[index] = entry;
            }
        }
    });
    impl->last_offsets = offsets;
    return lut;
}

std::shared_ptr<BaltoraLutBuilder::table> BaltoraLutBuilder::buildLutLattice(offsets const& offsets,
                                                                             dispersion const& disp) {
    auto const& settings = lattice_settings_once();
    cv::Mat sensitivity = disp.get_sensitivity_data();
    // The wavelength search below reads this matrix as float. An empty one is left alone: its
    // width and height of 0 make each lattice position count as off the sensor, and the table then
    // contains no contributions.
    if (!sensitivity.empty() && sensitivity.type() != CV_32FC1) sensitivity.convertTo(sensitivity, CV_32F);
    float const sensor_width = static_cast<float>(sensitivity.cols);
    float const sensor_height = static_cast<float>(sensitivity.rows);
    cv::Size const target = impl->lattice_target;
    // Checked before the casts, since a negative size would turn into a huge unsigned one.
    if (target.width <= 0 || target.height <= 0) refuse_calibration();
    auto const& lattice = impl->lattice_channels;
    auto const lattice_count = static_cast<std::uint64_t>(lattice.size());
    auto const rows = static_cast<std::uint64_t>(target.height);
    auto const columns = static_cast<std::uint64_t>(target.width);
    auto table_a = make_table(rows, columns, lattice_count);
    lut_data_t* const a = table_a->get_data();

    std::atomic<std::uint64_t> done{0};
    task_log messages;
    // Without the display setting the polygon test returns 1, 0 or -1, and 0 keeps pixels lying on
    // an edge. With it the test returns the signed distance, and pixels less than half a pixel
    // inside are left zero, which draws the mesh as gaps.
    float const theta = settings.show_triangles ? 0.5f : 0.0f;
    // Flushes on success and on failure alike, so the messages leading up to an error are logged
    // before it is rethrown. The log is empty afterwards and can serve the second loop.
    auto const logged = [&](auto const& body) {
        try {
            body();
        } catch (...) {
            messages.flush();
            throw;
        }
        messages.flush();
    };
    logged([&] {
        // One task per physical channel, each writing only its own slot k of every pixel. The
        // triangles of a channel are handled in sequence, so where two share an edge the later one
        // in the list determines the entry.
        parallel_indices(lattice_count, [&](std::uint64_t k) {
            messages.add([k] {
                log_debug(format_t(translate("building LUT without dispersion, channel {1} started")) % k,
                          "hspex_libs");
            });
            auto const& channel = lattice[k];
            for (auto const& triangle : channel.meshTriangles) {
                std::vector<cv::Point2f> cube_points, sensor_points;
                for (int i = 0; i < 3; ++i) {
                    // A triangle naming a vertex that does not exist throws std::out_of_range
                    // instead of reading past the list.
                    auto const& vertex = channel.meshVertices.at(static_cast<std::size_t>(triangle[i]));
                    cube_points.push_back(vertex.cube_point);
                    sensor_points.push_back(vertex.sensor_point);
                }
                cv::Mat m;
                // OpenCV returns the 2 × 3 transform in double; it is converted because the loop
                // reads it as float. It maps cube pixels to positions relative to the channel's
                // rectangle.
                cv::getAffineTransform(cube_points, sensor_points).convertTo(m, CV_32F);
                cv::Rect const bounds = cv::boundingRect(cube_points);
                // The bounding box is clipped to the target, since mesh vertices may lie outside
                // the cube and the index would then leave the table.
                for (int y = std::max(bounds.y, 0); y < std::min(bounds.y + bounds.height, target.height); ++y) {
                    for (int x = std::max(bounds.x, 0); x < std::min(bounds.x + bounds.width, target.width); ++x) {
                        double const t =
                            cv::pointPolygonTest(cube_points, cv::Point2f(static_cast<float>(x), static_cast<float>(y)),
                                                 settings.show_triangles);
                        if (t < theta) continue;
                        float const fx = static_cast<float>(x), fy = static_cast<float>(y);
                        float const sx = m.at<float>(0, 0) * fx + m.at<float>(0, 1) * fy + m.at<float>(0, 2);
                        float const sy = m.at<float>(1, 0) * fx + m.at<float>(1, 1) * fy + m.at<float>(1, 2);
                        float const X = static_cast<float>(channel.roi.x) + sx;
                        float const Y = static_cast<float>(channel.roi.y) + sy;
                        // A position must lie within both the sensor and the channel's own
                        // rectangle, up to the last pixel's coordinate. For a rectangle 50 wide,
                        // sx = 49 is kept and sx = 49.5 is dropped. The sensor bound also ensures
                        // that the truncated coordinates used in the wavelength search are valid
                        // indices.
                        bool const off = X < 0 || Y < 0 || X > sensor_width - 1 || Y > sensor_height - 1 || sx < 0 ||
                                         sy < 0 || sx > static_cast<float>(channel.roi.width - 1) ||
                                         sy > static_cast<float>(channel.roi.height - 1);
                        std::uint64_t const index = (static_cast<std::uint64_t>(y) * columns + x) * lattice_count + k;
                        a[index] = off ? lut_data_t{0, 0, 0, 0, 0, 0} : lut_data_t{X, Y, 1, 0, 0, 0};
                    }
                }
            }
            // The atomic increment gives each task its own count, so with 8 channels the third to
            // finish reports 37.5 %. The value is captured now because the message is logged
            // later.
            auto const percent = static_cast<float>(++done) * 100.0f / static_cast<float>(lattice_count);
            messages.add([k, percent] {
                log_debug(format_t(translate("building LUT without dispersion, channel {1} finished")) % k,
                          "hspex_libs");
                log_info(format_t(translate("Calculate lattice LUT {1,num=fix,p=2,w=5}%")) % percent, "hspex_libs");
            });
        });
    });
    // This table has one channel per physical lattice channel, not per cube wavelength, and each
    // contributing entry has a single position of weight 1.
    if (!settings.with_dispersion) {
        impl->last_offsets = offsets;
        return table_a;
    }

    auto const wavelengths = disp.get_wavelengths();
    auto const cube_channels = disp.get_dispersion_correced_size()[2];
    auto table_b = make_table(rows, columns, cube_channels);
    lut_data_t* const b = table_b->get_data();
    done = 0;
    logged([&] {
        // One task per cube channel. The first table is only read here, and each task writes its
        // own slot n of every pixel.
        parallel_indices(cube_channels, [&](std::uint64_t n) {
            messages.add([n] {
                log_debug(format_t(translate("building LUT with dispersion, channel {1} started")) % n, "hspex_libs");
            });
            // Throws std::out_of_range when there are fewer wavelengths than cube channels.
            auto const lambda = static_cast<float>(wavelengths->at(n));
            for (std::uint64_t p = 0; p < rows * columns; ++p) {
                // Finds the two physical channels whose wavelengths at this pixel enclose lambda
                // most closely. The search is done per pixel because the wavelength is looked up
                // at the sensor position, which differs from pixel to pixel.
                std::optional<std::uint64_t> lower, upper;
                float lower_s = 0, upper_s = std::numeric_limits<float>::infinity();
                for (std::uint64_t k = 0; k < lattice_count; ++k) {
                    lut_data_t const& entry = a[p * lattice_count + k];
                    // Weight 0 marks a channel that does not see this pixel; its coordinates (0,
                    // 0) would otherwise fetch the wavelength of the sensor's corner.
                    if (entry.w1 == 0) continue;
                    float const s = sensitivity.at<float>(static_cast<int>(entry.y1), static_cast<int>(entry.x1));
                    // Values of 0 or below are not accepted as a lower neighbour. The strict
                    // comparison with the best so far lets the first of several equal channels
                    // win, as it does for the upper neighbour.
                    if (s > 0 && s <= lambda && (!lower || s > lower_s)) {
                        lower = k;
                        lower_s = s;
                    }
                    if (s >= lambda && (!upper || s < upper_s)) {
                        upper = k;
                        upper_s = s;
                    }
                }
                float const u = lower ? lower_s : 0.0f;
                float const t = upper ? upper_s : std::numeric_limits<float>::infinity();
                // Share of the upper neighbour, by linear interpolation: between 500 and 510, a
                // lambda of 504 gives w = 0.4, so 0.4 goes to the upper and 0.6 to the lower. When
                // a channel matches lambda exactly, both neighbours have that wavelength, the
                // difference is 0, and w = 1 avoids the division.
                float w = t - u > std::numeric_limits<float>::epsilon() ? std::min((lambda - u) / (t - u), 1.0f) : 1.0f;
                if (!upper) w = 0;
                lut_data_t entry{0, 0, 0, 0, 0, 0};
                // The upper neighbour takes the first position and the lower one the second. Where
                // only one exists it keeps its full weight, so wavelengths beyond either end of
                // the channels use the nearest one. Where neither exists the entry stays zero.
                if (upper) {
                    lut_data_t const& up = a[p * lattice_count + *upper];
                    entry.x1 = up.x1;
                    entry.y1 = up.y1;
                    entry.w1 = lower ? up.w1 * w : up.w1;
                }
                if (lower) {
                    lut_data_t const& low = a[p * lattice_count + *lower];
                    entry.x2 = low.x1;
                    entry.y2 = low.y1;
                    entry.w2 = low.w1 * (1 - w);
                }
                b[p * cube_channels + n] = entry;
            }
            auto const percent = static_cast<float>(++done) * 100.0f / static_cast<float>(cube_channels);
            messages.add([n, percent] {
                log_debug(format_t(translate("building LUT with dispersion, channel {1} finished")) % n, "hspex_libs");
                log_info(format_t(translate("Calculate lattice LUT with dispersion {1,num=fix,p=2,w=5}%")) % percent,
                         "hspex_libs");
            });
        });
    });
    impl->last_offsets = offsets;
    return table_b;
}

// Bilinear interpolation between the four surrounding elements: at x = 2.25, y = 1.5 the weights
// are 0.375 and 0.125 in each of rows 1 and 2. The matrix must be CV_32F. The right and lower
// neighbours are read even when the fraction is 0, so x and y must be at least 0 and below the
// last column and row index.
float sensitivityDataInterpolate(cv::Mat data, float x, float y) {
    int const x0 = static_cast<int>(x);
    int const y0 = static_cast<int>(y);
    float const fx = x - static_cast<float>(x0);
    float const fy = y - static_cast<float>(y0);
    return data.at<float>(y0, x0) * (1 - fx) * (1 - fy) + data.at<float>(y0, x0 + 1) * fx * (1 - fy) +
           data.at<float>(y0 + 1, x0) * (1 - fx) * fy + data.at<float>(y0 + 1, x0 + 1) * fx * fy;
}

}  // namespace vexlar::baltora_processing
