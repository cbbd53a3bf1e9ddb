// Saves that never destroy a file, and failed loads and saves that say which path failed and why, seen
// through the C interface.
#include "export_setup.hpp"
#include "last_error.hpp"
#include "measurement_handle.hpp"
#include "stores.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/session_file.hpp"

#include "hspex.h"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/file_size_limit.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar;
using namespace vexlar::data;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using hspex_test::file_size_limit;

// Reads in binary and follows symbolic links, so for a link it returns what the target holds. A
// path that cannot be opened gives an empty string, just like an empty file, which is why a
// comparison of two results proves little unless one of them is known to hold data.
std::string file_bytes(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A measurement whose data does not compress, so that its file is about as large as its array.
std::shared_ptr<Measurement> measurement(std::string const& name, std::size_t rows = 200) {
    auto made =
        std::make_shared<Measurement>("/data/shots", name, 12.5, AssemblyData::currentAssemblyData(),
                                      std::make_shared<ProductData const>(ProductData{"Baltora1", "SN-0042"}),
                                      time_point{1'700'000'000'000'000'000ns}, time_point{}, "init_factory_abc",
                                      nullptr, nullptr, nullptr, nullptr, "", "first", "field_a", 1u, 1u, 1, 1,
                                      Measurement::capability_set{}, true, OperatingMode::Internal, std::nullopt);
    // Each sample takes 2 bytes, so the default of 200 rows gives 200 * 300 * 2 = 120,000 bytes
    // and 400 rows give 240,000. The size limits in the tests below are chosen against these
    // numbers, so a smaller default could let a save fit that is meant to fail.
    auto raw = GenericData<uint16_t>::create(rows, 300, 1, MemoryFactory::FactoryArgs{});
    // The fixed seed gives the same samples in each run; two measurements with equal rows differ
    // only in what the caller sets, such as name or comment.
    std::mt19937 random(7);
    for (uint64_t i = 0; i < raw->length(); ++i) raw->get_data()[i] = static_cast<uint16_t>(random());
    made->addDataElement("raw", {raw});
    return made;
}

using handle = sdk_test::measurement_handle;

// Gives each test a folder of its own, named after the test, so that checks of the complete folder
// contents see only what that test wrote.
class FileSafety : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("hspex_file_safety_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that was killed before TearDown leaves its folder behind; old files there would
        // break the first save without overwriting and the checks for an empty folder.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path folder;
};

// A path as the messages show it: whole up to 100 bytes, else its first 30 bytes, "..." and its last 67.
std::string shown(fs::path const& path) {
    // 30 + 3 + 67 = 100, so a shortened path is as long as the longest one shown whole. A path of
    // 101 bytes loses the 4 bytes after its first 30. The kept end is what lets tests look for a
    // file name in a message. This must cut exactly as the library does, since expected texts are
    // built with it.
    std::string const text = path.string();
    if (text.size() <= 100) return text;
    return text.substr(0, 30) + "..." + text.substr(text.size() - 67);
}

}  // namespace

namespace {

// The measurement of `measurement` with a processed cube of 3 bands, 450 to 470 nm, as every exporter takes it.
std::shared_ptr<Measurement> processed(std::string const& name) {
    // 8 rows keep the files small, as the exports are repeated several times for each road. The
    // cube has the same 8 by 300 extent as the raw data, with a third dimension of 3 to go with
    // the three wavelengths.
    auto made = measurement(name, 8);
    std::vector<uint16_t> samples(8 * 300 * 3);
    // The 8 * 300 * 3 = 7200 samples count from 0 to 7199, which fits 16 bits without wrapping.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i);
    auto cube = GenericData<uint16_t>::create(8, 300, 3, MemoryFactory::FactoryArgs{});
    std::ranges::copy(samples, cube->get_data());
    made->addDataElement("cube", {std::make_shared<ProcDataGen>(std::make_shared<Cube>(
                                     std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{450, 460, 470}),
                                     cube->freeze(), CaptureMode::Cube_Reflectance))});
    return made;
}

// Every file below `folder`, by its path relative to it.
std::set<std::string> files_below(fs::path const& folder) {
    // A set makes comparisons independent of the order in which the directory is walked. Paths
    // stay relative so that names found in one folder can be used again in another, subfolders
    // included.
    std::set<std::string> names;
    for (auto const& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory()) names.insert(fs::relative(entry.path(), folder).string());
    return names;
}

// One way to write a measurement into a folder, overwriting or not.
struct export_road {
    std::string name;
    // Returns the status of the C call that failed, or status_ok; the measurement is passed as its
    // integer handle.
    std::function<int(int measurement, fs::path const& folder, bool overwrite)> run;
    bool can_refuse_overwriting;  // the road has a switch for overwriting
};

// Makes the exporter, applies it to the measurement and frees it (which completes what it holds).
template <class Create>
int export_once(int measurement, Create create) {
    int exporter = 0;
    // When creation fails there is no exporter to apply or free, so its status is the result.
    if (int const made = create(&exporter); made != status_ok) return made;
    int const status = hspex_exporter_apply(exporter, measurement);
    // Freeing can still write, so it has to happen before a caller looks at the files. Its status
    // is checked here on its own and does not replace the one from apply, which the caller
    // compares.
    EXPECT_EQ(hspex_exporter_free(&exporter), status_ok);
    return status;
}

std::vector<export_road> export_roads() {
    // Builds the two cube roads from one body. The returned function copies allow_session_file,
    // because it runs long after this call has ended. The innermost lambda may capture folder and
    // settings by reference, since export_once calls it before returning.
    auto const cube = [](int allow_session_file) {
        return [=](int measurement, fs::path const& folder, bool overwrite) {
            hspex_export_cube_settings_t settings{};
            settings.allow_session_file = allow_session_file;
            settings.allow_fragmentation = 1;
            settings.allow_overwrite = overwrite ? 1 : 0;
            settings.write_info_file = 1;
            settings.operation_mode = operation_mode_internal;
            settings.fps = 10.0;
            settings.soft_limit = 100;
            settings.hard_limit = 100;
            return export_once(measurement, [&](int* exporter) {
                return hspex_exporter_create_cube(exporter, general_settings_into(folder), settings);
            });
        };
    };
    // The TIFF and ENVI roads leave the overwrite argument unnamed because their calls have no
    // such switch. Their last field is false, so the link test skips the refusal check for them
    // and goes straight to the export that must replace the links.
    return {
        {"measurement_save",
         [](int measurement, fs::path const& folder, bool overwrite) {
             hspex_save_args_t args{};
             args.allow_overwrite = overwrite ? 1 : 0;
             return hspex_measurement_save(measurement, folder.c_str(), args);
         },
         true},
        {"cube exporter, measurement files", cube(0), true},
        {"cube exporter, session files", cube(1), true},
        {"tiff exporter",
         [](int measurement, fs::path const& folder, bool) {
             return export_once(measurement, [&](int* exporter) {
                 return hspex_exporter_create_tiff(exporter, general_settings_into(folder), {None, Single});
             });
         },
         false},
        {"envi exporter",
         [](int measurement, fs::path const& folder, bool) {
             return export_once(measurement, [&](int* exporter) {
                 return hspex_exporter_create_envi(exporter, general_settings_into(folder));
             });
         },
         false},
    };
}

}  // namespace

// In an export folder that others may write to, a link planted at the name of an export file must not
// redirect the export: overwriting replaces the link itself, and without overwriting nothing existing changes.
TEST_F(FileSafety, APlantedLinkNeverRedirectsAnExport) {
    handle const mesu(processed("m1"));
    for (export_road const& each_road : export_roads()) {
        // Named, not bound: clang 14 cannot capture structured bindings.
        auto const& road = each_road.name;
        auto const& run = each_road.run;
        bool const can_refuse = each_road.can_refuse_overwriting;
        // Three folders with separate roles: scratch shows which files the road writes, outside
        // holds the files the links point to, and exports is where the links are planted. They are
        // made afresh for each road, or the files of the previous road would be counted as written
        // by this one.
        auto const scratch = folder / "scratch";
        auto const outside = folder / "outside";
        auto const exports = folder / "exports";
        for (auto const& each : {scratch, outside, exports}) {
            fs::remove_all(each);
            fs::create_directories(each);
        }
        // The files this road writes, found by writing once.
        ASSERT_EQ(run(mesu, scratch, true), status_ok) << road << ": " << last_error();
        // The names are taken from a real export, not from a list, so a road that starts to write
        // another file is covered without a change here. This relies on the road choosing the same
        // names in both folders.
        auto const written = files_below(scratch);
        ASSERT_FALSE(written.empty()) << road;
        std::size_t planted = 0;
        for (auto const& name : written) {
            // Targets are numbered 0, 1, 2 and so on, in the order of the set, so a name with a
            // subfolder needs no matching folder in outside. The link itself keeps the full
            // relative name, which is why its parent folder is created first.
            auto const target = outside / std::to_string(planted++);
            std::ofstream(target) << "precious";
            fs::create_directories((exports / name).parent_path());
            fs::create_symlink(target, exports / name);
        }
        // Called after each export attempt: a write that went through a link would show up as a
        // changed target, even where the export itself reported an error.
        auto const untouched = [&] {
            for (std::size_t i = 0; i < planted; ++i)
                EXPECT_EQ(file_bytes(outside / std::to_string(i)), "precious") << road << " " << i;
        };
        // The refusal is tried first, while the links are still in place; the overwriting export
        // below replaces them, and nothing would be left to refuse on the original links.
        if (can_refuse) {
            hspex_test::scoped_capture capture;
            EXPECT_EQ(run(mesu, exports, false), status_error) << road;
            untouched();
            for (auto const& name : written) EXPECT_TRUE(fs::is_symlink(exports / name)) << road << " " << name;
        }
        EXPECT_EQ(run(mesu, exports, true), status_ok) << road << ": " << last_error();
        untouched();
        for (auto const& name : written) {
            // The link check matters for the size check below it: file_bytes follows links, so the
            // size alone could come from a target. The size is compared with that of the scratch
            // export, which tells a complete file from the 8 bytes of "precious".
            EXPECT_FALSE(fs::is_symlink(exports / name)) << road << " " << name;
            EXPECT_EQ(file_bytes(exports / name).size(), file_bytes(scratch / name).size()) << road << " " << name;
        }
    }
}

TEST_F(FileSafety, AFailedOverwriteLeavesTheOldMeasurementFileByteForByte) {
    auto const shot = measurement("m1");
    handle const mesu(shot);
    hspex_save_args_t args{};
    ASSERT_EQ(hspex_measurement_save(mesu, folder.c_str(), args), status_ok) << last_error();
    auto const file = folder / "m1.vx3";
    auto const old_bytes = file_bytes(file);
    // Guards the limit used below. Half of the old size must be far too little for a file holding
    // 120,000 bytes of samples, and the later byte comparison needs a file that really has
    // content.
    ASSERT_GT(old_bytes.size(), 100'000u);

    // The new comment makes the new file differ from the old one. Without it the final comparison
    // could not tell a replaced file from one left alone.
    ASSERT_EQ(hspex_measurement_set_comment(mesu, "second"), status_ok);
    args.allow_overwrite = 1;
    {
        hspex_test::scoped_capture capture;
        // The limit lasts for this block only. At half the old size the write starts and then
        // breaks off midway, which is the case where writing straight into the old file would have
        // destroyed it.
        file_size_limit const full(old_bytes.size() / 2);
        EXPECT_EQ(hspex_measurement_save(mesu, folder.c_str(), args), status_error);
    }
    // The path between the two pieces depends on the temporary folder of the machine, so just the
    // reason and the end of the path are matched. The end survives even when a long path is
    // shortened.
    EXPECT_TRUE(contains(last_error(), "Could not write measurement file (File too large: '")) << last_error();
    EXPECT_TRUE(contains(last_error(), "m1.vx3')")) << last_error();
    EXPECT_EQ(file_bytes(file), old_bytes);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"m1.vx3"}));  // no temporary, no empty file

    // Once there is room, the same call replaces the file.
    ASSERT_EQ(hspex_measurement_save(mesu, folder.c_str(), args), status_ok) << last_error();
    EXPECT_NE(file_bytes(file), old_bytes);
    // Loads the file from disk instead of asking the handle, whose comment was already "second"
    // before the failed save.
    EXPECT_EQ(Measurement(file.string(), true).getComment(), "second");
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"m1.vx3"}));
}

TEST_F(FileSafety, AFailedSaveOfANewMeasurementLeavesNoFile) {
    handle const mesu(measurement("m1"));
    hspex_save_args_t args{};
    {
        hspex_test::scoped_capture capture;
        // 10,000 bytes are far below the 120,000 bytes of samples, so the save fails both with the
        // array in the measurement file and with the array in its side file.
        file_size_limit const full(10'000);
        EXPECT_EQ(hspex_measurement_save(mesu, folder.c_str(), args), status_error);
        EXPECT_TRUE(contains(last_error(), "File too large")) << last_error();
        args.allow_fragmentation = 1;  // the side file fails first
        EXPECT_EQ(hspex_measurement_save(mesu, folder.c_str(), args), status_error);
        EXPECT_TRUE(contains(last_error(), "Could not write TIFF file (File too large: '")) << last_error();
    }
    // Checked after both failures: neither the single file nor the pair may leave a partial or
    // empty file. A leftover m1.vx3 would also make the retry below fail, as it does not allow
    // overwriting.
    EXPECT_TRUE(names_in(folder).empty());
    // Switched off again so that the retry writes one file; with fragmentation the folder would
    // also hold m1_raw.tiff.
    args.allow_fragmentation = 0;
    EXPECT_EQ(hspex_measurement_save(mesu, folder.c_str(), args), status_ok) << last_error();
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"m1.vx3"}));
}

TEST_F(FileSafety, AFailedFragmentedOverwriteLeavesTheWholeOldSet) {
    auto const shot = measurement("m1");
    handle const mesu(shot);
    hspex_save_args_t args{};
    args.allow_fragmentation = 1;
    ASSERT_EQ(hspex_measurement_save(mesu, folder.c_str(), args), status_ok) << last_error();
    auto const main_file = folder / "m1.vx3";
    auto const side_file = folder / "m1_raw.tiff";
    ASSERT_EQ(names_in(folder), (std::set<std::string>{"m1.vx3", "m1_raw.tiff"}));
    // Both files are kept for comparison because they belong together: a new main file beside an
    // old side file, or the reverse, would mix two measurements.
    auto const old_main = file_bytes(main_file);
    auto const old_side = file_bytes(side_file);

    // New content for both files: a side file that does not fit.
    handle const bigger(measurement("m1", 400));
    ASSERT_EQ(hspex_measurement_set_comment(bigger, "second"), status_ok);
    args.allow_overwrite = 1;
    {
        hspex_test::scoped_capture capture;
        // The old side file holds 200 * 300 * 2 = 120,000 bytes of samples and the new one needs
        // 240,000. A limit of the old size plus 1000 therefore lets a file as large as the old one
        // through but not the bigger replacement.
        file_size_limit const full(old_side.size() + 1000);
        EXPECT_EQ(hspex_measurement_save(bigger, folder.c_str(), args), status_error);
    }
    EXPECT_TRUE(contains(last_error(), "File too large")) << last_error();
    EXPECT_TRUE(contains(last_error(), "m1_raw.tiff")) << last_error();
    EXPECT_EQ(file_bytes(main_file), old_main);
    EXPECT_EQ(file_bytes(side_file), old_side);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"m1.vx3", "m1_raw.tiff"}));

    // The same call without the limit must now replace both files, which also shows that the
    // failed attempt left nothing that blocks a later one.
    ASSERT_EQ(hspex_measurement_save(bigger, folder.c_str(), args), status_ok) << last_error();
    Measurement const loaded(main_file.string(), true);
    EXPECT_EQ(loaded.getComment(), "second");
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"m1.vx3", "m1_raw.tiff"}));
}

TEST_F(FileSafety, ASessionFileThatCannotBeCreatedLeavesNothingAndTheRetrySucceeds) {
    auto const path = folder / "rec.vx3s";
    {
        hspex_test::scoped_capture capture;
        file_size_limit const full(64 * 1024);  // the file start alone is larger
        // Caught by hand because the whole message is compared, not just the type; ADD_FAILURE
        // reports a constructor that wrongly succeeds.
        try {
            SessionFile file(path, SessionFile::IOmode::Create, {});
            ADD_FAILURE() << "created";
        } catch (common::exception_filesystem const& error) {
            std::string const text = get_msgid(error.message);
            EXPECT_EQ(text, "Cannot write to file, Data Stream is closed or inaccessible (File too large: '" +
                                shown(path) + "')");
        }
    }
    // The retry below opens the same path with Create again, so the failed attempt must not leave
    // a file start behind.
    EXPECT_TRUE(names_in(folder).empty());

    {
        // The inner block destroys the writer before the file is loaded through the C interface,
        // so the one frame written has reached the file by then.
        SessionFile file(path, SessionFile::IOmode::Create, {});
        EXPECT_TRUE(file.write(measurement("shot")));
    }
    int session = 0;
    ASSERT_EQ(hspex_session_file_load(path.c_str(), &session), status_ok) << last_error();
    int frames = 0;
    EXPECT_EQ(hspex_session_file_get_size(session, 0, &frames), status_ok);
    EXPECT_EQ(frames, 1);
    hspex_session_file_free(&session);

    // Replacing it on a full file system fails too, and leaves it as it was.
    auto const old_bytes = file_bytes(path);
    {
        hspex_test::scoped_capture capture;
        file_size_limit const full(64 * 1024);
        // Only the type is checked here; the point is that the recorded session survives. The
        // limit is the one that already stopped a new file, so the replacement fails at its very
        // start.
        EXPECT_THROW(SessionFile(path, SessionFile::IOmode::Overwrite, {}), common::exception_filesystem);
    }
    EXPECT_EQ(file_bytes(path), old_bytes);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"rec.vx3s"}));
}

TEST_F(FileSafety, ASessionFileThatRunsOutOfSpaceSaysWhyAndWhereTakesNoMoreAndKeepsWhatWasFlushed) {
    auto const path = folder / "rec.vx3s";
    // The comment repeats the name, so the record read back at the end can be recognised by its
    // comment.
    auto const numbered = [](std::string const& name, std::uint32_t sequence) {
        auto made = measurement(name);
        made->set_sequenceNo(sequence);
        made->setComment(name);
        return made;
    };
    std::string const failed =
        "Cannot write to file, Data Stream is closed or inaccessible (File too large: '" + shown(path) + "')";
    {
        SessionFile file(path, SessionFile::IOmode::Create, {});
        ASSERT_TRUE(file.write(numbered("first", 1)));
        // Puts the first record on disk. The limit below is taken from the file size, and without
        // this flush it would not include that record.
        file.flush();
        {
            hspex_test::scoped_capture capture;
            file_size_limit const full(fs::file_size(path) + 1000);  // the next record does not fit
            // Accepting a record only queues it, so this succeeds although there is room for 1000
            // bytes and the samples alone take 120,000. The error appears at the flush.
            ASSERT_TRUE(file.write(numbered("second", 2)));
            // The second flush must fail with the same text. A writer that reported the loss once
            // and then returned normally would let a caller believe the record was stored.
            for (int flush = 0; flush < 2; ++flush) {
                try {
                    file.flush();
                    ADD_FAILURE() << "flushed " << flush;
                } catch (common::exception_filesystem const& error) {
                    EXPECT_EQ(get_msgid(error.message), failed) << flush;
                }
            }
        }
        // Room again, but a record behind the broken one could not be read back: each one refused says why.
        hspex_test::scoped_capture capture;
        // The limit is gone here, so a refusal can come only from the failure the writer
        // remembers. Two records are tried to show that reporting it once does not clear it.
        for (auto const& [name, sequence] : {std::pair{"third", 3u}, std::pair{"fourth", 4u}}) {
            try {
                (void)file.write(numbered(name, sequence));
                ADD_FAILURE() << "queued " << name;
            } catch (common::exception_filesystem const& error) {
                EXPECT_EQ(get_msgid(error.message), failed) << name;
            }
        }
    }
    // The record flushed before is read back (the broken one behind it, if listed, is cut).
    hspex_test::scoped_capture capture;
    // Opened after the block above has destroyed the writer, as a user would find the file after a
    // failed recording. The count is checked as at least 1, not exactly 1, because the broken
    // record may still be listed.
    SessionFile const read(path, SessionFile::IOmode::Read, {});
    ASSERT_GE(read.frames(SessionFile::ReadType::FramesWithGaps), 1u);
    auto const first = read.read(0, SessionFile::ReadType::FramesWithGaps, SessionFile::RefType::DontCare);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getComment(), "first");
}

TEST_F(FileSafety, ASessionFileWithAnUpperCaseExtensionIsReadUnderItsName) {
    auto const path = folder / "data.VX3S";
    { SessionFile file(folder / "data.vx3s", SessionFile::IOmode::Create, {}); }
    // The file is created in lower case and renamed, so on a file system that tells case apart
    // only data.VX3S exists. Loading it works there only if the path is tried as given before it
    // is normalised.
    fs::rename(folder / "data.vx3s", path);
    int session = 0;
    ASSERT_EQ(hspex_session_file_load(path.c_str(), &session), status_ok) << last_error();
    hspex_session_file_free(&session);
    // Not there as given: the normalised name is tried, and named when missing.
    {
        hspex_test::scoped_capture capture;
        EXPECT_EQ(hspex_session_file_load((folder / "other.VX3S").c_str(), &session), status_error);
    }
    // The error names other.vx3s although other.VX3S was asked for, as the normalised name is the
    // last one tried.
    EXPECT_EQ(last_error(),
              "SessionFile file does not exists. (No such file or directory: '" + shown(folder / "other.vx3s") + "')");
}

// Failed loads and saves through the C interface: the status, and a last error that names the path (shortened
// when long) and the reason, within the 255 bytes the last error keeps.
TEST_F(FileSafety, FailedLoadsAndSavesNameThePathAndTheReason) {
    // 5000 bytes in one path component exceed what Linux file systems accept, so the system itself
    // refuses the path as too long, whether it is read or has to be created as a folder.
    fs::path const long_path = folder / std::string(5000, 'x') / "m1.vx3";
    fs::path const long_folder = folder / std::string(5000, 'x');
    fs::path const missing = folder / "missing" / "m1.vx3";
    fs::path const directory = folder / "directory.vx3";
    fs::create_directories(directory);
    fs::path const empty = folder / "empty.vx3";
    // The unnamed stream creates the file and closes it at once, leaving 0 bytes.
    std::ofstream{empty};
    fs::path const empty_session = folder / "empty.vx3s";
    std::ofstream{empty_session};
    fs::path const directory_session = folder / "directory.vx3s";
    fs::create_directories(directory_session);
    fs::path const long_session = folder / std::string(5000, 'x') / "rec.vx3s";
    fs::path const missing_session = folder / "missing.vx3s";

    handle const mesu(measurement("m1", 2));
    hspex_save_args_t const args{};
    int loaded = 0;

    struct row {
        std::string call;
        // A file to read for the two load calls, a folder to write into for the save call.
        std::string argument;
        int status;
        std::string expected;  // the whole last error
    };
    // Whole messages are listed so that a lost reason or path shows up at once. Saving into
    // empty.vx3 asks for a folder where a file stands. The one successful save comes after failed
    // rows, so its text also shows that a success replaces the earlier error.
    std::vector<row> const rows = {
        {"hspex_measurement_load", long_path.string(), status_error,
         "file not found exception (File name too long: '" + shown(long_path) + "')"},
        {"hspex_measurement_load", missing.string(), status_error,
         "file not found exception (No such file or directory: '" + shown(missing) + "')"},
        {"hspex_measurement_load", directory.string(), status_error,
         "file not found exception (Is a directory: '" + shown(directory) + "')"},
        {"hspex_measurement_load", empty.string(), status_error,
         "Invalid measurement binary data. (the file is empty: '" + shown(empty) + "')"},
        {"hspex_measurement_save", long_folder.string(), status_error,
         "Measurement was supposed to be stored in '" + shown(long_folder) +
             "' but the directory could not be created. Measurement is not stored. (File name too long)"},
        {"hspex_measurement_save", empty.string(), status_error,
         "Measurement was supposed to be stored in '" + shown(empty) +
             "' but the directory could not be created. Measurement is not stored. (Not a directory)"},
        {"hspex_measurement_save", (folder / "new" / "deeper").string(), status_ok, "Last function returned 'ok'."},
        {"hspex_session_file_load", long_session.string(), status_error,
         "Cannot read from file, Data Stream is closed or inaccessible (File name too long: '" + shown(long_session) +
             "')"},
        {"hspex_session_file_load", missing_session.string(), status_error,
         "SessionFile file does not exists. (No such file or directory: '" + shown(missing_session) + "')"},
        {"hspex_session_file_load", directory_session.string(), status_error,
         "Cannot read from file, Data Stream is closed or inaccessible (Is a directory: '" + shown(directory_session) +
             "')"},
        {"hspex_session_file_load", empty_session.string(), status_error,
         "Cannot read from file, Data Stream is closed or inaccessible (the file is empty: '" + shown(empty_session) +
             "')"},
    };
    for (auto const& each : rows) {
        int status = 0;
        {
            hspex_test::scoped_capture capture;
            if (each.call == "hspex_measurement_load") status = hspex_measurement_load(each.argument.c_str(), &loaded);
            if (each.call == "hspex_measurement_save")
                status = hspex_measurement_save(mesu, each.argument.c_str(), args);
            if (each.call == "hspex_session_file_load")
                status = hspex_session_file_load(each.argument.c_str(), &loaded);
        }
        // Copied right after the call under test, before a later call into the library can change
        // the last error.
        std::string const error = last_error();
        EXPECT_EQ(status, each.status) << each.call << " " << each.argument.substr(0, 80);
        EXPECT_EQ(error, each.expected) << each.call;
        // The longest row is the save into the long folder: 42 bytes before the path, 100 for the
        // shortened path and 89 after it make 231. A longer fixed text or a larger path limit has
        // to stay within the remaining 24.
        EXPECT_LE(error.size(), 255u);
        std::cout << "| " << each.call << " | " << shown(each.argument) << " | " << status << " | " << error << " |\n";
        if (status == status_ok && each.call != "hspex_measurement_save") {
            hspex_measurement_free(&loaded);
        }
    }
    // The ok status alone would not show that both missing folder levels were created and the file
    // landed in the inner one.
    EXPECT_TRUE(fs::exists(folder / "new" / "deeper" / "m1.vx3"));
}
