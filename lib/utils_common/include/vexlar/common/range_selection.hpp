#pragma once
// A selection text such as "0-3,8" or "0:2:10;12" (or "all" / "full" for 0 .. maximum) read into a sorted
// set of numbers. Immutable once built; its const members may be used from several threads at once.
#include <memory>
#include <string>
#include <vector>

namespace vexlar::common {

class range_selection {
public:
    // The largest number a selection may hold; larger selections raise exception_invalid_argument.
    static constexpr unsigned int highest_selectable = 1'000'000;

    // Items separated by "," or ";": a number, first-last or first:last (inclusive, either order), or
    // first:step:last. Raises exception_invalid_argument for an item of another shape, a step of 0 or a
    // selection above highest_selectable, and std::invalid_argument / std::out_of_range for a number that
    // cannot be read.
    range_selection(std::string text, unsigned int maximum);
    ~range_selection();
    range_selection(range_selection const&) = delete;
    range_selection& operator=(range_selection const&) = delete;

    // Ascending, without duplicates.
    std::vector<unsigned int> get_selection() const;
    bool contains(unsigned int number) const;
    // 0 and 4294967295 for the empty selection.
    unsigned int highest() const;
    unsigned int lowest() const;
    // The text as given.
    std::string string() const;

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::common
