/*
 * Loads settings from directories of small files and checks what is merged, refused, logged and
 * read back. A load takes the .settings files directly in the directory, checks them against the
 * schema, merges them and logs what it did; getters then read the merged document and fall back on
 * a default. Log capture starts before a load when its messages matter and after it when they
 * would be in the way. Tests of the process-wide instance run in a fresh process, since the first
 * successful load there fixes the directory for good.
 */
#include "vexlar/common/settings_file.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/literals_filesystem.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/version.hpp"
#include "vexlar/common/xml_validator.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

using namespace vexlar::common;
namespace threads = vexlar::threads;
namespace keys = vexlar::common::literals_settings_file;

namespace {

// Built by the library's own function, so the test files carry the namespace the loader expects.
std::string const settings_ns = library_namespace("/core/settings.xsd");

// The text starts with the three bytes of a UTF-8 byte order mark, so loads of such files also
// show that the mark is accepted.
std::string settings_text(std::string const& properties) {
    return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings xmlns=\"" + settings_ns +
           "\" version=\"3.3.1\">" + properties + "</settings>";
}

// A fresh settings directory below the temporary directory, removed again at the end of the test.
class settings_directory {
public:
    // Leftovers of a run that was cut short are cleared first, since an extra file would be merged
    // too. Tests need different names to keep out of each other's way.
    explicit settings_directory(std::string const& name)
        : path(std::filesystem::temp_directory_path() / ("hspex_settings_" + name)) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    // Runs as well when a test returns early or throws. Objects declared after the directory are
    // destroyed before it goes.
    ~settings_directory() { std::filesystem::remove_all(path); }

    // Parent folders are made on demand, which lets a test write "d/e.settings". The temporary
    // stream closes at the end of the statement, so a load that follows sees the whole file.
    void write(std::filesystem::path const& file, std::string const& text) const {
        std::filesystem::create_directories((path / file).parent_path());
        std::ofstream(path / file, std::ios::binary) << text;
    }

    std::filesystem::path const path;
};

bool has_line(std::vector<std::string> const& lines, std::string const& line) {
    return std::ranges::find(lines, line) != lines.end();
}

// For messages whose end, such as a path, the test does not spell out.
bool has_line_starting(std::vector<std::string> const& lines, std::string const& start) {
    return std::ranges::any_of(lines, [&start](auto const& line) { return line.starts_with(start); });
}

}  // namespace

TEST(SettingsFile, MergesOnlyTheSettingsFilesOfTheDirectory) {
    settings_directory const directory("merge");
    // Only a and b may count: the extension is matched without regard to case, c.xml has the wrong
    // one, and e.settings lies in a subdirectory, which is not searched.
    directory.write("a.settings", settings_text(R"(<property id="processing_thread_count" value="3"/>)"));
    directory.write("b.SETTINGS", settings_text(R"(<property id="enable_cube_prefetching" value="on"/>)"));
    directory.write("c.xml", settings_text(R"(<property id="viewer_thread_count" value="9"/>)"));
    directory.write("d/e.settings", settings_text(R"(<property id="background_workers_thread_count" value="9"/>)"));

    hspex_test::scoped_capture capture;
    settings_file const settings(directory.path);
    EXPECT_EQ(settings.get(keys::processing_worker_thread_count), 3);
    EXPECT_TRUE(settings.get(keys::enable_cube_prefetching));
    // The files left out carry 9, so the defaults of 4 show that neither was merged.
    EXPECT_EQ(settings.get(keys::userplugin_worker_thread_count), 4);
    EXPECT_EQ(settings.get(keys::global_worker_thread_count), 4);
    auto const lines = capture.texts();
    EXPECT_TRUE(
        has_line(lines, "Searching for settings files. Ignoring '" + (directory.path / "c.xml").string() + "'"));
    EXPECT_TRUE(
        has_line(lines, "Searching for settings files. Including '" + (directory.path / "b.SETTINGS").string() + "'"));
    EXPECT_FALSE(
        std::ranges::any_of(lines, [](auto const& line) { return line.find("e.settings") != std::string::npos; }));
}

TEST(SettingsFile, TypedGettersFallBackOnTheKeyDefaults) {
    settings_directory const directory("getters");
    // Each property stands for one case: a word where a number is expected, no value attribute, a
    // readable number, an empty text, and several spellings of booleans.
    directory.write("core.settings", settings_text(R"(
        <property id="processing_thread_count" value="many"/>
        <property id="viewer_thread_count"/>
        <property id="worker_mandatory_cache_size" value="12"/>
        <property id="exporter_thread_scheduler" value=""/>
        <property id="processing_thread_scheduler" value="SCHED_FIFO"/>
        <property id="on" value="on"/><property id="one" value="1"/>
        <property id="off" value="off"/><property id="zero" value="0"/>
        <property id="upper" value="TRUE"/>
        <property id="ratio" value="0.25"/>)"));
    settings_file const settings(directory.path);

    // "many" is no number, so the key's default 8 is used. The viewer property exists but has no
    // value and falls back as well.
    EXPECT_EQ(settings.get(keys::processing_worker_thread_count), 8);
    EXPECT_EQ(settings.get(keys::userplugin_worker_thread_count), 4);
    EXPECT_EQ(settings.get(keys::baumer_worker_thread_count), 4);
    EXPECT_EQ(settings.get(keys::worker_mandatory_cache_size), 12UL);
    EXPECT_EQ(settings.get(keys::worker_mandatory_buffer_size), 20UL);
    // An empty value that is present is a valid string and does not fall back on the default.
    EXPECT_EQ(settings.get(keys::export_thread_sched), "");
    EXPECT_EQ(settings.get(keys::processing_thread_sched), "SCHED_FIFO");
    EXPECT_EQ(settings.get(keys::viewer_thread_sched), "SCHED_OTHER");
    std::pair<char const*, bool> const booleans[] = {{"on", true}, {"one", true}, {"off", false}, {"zero", false}};
    for (auto const& [id, expected] : booleans) {
        // The default passed is the opposite of what is expected, so a getter that merely fell
        // back would fail.
        EXPECT_EQ(settings.get<bool>(id, !expected), expected) << id;
        EXPECT_EQ(settings.get(key_default<std::string_view, bool>(id, !expected)), expected) << id;
    }
    // "TRUE" in capitals is not read as a boolean: whichever default is passed comes back.
    EXPECT_FALSE(settings.get<bool>("upper", false));
    EXPECT_TRUE(settings.get<bool>("upper", true));
    EXPECT_EQ(settings.get<double>("ratio", 1.0), 0.25);
    EXPECT_EQ(settings.get<double>("missing", 1.5), 1.5);
    // Reading "0.25" as an int stops at the point and gives 0. The default 7 is not used, because
    // a number was found.
    EXPECT_EQ(settings.get<int>("ratio", 7), 0);
    EXPECT_TRUE(settings.get_property("on"));
    EXPECT_FALSE(settings.get_property("soap_port"));
}

TEST(SettingsFile, TheSameIdInTwoFilesFailsTheMerge) {
    settings_directory const directory("duplicate");
    // Each file is valid alone. The repeated id appears once they are merged, so the second check,
    // on the merged document, refuses them and no file silently wins over the other.
    directory.write("a.settings", settings_text(R"(<property id="processing_thread_count" value="3"/>)"));
    directory.write("b.settings", settings_text(R"(<property id="processing_thread_count" value="4"/>)"));
    hspex_test::scoped_capture capture;
    try {
        settings_file const settings(directory.path);
        FAIL() << "loaded";
    } catch (exception_parse_error const& error) {
        EXPECT_EQ(vexlar::get_msgid(error.message),
                  "Merged '.settings' is invalid. Clear settings directory user/settings and re-install application.");
    }
    EXPECT_TRUE(has_line(capture.texts(), "Failed to initialize settings"));
}

TEST(SettingsFile, FilesThatBreakTheSchemaNameThemselves) {
    // In order: the right namespace but written with a prefix, a wrong root name, no namespace, an
    // id repeated within one file, and a property without an id.
    std::string const bad_roots[] = {
        "<s:settings xmlns:s=\"" + settings_ns + "\" version=\"1\"/>",
        "<config xmlns=\"" + settings_ns + "\" version=\"1\"/>",
        "<settings version=\"1\"/>",
        settings_text(R"(<property id="a"/><property id="a"/>)"),
        settings_text(R"(<property value="a"/>)"),
    };
    for (auto const& text : bad_roots) {
        settings_directory const directory("schema");
        directory.write("x.settings", text);
        hspex_test::scoped_capture capture;
        EXPECT_THROW(settings_file{directory.path}, exception_parse_error) << text;
        // Here the log names the offending file, unlike a conflict between two files, which is
        // reported for the merged result.
        EXPECT_TRUE(has_line(capture.texts(),
                             "Schema verification failed for '" + (directory.path / "x.settings").string() + "'."))
            << text;
    }
}

TEST(SettingsFile, UnparsableFileFailsTheLoad) {
    settings_directory const directory("unparsable");
    directory.write("x.settings", "<settings");
    // Text that is not well-formed XML raises exception_xml_error, while well-formed text that
    // breaks the schema raises exception_parse_error.
    EXPECT_THROW(settings_file{directory.path}, exception_xml_error);
}

TEST(SettingsFile, MissingOrEmptyDirectoryGivesTheEmptyDocument) {
    settings_directory const empty("empty");
    auto const missing = std::filesystem::temp_directory_path() / "hspex_settings_does_not_exist";
    // The trailing space after the last flag belongs to the expected text, and the flags are fixed
    // here, so the comparison holds for a build that reports exactly these.
    std::string const version = std::to_string(version::major) + "." + std::to_string(version::minor) + "." +
                                std::to_string(version::patch) + " build: " + version::build +
                                " flags: RELEASE GPU_CUDA ";
    for (auto const& path : {empty.path, missing}) {
        hspex_test::scoped_capture capture;
        settings_file const settings(path);
        // The comparison is on printed text, so version has to come before xmlns.
        EXPECT_EQ(settings.to_string(), "<settings version=\"" + version + "\" xmlns=\"" + settings_ns + "\" />\n");
        EXPECT_EQ(settings.get(keys::processing_worker_thread_count), 8);
        auto const lines = capture.texts();
        EXPECT_TRUE(has_line(lines, "No settings files found.")) << path;
        // Compares two truths: the missing directory must give this line and the empty one must
        // not.
        EXPECT_EQ(has_line(lines, "Required directory '" + path.string() + "' not found."), path == missing);
        // A directory the caller named is worth a warning when it gives nothing.
        for (auto const& entry : capture.entries()) {
            if (entry.text == "No settings files found.") {
                EXPECT_EQ(entry.level, level::warning) << path;
            }
        }
    }
}

TEST(SettingsFile, DeprecatedEnvironmentVariablesAreOnlyReported) {
    // VEXLARDIR is set to an empty text on purpose: its presence alone is enough to be reported.
    // Both variables are removed right after the load, before any check, so that later tests in
    // this process do not see them.
    settings_directory const directory("deprecated");
    ::setenv("VEXLARDIR", "", 1);
    ::setenv("SLOWFPS", "12", 1);
    hspex_test::scoped_capture capture;
    settings_file const settings(directory.path);
    ::unsetenv("VEXLARDIR");
    ::unsetenv("SLOWFPS");
    // The advice points to core.settings in the user's own folder, even though this load reads
    // another directory.
    std::string const core = (*literals_filesystem::user_dir / "settings" / "core.settings").string();
    auto const lines = capture.texts();
    EXPECT_TRUE(has_line(lines,
                         "Detected environment variable \"VEXLARDIR\". This environment variable is ignored. "
                         "Instead set measurement_dir in " +
                             core + ". Delete this environment variable to avoid this message."));
    EXPECT_TRUE(has_line_starting(lines,
                                  "Detected environment variable \"SLOWFPS\". This environment variable is "
                                  "ignored. Instead set view_fps in "));
    // Holds only where the environment that runs the tests does not define SOAPPORT itself.
    EXPECT_FALSE(has_line_starting(lines, "Detected environment variable \"SOAPPORT\""));
}

TEST(SettingsFile, SecretValuesNeverAppearInPrintedSettings) {
    settings_directory const directory("secret");
    directory.write("core.settings", settings_text(R"(<property id="generic_data_otp_secret" value="JBSWY3DPEHPK3PXP"/>
        <property id="processing_force_otp_secret" value="GEZDGNBVGY3TQOJQ"/><property id="soap_port" value="1"/>)"));
    // Started before the load, because loading itself logs the current settings and that line must
    // hide the values too.
    hspex_test::scoped_capture capture;
    settings_file const settings(directory.path);
    // Only printing hides the value; code that asks for the property still gets it in full.
    EXPECT_EQ(pugixml::evaluate_property<std::string>(
                  settings.get_property(std::string(keys::generic_data_otp_secret.name)), ""),
              "JBSWY3DPEHPK3PXP");
    auto const printed = settings.to_string();
    EXPECT_EQ(printed.find("JBSWY3DPEHPK3PXP"), std::string::npos);
    EXPECT_EQ(printed.find("GEZDGNBVGY3TQOJQ"), std::string::npos);
    // The hiding is limited to the secret properties: the port's value of 1 is still printed.
    EXPECT_NE(printed.find("value=\"1\""), std::string::npos);
    auto const lines = capture.texts();
    EXPECT_TRUE(has_line_starting(lines, "current settings: "));
    for (auto const& line : lines) EXPECT_EQ(line.find("JBSWY3DPEHPK3PXP"), std::string::npos) << line;
}

TEST(SettingsFile, ForcedPropertiesChangeWhatGettersRead) {
    settings_directory const directory("force");
    directory.write("core.settings", settings_text(R"(<property id="processing_thread_count" value="3"/>
        <property id="viewer_thread_count"/>)"));
    settings_file const settings(directory.path);
    // Started after the load, so that the three forced changes are the only source of lines in the
    // comparison below.
    hspex_test::scoped_capture capture;
    // The three calls cover the three states a property can be in: present with a value, which is
    // replaced; present without one, which gains it; and absent, which is created. Each call logs
    // its own line.
    settings.force_property("processing_thread_count", "5");
    settings.force_property("viewer_thread_count", "6");
    settings.force_property("new_key", "x");
    EXPECT_EQ(settings.get(keys::processing_worker_thread_count), 5);
    EXPECT_EQ(settings.get(keys::userplugin_worker_thread_count), 6);
    EXPECT_EQ(pugixml::evaluate_property<std::string>(settings.get_property("new_key"), ""), "x");
    // The braces are avoided on purpose of meaning: parentheses with a count make a vector of
    // three equal lines, one for each call.
    EXPECT_EQ(capture.texts(), std::vector<std::string>(3, "Non productive option force_property found"));
}

TEST(SettingsFile, ReadersAndForcedChangesMayRunTogether) {
    settings_directory const directory("concurrent");
    settings_file const settings(directory.path);
    constexpr int readers = 4;
    // Counts the four readers and the one writer, so all five threads are let go together and
    // their work overlaps.
    std::latch start(readers + 1);
    std::vector<std::jthread> threads;
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int n = 0; n < 200; ++n) {
                int const count = settings.get(keys::processing_worker_thread_count);
                // A reader sees either the default 8, before the first change, or one of the
                // forced numbers from 100 to 299. Anything else would mean it had read a change
                // half made.
                EXPECT_TRUE(count == 8 || (count >= 100 && count < 300)) << count;
            }
        });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int n = 100; n < 300; ++n) settings.force_property("processing_thread_count", std::to_string(n));
    });
    // Destroying a jthread joins it, so the writer is done and its last number, 299, is the one
    // read below.
    threads.clear();
    EXPECT_EQ(settings.get(keys::processing_worker_thread_count), 299);
}

TEST(SettingsFile, InstanceLoadsOnceAndRetriesAfterAFailure) {
    // A failed load must leave no instance behind, so the call for the good directory loads
    // afresh. After that the same object is returned each time: silently for an empty name or for
    // the same directory with a trailing slash, and with one log line for a different directory,
    // which is ignored.
    HSPEX_IN_FRESH_PROCESS({
        settings_directory const broken("instance_broken");
        broken.write("a.settings", settings_text(R"(<property id="processing_thread_count" value="3"/>)"));
        broken.write("b.settings", settings_text(R"(<property id="processing_thread_count" value="4"/>)"));
        settings_directory const good("instance_good");
        good.write("core.settings", settings_text(R"(<property id="processing_thread_count" value="2"/>)"));
        settings_directory const other("instance_other");

        EXPECT_THROW(settings_file::instance(broken.path.string()), exception_parse_error);
        settings_file& first = settings_file::instance(good.path.string());
        EXPECT_EQ(first.get(keys::processing_worker_thread_count), 2);

        hspex_test::scoped_capture capture;
        EXPECT_EQ(&settings_file::instance(""), &first);
        EXPECT_EQ(&settings_file::instance(good.path.string() + "/"), &first);
        EXPECT_TRUE(capture.texts().empty());
        EXPECT_EQ(&settings_file::instance(other.path.string()), &first);
        EXPECT_EQ(capture.texts(),
                  std::vector<std::string>{"Settings are already loaded from '" + good.path.string() +
                                           "'; the directory '" + other.path.string() + "' is ignored."});
    });
}

TEST(SettingsFile, InstanceWithoutDirectoryReadsTheUserSettings) {
    // In a shared process an earlier test could already have loaded the instance, and the empty
    // name would then return that one without reading anything. Either of two lines is accepted,
    // since the machine may or may not have user settings.
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::scoped_capture capture;
        settings_file::instance("");
        std::string const user_settings = (*literals_filesystem::user_dir / "settings").string();
        EXPECT_TRUE(has_line(capture.texts(), "Required directory '" + user_settings + "' not found.") ||
                    has_line(capture.texts(), "Load settings from " + user_settings));
        // An installation without user settings is normal: its absence is no warning.
        for (auto const& entry : capture.entries()) {
            if (entry.text == "Required directory '" + user_settings + "' not found." ||
                entry.text == "No settings files found.") {
                // The same two messages matter more when the caller named the directory: there a
                // missing settings file is a warning, here it is only debug.
                EXPECT_EQ(entry.level, level::debug) << entry.text;
            }
        }
    });
}

namespace {
// A sink that, like an application's log callback calling hspex_init, loads settings itself from the first
// message it is handed.
class loading_sink : public sink {
public:
    explicit loading_sink(std::filesystem::path directory) : directory(std::move(directory)) {}

    // The test removes the sink by this name.
    std::string get_name() const override { return "loading"; }
    // All three overloads lead to the same load, so it does not matter in which form the first
    // message arrives.
    void log(std::string const&, level) override { load(); }
    void log(vexlar::format_t const&, level, std::string const&) override { load(); }
    void log(vexlar::message_t const&, level, std::string const&) override { load(); }

    // Fulfilled when the inner load has finished. It can be set only once, which the guard in load
    // ensures.
    std::promise<void> loaded;

private:
    void load() {
        // Only the first message gets past this line. The inner load logs messages of its own, and
        // without the guard each of them would start another load.
        if (started.exchange(true)) return;
        // The load is passed on as a callback and not run directly in log. It captures this, so
        // the sink must still exist when the callback runs.
        threads::call_when_unlocked([this] {
            settings_file const inner(directory);
            loaded.set_value();
        });
    }

    std::filesystem::path directory;
    // Atomic, because messages may arrive from more than one thread and exchange lets exactly one
    // of them through.
    std::atomic<bool> started{false};
};
}  // namespace

TEST(SettingsFile, ALogCallbackThatLoadsSettingsDuringALoadReturns) {
    settings_directory const directory("reentrant_load");
    auto sink = std::make_unique<loading_sink>(directory.path);
    // Taken before the sink is moved into the logger, after which the test has no pointer to it.
    auto loaded = sink->loaded.get_future();
    vexlar::get_logger().add_sink(std::move(sink));
    // Run on its own thread, so that this one can keep time and report a load that hangs.
    auto outer = std::async(std::launch::async, [&] { settings_file const settings(directory.path); });
    if (outer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::cerr << "The settings load did not return: deadlocked." << std::endl;
        // Returning normally would hang as well: the destructor of a future from std::async waits
        // for its thread. _Exit ends the process without running destructors.
        std::_Exit(3);  // a deadlocked thread cannot be taken back
    }
    // Taken out again so that messages of later tests do not reach it.
    vexlar::get_logger().remove_sink("loading");
    // get rethrows whatever the load threw on the other thread.
    EXPECT_NO_THROW(outer.get());
    EXPECT_EQ(loaded.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}
