#pragma once
// Moving between measurements, their typed arrays and OpenCV matrices, and the exposure metric that feeds
// auto exposure. Stateless; arrays made here live in host memory.
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace vexlar::data {

// The first item under `name` when it is a typed array; null otherwise (also for a null measurement).
std::shared_ptr<IGenericData const> genericdata_from_measurement(Measurement const* measurement,
                                                                 std::string const& name);
// A header over that array's memory (no copy), valid while the item lives.
std::optional<cv::Mat> mat_from_measurement(Measurement const* measurement, std::string const& name);

// A copy of an 8- or 16-bit unsigned matrix of 1 or 3 channels, or of a single-channel float matrix; raises
// exception_cast_error for an empty matrix or any other type. The flag has no effect.
std::shared_ptr<IGenericData> genericdata_from_mat(cv::Mat const& matrix, bool unused = false);
// Small float arrays that always stay inside the measurement buffer.
std::shared_ptr<GenericData<float>> genericdata_from_point(cv::Point2f point);
std::shared_ptr<GenericData<float>> genericdata_from_scalar(float value);
// n columns × 2 rows: x0, y0, x1, y1, ...
std::shared_ptr<GenericData<float>> genericdata_from_point_list(std::vector<cv::Point2f> const& points);

// Releases the device copies of the first item of every entry (arrays and cube arrays) while CUDA is in use.
void clearCUDAMemory(std::shared_ptr<Measurement> const& measurement);

struct exposure_metric {
    double brightest_mean;  // mean sample of the region with the largest sample sum
    uint64_t samples_over;  // samples above the threshold, all regions
    double fraction_over;   // samples_over / all samples taken
};

// Samples every `step`-th pixel of each region of a single-channel 8-bit (scaled by 16) or 16-bit image;
// `binned` halves the region coordinates. Samples outside the image are not taken. Without any sample both
// ratios are NaN. Raises exception_invalid_argument for step 0 or a region too narrow to walk, and
// exception_implementation_error for another image type once a region is sampled.
exposure_metric getMetrics(cv::Mat const& image, uint32_t threshold, uint32_t step,
                           std::vector<cv::Rect> const& regions, bool binned);

}  // namespace vexlar::data
