/*
 * Checks that one TIFF and one ENVI exporter, each shared by several threads, write the same files
 * as a serial run. export_all fills one folder in either way, and the test then compares the two
 * folders file by file. ENVI files must agree byte for byte, while TIFF files go through
 * timeless_pages first.
 */
#include "export_readers.hpp"
#include "export_shots.hpp"

#include "vexlar/export/envi_exporter.hpp"
#include "vexlar/export/tiff_exporter.hpp"

#include "hspex_test/gate.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;

// Each export is named after its thread and round, so no two of them aim at the same file.
constexpr int threads = 8;
constexpr int applies = 10;

// A file's pages as tiffdump sees them without the tags that carry the time of writing, and their samples.
std::string timeless_pages(fs::path const& path) {
    std::string const bytes = file_bytes(path);
    std::string kept;
    for (auto const& page : directories(path)) {
        std::istringstream lines(page);
        for (std::string line; std::getline(lines, line);)
            if (!line.starts_with("DateTime (306)") && !line.starts_with("700 (0x2bc)")) kept += line + "\n";
        // Takes the number out of a value such as "1<1234>" by dropping the first two characters
        // and the last, which leaves 1234. A page without the tag counts as 0.
        auto const number = [&](std::string const& name) {
            auto const value = tag(page, name).value_or("1<0>");
            return std::stoull(value.substr(2, value.size() - 3));
        };
        kept += bytes.substr(number("StripOffsets (273)"), number("StripByteCounts (279)"));
    }
    return kept;
}

// Every measurement of one thread and round, exported by one TIFF and one ENVI exporter into `folder`.
void export_all(fs::path const& folder, bool parallel) {
    auto const settings = export_settings(folder, {.add_fullres_pan = true});
    TiffExporter const tiff(
        settings, std::make_shared<TiffExportSettings const>(TiffFormat::MultiPage, CompressionAlgorithm::None));
    EnviExporter const envi(settings, std::make_shared<EnviExportSettings const>());
    // Builds a new measurement on each call, so the threads share only the two exporters and their
    // settings.
    auto const one = [&](int thread, int round) {
        auto measurement =
            shot(ramp<std::uint16_t>(16, 12, 6), named("t" + std::to_string(thread) + "_" + std::to_string(round)));
        measurement->addDataElement("pan", {ramp<std::uint16_t>(32, 24, 1)});
        EXPECT_TRUE(tiff.apply(measurement));
        EXPECT_TRUE(envi.apply(measurement));
    };
    if (!parallel) {
        for (int thread = 0; thread < threads; ++thread)
            for (int round = 0; round < applies; ++round) one(thread, round);
        return;
    }
    // The order of declarations matters: the threads are destroyed first, which joins them, while
    // the gate, the lambda and the exporters they refer to still exist. The function therefore
    // returns only when every file is written.
    hspex_test::gate start;
    std::vector<std::jthread> running;
    for (int thread = 0; thread < threads; ++thread)
        running.emplace_back([&, thread] {
            // Holds each thread until the gate opens, so that the exports overlap instead of
            // starting one by one.
            start.pass();
            for (int round = 0; round < applies; ++round) one(thread, round);
        });
    start.open();
}

TEST(ExportConcurrency, ParallelAppliesWriteWhatASerialRunWrites) {
    HSPEX_SKIP_WITHOUT_TOOLS("tiffdump");
    fs::path const root = scratch("concurrency");
    export_all(root / "serial", false);
    export_all(root / "parallel", true);
    auto const serial = files_below(root / "serial");
    // Five files per export: a multi-page TIFF, the cube's ENVI pair and the full pan's ENVI pair,
    // 8 * 10 * 5 = 400 in all.
    ASSERT_EQ(serial.size(), std::size_t{threads * applies * 5});
    ASSERT_EQ(files_below(root / "parallel"), serial);
    for (auto const& file : serial) {
        // Compared with == inside EXPECT_TRUE, so a difference prints the file's name and not its
        // contents.
        if (file.ends_with(".tiff"))
            EXPECT_TRUE(timeless_pages(root / "parallel" / file) == timeless_pages(root / "serial" / file)) << file;
        else
            EXPECT_TRUE(file_bytes(root / "parallel" / file) == file_bytes(root / "serial" / file)) << file;
    }
}

}  // namespace
}  // namespace vexlar::processing
