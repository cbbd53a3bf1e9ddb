/*
 * Moves data between OpenCV types and the library's arrays, and looks items up in a measurement by
 * name. The lookups read the first item stored under a name and report a missing one as null or an
 * empty optional, whereas the conversion from a matrix throws on input it cannot take. Points and
 * scalars become float arrays through one shared helper. Two further functions release the GPU
 * memory of a measurement's items and compute exposure figures by sampling image regions at a
 * fixed stride.
 */
#include "vexlar/data/MeasurementTools.h"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/data/ProcDataGen.h"

#include <limits>

namespace vexlar::data {
namespace {

std::shared_ptr<GenericData<float>> unfragmented_floats(uint64_t rows, uint64_t columns,
                                                        std::vector<float> const& values) {
    auto array = GenericData<float>::create(rows, columns, 1, MemoryFactory::host_args(), true);
    // Nothing checks the length here, so a caller must pass exactly rows * columns values.
    std::copy(values.begin(), values.end(), array->get_data());
    return array;
}

}  // namespace

std::shared_ptr<IGenericData const> genericdata_from_measurement(Measurement const* measurement,
                                                                 std::string const& name) {
    if (measurement == nullptr) return nullptr;
    auto const found = measurement->getData().find(name);
    if (found == measurement->getData().end() || found->second.empty()) return nullptr;
    // An item of another type gives null as well, because the cast fails without throwing.
    return std::dynamic_pointer_cast<IGenericData const>(found->second.front());
}

std::optional<cv::Mat> mat_from_measurement(Measurement const* measurement, std::string const& name) {
    auto const array = genericdata_from_measurement(measurement, name);
    if (!array) return std::nullopt;
    return array->to_mat_const();
}

std::shared_ptr<IGenericData> genericdata_from_mat(cv::Mat const& matrix, bool) {
    if (matrix.rows == 0 || matrix.cols == 0)
        throw common::exception_cast_error(translate("Data to be casted is empty."), 1);
    // Rows are copied one by one, so a matrix that is a view into a larger one is copied correctly too.
    switch (matrix.type()) {
    // One and three channels are taken for the integer depths but a single channel for float, so
    // CV_32FC3 ends in the throw below.
    case CV_8UC1:
    case CV_8UC3: return GenericData<uint8_t>::create(matrix, MemoryFactory::host_args());
    case CV_16UC1:
    case CV_16UC3: return GenericData<uint16_t>::create(matrix, MemoryFactory::host_args());
    case CV_32FC1: return GenericData<float>::create(matrix, MemoryFactory::host_args());
    default: throw common::exception_cast_error(translate("Unsuppoted bit depth."), 1);
    }
}

std::shared_ptr<GenericData<float>> genericdata_from_point(cv::Point2f point) {
    return unfragmented_floats(1, 2, {point.x, point.y});
}

std::shared_ptr<GenericData<float>> genericdata_from_scalar(float value) { return unfragmented_floats(1, 1, {value}); }

// Coordinates are stored interleaved: (1,2) and (3,4) become 1, 2, 3, 4. The array is created with
// 2 as its row count and the number of points as its column count.
std::shared_ptr<GenericData<float>> genericdata_from_point_list(std::vector<cv::Point2f> const& points) {
    std::vector<float> values;
    values.reserve(points.size() * 2);
    for (auto const& point : points) {
        values.push_back(point.x);
        values.push_back(point.y);
    }
    return unfragmented_floats(2, points.size(), values);
}

void clearCUDAMemory(std::shared_ptr<Measurement> const& measurement) {
    if (!measurement || !common::cudaUse(false)) return;
    for (auto const& [name, items] : measurement->getData()) {
        if (items.empty() || !items.front()) continue;
        if (auto const array = std::dynamic_pointer_cast<IGenericData const>(items.front())) {
            array->freeGpu(false);
        } else if (auto const cube_item = std::dynamic_pointer_cast<ProcDataGen const>(items.front())) {
            // A cube's array is not an IGenericData item of the measurement itself, so it has to
            // be reached through its wrapper.
            auto const cube = cube_item->get_const_cube();
            if (cube && cube->data) cube->data->freeGpu(false);
        }
    }
}

exposure_metric getMetrics(cv::Mat const& image, uint32_t threshold, uint32_t step,
                           std::vector<cv::Rect> const& regions, bool binned) {
    if (step == 0) throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    int64_t const area_divisor = binned ? 4 : 1;
    int64_t const side_divisor = binned ? 2 : 1;
    // Sampling starts about half a step in. With step 16 the first index is 9, and in a region 50
    // pixels wide index 57 lands on row 1, column 7.
    int64_t const first_index = step / 2 + 1;

    uint64_t brightest_sum = 0, brightest_count = 0, samples_over = 0, samples = 0;
    bool any_region = false;
    for (auto const& region : regions) {
        // Regions are given in unbinned pixels. When binned, a 100 x 100 region shrinks to 2500
        // indices over a width of 50, and its origin is halved too.
        int64_t const n = int64_t{region.width} * region.height / area_divisor;
        if (first_index >= n) continue;
        if (image.type() != CV_8UC1 && image.type() != CV_16UC1)
            throw common::exception_implementation_error(translate("Unknown cv::Mat type in getMetrics"), 1);
        int64_t const width = region.width / side_divisor;
        // A region one pixel wide has width 0 once binned, which would divide by zero in the loop
        // below.
        if (width <= 0) throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
        int64_t const x0 = region.x / side_divisor;
        int64_t const y0 = region.y / side_divisor;
        uint64_t sum = 0, count = 0;
        for (int64_t i = first_index; i < n; i += step) {
            int64_t const row = y0 + i / width;
            int64_t const column = x0 + i % width;
            // Regions are clipped to the image.
            if (row < 0 || row >= image.rows || column < 0 || column >= image.cols) continue;
            // Scaling by 16 brings 8-bit pixels to a range of 0 to 4080 before the comparison.
            // With a threshold of 4000, a pixel of 250 gives exactly 4000 and does not count as
            // over, while 251 does.
            uint32_t const value = image.type() == CV_16UC1
                                       ? image.ptr<uint16_t>(static_cast<int>(row))[column]
                                       : uint32_t{image.ptr<uint8_t>(static_cast<int>(row))[column]} * 16;
            sum += value;
            ++count;
            if (value > threshold) ++samples_over;
        }
        samples += count;
        // Regions compete by sum, not by mean, so a large dim region can beat a small bright one.
        // On a tie the earlier region stays, and any_region lets an all-black region win with a
        // mean of 0.
        if (count > 0 && (!any_region || sum > brightest_sum)) {
            brightest_sum = sum;
            brightest_count = count;
            any_region = true;
        }
    }
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // The mean comes from the winning region alone, but the over-threshold count and its share
    // cover the samples of all regions. Without samples both ratios are NaN.
    return {brightest_count ? static_cast<double>(brightest_sum) / static_cast<double>(brightest_count) : nan,
            samples_over, samples ? static_cast<double>(samples_over) / static_cast<double>(samples) : nan};
}

}  // namespace vexlar::data
