/*
 * Checks which log messages reach the C callbacks and the console, in what form, and what happens
 * when a callback is replaced, removed, refused, slow or calls back into the library. Most cases
 * share the test process: the callbacks write to `received_logs`, and the fixture clears it before
 * and removes both callbacks after each case. Registering a callback logs a debug line of its own,
 * so cases that compare whole lists clear them after registering or choose a level that keeps it
 * out. The SafeLogCallbacks cases switch on the setting that runs callbacks on task threads, each
 * in a fresh process because the first hspex_init fixes the settings.
 */
#include "last_error.hpp"
#include "log_callbacks.hpp"

#include "hspex_test/settings_directory.hpp"

#include "hspex.h"

#include "vexlar/common/log.hpp"

#include "hspex_test/eventually.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/process_threads.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar;

namespace {

// What the C callbacks received; C callbacks cannot capture, so they write here.
struct received_log {
    // Held by the callbacks and clear(). The cases read the lists without it right after logging,
    // so they rely on the callback having returned before the log call does.
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> narrow;
    std::vector<std::pair<std::wstring, int>> wide;
    // Texts given to the second narrow callback, kept apart so that a case can tell which of the
    // two was in place.
    std::vector<std::string> other;

    void clear() {
        std::lock_guard lock(mutex);
        narrow.clear();
        wide.clear();
        other.clear();
    }
};
received_log received_logs;

void narrow_callback(char const* text, int level) {
    std::lock_guard lock(received_logs.mutex);
    received_logs.narrow.emplace_back(text, level);
}
void other_narrow_callback(char const* text, int) {
    std::lock_guard lock(received_logs.mutex);
    received_logs.other.emplace_back(text);
}
void wide_callback(wchar_t const* text, int level) {
    std::lock_guard lock(received_logs.mutex);
    received_logs.wide.emplace_back(text, level);
}

// Removes both callback sinks after each case so that cases do not see each other's callbacks.
class LogCallbacks : public ::testing::Test {
protected:
    void SetUp() override { received_logs.clear(); }
    void TearDown() override {
        hspex_reset_log_callback();
        hspex_reset_log_callback_localized();
    }
};

// Goes from level 0 (fatal) to 4 (debug), the order in which the cases number the levels.
void log_at_every_level() {
    log_fatal("fatal text");
    log_error("error text");
    log_warning("warning text");
    log_info("info text");
    log_debug("debug text");
}

}  // namespace

TEST_F(LogCallbacks, ACallbackGetsTheMessagesAtOrBelowItsLevel) {
    // At level 2, for example, the callback must get fatal, error and warning with the numbers 0,
    // 1 and 2, and nothing else.
    for (int level = 0; level <= 4; ++level) {
        ASSERT_EQ(hspex_register_log_callback(narrow_callback, level), status_ok);
        // Drops the messages of the round before; the callback stays registered.
        received_logs.clear();
        log_at_every_level();
        std::vector<std::pair<std::string, int>> expected;
        char const* const texts[] = {"fatal text", "error text", "warning text", "info text", "debug text"};
        for (int admitted = 0; admitted <= level; ++admitted) expected.emplace_back(texts[admitted], admitted);
        EXPECT_EQ(received_logs.narrow, expected) << "level " << level;
    }
}

TEST_F(LogCallbacks, NarrowTextIsUntranslatedWideTextIsTranslated) {
    struct locale_case {
        char const* locale;
        std::wstring expected;
    };
    // A locale without a catalogue is accepted and gives the source text; it is not an error.
    locale_case const cases[] = {
        {"de_DE", L"Element existiert nicht."},
        {"xx_XX", L"Element does not exist."},
        {nullptr, L"Element does not exist."},  // the test environment's default locale has no catalogue
    };
    ASSERT_EQ(hspex_register_log_callback(narrow_callback, 4), status_ok);
    for (auto const& each : cases) {
        ASSERT_EQ(hspex_register_log_callback_localized(wide_callback, 4, each.locale), status_ok);
        // Registering the wide callback logged a debug line, which the narrow one already in place
        // admits at level 4.
        received_logs.clear();
        log_error(translate("Element does not exist."), "hspex_libs");
        EXPECT_EQ(received_logs.narrow, (std::vector<std::pair<std::string, int>>{{"Element does not exist.", 1}}));
        EXPECT_EQ(received_logs.wide, (std::vector<std::pair<std::wstring, int>>{{each.expected, 1}}));
    }
}

TEST_F(LogCallbacks, RegisteringAgainReplacesOnlyThatKind) {
    // This registration's own line would say "log level debug", yet the list checked below has
    // only the two "warning" lines: the line is logged before the new callback is in place. For
    // the same reason a replacing registration still reports to the callback it replaces.
    ASSERT_EQ(hspex_register_log_callback(other_narrow_callback, 4), status_ok);
    ASSERT_EQ(hspex_register_log_callback_localized(wide_callback, 2, "en_US"), status_ok);
    ASSERT_EQ(hspex_register_log_callback(narrow_callback, 2), status_ok);
    // Both registrations' own debug lines went to the narrow callback registered first.
    EXPECT_EQ(received_logs.other, std::vector<std::string>(2, "setting callback logger with log level warning"));
    // Reaches the new narrow callback and the untouched wide one, both registered at level 2, but
    // no longer the replaced one.
    log_warning("after");
    EXPECT_EQ(received_logs.other.size(), 2u);
    EXPECT_EQ(received_logs.narrow, (std::vector<std::pair<std::string, int>>{{"after", 2}}));
    EXPECT_EQ(received_logs.wide, (std::vector<std::pair<std::wstring, int>>{{L"after", 2}}));
}

TEST_F(LogCallbacks, RefusedRegistrationsKeepTheEarlierCallbackAndSayWhy) {
    // Level 1 keeps debug lines out of the list, so it can be compared whole at the end without
    // clearing, and still admits the error logged there.
    ASSERT_EQ(hspex_register_log_callback(narrow_callback, 1), status_ok);
    ASSERT_EQ(hspex_reset_log_callback_localized(), status_ok);  // last error now "ok"
    // 5 is the first number past debug (4).
    EXPECT_EQ(hspex_register_log_callback(other_narrow_callback, 5), status_error);
    EXPECT_EQ(last_error(), "level_to_string failed");
    EXPECT_EQ(hspex_register_log_callback(nullptr, 2), status_error);
    EXPECT_EQ(last_error(), "input 'callback' cannot be NULL in function: hspex_register_log_callback");
    EXPECT_EQ(hspex_register_log_callback_localized(nullptr, 2, ""), status_error);
    EXPECT_EQ(last_error(), "input 'callback' cannot be NULL in function: hspex_register_log_callback_localized");
    log_error("still here");
    EXPECT_EQ(received_logs.narrow, (std::vector<std::pair<std::string, int>>{{"still here", 1}}));
    EXPECT_TRUE(received_logs.other.empty());
}

// A plain text quoting a name that is no UTF-8 reaches both callbacks: as it is, and shown with U+FFFD.
TEST_F(LogCallbacks, APlainTextThatIsNotUtf8ReachesTheWideCallbackWithReplacementCharacters) {
    ASSERT_EQ(hspex_register_log_callback(narrow_callback, 4), status_ok);
    ASSERT_EQ(hspex_register_log_callback_localized(wide_callback, 4, ""), status_ok);
    received_logs.clear();
    // The byte 0xff never occurs in UTF-8. The space after \xff must stay: a hex escape takes in
    // every hex digit that follows, and the f of "failed" is one.
    log_error("device K\xff failed");
    EXPECT_EQ(received_logs.narrow, (std::vector<std::pair<std::string, int>>{{"device K\xff failed", 1}}));
    EXPECT_EQ(received_logs.wide, (std::vector<std::pair<std::wstring, int>>{{L"device K\uFFFD failed", 1}}));
}

TEST_F(LogCallbacks, ResetRemovesItsKindAndSucceedsTwice) {
    ASSERT_EQ(hspex_register_log_callback(narrow_callback, 4), status_ok);
    ASSERT_EQ(hspex_register_log_callback_localized(wide_callback, 4, ""), status_ok);
    EXPECT_EQ(hspex_reset_log_callback(), status_ok);
    // With nothing left to remove, a reset is still a success.
    EXPECT_EQ(hspex_reset_log_callback(), status_ok);
    EXPECT_EQ(last_error(), "Last function returned 'ok'.");
    received_logs.clear();
    log_error("only wide");
    EXPECT_TRUE(received_logs.narrow.empty());
    EXPECT_EQ(received_logs.wide.size(), 1u);
    EXPECT_EQ(hspex_reset_log_callback_localized(), status_ok);
    EXPECT_EQ(hspex_reset_log_callback_localized(), status_ok);
}

namespace {
std::vector<int> reentry_results;
std::string reentry_error;
void reentrant_callback(char const*, int) {
    // Only the first message makes the calls; once a result is stored, later ones return at once.
    if (!reentry_results.empty()) return;
    reentry_results.push_back(hspex_reset_log_callback());
    // Copied before hspex_version, which sets the last error anew.
    reentry_error = hspex_get_last_error_msg();
    char buffer[256];
    reentry_results.push_back(hspex_version(buffer));
}
}  // namespace

// The callback removes itself while the logger is still running it, so this case could hang if the
// logger kept a lock on its callbacks during the call.
TEST_F(LogCallbacks, ACallbackCanRemoveItselfAndCallTheLibrary) {
    ASSERT_EQ(hspex_register_log_callback(reentrant_callback, 4), status_ok);
    log_error("trigger");
    EXPECT_EQ(reentry_results, (std::vector<int>{status_ok, status_ok}));
    EXPECT_EQ(reentry_error, "Last function returned 'ok'.");
    received_logs.clear();
    log_error("after the reset");
    EXPECT_EQ(reentry_results.size(), 2u);
}

TEST_F(LogCallbacks, TheConsoleLevelFiltersConsoleOutput) {
    EXPECT_EQ(hspex_set_log_level(9), status_error);
    EXPECT_EQ(last_error(), "level_to_string failed");
    ASSERT_EQ(hspex_set_log_level(2), status_ok);
    // Both streams are captured because the level also decides the stream: warnings go to stderr
    // with a prefix, info goes to stdout without one.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log_info("quiet info");
    log_warning("loud warning");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: loud warning\n");
    ASSERT_EQ(hspex_set_log_level(4), status_ok);
    testing::internal::CaptureStdout();
    log_info("loud info");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "loud info\n");
    // The logger outlives the case, so the sink is taken off to keep later cases from writing
    // through it.
    get_logger().remove_sink("fallback_sink");
}

namespace {
// A wide callback that blocks until the test lets it go.
struct blocking_callback {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int entered = 0;
};
blocking_callback blocking;
void blocking_wide_callback(wchar_t const*, int) {
    std::unique_lock lock(blocking.mutex);
    ++blocking.entered;
    blocking.changed.notify_all();
    // Waiting gives up the lock, so several callbacks can block here together and each be counted
    // in `entered`. Once `released` is set, callbacks that arrive later pass straight through.
    blocking.changed.wait(lock, [] { return blocking.released; });
}
}  // namespace

// The first message's callback blocks, so log_error gives up waiting and abandons it. Nine more
// messages then pile up until the bound refuses new tasks, which needs sdk::max_callback_tasks to
// be smaller than the ten messages sent. The reset runs on another thread because it waits for the
// abandoned callbacks: it must still be waiting after 50 ms and may end only once `released` is
// set. `entered` then shows that no more callbacks started than the bound allows.
TEST(SafeLogCallbacks, SlowCallbacksAreAbandonedBoundedAndAwaitedByReset) {
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::settings_directory settings("safe_callbacks", {{"sdk_safe_log_callbacks", "true"}});
        ASSERT_EQ(hspex_init(settings.path.c_str(), 4), status_ok);
        ASSERT_EQ(hspex_register_log_callback_localized(blocking_wide_callback, 4, ""), status_ok);

        testing::internal::CaptureStderr();
        log_error("first");  // returns after its wait although the callback still runs
        {
            std::unique_lock lock(blocking.mutex);
            blocking.changed.wait(lock, [] { return blocking.entered == 1; });
        }
        for (int more = 1; more < 10; ++more) log_error("more");  // tasks beyond the bound are not started
        std::string const errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find("unexpected error processing client callback (timeout). Abandoning."), std::string::npos);
        EXPECT_NE(errors.find("too many abandoned callbacks"), std::string::npos);

        auto reset = std::async(std::launch::async, [] { return hspex_reset_log_callback_localized(); });
        EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        {
            std::lock_guard lock(blocking.mutex);
            blocking.released = true;
        }
        blocking.changed.notify_all();
        EXPECT_EQ(reset.get(), status_ok);
        std::lock_guard lock(blocking.mutex);
        EXPECT_GE(blocking.entered, 1);
        EXPECT_LE(blocking.entered, sdk::max_callback_tasks);
    });
}

namespace {
// The kernel's ids of the threads the wide callback ran on.
std::mutex task_threads_mutex;
// A set, so a thread that serves several messages counts once.
std::set<long> task_threads;
void recording_wide_callback(wchar_t const*, int) {
    std::lock_guard lock(task_threads_mutex);
    task_threads.insert(hspex_test::own_thread_id());
}
}  // namespace

// A thread per message could give up to 20 ids, so a count within sdk::max_callback_tasks shows
// that threads are reused. The ids are copied under the lock because the callbacks write them on
// other threads, and the copy is what the check after shut-down looks up in the kernel's list.
TEST(SafeLogCallbacks, MessagesShareTheTaskThreadsAndShutDownEndsThem) {
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::settings_directory settings("safe_callbacks_shared", {{"sdk_safe_log_callbacks", "true"}});
        ASSERT_EQ(hspex_init(settings.path.c_str(), 4), status_ok);
        ASSERT_EQ(hspex_register_log_callback_localized(recording_wide_callback, 4, ""), status_ok);
        for (int message = 0; message < 20; ++message) log_error("message");
        std::set<long> used;
        {
            std::lock_guard lock(task_threads_mutex);
            used = task_threads;
        }
        EXPECT_GE(used.size(), 1u);
        EXPECT_LE(used.size(), static_cast<std::size_t>(sdk::max_callback_tasks));

        ASSERT_EQ(hspex_shutdown(), status_ok);
        // Joined by the shut-down; the kernel takes them off its list a moment later.
        for (long const thread : used)
            EXPECT_TRUE(hspex_test::eventually([&] { return !hspex_test::thread_listed(thread); })) << thread;
    });
}
