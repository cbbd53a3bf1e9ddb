#include "vexlar/factory/calibration_cache.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/factory/annotation_file.hpp"
#include "vexlar/factory/calibration.hpp"

#include "calibration_files.hpp"
#include "test_modules.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

using namespace vexlar::factory;
using namespace vexlar::factory::test;
using vexlar::common::exception_file_not_found;
using vexlar::common::level;

namespace {

std::string const simple_init =
    R"(<configuration><product plugin="SIMPRODUCT" displayName="S"><property id="serialNumber" value="1"/></product></configuration>)";
std::string const simple_id = "init_0620b482d6677e9cf5b6c0169bcf9b10";
std::string const annotated_init =
    R"(<configuration annotation_key="k" annotation_name="n"><product plugin="SIMPRODUCT" displayName="S"><property id="serialNumber" value="1"/></product></configuration>)";

CalibrationCache& cache() {
    register_test_modules();
    deployment();
    return CalibrationCache::get_instance();
}

// A new folder below the scratch folder holding the given files.
fs::path folder(std::string const& name, std::vector<std::pair<std::string, std::string>> const& files = {}) {
    fs::path const made = scratch_folder() / name;
    fs::create_directories(made);
    for (auto const& [file, bytes] : files) write_file(made / file, bytes);
    return made;
}

long count(std::vector<std::string> const& texts, std::string const& text) { return std::ranges::count(texts, text); }

bool has_text_starting(std::vector<std::string> const& texts, std::string const& start) {
    return std::ranges::any_of(texts, [&](std::string const& text) { return text.starts_with(start); });
}

// Runs `load`, expecting exception_file_not_found with `message`; returns what was logged.
template <class Load>
std::vector<std::string> expect_not_found(Load&& load, std::string const& message) {
    hspex_test::scoped_capture capture;
    try {
        load();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (exception_file_not_found const& error) {
        EXPECT_EQ(vexlar::get_msgid(error.message), message);
    }
    return capture.texts();
}

}  // namespace

TEST(CalibrationCache, TheIdIsTheHashOfTheTextsWithTheSourcesExtension) {
    ASSERT_EQ(simple_init.size(), 125u);
    EXPECT_EQ(cache().get_Calibration(folder("plain", {{"init.xml", simple_init}}))->getUniqueId(), simple_id + ".xml");
    EXPECT_EQ((simple_id + ".xml").size(), 41u);
    EXPECT_EQ(
        cache().get_Calibration(folder("encrypted", {{"init.daq", encrypted_calibration(simple_init)}}))->getUniqueId(),
        simple_id + ".daq");

    EXPECT_EQ(cache().get_Calibration(folder("annotated", {{"init.xml", annotated_init}}))->getUniqueId(),
              "init_46323e4ec34d9463811106f34686c7a4.xml");
    encrypt_annotation_file(delta_text, folder("with_delta", {{"init.xml", annotated_init}}) / "init.dac", "k");
    hspex_test::scoped_capture capture;
    auto const with_delta = cache().get_Calibration(scratch_folder() / "with_delta");
    EXPECT_EQ(with_delta->getUniqueId(), "init_73befb0f56c72adb36382e64f0dac841.xml");
    EXPECT_EQ(with_delta->getProductData()->serial_number, "2");
    EXPECT_EQ(with_delta->get_calib_file()->annotation, read_file(scratch_folder() / "with_delta" / "init.dac"));
    EXPECT_EQ(with_delta->get_calib_file()->data, annotated_init);
    EXPECT_EQ(count(capture.texts(), "Loading delta file."), 1);
}

TEST(CalibrationCache, ADeltaIsLoadedOnlyWhenTheInitHasAnAnnotationKey) {
    fs::path const without_key = folder("without_key", {{"init.xml", simple_init}});
    write_file(without_key / "init.dac", "not even encrypted");
    hspex_test::scoped_capture capture;
    auto const plain = cache().get_Calibration(without_key);
    EXPECT_EQ(plain->getUniqueId(), simple_id + ".xml");
    EXPECT_FALSE(plain->get_calib_file()->annotation);
    EXPECT_EQ(count(capture.texts(), "Loading delta file."), 0);
    for (auto const& entry : capture.entries()) EXPECT_GT(entry.level, level::warning) << entry.text;

    std::string const empty_key_init =
        R"(<configuration annotation_key=""><product plugin="SIMPRODUCT" displayName="S"><property id="serialNumber" value="1"/></product></configuration>)";
    encrypt_annotation_file(delta_text, folder("empty_key", {{"init.xml", empty_key_init}}) / "init.dac", "");
    EXPECT_EQ(cache().get_Calibration(scratch_folder() / "empty_key")->getProductData()->serial_number, "2");
}

TEST(CalibrationCache, TheFolderRoute) {
    fs::path const both = folder("both", {{"init.xml", simple_init}, {"init.daq", encrypted_calibration(simple_init)}});
    for (fs::path const& path : {both, both / "init.xml"}) {
        hspex_test::scoped_capture capture;
        auto const loaded = cache().get_Calibration(path);
        EXPECT_EQ(loaded->getUniqueId(), simple_id + ".daq") << path;
        EXPECT_EQ(loaded->path(), both / "init.daq");
        EXPECT_EQ(loaded->get_calib_file()->data, read_file(both / "init.daq"));
        EXPECT_EQ(count(capture.texts(), "Multiple calibrations detected. Selecting 'init.daq'"), 1) << path;
        EXPECT_FALSE(has_text_starting(capture.texts(), "Failed hash validation")) << path;
    }

    EXPECT_TRUE(expect_not_found([] { cache().get_Calibration(scratch_folder() / "nowhere"); },
                                 "Factory directory could not be located.")
                    .empty());

    fs::path const empty = folder("empty");
    auto const logged = expect_not_found([&] { cache().get_Calibration(empty); },
                                         "Factory file not found in directory " + empty.string());
    EXPECT_EQ(count(logged, "Could not load calibration"), 1);
}

TEST(CalibrationCache, TheMeasurementRouteFindsAndChecksTheNamedFile) {
    folder("m/Calibration", {{"init_00000000000000000000000000000000.xml", simple_init}});
    fs::path const deep = folder("m/a/b");
    hspex_test::scoped_capture capture;
    auto const loaded = cache().get_Calibration(std::string("init_00000000000000000000000000000000.xml"), deep);
    EXPECT_EQ(loaded->getUniqueId(), simple_id + ".xml");
    auto const entries = capture.entries();
    auto const failed = std::ranges::find_if(entries, [](auto const& entry) {
        return entry.text.starts_with("Failed hash validation of calibration file!");
    });
    ASSERT_NE(failed, entries.end());
    EXPECT_EQ(failed->level, level::error);
    EXPECT_NE(failed->text.find("--factory_dir_recalib"), std::string::npos);

    // A name of fewer than 4 characters is the base name as it is.
    folder("m/a", {{"ab", ""}, {"ab.xml", annotated_init}});
    EXPECT_EQ(cache().get_Calibration(std::string("ab"), deep)->path(), scratch_folder() / "m/a/ab.xml");

    for (std::string const& name : {std::string("../x"), (scratch_folder() / "m/Calibration/x").string()}) {
        auto const logged = expect_not_found([&] { cache().get_Calibration(name, deep); },
                                             "Factory context could not be located. Missing \"Calibration\" "
                                             "directory?");
        std::ostringstream expected;
        expected << "Could not locate factory file '" << fs::path(name) << "' from directory '" << deep << "'!";
        EXPECT_EQ(logged, std::vector<std::string>{expected.str()}) << name;
    }
}

TEST(CalibrationCache, TheMeasurementRouteSearchesInItsOrder) {
    // Each case: where copies of the named file lie (the text says which), and which one is loaded.
    std::string const name = "init_0620b482d6677e9cf5b6c0169bcf9b10.xml";
    auto const text_of = [](std::string const& serial) {
        return R"(<configuration><product plugin="SIMPRODUCT" displayName="S"><property id="serialNumber" value=")" +
               serial + R"("/></product></configuration>)";
    };
    struct search_case {
        std::string places;  // folders below the case's root, separated by spaces; "." is the working directory
        std::string expected;
    };
    std::vector<search_case> const cases = {
        {"a/b a/b/Calibration", "a/b/Calibration"}, {"a a/b", "a/b"}, {"Calibration a", "a"},
        {". a/b/Calibration", "a/b/Calibration"},   {". a/x", "."},   {"top", "top"},
    };
    fs::path const working = fs::current_path();
    int number = 0;
    for (auto const& [places, expected] : cases) {
        fs::path const root = folder("search" + std::to_string(number++));
        fs::path const cwd = folder(root.filename().string() + "_cwd");
        std::istringstream list(places);
        for (std::string place; list >> place;) {
            fs::path const at = place == "." ? cwd : place == "top" ? scratch_folder() : root / place;
            fs::create_directories(at);
            write_file(at / name, text_of(place));
        }
        fs::current_path(cwd);
        auto const loaded = cache().get_Calibration(name, root / "a/b/c");
        fs::current_path(working);
        EXPECT_EQ(loaded->getProductData()->serial_number, expected) << places;
        if (expected == "top") fs::remove(scratch_folder() / name);
    }
}

TEST(CalibrationCache, TheStoredBytesRoute) {
    {
        hspex_test::scoped_capture capture;
        auto const plain = cache().get_Calibration(simple_init, std::nullopt);
        EXPECT_EQ(plain->getUniqueId(), simple_id + ".xml");
        EXPECT_EQ(plain->path(), simple_id + ".xml");
        EXPECT_EQ(plain->get_calib_file()->data, simple_init);
        EXPECT_FALSE(plain->get_calib_file()->annotation);
        auto const texts = capture.texts();
        auto const error = std::ranges::find(texts, "Could not read Factory File.");
        ASSERT_NE(error, texts.end());
        EXPECT_EQ(std::ranges::find(texts, "Using debug-mode factory calibration."), error + 1);
    }
    std::string const stored = encrypted_calibration(simple_init);
    hspex_test::scoped_capture capture;
    auto const encrypted =
        cache().get_Calibration(stored, std::optional<std::string>("a delta that is never decrypted"));
    EXPECT_EQ(encrypted->getUniqueId(), simple_id + ".daq");
    EXPECT_EQ(encrypted->get_calib_file()->data, stored);
    EXPECT_EQ(encrypted->get_calib_file()->annotation, std::string("a delta that is never decrypted"));
    EXPECT_EQ(count(capture.texts(), "Loading delta file."), 0);
}

TEST(CalibrationCache, HandsOutOneObjectPerTextWhileItIsHeld) {
    fs::path const first = folder("first", {{"init.xml", simple_init}});
    fs::path const second = folder("second", {{"init.xml", simple_init}});
    auto held = cache().get_Calibration(first);
    EXPECT_EQ(cache().get_Calibration(first), held);
    EXPECT_EQ(cache().get_Calibration(second), held);
    EXPECT_EQ(held->path(), first / "init.xml");
    EXPECT_EQ(held->get_calib_file()->data, simple_init);
    EXPECT_EQ(cache().get_Calibration(simple_init, std::nullopt), held);  // the same text as stored bytes

    // Encrypted twice, the bytes differ; the object keeps those of the first load.
    fs::path const first_daq = folder("first_daq", {{"init.daq", encrypted_calibration(simple_init)}});
    fs::path const second_daq = folder("second_daq", {{"init.daq", encrypted_calibration(simple_init)}});
    ASSERT_NE(read_file(first_daq / "init.daq"), read_file(second_daq / "init.daq"));
    auto const encrypted = cache().get_Calibration(first_daq);
    EXPECT_EQ(cache().get_Calibration(second_daq), encrypted);
    EXPECT_EQ(encrypted->get_calib_file()->data, read_file(first_daq / "init.daq"));

    std::weak_ptr<Calibration> const released = held;
    held.reset();
    std::shared_ptr<Calibration> const again = cache().get_Calibration(second);
    EXPECT_TRUE(released.expired());
    EXPECT_EQ(again->path(), second / "init.xml");
    EXPECT_EQ(cache().get_Calibration(first), again);
}

TEST(CalibrationCache, ThreadsLoadingOneFolderAtOnceGetOneObject) {
    fs::path const shared = folder("shared", {{"init.xml", simple_init}});
    std::vector<std::shared_ptr<Calibration>> loaded(8);
    {
        std::vector<std::jthread> threads;
        for (auto& result : loaded) threads.emplace_back([&] { result = cache().get_Calibration(shared); });
    }
    for (auto const& result : loaded) EXPECT_EQ(result, loaded.front());
}
