// Writing a recording of 200 measurements of 2 MiB, each figure a ratio against a baseline timed in the same
// run (above 1: faster than the baseline).
// - write_records: ready-made 2 MiB payloads through the record writer, against fwrite of the same bytes from
//   the same distinct buffers ("ratio_vs_fwrite").
// - write_measurements: real measurements, each holding one 1024 x 1024 uint16 frame, through the public
//   interface (serialise, compress, write), against fwrite of as many bytes and against snappy alone
//   compressing the same serialised bytes on one thread ("ratio_vs_snappy"), the bound of this path.
// - open_close_empty: creating and closing a session file with no measurement, against fopen, fwrite of the
//   same file's bytes and fclose.
#include "session_file_pimpl.hpp"

#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <benchmark/benchmark.h>
#include <snappy.h>

namespace {

using vexlar::data::SessionFile;

constexpr int frame_count = 200;
constexpr std::size_t frame_bytes = 2 * 1024 * 1024;
// More than a cache holds, so that neither side writes from warm memory.
constexpr int distinct_payloads = 16;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::filesystem::path const session_path = std::filesystem::temp_directory_path() / "hspex_benchmark.vx3s";
std::filesystem::path const plain_path = std::filesystem::temp_directory_path() / "hspex_benchmark.raw";

std::vector<std::shared_ptr<std::string const>> make_payloads() {
    std::vector<std::shared_ptr<std::string const>> payloads;
    for (int i = 0; i < distinct_payloads; ++i)
        payloads.push_back(std::make_shared<std::string const>(frame_bytes, static_cast<char>('A' + i)));
    return payloads;
}

// Plain fwrite of a recording: a record header and the payload per frame, frame i from payloads[i % n].
double write_plain(std::vector<std::shared_ptr<std::string const>> const& payloads) {
    auto const start = clock_type::now();
    std::FILE* plain = std::fopen(plain_path.c_str(), "wb");
    char const header[8] = {'v', 'x', '3', 'm', 0, 0x20, 0, 0};
    for (int frame = 0; frame < frame_count; ++frame) {
        auto const& payload = *payloads[frame % payloads.size()];
        std::fwrite(header, 1, sizeof header, plain);
        std::fwrite(payload.data(), 1, payload.size(), plain);
    }
    std::fclose(plain);
    return seconds_since(start);
}

// Runs `write_session` (timed), the plain baseline and `also` (untimed) once per iteration; reports the ratio.
template <class WriteSession, class Also = void (*)()>
void compare_with_fwrite(benchmark::State& state, WriteSession&& write_session, Also&& also = [] {}) {
    auto const payloads = make_payloads();
    double session_seconds = 0;
    double plain_seconds = 0;
    for (auto _ : state) {
        // Both sides write a new file: truncating the last run's file is no part of either.
        std::filesystem::remove(session_path);
        std::filesystem::remove(plain_path);
        auto const start = clock_type::now();
        write_session();
        double const session = seconds_since(start);
        session_seconds += session;
        state.SetIterationTime(session);
        plain_seconds += write_plain(payloads);
        also();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * frame_count * frame_bytes);
    state.counters["ratio_vs_fwrite"] = plain_seconds / session_seconds;
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(session_path)) / (1 << 20);
    std::filesystem::remove(session_path);
    std::filesystem::remove(plain_path);
}

void write_records(benchmark::State& state) {
    auto const payloads = make_payloads();
    compare_with_fwrite(state, [&] {
        SessionFile::pimpl file(session_path, SessionFile::IOmode::Overwrite, {});
        file.set_queue_performance(true, 20, 40, std::chrono::milliseconds(1000));
        for (std::uint32_t sequence = 0; sequence < frame_count; ++sequence) {
            if (!file.queue_measurement(sequence, payloads[sequence % payloads.size()])) {
                state.SkipWithError("the session file refused a record");
                break;
            }
        }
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

// Snappy alone on one thread over the serialised bytes of the measurements; only the compression is timed.
double compress_alone(std::vector<std::shared_ptr<vexlar::data::Measurement>> const& frames) {
    flatbuffers::FlatBufferBuilder builder(frame_bytes + 4096);
    std::string compressed;
    double seconds = 0;
    for (auto const& frame : frames) {
        builder.Clear();
        std::uint8_t* bytes = nullptr;
        std::uint32_t size = 0;
        frame->getFBBinary(&bytes, &size, false, frame->getName(), "", builder);
        auto const start = clock_type::now();
        snappy::Compress(reinterpret_cast<char const*>(bytes), size, &compressed);
        benchmark::DoNotOptimize(compressed.data());
        seconds += seconds_since(start);
    }
    return seconds;
}

void write_measurements(benchmark::State& state) {
    std::vector<std::shared_ptr<vexlar::data::Measurement>> frames;
    for (std::uint32_t sequence = 0; sequence < frame_count; ++sequence) frames.push_back(frame_measurement(sequence));
    double session_seconds = 0;
    double snappy_seconds = 0;
    compare_with_fwrite(
        state,
        [&] {
            auto const start = clock_type::now();
            {
                SessionFile file(session_path, SessionFile::IOmode::Overwrite, {});
                file.set_queue_performance(true, 20, 40, std::chrono::milliseconds(1000));
                for (auto const& frame : frames) {
                    if (!file.write(frame)) {
                        state.SkipWithError("the session file refused a frame");
                        break;
                    }
                }
            }
            session_seconds += seconds_since(start);
        },
        [&] { snappy_seconds += compress_alone(frames); });
    state.counters["ratio_vs_snappy"] = snappy_seconds / session_seconds;
}

void open_close_empty(benchmark::State& state) {
    double session_seconds = 0;
    double plain_seconds = 0;
    for (auto _ : state) {
        std::filesystem::remove(session_path);
        std::filesystem::remove(plain_path);
        auto start = clock_type::now();
        { SessionFile file(session_path, SessionFile::IOmode::Overwrite, {}); }
        double const session = seconds_since(start);
        session_seconds += session;
        state.SetIterationTime(session);

        std::ifstream written(session_path, std::ios::binary);
        std::string const bytes{std::istreambuf_iterator<char>(written), {}};
        start = clock_type::now();
        std::FILE* plain = std::fopen(plain_path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), plain);
        std::fclose(plain);
        plain_seconds += seconds_since(start);
    }
    state.counters["ratio_vs_fwrite"] = plain_seconds / session_seconds;
    std::filesystem::remove(session_path);
    std::filesystem::remove(plain_path);
}

}  // namespace

BENCHMARK(write_records)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(write_measurements)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(open_close_empty)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
