// Cube assembly of the realistic calibration (2048 × 1088 frames, 400 × 300 × 41 cubes) checked against the
// scene it was rendered from, between the two processors, and between the two algorithms.
#include "vexlar/baltora_processing/BaltoraLutBuilder.hpp"
#include "vexlar/baltora_processing/CpuLutProcessor.hpp"
#include "vexlar/baltora_processing/GpuLutProcessor.hpp"
#include "vexlar/common/settings_file.hpp"

#include "calibration_models.hpp"
#include "hspex_test/fresh_process.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <optional>

namespace vexlar::baltora_processing {
namespace {

using baltora_common::lut_data_t;
using baltora_common::ProcessingDataType;
using data::GenericData;
using namespace testing;

constexpr double first_wavelength = 450, wavelength_step = 10;

std::unique_ptr<calibration> realistic_calibration(models const& source) { return source.make_range(450, 850, 10, 41); }

// The table of the factory offsets, built on its own.
std::shared_ptr<BaltoraLutBuilder::table> realistic_table(models const& source) {
    baltora_common::lensCalib const lens(source.lens);
    baltora_common::homography const homo(source.homo);
    baltora_common::dispersion const disp(source.disp, homo, lens, 450, 850, 10, 41, std::nullopt);
    BaltoraLutBuilder builder(source.lens, source.homo);
    return builder.buildLut(factory_offsets(), disp);
}

// Cube elements (an 8-bit mask of rows × columns · channels) that the table takes from two weighted
// positions of the channels that bracket the element's wavelength, each with its 2 × 2 neighbourhood on
// rendered samples of one channel. Left out: elements with one position only (a wavelength beyond the channels
// that cover the pixel), and positions off their channel (inside the frame, they may fall on a neighbouring
// channel's samples), which show in the sensitivity map as wavelengths far from the element's. Also gives, per
// element, the wavelength its weighted positions see on the map, which the dispersion map makes close to the
// element's own.
struct coverage {
    cv::Mat mask;
    cv::Mat seen;  // 32-bit float, the mask's shape
    double wavelength_error = 0;
};

coverage covered_elements(BaltoraLutBuilder::table const* table, cv::Mat const& rendered, cv::Mat const& sensitivity) {
    int const channels = static_cast<int>(table->getChannels());
    coverage result;
    cv::Mat& mask = result.mask;
    mask = cv::Mat(static_cast<int>(table->getRows()), static_cast<int>(table->getColumns()) * channels, CV_8UC1,
                   cv::Scalar(0));
    result.seen = cv::Mat(mask.size(), CV_32FC1, cv::Scalar(0));
    // The centre wavelength of a position whose neighbourhood lies on rendered samples of one channel.
    auto const wavelength_at = [&](float x, float y) -> std::optional<double> {
        if (!(x >= 0 && y >= 0 && x < rendered.cols - 1 && y < rendered.rows - 1)) return std::nullopt;
        int const ix = static_cast<int>(x), iy = static_cast<int>(y);
        double low = 1e9, high = 0;
        for (auto [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
            if (rendered.at<float>(iy + dy, ix + dx) == 0) return std::nullopt;
            low = std::min<double>(low, sensitivity.at<float>(iy + dy, ix + dx));
            high = std::max<double>(high, sensitivity.at<float>(iy + dy, ix + dx));
        }
        if (high - low > 1) return std::nullopt;
        return (low + high) / 2;
    };
    for (int r = 0; r < mask.rows; ++r)
        for (int c = 0; c < static_cast<int>(table->getColumns()); ++c)
            for (int k = 0; k < channels; ++k) {
                lut_data_t const& e = table->at(r, c, k);
                if (!(e.w1 != 0 && e.w2 != 0 && std::isfinite(e.w1) && std::isfinite(e.w2))) continue;
                auto const first = wavelength_at(e.x1, e.y1), second = wavelength_at(e.x2, e.y2);
                double const wavelength = first_wavelength + wavelength_step * k;
                if (!first || !second) continue;
                // Neighbouring channels lie 25 nm apart.
                double const seen = e.w1 * *first + e.w2 * *second;
                double const error = std::abs(seen - wavelength);
                if (error >= 10) continue;
                mask.at<std::uint8_t>(r, c * channels + k) = 255;
                result.seen.at<float>(r, c * channels + k) = static_cast<float>(seen);
                result.wavelength_error = std::max(result.wavelength_error, error);
            }
    return result;
}

// The largest deviation of a float cube from `expected(row, column, channel)` over the masked elements.
template <class Expected>
double largest_error(cv::Mat const& cube, cv::Mat const& mask, Expected&& expected) {
    double largest = 0;
    int const channels = cube.channels();
    for (int r = 0; r < cube.rows; ++r)
        for (int c = 0; c < cube.cols; ++c)
            for (int k = 0; k < channels; ++k) {
                if (mask.at<std::uint8_t>(r, c * channels + k) == 0) continue;
                double const error = std::abs(cube.ptr<float>(r)[c * channels + k] - expected(r, c, k));
                if (!(error <= largest)) largest = error;  // NaN too
            }
    return largest;
}

double largest_scene_error(cv::Mat const& cube, cv::Mat const& mask) {
    return largest_error(cube, mask, [](int r, int c, int k) {
        return gen::realistic_scene(c, r, first_wavelength + wavelength_step * k);
    });
}

// The largest second difference of the rendered frame along a row or a column, over rendered samples: twice
// the bound of bilinear interpolation's error per unit of it (h² / 8 × |f''| per direction, h = 1).
double largest_second_difference(cv::Mat const& rendered) {
    double largest = 0;
    for (int y = 1; y + 1 < rendered.rows; ++y)
        for (int x = 1; x + 1 < rendered.cols; ++x) {
            float const centre = rendered.at<float>(y, x);
            float const left = rendered.at<float>(y, x - 1), right = rendered.at<float>(y, x + 1);
            float const up = rendered.at<float>(y - 1, x), down = rendered.at<float>(y + 1, x);
            if (centre == 0 || left == 0 || right == 0 || up == 0 || down == 0) continue;
            largest = std::max({largest, std::abs(left - 2.0 * centre + right), std::abs(up - 2.0 * centre + down)});
        }
    return largest;
}

// How far the rendered frame itself is from the scene, on a grid of every channel's pixels (its borders
// included): the render inverts the lens distortion with OpenCV's few default iterations, the reference
// position with many.
double largest_render_error(gen::geometry const& g, cv::Mat const& rendered) {
    auto const grid = [](int length) {
        std::vector<int> steps;
        for (int i = 0; i < length - 1; i += 15) steps.push_back(i);
        steps.push_back(length - 1);
        return steps;
    };
    double largest = 0;
    for (std::size_t k = 0; k < g.lens.roi.size(); ++k) {
        cv::Rect const& roi = g.lens.roi[k];
        for (int y : grid(roi.height))
            for (int x : grid(roi.width)) {
                float const value = rendered.at<float>(roi.y + y, roi.x + x);
                if (value == 0) continue;
                cv::Point2d const cube = gen::cube_position(g, k, cv::Point2d(roi.x + x, roi.y + y));
                double const wavelength = g.dispersion.sensitivity.at<float>(roi.y + y, roi.x + x);
                largest = std::max(largest, std::abs(value - gen::realistic_scene(cube.x, cube.y, wavelength)));
            }
    }
    return largest;
}

TEST(realistic_assembly, a_float_cube_equals_the_rendered_scene) {
    for (bool const distortion : {false, true}) {
        SCOPED_TRACE(distortion ? "mild distortion" : "no distortion");
        models const source(gen::realistic(distortion));
        cv::Mat const rendered = gen::render_realistic(source.geometry, CV_32F);
        coverage const covered =
            covered_elements(realistic_table(source).get(), rendered, source.geometry.dispersion.sensitivity);
        cv::Mat const& mask = covered.mask;
        // Most of the cube is covered; rows 270 … 299 of the 270-row channels are not.
        EXPECT_GT(cv::countNonZero(mask), 400 * 200 * 30);
        auto const calibration = realistic_calibration(source);
        cv::Mat const cube =
            calibration->cubalize(array_of(rendered), factory_offsets(), ProcessingDataType::float32, std::nullopt)
                .cube->getMatCopy();
        // The positions are checked against the scene at the wavelength they see. Without distortion the scene
        // is affine on the sensor and bilinear sampling is exact up to float rounding; with it, add the render's
        // own error and bilinear sampling's (|f_xx| + |f_yy|) / 8.
        double const tolerance = distortion ? 0.01 + largest_render_error(source.geometry, rendered) +
                                                  2 * largest_second_difference(rendered) / 8
                                            : 0.01;
        EXPECT_LE(largest_error(cube, mask,
                                [&](int r, int c, int k) {
                                    return gen::realistic_scene(c, r, covered.seen.at<float>(r, c * 41 + k));
                                }),
                  tolerance);
        if (!distortion) {
            EXPECT_LE(covered.wavelength_error, 0.02) << "the wavelengths seen are the cube's";
            EXPECT_LE(largest_scene_error(cube, mask), tolerance);
        }
    }
}

TEST(realistic_assembly, both_processors_give_the_same_info_layer_and_cubes_within_one_count) {
    models const source(gen::realistic(true));
    auto const table = realistic_table(source)->freeze();
    cv::Mat raw = gen::render_realistic(source.geometry);
    // Saturated samples in every channel row band.
    for (int y = 10; y < raw.rows; y += 97) raw.row(y).colRange(0, raw.cols / 2).setTo(4095);
    auto const frame = array_of(raw);
    for (auto const type : {ProcessingDataType::uint16, ProcessingDataType::uint8}) {
        auto const cpu = CpuLutProcessor().process(frame, table, factory_offsets(), type, std::nullopt);
        auto const gpu = cuda::baltora::GpuLutProcessor().process(frame, table, factory_offsets(), type, std::nullopt);
        cv::Mat const cpu_info = cpu.info->getMatCopy();
        EXPECT_EQ(cv::norm(cpu_info, gpu.info->getMatCopy(), cv::NORM_INF), 0);
        EXPECT_GT(cv::countNonZero(cpu_info), 0);
        cv::Mat cpu_cube, gpu_cube;
        cpu.cube->getMatCopy().reshape(1).convertTo(cpu_cube, CV_32F);
        gpu.cube->getMatCopy().reshape(1).convertTo(gpu_cube, CV_32F);
        EXPECT_LE(cv::norm(cpu_cube, gpu_cube, cv::NORM_INF), 1.0);
    }
}

// In a process whose setting chose the forward algorithm.
void expect_forward_agreement() {
    common::settings_file::instance("").force_property("force_cubalize_algorithm", "forward");
    models const source(gen::realistic(false));
    cv::Mat const rendered = gen::render_realistic(source.geometry, CV_32F);
    auto const table = realistic_table(source);
    // Elements of pixels three pixels or more away from any pixel with an element left out.
    cv::Mat const covered = covered_elements(table.get(), rendered, source.geometry.dispersion.sensitivity).mask;
    cv::Mat pixels(covered.rows, covered.cols / 41, CV_8UC1);
    for (int r = 0; r < pixels.rows; ++r)
        for (int c = 0; c < pixels.cols; ++c)
            pixels.at<std::uint8_t>(r, c) =
                cv::countNonZero(covered.row(r).colRange(c * 41, c * 41 + 41)) > 0 ? 255 : 0;
    cv::erode(pixels, pixels, cv::Mat(), cv::Point(-1, -1), 3);
    cv::Mat interior = covered.clone();
    for (int r = 0; r < pixels.rows; ++r)
        for (int c = 0; c < pixels.cols; ++c)
            if (pixels.at<std::uint8_t>(r, c) == 0) interior.row(r).colRange(c * 41, c * 41 + 41).setTo(0);
    auto const forward = realistic_calibration(source);
    ASSERT_FALSE(forward->get_use_lut());
    cv::Mat const cube =
        forward->cubalize(array_of(rendered), factory_offsets(), ProcessingDataType::float32, std::nullopt)
            .cube->getMatCopy();
    ASSERT_EQ(cube.depth(), CV_32F);
    // OpenCV resamples at 1/32 pixel: each of the two resamplings (lens correction, projection) may sample
    // up to half a step away, 1/64 pixel, in each direction. The scene rises by at most 2 per column and
    // 3 per row on the cube grid, which the near-unit homographies keep on the sensor within 5 %.
    double const tolerance = 2 * (2 + 3) * 1.05 / 64 + 0.01;
    cv::Mat const table_cube =
        CpuLutProcessor()
            .process(array_of(rendered), table->freeze(), factory_offsets(), ProcessingDataType::float32, std::nullopt)
            .cube->getMatCopy();
    EXPECT_LE(
        largest_error(cube, interior,
                      [&](int r, int c, int k) { return table_cube.ptr<float>(r)[c * table_cube.channels() + k]; }),
        tolerance);
    EXPECT_LE(largest_scene_error(cube, interior), tolerance);
    EXPECT_GT(cv::countNonZero(interior), 400 * 200 * 30);
}

TEST(realistic_assembly, the_forward_algorithm_agrees_with_the_table_on_the_interior) {
    HSPEX_IN_FRESH_PROCESS(expect_forward_agreement());
}

}  // namespace
}  // namespace vexlar::baltora_processing
