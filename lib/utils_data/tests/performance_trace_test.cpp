/*
 * Checks how profiling records become rows of a CSV file: its name, its place, the row format, and
 * what happens when the file can't be opened or its name is taken. Each case first enters a folder
 * of its own with enter_folder, which installs the settings and changes the working directory,
 * then makes a performance_trace and passes it maps built by profiled. The results are read back
 * from disk with files_below and lines_of, and log messages from a scoped_capture. Settings and
 * working directory belong to the whole process, which is why the bodies are plain functions run
 * in fresh processes.
 */
#include "vexlar/data/performance_trace.hpp"

#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/ProfileData.h"
#include "vexlar/data/StringData.h"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::data {
namespace {

namespace fs = std::filesystem;
using items_t = std::map<std::string, std::vector<std::shared_ptr<IData const>>>;

// Step i is stamped 1000 + i microseconds, so the steps {"a", "WorkerReturn"} are expected in a
// row as a;1000;WorkerReturn;1001.
items_t profiled(std::uint64_t id, std::vector<std::string> const& steps) {
    auto record = std::make_shared<ProfileData>(id);
    for (std::size_t i = 0; i < steps.size(); ++i)
        record->addProcessingStep(steps[i], time_point(std::chrono::microseconds(1000 + i)));
    return {{"profiling", {record}}};
}

// The trace's settings are read from the process's settings, and the file lands in the working directory: each
// case runs in a process of its own, in a folder of its own.
fs::path enter_folder(std::string const& name, hspex_test::settings_properties const& properties) {
    // Static, so that the settings directory outlives this call and is still there when the trace
    // reads its settings.
    static std::unique_ptr<hspex_test::settings_directory> settings;
    settings = std::make_unique<hspex_test::settings_directory>(name + "_" + std::to_string(::getpid()), properties);
    common::settings_file::instance(settings->path.string());
    auto const folder = fs::temp_directory_path() / ("hspex_trace_" + name + "_" + std::to_string(::getpid()));
    // A process id can come round again, so leftovers of an earlier run are removed before files
    // are counted.
    fs::remove_all(folder);
    fs::create_directories(folder / "inner");
    // The working directory is one level below the returned folder, so a file written through
    // "../" still lands where files_below finds it.
    fs::current_path(folder / "inner");
    return folder;
}

// Every file below `folder`, relative to it.
std::vector<std::string> files_below(fs::path const& folder) {
    std::vector<std::string> files;
    for (auto const& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).string());
    // Directory iteration has no fixed order, and callers pick files by index.
    std::ranges::sort(files);
    return files;
}

std::vector<std::string> lines_of(fs::path const& file) {
    // A file that can't be opened gives no lines, which then shows up as a failed comparison in
    // the caller.
    std::ifstream stream(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Both the level and the whole text have to match; a message that merely contains the text doesn't
// count.
bool logged(hspex_test::scoped_capture const& capture, common::level level, std::string const& text) {
    auto const entries = capture.entries();
    return std::ranges::any_of(entries, [&](auto const& entry) { return entry.level == level && entry.text == text; });
}

void writes_rows_in_order() {
    auto const folder = enter_folder("rows", {{"profiling_path", "tr_"}});
    performance_trace trace;
    hspex_test::scoped_capture capture;
    // The file is made at the first record, not with the trace, so this map leaves the folder
    // empty.
    writeProfilingRecordsToDisk({{"other", {std::make_shared<StringData>("x")}}}, trace);
    EXPECT_TRUE(files_below(folder).empty()) << "a map without a record creates no file";
    writeProfilingRecordsToDisk(profiled(41, {"a", "WorkerReturn"}), trace);
    writeProfilingRecordsToDisk(profiled(42, {"b"}), trace);
    auto const files = files_below(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(inner/tr_\d{8}_\d{6}\.csv)"))) << files[0];
    // substr(6) cuts the leading "inner/", because the message names the file relative to the
    // working directory.
    EXPECT_TRUE(logged(capture, common::level::info, "Writing performance log to ./" + files[0].substr(6)));
    // The trace is still alive here, so rows have to reach the disk as they are written, not when
    // the trace is destroyed.
    EXPECT_EQ(lines_of(folder / files[0]),
              (std::vector<std::string>{"ID;41;a;1000;WorkerReturn;1001", "ID;42;b;1000"}));
}

TEST(PerformanceTrace, WritesOneRowPerRecordInOrder) { HSPEX_IN_FRESH_PROCESS(writes_rows_in_order()); }

// With a refused prefix exactly one warning is expected, and with no setting none; the default
// name is used in both cases.
void uses_the_default_prefix(hspex_test::settings_properties const& properties, bool warned) {
    auto const folder = enter_folder("default", properties);
    performance_trace trace;
    hspex_test::scoped_capture capture;
    writeProfilingRecordsToDisk(profiled(1, {"a"}), trace);
    auto const files = files_below(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(inner/hspex_performance_trace_\d{8}_\d{6}\.csv)")))
        << files[0];
    auto const entries = capture.entries();
    EXPECT_EQ(std::ranges::count(entries, common::level::warning, &hspex_test::capturing_sink::entry::level),
              warned ? 1 : 0);
}

TEST(PerformanceTrace, WithoutTheSettingTheDefaultPrefixIsUsed) {
    HSPEX_IN_FRESH_PROCESS(uses_the_default_prefix({}, false));
}

// The file stays below the working directory, whatever the setting says.
TEST(PerformanceTrace, APrefixLeavingTheWorkingDirectoryIsNotUsed) {
    // The second prefix goes down one folder and then up two, so it ends one level above the
    // working directory although it doesn't begin with "..".
    for (char const* prefix : {"../up_", "inner/../../up_", "/tmp/abs_"})
        HSPEX_IN_FRESH_PROCESS(uses_the_default_prefix({{"profiling_path", prefix}}, true));
}

void retries_a_file_that_cannot_be_opened() {
    auto const folder = enter_folder("retry", {{"profiling_path", "later/tr_"}});
    performance_trace trace;
    hspex_test::scoped_capture capture;
    // The folder "later" doesn't exist yet, so opening fails and an error is logged. This record
    // is lost: once the folder is there, the file holds only the row of record 2.
    writeProfilingRecordsToDisk(profiled(1, {"a"}), trace);
    EXPECT_TRUE(files_below(folder).empty());
    EXPECT_TRUE(logged(capture, common::level::error, "Could not open performance log file for writing!"));
    fs::create_directories(folder / "inner" / "later");
    writeProfilingRecordsToDisk(profiled(2, {"b"}), trace);
    auto const files = files_below(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lines_of(folder / files[0]), std::vector<std::string>{"ID;2;b;1000"});
}

TEST(PerformanceTrace, AFileThatCannotBeOpenedIsTriedAgainAtTheNextRow) {
    HSPEX_IN_FRESH_PROCESS(retries_a_file_that_cannot_be_opened());
}

// Builds the stamp used in the trace's file names, in UTC, as 8 digits, an underscore and 6
// digits. A local time here would miss the names that the trace is about to try.
std::string utc_stamp(std::chrono::system_clock::time_point time) {
    std::time_t const seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
    return stamp;
}

// Another writer's files, "tr_<stamp>.csv" and "tr_<stamp>_2.csv", for each second of the next ten: the two
// traces made meanwhile leave them as they are and take the next free numbers.
void never_truncates_an_existing_file() {
    auto const folder = enter_folder("taken", {{"profiling_path", "tr_"}});
    auto const now = std::chrono::system_clock::now();
    std::vector<std::string> taken;
    // Ten seconds leave room for a slow run, since the trace takes its stamp some time after now
    // was read.
    for (int second = 0; second < 10; ++second)
        for (char const* number : {"", "_2"}) {
            taken.push_back("inner/tr_" + utc_stamp(now + std::chrono::seconds(second)) + number + ".csv");
            std::ofstream(folder / taken.back()) << "other writer\n";
        }
    performance_trace first;
    performance_trace second;
    writeProfilingRecordsToDisk(profiled(1, {"a"}), first);
    writeProfilingRecordsToDisk(profiled(2, {"b"}), second);
    // The first trace already has its file, so this row joins ID 1 there and no third file
    // appears.
    writeProfilingRecordsToDisk(profiled(3, {"c"}), first);
    std::vector<std::vector<std::string>> made;
    std::vector<std::string> made_names;
    for (auto const& file : files_below(folder)) {
        if (std::ranges::find(taken, file) != taken.end()) {
            EXPECT_EQ(lines_of(folder / file), std::vector<std::string>{"other writer"}) << file;
            continue;
        }
        // With the plain name and _2 taken, the next number is 3. If both traces start within one
        // second the other gets 4; otherwise both may end in _3 under different stamps.
        EXPECT_TRUE(std::regex_match(file, std::regex(R"(inner/tr_\d{8}_\d{6}_[34]\.csv)"))) << file;
        made_names.push_back(file);
        made.push_back(lines_of(folder / file));
    }
    ASSERT_EQ(made.size(), 2u);
    EXPECT_NE(made_names[0], made_names[1]);
    // File names don't tell which trace made them, so the contents are sorted before the
    // comparison.
    std::ranges::sort(made);
    EXPECT_EQ(made, (std::vector<std::vector<std::string>>{{"ID;1;a;1000", "ID;3;c;1000"}, {"ID;2;b;1000"}}));
}

TEST(PerformanceTrace, AnExistingFileIsNeverTruncated) { HSPEX_IN_FRESH_PROCESS(never_truncates_an_existing_file()); }

// Two traces keep two files (created in two working directories, so that their names differ within a
// second); rows of many threads stay whole and go to their own trace's file.
void traces_keep_their_own_files() {
    auto const folder = enter_folder("threads", {{"profiling_path", "tr_"}});
    performance_trace even;
    // This first write opens the file while "inner" is the working directory; later rows still go
    // there after the directory changes.
    writeProfilingRecordsToDisk(profiled(0, {"a"}), even);
    fs::create_directories(folder / "odd");
    fs::current_path(folder / "odd");
    performance_trace odd;
    writeProfilingRecordsToDisk(profiled(1, {"a"}), odd);
    std::vector<std::thread> writers;
    for (std::uint64_t id = 0; id < 8; ++id)
        writers.emplace_back([&, id] {
            for (int row = 0; row < 50; ++row)
                writeProfilingRecordsToDisk(profiled(id, {"step_" + std::to_string(id), "WorkerReturn"}),
                                            id % 2 == 0 ? even : odd);
        });
    for (auto& writer : writers) writer.join();
    auto const files = files_below(folder);
    ASSERT_EQ(files.size(), 2u);
    for (auto const& [file, ids] : {std::pair{files[0], "[0246]"}, std::pair{files[1], "[1357]"}}) {
        EXPECT_EQ(file.substr(0, file.find('/')), ids == std::string("[0246]") ? "inner" : "odd");
        auto const lines = lines_of(folder / file);
        // Four ids with 50 rows each make 200, plus the one row written before the threads
        // started.
        EXPECT_EQ(lines.size(), 201u) << file;
        // The \1 repeats the captured id, so ID;3 has to be followed by step_3. A row mixed from
        // two threads or sent to the other trace fails the match; the a;1000 branch admits the
        // first row.
        std::regex const row("ID;(" + std::string(ids) + R"();(step_\1;1000;WorkerReturn;1001|a;1000))");
        for (auto const& line : lines) EXPECT_TRUE(std::regex_match(line, row)) << line;
    }
}

TEST(PerformanceTrace, EachTraceKeepsItsOwnFileAndRowsStayWhole) {
    HSPEX_IN_FRESH_PROCESS(traces_keep_their_own_files());
}

}  // namespace
}  // namespace vexlar::data
