// The Vimba frame observer's decoding of one 2048 x 2048 frame, each figure a ratio against memcpy of the
// frame's bytes timed in the same run ("ratio_vs_memcpy": above 1, faster than copying the frame; below 1,
// that many copies' time): Mono12p and Mono10p unpacking, a BayerRG8 demosaic, a 2 x 2 software binning of a
// Mono16 frame.
#include "vexlar/mods/vimba_sdk/sim_world.hpp"
#include "vimba_frame_observer.hpp"

#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

namespace {

namespace detail = vexlar::mods::vimba::detail;
namespace sim = vexlar::mods::vimba::sim;

constexpr std::uint32_t side = 2048;
detail::array_args const host{{0, false, std::nullopt, false}, true};

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Times `decode` of `bytes` and a memcpy of the same bytes in every iteration; reports the decode's time.
template <class Decode>
void against_memcpy(benchmark::State& state, std::vector<std::uint8_t> const& bytes, Decode&& decode) {
    std::vector<std::uint8_t> copy(bytes.size());
    double decode_seconds = 0;
    double copy_seconds = 0;
    for (auto _ : state) {
        auto start = clock_type::now();
        benchmark::DoNotOptimize(decode());
        double const decoded = seconds_since(start);
        decode_seconds += decoded;
        state.SetIterationTime(decoded);
        start = clock_type::now();
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
        copy_seconds += seconds_since(start);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["ratio_vs_memcpy"] = copy_seconds / decode_seconds;
}

void unpack_mono12p(benchmark::State& state) {
    auto const bytes = sim::render("Mono12p", side, side, 0);
    against_memcpy(state, bytes,
                   [&] { return detail::unpack_12p(bytes.data(), bytes.size(), side, side, false, host); });
}

void unpack_mono10p(benchmark::State& state) {
    auto const bytes = sim::render("Mono10p", side, side, 0);
    against_memcpy(state, bytes, [&] { return detail::unpack_10p(bytes.data(), bytes.size(), side, side, host); });
}

void demosaic_bayer_rg8(benchmark::State& state) {
    auto bytes = sim::render("BayerRG8", side, side, 0);
    cv::Mat const mosaic(side, side, CV_8UC1, bytes.data());
    against_memcpy(state, bytes,
                   [&] { return detail::bayer<std::uint8_t>(mosaic, cv::COLOR_BayerRG2BGR, true, host); });
}

void bin_mono16(benchmark::State& state) {
    auto const bytes = sim::render("Mono16", side, side, 0);
    auto const frame = vexlar::data::GenericData<std::uint16_t>::create(side, side, 1, host.memory);
    std::memcpy(frame->get_data(), bytes.data(), bytes.size());
    against_memcpy(state, bytes, [&] { return detail::software_binning(*frame, 2, 2); });
}

}  // namespace

BENCHMARK(unpack_mono12p)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(unpack_mono10p)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(demosaic_bayer_rg8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bin_mono16)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
