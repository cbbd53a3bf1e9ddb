// The CPU colour maps (jet, ndvi, discretised gray) of one 2048 × 2048 float image into RGB against OpenCV
// (conversion to 8 bits, then cv::applyColorMap with COLORMAP_JET) and a memcpy of the source's bytes, paired
// in every repetition (see hspex_test/paired_timing.hpp), on one thread.
#include "vexlar/userplugin/colormap.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/paired_timing.hpp"

#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

namespace {

using hspex_test::memcpy_of;
using hspex_test::paired;
using vexlar::data::GenericData;

constexpr int rows = 2048, columns = 2048;

// Values over [0, 1] in a spread-out order.
std::vector<float> image_values() {
    std::vector<float> values(static_cast<std::size_t>(rows) * columns);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 7919) % 1000) / 999.0f;
    return values;
}

void colormap(benchmark::State& state, std::string const& name, bool discretize) {
    auto const values = image_values();
    auto const in = hspex_test::array_of<float>(values, rows);
    auto const out = GenericData<uint8_t>::create(rows, columns, 3, vexlar::data::MemoryFactory::host_args());
    auto const map = vexlar::userplugin::make_colormap(name, 0.0f, 1.0f, discretize);
    cv::Mat const source = in->_getMatHeader();
    cv::Mat bytes, mapped;
    paired(state,
           [&] {
               map->calc(in, out);
               benchmark::ClobberMemory();
           },
           {{"opencv_jet",
             [&] {
                 source.convertTo(bytes, CV_8U, 255.0);
                 cv::applyColorMap(bytes, mapped, cv::COLORMAP_JET);
                 benchmark::DoNotOptimize(mapped.data);
             }},
            memcpy_of(values.data(), values.size() * sizeof(float))});
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(values.size() * sizeof(float)));
}

BENCHMARK_CAPTURE(colormap, jet, std::string("jet"), false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(colormap, ndvi, std::string("ndvi"), false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(colormap, gray_discretised, std::string("gray"), true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
