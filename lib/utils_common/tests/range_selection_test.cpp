/*
 * Checks how selection texts such as "1,3;5" or "0:2:7" become sorted lists of numbers without
 * repeats, which texts are refused and how large a selection may grow. Each selection is parsed on
 * construction, so a bad text shows up as an exception there.
 */
#include "vexlar/common/range_selection.hpp"

#include "vexlar/common/exceptions.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

using vexlar::common::range_selection;
using selection_t = std::vector<unsigned int>;

TEST(RangeSelection, ReadsTheSelectionTexts) {
    struct selection_case {
        std::string text;
        unsigned int maximum;
        selection_t selection;
    };
    // A colon triple is first, step, last: "0:2:7" gives 0, 2, 4, 6. Reversed bounds are put in
    // order before stepping, so "7:2:0" gives the same and not 7, 5, 3, 1. The maximum sets the
    // inclusive end of "all" and "full" but does not limit written numbers, as 20000 with maximum
    // 10000 shows.
    selection_case const cases[] = {
        {"", 10, {}},
        {"all", 3, {0, 1, 2, 3}},
        {"full", 3, {0, 1, 2, 3}},
        {"1,3;5", 10, {1, 3, 5}},
        {"3-1", 10, {1, 2, 3}},
        {"1-3", 10, {1, 2, 3}},
        {"1:3", 10, {1, 2, 3}},
        {"0:2:7", 10, {0, 2, 4, 6}},
        {"7:2:0", 10, {0, 2, 4, 6}},
        {"5,5,1-6", 10, {1, 2, 3, 4, 5, 6}},
        {"1,2,", 10, {1, 2}},
        {"1 - 3", 10, {1, 2, 3}},
        {"1-", 10, {1}},
        {"20000", 10000, {20000}},
        {"4\\5", 10, {4}},
    };
    for (auto const& c : cases) {
        range_selection const selection(c.text, c.maximum);
        EXPECT_EQ(selection.get_selection(), c.selection) << c.text;
        // The text is handed back as given, not rebuilt from the numbers.
        EXPECT_EQ(selection.string(), c.text);
    }
}

TEST(RangeSelection, RefusesMalformedTexts) {
    for (char const* text : {",1", "1,,2", "1-2-3", "1:2:3:4", "0:0:5", ";"}) {
        try {
            range_selection selection(text, 10);
            ADD_FAILURE() << text << " was accepted";
        } catch (vexlar::common::exception_invalid_argument const& error) {
            EXPECT_EQ(vexlar::get_msgid(error.message), "can't parse range selection string") << text;
        }
    }
    for (char const* text : {"ALL", "abc", " ", "-1"})
        EXPECT_THROW(range_selection(text, 10), std::invalid_argument) << text;
    EXPECT_THROW(range_selection("99999999999", 10), std::out_of_range);
}

TEST(RangeSelection, RefusesSelectionsThatWouldExhaustMemory) {
    // The size of the number matters as well as the count: "1000001" alone is refused, while
    // 0-1000000 below passes with its 1000001 entries.
    for (auto const& [text, maximum] : {std::pair{"0-2000000000", 10u}, {"all", 4294967295u}, {"1000001", 10u}}) {
        try {
            range_selection selection(text, maximum);
            ADD_FAILURE() << text << " was accepted";
        } catch (vexlar::common::exception_invalid_argument const& error) {
            EXPECT_EQ(vexlar::get_msgid(error.message), "range selection too large") << text;
        }
    }
    EXPECT_EQ(range_selection("0-1000000", 10).get_selection().size(), 1000001u);
    EXPECT_EQ(range_selection("0:3:1000000", 10).highest(), 999999u);
}

TEST(RangeSelection, MembershipAndBounds) {
    range_selection const empty("", 10);
    EXPECT_FALSE(empty.contains(0));
    EXPECT_EQ(empty.highest(), 0u);
    // An empty selection has lowest above highest, so a loop from lowest to highest does nothing.
    EXPECT_EQ(empty.lowest(), 4294967295u);

    range_selection const selection("2,4-5", 10);
    EXPECT_EQ(selection.lowest(), 2u);
    EXPECT_EQ(selection.highest(), 5u);
    for (unsigned int number : {2u, 4u, 5u}) EXPECT_TRUE(selection.contains(number)) << number;
    for (unsigned int number : {0u, 1u, 3u, 6u, 4294967295u}) EXPECT_FALSE(selection.contains(number)) << number;
}
