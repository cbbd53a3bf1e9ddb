/*
 * Tests logging from the level gates through the logger to the console and file sinks. Gate
 * decisions and the working directory belong to the whole process, so tests that change them run
 * in a fresh process. Messages are observed through a capturing sink, captured standard streams or
 * the content of the log file. The logger tests use their own logger objects and small sinks
 * derived from the capturing one, which record call order or call back into the logger.
 */
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/log_console_sink.hpp"
#include "vexlar/common/log_file_sink.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <unistd.h>

#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

using namespace vexlar;
using namespace vexlar::common;
using hspex_test::scoped_capture;

namespace fs = std::filesystem;

namespace {

// A temporary directory that the test process works in.
class scoped_working_directory {
public:
    scoped_working_directory() : previous(fs::current_path()) {
        // mkdtemp replaces the X characters in place, so the name has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/hspex_log_XXXXXX";
        directory = ::mkdtemp(name);
        fs::current_path(directory);
    }
    // Steps out of the directory before deleting it, so the process is not left in a directory
    // that no longer exists.
    ~scoped_working_directory() {
        fs::current_path(previous);
        fs::remove_all(directory);
    }
    fs::path const& path() const { return directory; }

private:
    fs::path previous;
    fs::path directory;
};

// A file that cannot be opened gives an empty string, so a missing log file shows up as a failed
// comparison.
std::string read_file(fs::path const& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Log, LevelNamesAndWords) {
    EXPECT_EQ(level_to_string(level::info), "info");
    EXPECT_EQ(get_msgid(level_to_wmessage(level::info)), "Info");
    EXPECT_EQ(level_to_string(level::warning), "warning");
    // level_from_numeric accepts numbers outside the named levels, as 7 below shows; it is the
    // conversion to text that refuses them.
    EXPECT_THROW(level_to_string(level_from_numeric(5)), exception_enum_not_handled);
    EXPECT_THROW(level_to_wmessage(level_from_numeric(-1)), exception_enum_not_handled);
    EXPECT_EQ(level_to_numeric(level_from_numeric(7)), 7);
}

TEST(Log, GatesFollowTheLevelAtFirstCall) {
    // The level is set before the first log call, since each gate fixes its decision then. Warning
    // lets all three message forms through and fatal passes too, while info and debug are dropped
    // in each form: w, w, f, x.
    HSPEX_IN_FRESH_PROCESS({
        set_global_loglevel(level::warning);
        scoped_capture capture;
        format_t const format(translate("f"));
        log_warning("w");
        log_warning(translate("w"), "hspex_libs");
        log_warning(format, "hspex_libs");
        log_info("i");
        log_info(translate("i"), "hspex_libs");
        log_info(format, "hspex_libs");
        log_debug("d");
        log_debug(translate("d"), "hspex_libs");
        log_debug(format, "hspex_libs");
        log_fatal("x");
        EXPECT_EQ(capture.texts(), (std::vector<std::string>{"w", "w", "f", "x"}));
    });
}

TEST(Log, GateDecisionIsKeptForTheProcess) {
    // The debug gate for plain text opens with "first" and stays open for "second" although the
    // level has dropped to fatal. The translated debug form and the error form have gates of their
    // own, which are decided only after the change and therefore stay closed.
    HSPEX_IN_FRESH_PROCESS({
        scoped_capture capture;
        log_debug("first");  // decided at level 4
        set_global_loglevel(level::fatal);
        log_debug("second");
        log_debug(translate("never decided before"), "hspex_libs");
        log_error("error gate decided at level 0");
        EXPECT_EQ(capture.texts(), (std::vector<std::string>{"first", "second"}));
    });
}

TEST(Log, SinksAreKeptByNameAndCalledInNameOrder) {
    std::vector<std::string> order;
    // Writes its name to a list shared by all sinks of the test, which gives the order of calls
    // across sinks. The list is declared before the logger and so outlives it.
    struct ordered_sink : hspex_test::capturing_sink {
        std::vector<std::string>* order;
        ordered_sink(std::string name, std::vector<std::string>* order) : capturing_sink(name), order(order) {}
        void log(std::string const& text, level value) override {
            order->push_back(get_name());
            capturing_sink::log(text, value);
        }
    };
    logger log;
    log.add_sink(std::make_unique<ordered_sink>("b", &order));
    log.add_sink(std::make_unique<ordered_sink>("a", &order));
    log.add_sink(std::make_unique<ordered_sink>("b", &order));  // replaces the first "b"
    // Three additions leave two sinks, as the second "b" took the place of the first. One message
    // then reaches "a" before "b", although "b" was added earlier.
    EXPECT_EQ(log.sink_count(), 2u);
    log.remove_sink("not there");
    // Removing an unknown name neither throws nor changes the number of sinks.
    EXPECT_EQ(log.sink_count(), 2u);
    log.log("t", level::info);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));

    // Stopping drops the sinks but does not end the logger: messages are ignored until a new sink
    // is added.
    log.stop();
    EXPECT_FALSE(log.has_sinks());
    log.log("after stop", level::error);
    EXPECT_EQ(order.size(), 2u);
    log.add_sink(std::make_unique<ordered_sink>("c", &order));
    EXPECT_TRUE(log.has_sink("c"));
    log.log("t", level::info);
    EXPECT_EQ(order.back(), "c");
}

TEST(Log, SinkThatLogsOnItsOwnThreadDoesNotDeadlock) {
    // Calls back into the logger from inside log(), while the logger is still delivering to it on
    // the same thread.
    struct reentrant_sink : hspex_test::capturing_sink {
        logger* owner;
        reentrant_sink(logger* owner) : capturing_sink("reentrant"), owner(owner) {}
        void log(std::string const& text, level value) override {
            capturing_sink::log(text, value);
            owner->log("nested " + text, value);  // dropped, not deadlocked
            // A nested log call can be dropped silently, but a removal that was not carried out
            // must be known to the caller, so it raises.
            EXPECT_THROW(owner->remove_sink("reentrant"), exception_lock_error);
        }
    };
    logger log;
    auto owned = std::make_unique<reentrant_sink>(&log);
    // The plain pointer is taken before ownership moves to the logger; it stays valid because the
    // sink is not removed during the test.
    auto* sink = owned.get();
    log.add_sink(std::move(owned));
    log.log("outer", level::warning);
    // A single text shows that the nested message was dropped; delivering it would have called
    // log() again without end.
    EXPECT_EQ(sink->texts(), std::vector<std::string>{"outer"});
    // Another thread logging at the same time is served normally.
    std::thread other([&] { log.log("other", level::warning); });
    // The join makes sure the other thread's message has been delivered before the texts are
    // counted.
    other.join();
    EXPECT_EQ(sink->texts().size(), 2u);
}

TEST(Log, ConsoleSinkRoutesByLevel) {
    struct route_case {
        // The most detailed level that this sink prints: 2 lets warning through but not info, and
        // 4 lets debug through.
        int sink_level;
        level message_level;
        std::string expected_err;
        std::string expected_out;
    };
    // Errors, fatal errors and warnings go to standard error with a prefix. Debug goes to standard
    // output with a prefix, and info goes there without one.
    route_case const cases[] = {
        {2, level::error, "error: T\n", ""},
        {2, level::fatal, "fatal: T\n", ""},
        {2, level::warning, "warning: T\n", ""},
        {2, level::info, "", ""},
        {2, level::debug, "", ""},
        {4, level::info, "", "T\n"},
        {4, level::debug, "", "debug: T\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(level_to_string(c.message_level));
        common::cout console(c.sink_level, get_locale("C", "hspex_libs"));
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        console.log("T", c.message_level);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected_out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_err);
    }
}

TEST(Log, ConsoleSinkTranslatesMessages) {
    // With the German locale both the level prefix and the message are translated. Only the info
    // line reaches standard output; the error and the warning are joined on standard error in call
    // order.
    common::cout console(4, get_locale("de_DE", "hspex_libs"));
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    console.log(translate("file not found exception"), level::error, "hspex_libs");
    console.log(translate("file not found exception"), level::info, "hspex_libs");
    // Placeholders count from 1, so {1} becomes X and {2} becomes empty, which leaves ": ." at the
    // end of the line.
    console.log(format_t(translate("Environment variable '{1}' not found: {2}.")) % L"X" % L"", level::warning,
                "hspex_libs");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ausnahme: Datei nicht gefunden\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Fehler: Ausnahme: Datei nicht gefunden\nWarnung: Umgebungsvariable 'X' nicht gefunden: .\n");
    // std::wcout is shared by the whole process, so it is put back to the classic locale for tests
    // that run later.
    std::wcout.imbue(std::locale::classic());
}

TEST(Log, NoSwitchFileNoLogFile) {
    // The new directory has no .hspex/log.cfg, so the sink stays off; logging to it is then
    // accepted but creates no file.
    HSPEX_IN_FRESH_PROCESS({
        scoped_working_directory work;
        common::spdlog file_sink(level::debug);
        EXPECT_FALSE(file_sink.is_on());
        file_sink.log("nothing", level::error);
        EXPECT_TRUE(fs::is_empty(work.path()));
    });
}

TEST(Log, SwitchFileInWorkingDirectoryWritesTheLogFile) {
    // An existing .hspex/log.cfg turns the sink on, even with only a newline in it. The inner
    // block destroys the sink before the file is read. The pattern has to match the whole content,
    // so it also shows that the earlier text was replaced, that fatal is written as critical, and
    // that the message with the bad level left no line.
    HSPEX_IN_FRESH_PROCESS({
        scoped_working_directory work;
        fs::create_directory(".hspex");
        std::ofstream(".hspex/log.cfg").put('\n');
        std::ofstream(".hspex/utils_common_tests.log") << "left from an earlier run\n";
        auto const applications_logger = ::spdlog::default_logger();
        {
            common::spdlog file_sink(level::debug);
            ASSERT_TRUE(file_sink.is_on());
            file_sink.log("plain text", level::warning);
            file_sink.log(translate("file not found exception"), level::fatal, "hspex_libs");
            EXPECT_THROW(file_sink.log("bad level", level_from_numeric(5)), exception_enum_not_handled);
        }
        // The application's own spdlog set-up is left alone.
        EXPECT_EQ(::spdlog::default_logger(), applications_logger);
        std::string const content = read_file(".hspex/utils_common_tests.log");
        std::regex const lines(R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[warning\] plain text
\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[critical\] file not found exception
)");
        EXPECT_TRUE(std::regex_match(content, lines)) << content;
    });
}

TEST(Log, LogFileIsNotOpenedThroughASymbolicLink) {
    // The log path is a link to another file, and opening it for a new log would empty that file.
    // The sink refuses it, stays off and explains this on standard error from its constructor,
    // which is why the capture starts before the sink is created.
    HSPEX_IN_FRESH_PROCESS({
        scoped_working_directory work;
        fs::create_directory(".hspex");
        std::ofstream(".hspex/log.cfg").put('\n');
        std::ofstream("victim") << "keep me\n";
        fs::create_symlink(work.path() / "victim", ".hspex/utils_common_tests.log");
        testing::internal::CaptureStderr();
        common::spdlog file_sink(level::debug);
        std::string const error = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(file_sink.is_on());
        EXPECT_NE(error.find("FATAL ERROR Could not open log file '.hspex/utils_common_tests.log' for writing.\n"
                             " Reason: "),
                  std::string::npos)
            << error;
        EXPECT_EQ(read_file("victim"), "keep me\n");
    });
}
