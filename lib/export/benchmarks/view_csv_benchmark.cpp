// The CSV file of a view's data output against the plainest way to the same text: std::to_chars (general, six
// significant digits) of every value into memory, then fwrite of that text into the same folder; paired in every
// repetition (hspex_test/paired_timing.hpp): vs_to_chars_fwrite_min and _median are the writer's time over the
// baseline's. The output is 2048 x 2048 floats of one channel, smooth values with noise as a plug-in gives them.
#include "vexlar/export/view_exporter.hpp"

#include "hspex_test/paired_timing.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t columns = 2048, rows = 2048;

fs::path folder() {
    static fs::path const made = [] {
        fs::path path = fs::temp_directory_path() / ("hspex_view_csv_benchmark_" + std::to_string(::getpid()));
        fs::create_directories(path);
        return path;
    }();
    return made;
}

std::vector<float> values() {
    std::vector<float> made(columns * rows);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.01F, 0.01F);
    for (std::size_t i = 0; i < made.size(); ++i)
        made[i] = 0.2F + static_cast<float>(i % columns) / static_cast<float>(columns) + noise(random);
    return made;
}

void csv_of_a_data_output(benchmark::State& state) {
    auto const data = values();
    fs::path const csv = folder() / "view.csv";
    fs::path const baseline_file = folder() / "baseline.csv";
    std::string text;
    auto const to_chars_fwrite = [&] {
        text.resize(data.size() * 16 + rows);
        char* out = text.data();
        for (std::uint64_t row = 0; row < rows; ++row) {
            for (std::uint64_t column = 0; column < columns; ++column) {
                out = std::to_chars(out, out + 32, static_cast<double>(data[row * columns + column]),
                                    std::chars_format::general, 6)
                          .ptr;
                *out++ = ';';
            }
            *out++ = '\n';
        }
        std::FILE* file = std::fopen(baseline_file.c_str(), "wb");
        if (file == nullptr) return;
        std::fwrite(text.data(), 1, static_cast<std::size_t>(out - text.data()), file);
        std::fclose(file);
    };
    hspex_test::paired(state, [&] { vexlar::processing::write_csv_channel(csv, data.data(), columns, rows, 1, 0); },
                       {{"to_chars_fwrite", to_chars_fwrite}});
    state.SetItemsProcessed(static_cast<std::int64_t>(data.size()) * state.iterations());
}

BENCHMARK(csv_of_a_data_output)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(folder());
    return 0;
}
