// The pixel work of one Baumer frame at 5120 × 3840, each timed beside a memcpy of the same bytes in the same
// run: the counter "vs_memcpy" is the operation's time over the memcpy's.
#include "baumer2_pixel_data.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace vexlar::mods::baumer;

// Buffers are prepared once, outside the timed loop, and the pixel operation is handed to
// against_memcpy, which alternates it with a plain copy and sums the two times separately. Since
// the loop also contains the reference copy, the operation's own seconds are passed on as manual
// time, and each registration has to ask for UseManualTime to have them reported.
constexpr std::uint64_t width = 5120;
constexpr std::uint64_t height = 3840;
constexpr std::uint64_t pixels = width * height;

// Runs `operation` per iteration and a memcpy of `bytes` beside it.
template <class Operation>
void against_memcpy(benchmark::State& state, std::size_t bytes, Operation&& operation) {
    // Allocated and filled before the loop, so that neither cost counts towards the copy.
    std::vector<std::uint8_t> source(bytes, 0x5A);
    std::vector<std::uint8_t> target(bytes);
    double operation_s = 0;
    double memcpy_s = 0;
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        operation();
        auto const between = std::chrono::steady_clock::now();
        std::memcpy(target.data(), source.data(), bytes);
        // Nothing reads the target, so without this the compiler could drop the copy.
        benchmark::DoNotOptimize(target.data());
        auto const ended = std::chrono::steady_clock::now();
        double const spent = std::chrono::duration<double>(between - started).count();
        operation_s += spent;
        memcpy_s += std::chrono::duration<double>(ended - between).count();
        state.SetIterationTime(spent);
    }
    // With 6 ms spent in the operation and 2 ms in the copies the counter is 3.
    state.counters["vs_memcpy"] = memcpy_s > 0 ? operation_s / memcpy_s : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <class T>
void copy_frame(benchmark::State& state) {
    std::vector<T> frame(pixels, 7);
    against_memcpy(state, pixels * sizeof(T),
                   [&] { benchmark::DoNotOptimize(copy_pixels<T>(frame.data(), width, height, false)); });
}

void unpack_frame(benchmark::State& state) {
    int const threads = static_cast<int>(state.range(0));
    // Two pixels share three bytes: 19,660,800 pixels take 29,491,200 bytes.
    std::vector<std::uint8_t> packed(pixels / 2 * 3, 0x5A);
    std::vector<std::uint16_t> unpacked(pixels);
    auto const pool = getBaumerThreadPool();
    against_memcpy(state, packed.size(), [&] {
        unpack_pairs(packed.data(), unpacked.data(), pixels, "SimSensor", threads, pool);
        benchmark::DoNotOptimize(unpacked.data());
    });
}

void bin_frame(benchmark::State& state) {
    std::vector<std::uint8_t> frame(pixels, 200);
    // Made once out here, so that only the binning is timed.
    auto const image = copy_pixels<std::uint8_t>(frame.data(), width, height, false);
    against_memcpy(state, pixels, [&] { benchmark::DoNotOptimize(bin_image(*image, 2, 2)); });
}

BENCHMARK(copy_frame<std::uint8_t>)->Name("copy_mono8")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(copy_frame<std::uint16_t>)->Name("copy_mono16")->UseManualTime()->Unit(benchmark::kMillisecond);
// Each Arg is a thread count, read back through state.range(0).
BENCHMARK(unpack_frame)->Name("unpack_mono12p")->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bin_frame)->Name("software_binning_2x2")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
