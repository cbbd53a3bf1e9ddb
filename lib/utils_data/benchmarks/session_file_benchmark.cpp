// Writing a recording of 200 measurements of 2 MiB through the ordered writer, against plain fwrite of the
// same bytes in the same run; the counter "ratio_vs_fwrite" is the session file's share of fwrite's speed.
#include "session_file_pimpl.hpp"

#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

namespace {

using vexlar::data::SessionFile;

constexpr int frame_count = 200;
constexpr std::size_t frame_bytes = 2 * 1024 * 1024;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write_recording(benchmark::State& state) {
    auto const directory = std::filesystem::temp_directory_path();
    auto const session_path = directory / "hspex_benchmark.vx3s";
    auto const plain_path = directory / "hspex_benchmark.raw";
    std::string const payload(frame_bytes, '\x5a');
    double session_seconds = 0;
    double plain_seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        {
            SessionFile::pimpl file(session_path, SessionFile::IOmode::Overwrite, {});
            file.set_queue_performance(true, 20, 40, std::chrono::milliseconds(1000));
            for (std::uint32_t sequence = 0; sequence < frame_count; ++sequence)
                file.queue_measurement(sequence, [&payload] { return payload; });
        }
        double const session = seconds_since(start);
        session_seconds += session;
        state.SetIterationTime(session);

        start = std::chrono::steady_clock::now();
        std::FILE* plain = std::fopen(plain_path.c_str(), "wb");
        char const header[8] = {'v', 'x', '3', 'm', 0, 0x20, 0, 0};
        for (int frame = 0; frame < frame_count; ++frame) {
            std::fwrite(header, 1, sizeof header, plain);
            std::fwrite(payload.data(), 1, payload.size(), plain);
        }
        std::fclose(plain);
        plain_seconds += seconds_since(start);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * frame_count * frame_bytes);
    state.counters["ratio_vs_fwrite"] = plain_seconds / session_seconds;
    std::filesystem::remove(session_path);
    std::filesystem::remove(plain_path);
}

}  // namespace

BENCHMARK(write_recording)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
