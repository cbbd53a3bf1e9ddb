/*
 * Selects a wavelength band from a list and turns separated text into numbers. loadCSV collects
 * rows of varying length first and then copies them into one zero-filled, row-by-row array, while
 * csv_row reads a single line from a stream. Both convert cells through read_cell, so a cell
 * without a number becomes 0 and raises no error.
 */
#include "vexlar/common/numeric.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/common/tools.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

namespace vexlar::common {

namespace {

// The longest leading number of the cell; 0 for a cell without one, empty and blank cells included.
template <class T>
T read_cell(std::string const& cell) {
    // Reading stops at the first character that does not fit: "12.5 nm" gives 12.5.
    std::istringstream stream(cell);
    T value{};
    stream >> value;  // a failed conversion stores 0, an empty cell leaves the 0 in place
    return value;
}

// The row's cells as split() gives them, at most `max_cells` of them.
std::vector<std::string> split_cells(std::string const& row, char separator, std::size_t max_cells) {
    std::vector<std::string> cells = split(row, separator);
    if (cells.size() > max_cells) cells.resize(max_cells);
    return cells;
}

// Only these exact lines are skipped; one of three spaces still becomes a row.
bool is_skipped_line(std::string const& line) { return line.empty() || line == " " || line == "  "; }

// A negative count means no limit.
std::size_t limit_of(int count) {
    return count < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(count);
}

}  // namespace

// Finds the entries inside the inclusive band; the list must be in ascending order. For 400, 410,
// 420, 430 with lower 405 and upper 425 it gives indices 1 to 2, wavelengths 410 to 420.
wavelength_band_selection find_wavelength_band_indices(unsigned int lower, unsigned int upper,
                                                       std::vector<unsigned int> const& wavelengths) {
    wavelength_band_selection selection;
    // For an empty list this wraps to 4294967295, so callers must test `invalid` before using the
    // indices.
    selection.last_index = static_cast<std::uint32_t>(wavelengths.size() - 1);
    if (wavelengths.empty()) {
        log_debug("Invalid wavelength selection! Desired: [" + std::to_string(lower) + " -> " + std::to_string(upper) +
                  "] for an empty wavelength list");
        selection.invalid = true;
        return selection;
    }
    if (lower > upper || lower > wavelengths.back() || wavelengths.front() > upper) {
        log_debug("Invalid wavelength selection! Desired: [" + std::to_string(lower) + " -> " + std::to_string(upper) +
                  "] for wavelength list: [" + std::to_string(wavelengths.front()) + " ... " +
                  std::to_string(wavelengths.back()) + "]");
        selection.invalid = true;
        return selection;
    }
    // The range checks above ensure that both searches find an entry, so dereferencing the
    // iterators below is valid.
    auto const first = std::find_if(wavelengths.begin(), wavelengths.end(), [&](auto w) { return w >= lower; });
    auto const last = std::find_if(wavelengths.rbegin(), wavelengths.rend(), [&](auto w) { return w <= upper; });
    selection.first_index = static_cast<std::uint32_t>(first - wavelengths.begin());
    selection.last_index = static_cast<std::uint32_t>(wavelengths.rend() - last - 1);
    selection.first_wavelength = *first;
    selection.last_wavelength = *last;
    return selection;
}

// `rows` and `columns` go in as limits and come out as the array's size. A negative value takes
// the size from the text; otherwise the size is exactly the one asked for, with missing cells 0.
// With columns 2 and rows -1, the lines "1;2;3" and "4" give 1, 2, 4, 0 and set rows to 2.
template <class T>
std::shared_ptr<T> loadCSV(std::string const& text, int& columns, int& rows, char separator) {
    std::size_t const max_rows = limit_of(rows);
    std::size_t const max_cells = limit_of(columns);
    std::vector<std::vector<T>> table;
    std::size_t widest = 0;
    std::istringstream lines(text);
    std::string line;
    // The size is tested first, so no further line is read once the limit is reached.
    while (table.size() < max_rows && std::getline(lines, line)) {
        if (is_skipped_line(line)) continue;
        auto& values = table.emplace_back();
        for (auto const& cell : split_cells(line, separator, max_cells)) values.push_back(read_cell<T>(cell));
        widest = std::max(widest, values.size());
    }

    std::size_t const row_count = rows < 0 ? table.size() : static_cast<std::size_t>(rows);
    std::size_t const column_count = columns < 0 ? widest : static_cast<std::size_t>(columns);
    // The parentheses zero the elements, which short rows and missing rows rely on.
    std::shared_ptr<T> array(new T[row_count * column_count](), std::default_delete<T[]>());
    for (std::size_t r = 0; r < table.size(); ++r)
        std::copy(table[r].begin(), table[r].end(), array.get() + r * column_count);
    rows = static_cast<int>(row_count);
    columns = static_cast<int>(column_count);
    return array;
}

template <class T>
void csv_row<T>::read_next_row(std::istream& stream) {
    std::getline(stream, line);
    values.clear();
    for (std::size_t end; (end = line.find(separator)) != std::string::npos; line.erase(0, end + 1))
        values.push_back(read_cell<T>(line.substr(0, end)));
    values.push_back(read_cell<T>(line));
}

// The template bodies live here, so another element type needs its own instantiation or it will
// not link.
template std::shared_ptr<double> loadCSV<double>(std::string const&, int&, int&, char);
template class csv_row<double>;

}  // namespace vexlar::common
