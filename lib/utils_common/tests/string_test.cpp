/*
 * Covers the text helpers: case mapping, words for booleans, padding, units, timestamps, character
 * removal, paths and extensions. The tests call them directly and share no state, with cases at
 * edges such as INT_MIN, an embedded NUL or a time just short of the next millisecond.
 */
#include "vexlar/common/string.hpp"

#include <climits>

#include <gtest/gtest.h>

using namespace vexlar::common;
using namespace std::chrono;

TEST(String, CaseMappingAndComparison) {
    EXPECT_EQ(to_lower_case(std::string("AbC-1")), "abc-1");
    EXPECT_EQ(to_upper_case(std::wstring(L"abc")), L"ABC");
    EXPECT_TRUE(compare_case_insensitive(std::string("Settings"), std::string("sETTINGS")));
    EXPECT_FALSE(compare_case_insensitive(std::string("abc"), std::string("abcd")));
    EXPECT_TRUE(compare_case_insensitive(std::wstring(L".vx3S"), std::wstring(L".VX3s")));
}

TEST(String, BooleanWords) {
    EXPECT_EQ(bool_to_true_false(true) + bool_to_yes_no(false) + bool_to_on_off(true), "truenoon");
    for (auto const* word : {"true", "yes", "on"}) EXPECT_TRUE(to_bool(word)) << word;
    // The match is exact and in lower case; other text, even 1 or On, gives false rather than an
    // error.
    for (auto const* word : {"TRUE", "1", "", "false", "off", "On"}) EXPECT_FALSE(to_bool(word)) << word;
}

TEST(String, PadsIntegerDigitsOnly) {
    struct pad_case {
        int value;
        int width;
        char fill;
        std::string expected;
    };
    // The width counts digits, not the sign: -7 at width 3 becomes -007, four characters. Longer
    // numbers are not cut. INT_MIN has ten digits, so width 11 adds one zero, and its magnitude
    // does not fit an int.
    pad_case const cases[] = {
        {7, 3, '0', "007"},
        {-7, 3, '0', "-007"},
        {1234, 3, '0', "1234"},
        {0, 3, ' ', "  0"},
        {INT_MAX, 10, '0', "2147483647"},
        {INT_MIN, 11, '0', "-02147483648"},
        {INT_MIN, 10, '0', "-2147483648"},
    };
    for (auto const& c : cases) EXPECT_EQ(pad(c.value, c.width, c.fill), c.expected) << c.value;
}

TEST(String, PadsFloatingPointWithSignOutsideTheField) {
    EXPECT_EQ(pad(-3.14159, 3, 2, '0'), "-003.14");
    EXPECT_EQ(pad(2.5, 2, 1, ' '), " 2.5");
    // -0.001 rounds to zero at one decimal but keeps its minus sign.
    EXPECT_EQ(pad(-0.001, 1, 1, '0'), "-0.0");
}

TEST(String, DurationsWithTheirUnit) {
    EXPECT_EQ(to_unit(seconds(5)), "5s");
    EXPECT_EQ(to_unit(milliseconds(250)), "250ms");
    EXPECT_EQ(to_unit(microseconds(40)), "40\xC2\xB5s");
}

TEST(String, TimestampsAreUtcWithTruncatedMilliseconds) {
    EXPECT_EQ(timestamp_to_string(system_clock::time_point{}), "1970-01-01 00:00:00.000 UTC");
    // 42,999,999 ns is 42.999999 ms; truncation gives .042 where rounding would give .043.
    auto const almost = system_clock::time_point(seconds(1714571107) + nanoseconds(42'999'999));
    EXPECT_EQ(timestamp_to_string(almost), "2024-05-01 13:45:07.042 UTC");
    EXPECT_EQ(timestamp_to_string(system_clock::time_point(nanoseconds(999'999'999))), "1970-01-01 00:00:00.999 UTC");
}

TEST(String, RemovesCharactersUpToTheSetsFirstNul) {
    EXPECT_EQ(remove_chars("a-b c-d", "- "), "abcd");
    EXPECT_EQ(remove_chars("abc", ""), "abc");
    // The explicit length keeps the NUL inside the string; without it the text would end after the
    // a.
    std::string const text("a\0bx", 4);
    EXPECT_EQ(remove_chars(text, std::string("\0x", 2)), text);  // the set ends at its NUL
    std::string in_place = "1,2;3";
    remove_chars_inplace(in_place, ",;");
    EXPECT_EQ(in_place, "123");
}

TEST(String, SpecialCharacters) {
    EXPECT_FALSE(contains_special_chars(std::string("C:\\data\\(x)_1.vx3")));
    EXPECT_FALSE(contains_special_chars(std::string("")));
    // Spaces, hyphens, tabs and characters outside ASCII count as special, while the colon,
    // backslash, parentheses, underscore and dot of a path do not.
    for (auto const* text : {"a b", "a-b", "caf\xC3\xA9", "a\tb"}) EXPECT_TRUE(contains_special_chars(text)) << text;
    EXPECT_TRUE(contains_special_chars(std::wstring(L"\u00b5")));
}

TEST(String, PathsAreUtf8WhateverTheLocale) {
    auto const path = to_path_secure(L"dir/\u00e4.settings");
    EXPECT_EQ(path.native(), "dir/\xC3\xA4.settings");
    EXPECT_EQ(to_wstring_secure(path), L"dir/\u00e4.settings");
}

TEST(String, ExtensionsCompareWithoutCase) {
    struct extension_case {
        char const* path;
        char const* wanted;
        bool matches;
    };
    // The dot in the wanted extension is optional. The whole extension must match, so vx3s is not
    // VX3, and one with a hyphen does not match even itself.
    extension_case const cases[] = {
        {"a/core.settings", "settings", true},
        {"b.SETTINGS", ".settings", true},
        {"m.vx3", "VX3", true},
        {"m.vx3s", "VX3", false},
        {"noext", "", true},
        {"noext", "VX3", false},
        {"a.xml", "", false},
        {"a.se-ttings", "se-ttings", false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_extension(c.path, c.wanted), c.matches) << c.path << " " << c.wanted;
}
