// compute_correlation on the device layer's host back end against a plain per-pixel spectral-angle loop (with
// cv::morphologyEx and a 3 × 3 rectangle for the clean-up) and a memcpy of the cube's bytes, paired in every
// repetition (see hspex_test/paired_timing.hpp), all on one thread, over the 41 channels of a 400 × 300 cube.
#include "vexlar/cuda/computation/correlation.hpp"
#include "vexlar/data/GenericData.h"

#include "device_arrays.hpp"
#include "hspex_test/paired_timing.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

using hspex_test::memcpy_of;
using hspex_test::paired;
using vexlar::cuda::computation::CorrelationType;
using vexlar::data::GenericData;

constexpr std::size_t columns = 400, rows = 300, channels = 41, pixels = columns * rows;
constexpr float threshold = 0.9f;

// Values from 1 to 2, so that no pixel's mean is zero.
std::vector<float> positive_pattern(std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = 1.0f + static_cast<float>((i * 7919) % 1000) * 0.001f;
    return values;
}

// The spectral angle of every pixel against the reference, each scaled by its mean, labelled 255 or 0: the loop
// a user would write, the reference scaled once.
void plain_angles(std::vector<float> const& cube, std::vector<float> const& reference, cv::Mat& labels) {
    float mean = 0.0f;
    for (float const r : reference) mean += r;
    mean /= static_cast<float>(channels);
    float scaled[channels];
    float norm = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) {
        scaled[c] = reference[c] / mean;
        norm += scaled[c] * scaled[c];
    }
    norm = std::sqrt(norm);
    for (std::size_t p = 0; p < pixels; ++p) {
        float const* pixel = cube.data() + p * channels;
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += pixel[c];
        float const m = sum / static_cast<float>(channels);
        float dot = 0.0f, squares = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
            float const v = pixel[c] / m;
            dot += scaled[c] * v;
            squares += v * v;
        }
        float const cosine = std::clamp(dot / (std::sqrt(squares) * norm), -1.0f, 1.0f);
        labels.data[p] = std::acos(cosine) <= 1.0f - threshold ? 255 : 0;
    }
}

template <std::uint32_t MinObjectSize>
void compute_correlation(benchmark::State& state) {
    std::vector<float> const cube = positive_pattern(pixels * channels);
    std::vector<float> const reference(cube.begin(), cube.begin() + channels);
    auto const source = gpu_array(rows, columns, channels, cube);
    auto const destination = gpu_array(rows, columns, 1, std::vector<uint8_t>(pixels));
    cv::Mat labels(rows, columns, CV_8UC1), cleaned(rows, columns, CV_8UC1);
    cv::Mat const square = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
    paired(state,
           [&] {
               vexlar::cuda::computation::compute_correlation(source, destination, reference,
                                                              CorrelationType::SpectralAngle, 255, 0, threshold, 0,
                                                              channels - 1, MinObjectSize);
               benchmark::DoNotOptimize(destination->getMemory()->get_const_device());
           },
           {{"loop",
             [&] {
                 plain_angles(cube, reference, labels);
                 if (MinObjectSize > 1)
                     cv::morphologyEx(labels, cleaned, cv::MORPH_OPEN, square, {-1, -1}, 1, cv::BORDER_REPLICATE);
                 benchmark::DoNotOptimize(labels.data);
                 benchmark::DoNotOptimize(cleaned.data);
             }},
            memcpy_of(cube.data(), cube.size() * sizeof(float))});
    state.SetBytesProcessed(state.iterations() * cube.size() * sizeof(float));
}

BENCHMARK(compute_correlation<1>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(compute_correlation<3>)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
