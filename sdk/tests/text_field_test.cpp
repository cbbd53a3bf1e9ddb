#include "text_field.hpp"

#include <string>

#include <gtest/gtest.h>

using vexlar::sdk::copy_text;
using vexlar::sdk::utf8_prefix;

TEST(TextField, CutsOnlyAtCharacterBoundaries) {
    struct cut_case {
        std::string text;
        std::size_t max_bytes;
        std::string expected;
    };
    cut_case const cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"a\xC3\xA4", 2, "a"},           // two-byte character split after its lead byte
        {"a\xC3\xA4", 3, "a\xC3\xA4"},   // fits exactly
        {"ab\xE2\x82\xAC", 4, "ab"},     // three-byte character split after two bytes
        {"a\xF0\x9F\x98\x80z", 4, "a"},  // four-byte character split after three bytes
        {"a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80"},
        {std::string(10, '\x80'), 5, std::string(2, '\x80')},  // ill-formed: never more than three bytes lost
    };
    for (auto const& each : cases) EXPECT_EQ(utf8_prefix(each.text, each.max_bytes), each.expected) << each.text;
}

TEST(TextField, FillsTheRestOfTheFieldWithZeros) {
    char field[256];
    std::fill(std::begin(field), std::end(field), 'x');
    copy_text("abc", field);
    EXPECT_STREQ(field, "abc");
    EXPECT_TRUE(std::all_of(field + 3, std::end(field), [](char byte) { return byte == '\0'; }));

    copy_text(std::string(300, 'y'), field);
    EXPECT_EQ(std::string(field), std::string(255, 'y'));
    EXPECT_EQ(field[255], '\0');
}
