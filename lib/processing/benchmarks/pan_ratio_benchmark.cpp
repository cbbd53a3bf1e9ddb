// The pan-ratio image of a 5120 x 3840 16-bit pan image over a 16-bit white, each figure a ratio against a
// baseline timed in the same run (above 1: faster than the baseline).
// - ratio_vs_memcpy: copying the output's bytes (float) from one buffer to another, the bound of any pass.
// - ratio_vs_cv_divide: cv::divide of the same two arrays into a float array that is reused (warm).
// - ratio_vs_cv_divide_fresh: the same into a new array each time, which, like the pan-ratio image, pays for
//   first touching its pages.
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/processing/add_pan_ratio.hpp"

#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

namespace {

using namespace vexlar;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t columns = 5120;
constexpr std::uint64_t rows = 3840;

std::shared_ptr<data::Measurement> with_pan(std::uint16_t base) {
    auto made = std::make_shared<data::Measurement>(
        "", "pan", 10.0, data::AssemblyData::currentAssemblyData(), nullptr, data::time_point{}, data::time_point{}, "",
        nullptr, nullptr, nullptr, nullptr, "", "", "", 0, 0, 1, 0, data::Measurement::capability_set{}, false,
        data::OperatingMode::Software, std::nullopt);
    auto pan = data::GenericData<std::uint16_t>::create(rows, columns, 1, data::MemoryFactory::host_args());
    std::uint16_t* const values = pan->get_data();
    for (std::uint64_t i = 0; i < columns * rows; ++i) values[i] = static_cast<std::uint16_t>(base + i % 1000);
    made->addDataElement("pan_16", {pan});
    return made;
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A header over the measurement's own pan elements, so that both sides divide the same arrays.
cv::Mat pan_mat(data::Measurement const& measurement) {
    auto const pan = std::dynamic_pointer_cast<data::GenericData<std::uint16_t const> const>(
        measurement.getData().at("pan_16").front());
    return cv::Mat(static_cast<int>(rows), static_cast<int>(columns), CV_16UC1,
                   const_cast<std::uint16_t*>(pan->get_data()));
}

void pan_ratio(benchmark::State& state) {
    auto const measurement = with_pan(500);
    auto const white = with_pan(1000);
    cv::Mat const measurement_mat = pan_mat(*measurement);
    cv::Mat const white_mat = pan_mat(*white);
    cv::Mat divided;
    std::size_t const bytes = columns * rows * sizeof(float);
    std::vector<char> source(bytes, 1), target(bytes);

    double ours = 0, copying = 0, dividing = 0, dividing_fresh = 0;
    for (auto _ : state) {
        auto start = clock_type::now();
        processing::add_pan_ratio(measurement, white.get(), data::CaptureMode::Cube_Raw);
        double const once = seconds_since(start);
        ours += once;
        state.SetIterationTime(once);
        benchmark::DoNotOptimize(measurement->getData().at("pan_ratio").front().get());

        start = clock_type::now();
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::DoNotOptimize(target.data());
        copying += seconds_since(start);

        start = clock_type::now();
        cv::divide(measurement_mat, white_mat, divided, 1.0, CV_32F);
        benchmark::DoNotOptimize(divided.data);
        dividing += seconds_since(start);

        start = clock_type::now();
        cv::Mat fresh;
        cv::divide(measurement_mat, white_mat, fresh, 1.0, CV_32F);
        benchmark::DoNotOptimize(fresh.data);
        dividing_fresh += seconds_since(start);
    }
    state.counters["ratio_vs_memcpy"] = copying / ours;
    state.counters["ratio_vs_cv_divide"] = dividing / ours;
    state.counters["ratio_vs_cv_divide_fresh"] = dividing_fresh / ours;
}

BENCHMARK(pan_ratio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
