// The RGB display's CPU merge of three 2048 × 2048 float channels into RGB against OpenCV (cv::merge, then
// conversion to 8 bits) and a memcpy of the channels' bytes, paired in every repetition (see
// hspex_test/paired_timing.hpp), on one thread.
#include "vexlar/userplugin/display_rgb.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/paired_timing.hpp"

#include <opencv2/core.hpp>

#include <cstring>
#include <vector>

namespace {

using hspex_test::paired;
using vexlar::data::GenericData;

constexpr int rows = 2048, columns = 2048;

// Values over [−20, 300), so that the clamps are taken too.
std::shared_ptr<GenericData<float>> channel(std::size_t seed) {
    std::vector<float> values(static_cast<std::size_t>(rows) * columns);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>((i * 7919 + seed) % 3200) / 10.0f - 20.0f;
    return hspex_test::array_of<float>(values, rows);
}

void rgb_merge(benchmark::State& state) {
    auto const red = channel(0), green = channel(1), blue = channel(2);
    auto const frame = GenericData<uint8_t>::create(rows, columns, 3, vexlar::data::MemoryFactory::host_args());
    std::vector<cv::Mat> const planes{red->_getMatHeader(), green->_getMatHeader(), blue->_getMatHeader()};
    cv::Mat merged, bytes;
    std::size_t const plane_bytes = static_cast<std::size_t>(rows) * columns * sizeof(float);
    std::vector<float> copy(3 * static_cast<std::size_t>(rows) * columns);
    paired(state,
           [&] {
               vexlar::userplugin::merge_channels_on_cpu({red.get(), green.get(), blue.get()}, *frame);
               benchmark::ClobberMemory();
           },
           {{"opencv",
             [&] {
                 cv::merge(planes, merged);
                 merged.convertTo(bytes, CV_8UC3);
                 benchmark::DoNotOptimize(bytes.data);
             }},
            {"memcpy", [&] {
                 for (std::size_t c = 0; c < 3; ++c)
                     std::memcpy(reinterpret_cast<char*>(copy.data()) + c * plane_bytes, planes[c].data, plane_bytes);
                 benchmark::DoNotOptimize(copy.data());
             }}});
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(3 * plane_bytes));
}

BENCHMARK(rgb_merge)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
