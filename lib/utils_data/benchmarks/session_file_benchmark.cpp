// Writing a recording of 200 measurements of 2 MiB against fwrite of the same bytes, both timed in the same
// repetition. Each repetition runs the two sides in alternating order (ABBA), each after a `sync`, so that
// neither meets the write-back of what the other dirtied; one untimed call of each side comes first, so that
// every buffer is allocated and touched. Reported: min and median of the per-repetition ratio fwrite time /
// session time (1 means as fast as fwrite).
// - write_records: ready-made 2 MiB payloads through the record writer, against fwrite of the same records
//   (header and payload) from the same distinct buffers.
// - write_measurements: measurements holding one 1024 x 1024 uint16 frame through the public interface
//   (serialise, compress, write), against fwrite of the records the session file holds, and against snappy
//   alone on one thread over the same serialised bytes ("snappy_vs_session": how much faster it is).
// - open_close_empty: creating and closing a session file with no measurement, against fopen, fwrite of the
//   same file's bytes and fclose.
// The writer's memory: the growth of the resident set during a session side, at its peak ("writer_payloads",
// in records of the file).
// The files go to the folder named by --folder=PATH or HSPEX_BENCHMARK_FOLDER, else the current folder.
#include "session_file_pimpl.hpp"

#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"

#include "hspex_test/paired_timing.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <snappy.h>

namespace {

using vexlar::data::SessionFile;

constexpr int frame_count = 200;
constexpr std::size_t frame_bytes = 2 * 1024 * 1024;
// More than a cache holds, so that neither side writes from warm memory.
constexpr int distinct_payloads = 16;

using hspex_test::seconds_of;

std::filesystem::path folder = std::filesystem::current_path();

std::filesystem::path session_path() { return folder / "hspex_benchmark.vx3s"; }
std::filesystem::path plain_path() { return folder / "hspex_benchmark.raw"; }

// The resident set in bytes: now ("VmRSS:") or at its peak since the last reset_peak ("VmHWM:").
std::size_t resident(std::string const& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stoul(line.substr(field.size())) * 1024;
    return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Each side writes a new file, and starts with nothing of the other side's left to write back.
void fresh_start() {
    std::filesystem::remove(session_path());
    std::filesystem::remove(plain_path());
    ::sync();
}

// Times `session` and `plain` `state.iterations()` times in ABBA order after one untimed call of each;
// reports min and median of plain / session per repetition. `also` runs once per repetition, untimed here.
template <class Session, class Plain, class Also = void (*)()>
void compare_with_fwrite(
    benchmark::State& state, Session&& session, Plain&& plain, Also&& also = [] {}) {
    fresh_start();
    session();
    fresh_start();
    plain();
    std::vector<double> ratios;
    double session_total = 0;
    for (auto _ : state) {
        double session_seconds = 0;
        double plain_seconds = 0;
        auto const run_session = [&] {
            fresh_start();
            session_seconds = session();
        };
        auto const run_plain = [&] {
            fresh_start();
            plain_seconds = plain();
        };
        if (ratios.size() % 2 == 0) {
            run_session();
            run_plain();
        } else {
            run_plain();
            run_session();
        }
        also();
        state.SetIterationTime(session_seconds);
        session_total += session_seconds;
        ratios.push_back(plain_seconds / session_seconds);
    }
    state.counters["session_s"] = session_total / static_cast<double>(ratios.size());
    hspex_test::report_ratios(state, "ratio", std::move(ratios));
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(session_path())) / (1 << 20);
    std::filesystem::remove(session_path());
    std::filesystem::remove(plain_path());
}

// Plain fwrite of a recording: a record header and the payload per frame, frame i from payloads[i % n].
double write_plain(std::vector<std::shared_ptr<std::string const>> const& payloads) {
    return seconds_of([&] {
        std::FILE* plain = std::fopen(plain_path().c_str(), "wb");
        for (int frame = 0; frame < frame_count; ++frame) {
            auto const& payload = *payloads[frame % payloads.size()];
            auto const length = static_cast<std::uint32_t>(payload.size());
            char const header[8] = {'v',
                                    'x',
                                    '3',
                                    'm',
                                    static_cast<char>(length >> 24),
                                    static_cast<char>(length >> 16),
                                    static_cast<char>(length >> 8),
                                    static_cast<char>(length)};
            std::fwrite(header, 1, sizeof header, plain);
            std::fwrite(payload.data(), 1, payload.size(), plain);
        }
        std::fclose(plain);
    });
}

void write_records(benchmark::State& state) {
    std::vector<std::shared_ptr<std::string const>> payloads;
    for (int i = 0; i < distinct_payloads; ++i)
        payloads.push_back(std::make_shared<std::string const>(frame_bytes, static_cast<char>('A' + i)));
    compare_with_fwrite(
        state,
        [&] {
            return seconds_of([&] {
                SessionFile::pimpl file(session_path(), SessionFile::IOmode::Overwrite, {});
                file.set_queue_performance(true, 20, 40, std::chrono::milliseconds(1000));
                for (std::uint32_t sequence = 0; sequence < frame_count; ++sequence) {
                    if (!file.queue_measurement(sequence, payloads[sequence % payloads.size()])) {
                        state.SkipWithError("the session file refused a record");
                        break;
                    }
                }
            });
        },
        [&] { return write_plain(payloads); });
}

std::shared_ptr<vexlar::data::Measurement> frame_measurement(std::uint32_t sequence) {
    using namespace vexlar::data;
    auto const now = std::chrono::system_clock::now();
    auto measurement =
        std::make_shared<Measurement>("", "frame", 10.0, AssemblyData::currentAssemblyData(),
                                      std::make_shared<ProductData const>(ProductData{"Baltora1", "SN-1"}), now, now,
                                      "init_factory", nullptr, nullptr, nullptr, nullptr, "", "", "bench", sequence, 1u,
                                      1, sequence, Measurement::capability_set{}, true, OperatingMode::Internal, 25.0);
    auto frame = GenericData<std::uint16_t>::create(1024, 1024, 1, {0, false, std::nullopt, false});
    // Sensor-like noise, so that compression cannot shrink the frame.
    std::uint32_t state = 2463534242u + sequence;
    std::uint16_t* const pixels = frame->get_data();
    for (std::uint64_t i = 0, length = frame->length(); i < length; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        pixels[i] = static_cast<std::uint16_t>(state);
    }
    measurement->addDataElement("raw", {frame->freeze()});
    return measurement;
}

void write_measurements(benchmark::State& state) {
    std::vector<std::shared_ptr<vexlar::data::Measurement>> frames;
    for (std::uint32_t sequence = 0; sequence < frame_count; ++sequence) frames.push_back(frame_measurement(sequence));
    // The serialised bytes, and the records the session file holds (compressed), made once.
    std::vector<std::string> serialised;
    std::vector<std::shared_ptr<std::string const>> records;
    flatbuffers::FlatBufferBuilder builder(frame_bytes + 4096);
    for (auto const& frame : frames) {
        builder.Clear();
        std::uint8_t* bytes = nullptr;
        std::uint32_t size = 0;
        frame->getFBBinary(&bytes, &size, false, frame->getName(), "", builder);
        serialised.emplace_back(reinterpret_cast<char const*>(bytes), size);
        records.push_back(std::make_shared<std::string const>(frame->dump(false)));
    }
    // Snappy alone on one thread, into an output kept at its largest size.
    std::string compressed(snappy::MaxCompressedLength(serialised.front().size()), '\0');
    auto const compress_alone = [&] {
        return seconds_of([&] {
            for (auto const& bytes : serialised) {
                std::size_t length = 0;
                snappy::RawCompress(bytes.data(), bytes.size(), compressed.data(), &length);
                benchmark::DoNotOptimize(compressed.data());
            }
        });
    };
    compress_alone();
    double snappy_seconds = 0;
    std::size_t peak_growth = 0;
    compare_with_fwrite(
        state,
        [&] {
            reset_peak();
            auto const before = resident("VmRSS:");
            double const seconds = seconds_of([&] {
                SessionFile file(session_path(), SessionFile::IOmode::Overwrite, {});
                file.set_queue_performance(true, 20, 40, std::chrono::milliseconds(1000));
                for (auto const& frame : frames) {
                    if (!file.write(frame)) {
                        state.SkipWithError("the session file refused a frame");
                        break;
                    }
                }
            });
            // The counters are read apart: a peak read below the level before means no growth.
            peak_growth = std::max(peak_growth, std::max(resident("VmHWM:"), before) - before);
            return seconds;
        },
        [&] { return write_plain(records); }, [&] { snappy_seconds += compress_alone(); });
    state.counters["writer_payloads"] = static_cast<double>(peak_growth) / static_cast<double>(records.front()->size());
    state.counters["snappy_vs_session"] =
        state.counters["session_s"] / (snappy_seconds / static_cast<double>(state.iterations()));
}

void open_close_empty(benchmark::State& state) {
    std::string bytes;
    compare_with_fwrite(
        state,
        [&] {
            double const seconds =
                seconds_of([] { SessionFile file(session_path(), SessionFile::IOmode::Overwrite, {}); });
            std::ifstream written(session_path(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(written), {});
            return seconds;
        },
        [&] {
            return seconds_of([&] {
                std::FILE* plain = std::fopen(plain_path().c_str(), "wb");
                std::fwrite(bytes.data(), 1, bytes.size(), plain);
                std::fclose(plain);
            });
        });
}

}  // namespace

BENCHMARK(write_records)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(write_measurements)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(open_close_empty)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) {
    if (char const* named = std::getenv("HSPEX_BENCHMARK_FOLDER")) folder = named;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--folder=", 9) == 0)
            folder = argv[i] + 9;
        else
            rest.push_back(argv[i]);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
