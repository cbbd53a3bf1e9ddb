/*
 * Checks base64_decode against the standard vectors, then its leniency: padding may be missing,
 * white space is skipped, and decoding ends at padding or a foreign character, keeping what came
 * before.
 */
#include "vexlar/common/base64.hpp"

#include <gtest/gtest.h>

using namespace vexlar::common;

namespace {
std::string decoded(std::string const& text) {
    auto const bytes = base64_decode(text);
    return {bytes.begin(), bytes.end()};
}
}  // namespace

TEST(Base64, DecodesRfc4648Vectors) {
    std::pair<char const*, char const*> const cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
    };
    for (auto const& [text, expected] : cases) EXPECT_EQ(decoded(text), expected) << text;
}

TEST(Base64, PartialGroupsAndStops) {
    EXPECT_EQ(decoded("Zg"), "f");        // two characters: one byte
    EXPECT_EQ(decoded("Zm8"), "fo");      // three: two
    EXPECT_EQ(decoded("Zm9vY"), "foo");   // a single trailing character gives nothing
    EXPECT_EQ(decoded("Zg==Zm9v"), "f");  // nothing after padding is read
    // '-' and '_' belong to the URL-safe alphabet, not this one, so they end decoding. A leading
    // one leaves nothing.
    EXPECT_EQ(decoded("Zm9v-Zm9v"), "foo");
    EXPECT_EQ(decoded("_Zm9v"), "");
}

TEST(Base64, SkipsWhiteSpaceOfWrappedInput) {
    EXPECT_EQ(decoded("Zm9v\nYmFy"), "foobar");
    EXPECT_EQ(decoded("Zm\r\n9v Ym\tFy\n"), "foobar");
    // 0xE4 covers a byte beyond ASCII, which would be negative as a signed char.
    EXPECT_TRUE(is_base64('+') && is_base64('/') && is_base64('z') && !is_base64('=') && !is_base64(0xE4));
}
