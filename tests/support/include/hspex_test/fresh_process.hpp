#pragma once
// Runs a test body in a new process (a fresh start of the test program), for behaviour that the library
// decides once per process: log gates, the log file, singletons. Assertions inside count as usual.
#include <cstdlib>

#include <gtest/gtest.h>

#define HSPEX_IN_FRESH_PROCESS(...)                            \
    EXPECT_EXIT(                                               \
        {                                                      \
            __VA_ARGS__;                                       \
            std::fflush(stdout);                               \
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0); \
        },                                                     \
        ::testing::ExitedWithCode(0), "")
