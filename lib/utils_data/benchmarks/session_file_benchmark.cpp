// Writing a recording of 200 measurements of 2 MiB, against plain fwrite of the same number of bytes in the
// same run; the counter "ratio_vs_fwrite" is the session file's share of fwrite's speed. `write_records`
// queues ready-made 2 MiB payloads (the record writer alone); `write_measurements` writes real measurements,
// each holding one 1024 x 1024 uint16 frame, through the public interface (serialisation included).
#include "session_file_pimpl.hpp"

#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"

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

// Plain fwrite of the recording's bytes: a record header and the payload per frame.
double write_plain(std::filesystem::path const& path, std::string const& payload) {
    auto const start = std::chrono::steady_clock::now();
    std::FILE* plain = std::fopen(path.c_str(), "wb");
    char const header[8] = {'v', 'x', '3', 'm', 0, 0x20, 0, 0};
    for (int frame = 0; frame < frame_count; ++frame) {
        std::fwrite(header, 1, sizeof header, plain);
        std::fwrite(payload.data(), 1, payload.size(), plain);
    }
    std::fclose(plain);
    return seconds_since(start);
}

// Runs `write_session` (timed) and the plain baseline once per iteration and reports both.
template <class WriteSession>
void compare_with_fwrite(benchmark::State& state, WriteSession&& write_session) {
    auto const directory = std::filesystem::temp_directory_path();
    auto const session_path = directory / "hspex_benchmark.vx3s";
    auto const plain_path = directory / "hspex_benchmark.raw";
    std::string const payload(frame_bytes, '\x5a');
    double session_seconds = 0;
    double plain_seconds = 0;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        write_session(session_path);
        double const session = seconds_since(start);
        session_seconds += session;
        state.SetIterationTime(session);
        plain_seconds += write_plain(plain_path, payload);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * frame_count * frame_bytes);
    state.counters["ratio_vs_fwrite"] = plain_seconds / session_seconds;
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(session_path)) / (1 << 20);
    std::filesystem::remove(session_path);
    std::filesystem::remove(plain_path);
}

void write_records(benchmark::State& state) {
    std::string const payload(frame_bytes, '\x5a');
    compare_with_fwrite(state, [&](std::filesystem::path const& path) {
        SessionFile::pimpl file(path, SessionFile::IOmode::Overwrite, {});
        file.set_queue_performance(true, 20, 40, std::chrono::milliseconds(1000));
        for (std::uint32_t sequence = 0; sequence < frame_count; ++sequence)
            file.queue_measurement(sequence, [&payload] { return payload; });
    });
}

std::shared_ptr<vexlar::data::Measurement> frame_measurement(std::uint32_t sequence) {
    using namespace vexlar::data;
    auto const now = std::chrono::system_clock::now();
    auto measurement = std::make_shared<Measurement>(
        "", "frame", 10.0, AssemblyData::currentAssemblyData(),
        std::make_shared<ProductData const>(ProductData{"Baltora1", "SN-1"}), now, now, "init_factory", nullptr,
        nullptr, nullptr, nullptr, "", "", "bench", sequence, 1u, 1, sequence, Measurement::capability_set{}, true,
        OperatingMode::Internal, 25.0);
    auto frame = GenericData<std::uint16_t>::create(1024, 1024, 1, {0, false, std::nullopt, false});
    // Sensor-like noise, so that compression cannot shrink the frame.
    std::uint32_t state = 2463534242u + sequence;
    for (std::uint64_t i = 0; i < frame->length(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        frame->get_data()[i] = static_cast<std::uint16_t>(state);
    }
    measurement->addDataElement("raw", {frame->freeze()});
    return measurement;
}

void write_measurements(benchmark::State& state) {
    std::vector<std::shared_ptr<vexlar::data::Measurement>> frames;
    for (std::uint32_t sequence = 0; sequence < frame_count; ++sequence) frames.push_back(frame_measurement(sequence));
    compare_with_fwrite(state, [&](std::filesystem::path const& path) {
        SessionFile file(path, SessionFile::IOmode::Overwrite, {});
        file.set_queue_performance(true, 20, 40, std::chrono::milliseconds(1000));
        for (auto const& frame : frames) file.write(frame);
    });
}

}  // namespace

BENCHMARK(write_records)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(write_measurements)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
