// hostPrepareSprad over a 2048 × 1088 uint16 raw frame (all inputs uint16) against memcpy of the bytes it reads
// and writes (five inputs of 2 bytes, outputs of 4 and 2 bytes: 16 bytes per element), copied in as many
// slices as the preparation has ranges, on the same "Processing" pool.
#include "vexlar/baltora_common/processing_thread_pool.hpp"
#include "vexlar/baltora_common/sprad_preparation.hpp"
#include "vexlar/common/settings_file.hpp"

#include "pooled_memcpy.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using vexlar::data::GenericData;
using vexlar::data::MemoryFactory;

constexpr std::uint64_t rows = 1088, columns = 2048;
constexpr int ranges = 8;  // the default of "processing_thread_count"

std::shared_ptr<GenericData<std::uint16_t>> counts(std::mt19937& random, int low, int high) {
    auto array = GenericData<std::uint16_t>::create(rows, columns, 1, MemoryFactory::host_args());
    std::uniform_int_distribution<int> values(low, high);
    for (std::uint64_t i = 0; i < rows * columns; ++i)
        array->get_data()[i] = static_cast<std::uint16_t>(values(random));
    return array;
}

void host_prepare_sprad_against_memcpy(benchmark::State& state) {
    // The pool of the default size, whatever the other cases of this program left.
    vexlar::common::settings_file::instance("").force_property("processing_thread_count", std::to_string(ranges));
    vexlar::baltora_common::getProcessingThreadPool()->join();

    std::mt19937 random(5);
    auto const prepared = GenericData<float>::create(rows, columns, 1, MemoryFactory::host_args());
    auto const prepared_info = GenericData<std::uint16_t>::create(rows, columns, 1, MemoryFactory::host_args());
    auto const raw = counts(random, 0, 4095), dark = counts(random, 80, 120), dark_info = counts(random, 0, 1),
               white = counts(random, 2000, 4000), sprad_dark = counts(random, 80, 120),
               no_flags = counts(random, 0, 0);

    std::size_t const bytes = rows * columns * 16;
    hspex_test::paired(state,
                       [&] {
                           vexlar::baltora_common::hostPrepareSprad(prepared, prepared_info, raw, dark, dark_info,
                                                                    white, no_flags, sprad_dark, no_flags, 1.0, 1.0);
                           benchmark::DoNotOptimize(prepared->get_data());
                       },
                       {pooled_memcpy(bytes, ranges)});
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

BENCHMARK(host_prepare_sprad_against_memcpy)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
