/*
 * Pins the engine version text: three numbers joined by dots.
 */
#include "vexlar/userplugin/engine_version.hpp"

#include <gtest/gtest.h>

TEST(EngineVersion, TextJoinsTheThreeNumbers) { EXPECT_EQ(vexlar::userplugin::engine_version::text(), "3.2.0"); }
