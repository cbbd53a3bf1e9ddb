/*
 * Pins what string_to_optional<T> accepts for each target type: a value when the text can be read,
 * an empty optional when it cannot, and an exception when the type itself is not supported.
 * Numbers are read from the front of the text, so trailing characters are ignored.
 */
#include "vexlar/common/string_to.hpp"

#include <cmath>
#include <ctime>

#include <gtest/gtest.h>

using namespace vexlar::common;
using vexlar::common::zzz_impl_string_to::string_to_optional;

TEST(StringTo, Integers) {
    EXPECT_EQ(string_to_optional<int>("12abc"), 12);
    EXPECT_EQ(string_to_optional<int>(" 42"), 42);
    EXPECT_EQ(string_to_optional<int>("-5"), -5);
    // 2147483648 is one more than the largest int.
    for (auto const* text : {"abc", "", "2147483648"}) EXPECT_FALSE(string_to_optional<int>(text)) << text;
    EXPECT_EQ(string_to_optional<long>("9223372036854775807"), 9223372036854775807L);
    EXPECT_FALSE(string_to_optional<long long>("9223372036854775808"));
}

TEST(StringTo, UnsignedReadersKeepTheirRanges) {
    EXPECT_EQ(string_to_optional<unsigned short>("65534"), 65534);
    // The largest value, 65535, is refused, and so is a negative number, which the wider unsigned
    // readers wrap around instead.
    for (auto const* text : {"65535", "-1", "x"}) EXPECT_FALSE(string_to_optional<unsigned short>(text)) << text;
    EXPECT_EQ(string_to_optional<unsigned int>("-1"), 4294967295U);
    EXPECT_FALSE(string_to_optional<unsigned int>("4294967295"));
    EXPECT_EQ(string_to_optional<unsigned long>("-1"), 18446744073709551615UL);
    EXPECT_FALSE(string_to_optional<unsigned long long>("18446744073709551616"));
}

TEST(StringTo, Booleans) {
    // Unlike to_bool, which answers false, unknown words give no value here, so a caller can tell
    // them from false. The number 2 counts as true.
    std::pair<char const*, std::optional<bool>> const cases[] = {
        {"true", true}, {"yes", true},          {"on", true},       {"1", true},
        {"2", true},    {"false", false},       {"no", false},      {"off", false},
        {"0", false},   {"TRUE", std::nullopt}, {"", std::nullopt}, {"maybe", std::nullopt},
    };
    for (auto const& [text, expected] : cases) EXPECT_EQ(string_to_optional<bool>(text), expected) << text;
}

TEST(StringTo, FloatingPointRefusesOverflowAndUnderflow) {
    EXPECT_EQ(string_to_optional<double>("1.5"), 1.5);
    EXPECT_EQ(string_to_optional<float>("0.25x"), 0.25F);
    // 1e400 is too large and 1e-400 too small for a double; the word inf, in contrast, is a valid
    // value.
    for (auto const* text : {"1e400", "1e-400", "", "x1"}) EXPECT_FALSE(string_to_optional<double>(text)) << text;
    EXPECT_FALSE(string_to_optional<float>("1e40"));
    EXPECT_TRUE(std::isinf(*string_to_optional<double>("inf")));
}

TEST(StringTo, TextIsKeptAsItIs) {
    EXPECT_EQ(string_to_optional<std::string>(""), "");
    EXPECT_EQ(string_to_optional<std::string>(" a "), " a ");
}

TEST(StringTo, DatesAreLocalMidnightAndPartialDatesAreRefused) {
    using clock = std::chrono::system_clock;
    std::tm expected_date{};
    // tm_year counts from 1900 and tm_mon from 0, so 4 is May. mktime reads the fields as local
    // time.
    expected_date.tm_year = 2024 - 1900;
    expected_date.tm_mon = 4;
    expected_date.tm_mday = 1;
    auto const expected = clock::from_time_t(std::mktime(&expected_date));
    EXPECT_EQ(string_to_optional<clock::time_point>("2024-05-01"), expected);
    for (auto const* text : {"", "no date", "2024-05", "2024"})
        EXPECT_FALSE(string_to_optional<clock::time_point>(text)) << text;
}

// The clock counts nanoseconds in 64 bits: 1677-09-21 to 2262-04-11.
TEST(StringTo, DatesTheClockCannotHoldAreRefused) {
    using clock = std::chrono::system_clock;
    for (auto const* text : {"2263-01-01", "9999-12-31", "1600-01-01", "99999999-01-01"})
        EXPECT_FALSE(string_to_optional<clock::time_point>(text)) << text;
    // The first two dates lie a day inside the limits, so their local midnight fits in every time
    // zone.
    for (auto const* text : {"2262-04-10", "1677-09-22", "1899-12-31"})
        EXPECT_TRUE(string_to_optional<clock::time_point>(text)) << text;
    // A zeroed tm means day 0 of January 1900, which mktime normalises to 1899-12-31, a time
    // before the epoch that must still convert.
    std::tm nothing{};
    EXPECT_EQ(local_time_point(nothing), clock::from_time_t(std::mktime(&nothing)));
}

TEST(StringTo, UnsupportedTypeRaises) {
    EXPECT_THROW(string_to_optional<unsigned char>("1"), exception_implementation_error);
}
