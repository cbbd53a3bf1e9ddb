/*
 * Tests environment_variable against the real process environment, and the table of scheduler
 * names. Queries must follow later changes to the environment, and a missing value must both log
 * an error and throw. The log is observed through a capture that lives for one case.
 */
#include "vexlar/common/environment_variable.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/literals.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

using namespace vexlar::common;

TEST(EnvironmentVariable, QueriesReadTheEnvironmentAfresh) {
    // Built once, before the variable is touched: the later answers would be wrong if the object
    // kept a value from construction.
    environment_variable const variable("HSPEX_TEST_VARIABLE", "");
    ::unsetenv("HSPEX_TEST_VARIABLE");
    EXPECT_FALSE(variable.exists());
    EXPECT_FALSE(variable.get_optional());
    ::setenv("HSPEX_TEST_VARIABLE", "", 1);
    // A variable set to the empty string exists; that differs from an unset one.
    EXPECT_TRUE(variable.exists());
    EXPECT_EQ(variable.get_value(), "");
    ::setenv("HSPEX_TEST_VARIABLE", "v", 1);
    EXPECT_EQ(variable.get_optional(), "v");
    ::unsetenv("HSPEX_TEST_VARIABLE");
}

TEST(EnvironmentVariable, MissingValueIsLoggedAndRaised) {
    struct missing_case {
        std::string description;
        std::string line;
    };
    // An empty description leaves out the whole description clause but keeps the colon and the
    // full stop.
    missing_case const cases[] = {
        {"", "Environment variable 'HSPEX_UNSET' not found: ."},
        {"the home", "Environment variable 'HSPEX_UNSET' not found:  Description of variable: \"the home\"."},
    };
    ::unsetenv("HSPEX_UNSET");
    for (auto const& c : cases) {
        hspex_test::scoped_capture capture;
        environment_variable const variable("HSPEX_UNSET", c.description);
        try {
            variable.get_value();
            FAIL() << "no exception";
        } catch (exception_environment_variable_not_found const& error) {
            EXPECT_STREQ(error.what(), "environment variable not found exception");
        }
        // Exactly one line per failed read. The assertion also guards the indexing below.
        ASSERT_EQ(capture.entries().size(), 1u);
        EXPECT_EQ(capture.entries()[0].text, c.line);
        EXPECT_EQ(capture.entries()[0].level, level::error);
    }
}

TEST(Literals, SchedulerNamesAreExact) {
    auto const& table = *literals::pthread_scheduler_types;
    // 2 and 6 are the Linux values of these policies. SCHED_IDLE is a real policy there too, yet
    // it is deliberately checked as absent.
    EXPECT_EQ(table.at("SCHED_RR"), 2);
    EXPECT_EQ(table.at("SCHED_DEADLINE"), 6);
    EXPECT_EQ(table.size(), 5u);
    for (char const* absent : {"sched_rr", "SCHED_IDLE", ""}) EXPECT_FALSE(table.contains(absent)) << absent;
}
