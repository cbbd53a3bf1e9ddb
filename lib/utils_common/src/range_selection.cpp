/*
 * Turns a text such as "1-3,7" into an ascending list of numbers without duplicates and a table
 * for quick membership tests. The constructor does all the work: it parses every item into a low,
 * a high and a step, checks the size, then fills the table and derives the list from it. The other
 * methods only read these results. Empty text selects nothing, while text that cannot be parsed
 * throws.
 */
#include "vexlar/common/range_selection.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/tools.hpp"

#include <algorithm>
#include <limits>

namespace vexlar::common {

namespace {

struct stepped_range {
    unsigned int low;
    unsigned int high;
    unsigned int step;
};

[[noreturn]] void raise_unparsable() {
    throw exception_invalid_argument(std::string("can't parse range selection string"), 1);
}

// std::stoi throws its own exceptions for text without a leading number or beyond the range of
// int, and they pass through to the caller of the constructor.
unsigned int read_number(std::string const& text) { return static_cast<unsigned int>(std::stoi(text)); }

stepped_range read_item(std::string const& item) {
    auto const dash_parts = split(item, '-');
    auto const colon_parts = split(item, ':');
    unsigned int first = 0, last = 0, step = 1;
    if (dash_parts.size() == 1 && colon_parts.size() == 1) {
        first = last = read_number(item);
    } else if (dash_parts.size() == 2) {
        first = read_number(dash_parts[0]);
        last = read_number(dash_parts[1]);
    } else if (colon_parts.size() == 2) {
        first = read_number(colon_parts[0]);
        last = read_number(colon_parts[1]);
    } else if (colon_parts.size() == 3) {
        // The step stands in the middle: "2:3:10" counts from 2 to 10 in threes and selects 2, 5
        // and 8.
        first = read_number(colon_parts[0]);
        step = read_number(colon_parts[1]);
        last = read_number(colon_parts[2]);
        // With a step of zero the loop that fills the table would never advance.
        if (step == 0) raise_unparsable();
    } else {
        raise_unparsable();
    }
    // The ends may come in either order, so "7-3" equals "3-7". Stepping starts from the lower end
    // in both cases: "10:3:2" also gives 2, 5 and 8.
    return {std::min(first, last), std::max(first, last), step};
}

std::vector<stepped_range> read_ranges(std::string const& text, unsigned int maximum) {
    // The maximum is itself selected, and it matters for these two words only; written ranges are
    // not cut to it.
    if (text == "full" || text == "all") return {{0, maximum, 1}};
    std::string items = text;
    std::replace(items.begin(), items.end(), ';', ',');
    std::vector<stepped_range> ranges;
    for (auto const& item : split(items, ',')) ranges.push_back(read_item(item));
    return ranges;
}

}  // namespace

struct range_selection::pimpl {
    std::string text;
    std::vector<unsigned int> selection;
    std::vector<bool> membership;
    unsigned int highest = 0;
    // With lowest at the largest value and highest at zero, no number lies between them, so
    // contains answers false for an empty selection without touching the table.
    unsigned int lowest = std::numeric_limits<unsigned int>::max();
};

range_selection::range_selection(std::string text, unsigned int maximum) : impl(std::make_unique<pimpl>()) {
    impl->text = std::move(text);
    if (impl->text.empty()) return;
    auto const ranges = read_ranges(impl->text, maximum);
    unsigned int top = 0;
    for (auto const& range : ranges) top = std::max(top, range.high);
    // Bounded so that a wide range cannot exhaust memory.
    if (top > highest_selectable) throw exception_invalid_argument(std::string("range selection too large"), 1);

    // Marking numbers in a table and reading it upwards sorts them and drops duplicates: "5,1-3,2"
    // becomes 1, 2, 3, 5.
    impl->membership.assign(top + 1, false);
    for (auto const& range : ranges)
        for (unsigned int value = range.low; value <= range.high; value += range.step) impl->membership[value] = true;
    for (unsigned int value = 0; value <= top; ++value)
        if (impl->membership[value]) impl->selection.push_back(value);
    impl->lowest = impl->selection.front();
    // A step can miss the upper end. For "2:3:10" top is 10 but the highest number is 8, so the
    // table shrinks to 9 entries.
    impl->highest = impl->selection.back();
    impl->membership.resize(impl->highest + 1);
}

range_selection::~range_selection() = default;

std::vector<unsigned int> range_selection::get_selection() const { return impl->selection; }

bool range_selection::contains(unsigned int number) const {
    // The bounds come first because the table has no entry beyond highest.
    return number >= impl->lowest && number <= impl->highest && impl->membership[number];
}

unsigned int range_selection::highest() const { return impl->highest; }

unsigned int range_selection::lowest() const { return impl->lowest; }

std::string range_selection::string() const { return impl->text; }

}  // namespace vexlar::common
