/*
 * Checks how a wavelength range maps to band indices and how semicolon-separated text becomes
 * numbers. The band tests share one ascending list; the rejected ranges run in a fresh process
 * with the log captured. Most CSV tests use a helper that flattens the row-major array into a
 * vector, while the column and row counts act as limits going in and as sizes coming out. The last
 * test reads single rows from a stream, where trailing separators and empty lines count
 * differently.
 */
#include "vexlar/common/numeric.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <sstream>

#include <gtest/gtest.h>

using namespace vexlar::common;

namespace {
std::vector<unsigned int> const bands = {400, 410, 420, 430};

// The counts are read after loadCSV has updated them. Passing -1 leaves a count to be found from
// the text.
std::vector<double> load(std::string const& text, int& columns, int& rows) {
    auto const array = loadCSV<double>(text, columns, rows, ';');
    return std::vector<double>(array.get(), array.get() + rows * columns);
}
}  // namespace

TEST(WavelengthBands, SelectsTheBandsInsideTheRangeInclusively) {
    // {403, 407} lies between two bands: the first band from 403 up is index 1, the last up to 407
    // is index 0. So first exceeds last although the selection is valid.
    struct band_case {
        unsigned int lower, upper;
        std::uint32_t first, last;
    } const cases[] = {{405, 425, 1, 2}, {400, 430, 0, 3}, {430, 430, 3, 3}, {403, 407, 1, 0}, {0, 1000, 0, 3}};
    for (auto const& c : cases) {
        auto const selection = find_wavelength_band_indices(c.lower, c.upper, bands);
        EXPECT_FALSE(selection.invalid) << c.lower << ' ' << c.upper;
        EXPECT_EQ(selection.first_index, c.first) << c.lower << ' ' << c.upper;
        EXPECT_EQ(selection.last_index, c.last) << c.lower << ' ' << c.upper;
        EXPECT_EQ(selection.first_wavelength, bands[c.first]);
        EXPECT_EQ(selection.last_wavelength, bands[c.last]);
    }
}

namespace {
// 431 lies above the last band, 399 below the first, and 420 to 410 is reversed. An invalid
// selection still carries the indices 0 to 3, so the flag must be tested before they are used.
void expect_invalid_selections_logged() {
    hspex_test::scoped_capture capture;
    std::pair<unsigned int, unsigned int> const ranges[] = {{431, 500}, {300, 399}, {420, 410}};
    for (auto const& [lower, upper] : ranges) {
        auto const selection = find_wavelength_band_indices(lower, upper, bands);
        EXPECT_TRUE(selection.invalid) << lower << ' ' << upper;
        EXPECT_EQ(selection.first_index, 0u);
        EXPECT_EQ(selection.last_index, 3u);
        EXPECT_EQ(selection.first_wavelength, 0.0);
    }
    EXPECT_TRUE(find_wavelength_band_indices(400, 500, {}).invalid);

    auto const entries = capture.entries();
    // Three ranges and the empty list make four entries; stopping here on a mismatch protects the
    // indexing below.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].level, level::debug);
    EXPECT_EQ(entries[0].text,
              "Invalid wavelength selection! Desired: [431 -> 500] for wavelength list: [400 ... 430]");
    EXPECT_EQ(entries[3].text, "Invalid wavelength selection! Desired: [400 -> 500] for an empty wavelength list");
}
}  // namespace

TEST(WavelengthBands, AnInvalidSelectionIsReportedAndLoggedAtDebugLevel) {
    HSPEX_IN_FRESH_PROCESS({ expect_invalid_selections_logged(); });
}

TEST(LoadCsv, SkipsEmptyLinesAndFillsShortRowsWithZeros) {
    int columns = -1, rows = -1;
    // The widest row sets three columns, so "4;5" gains one zero and " 6" two, giving nine values.
    EXPECT_EQ(load("1;2;3\n4;5\n\n 6", columns, rows), (std::vector<double>{1, 2, 3, 4, 5, 0, 6, 0, 0}));
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(columns, 3);
}

TEST(LoadCsv, CellsAreReadAsTheirLeadingNumber) {
    struct cell_case {
        std::string text;
        std::vector<double> values;
        int columns, rows;
    } const cases[] = {
        {"1;2;", {1, 2}, 2, 1},  // a trailing separator adds no cell
        {"12abc;1,5;x;-2.5e1", {12, 1, 0, -25}, 4, 1},
        {"7;;3", {7, 0, 3}, 3, 1},  // an empty cell is 0, never its neighbour's value
        {";5", {0, 5}, 2, 1},
        {"1\r\n2", {1, 2}, 1, 2},         // the carriage return stays in the cell and is not a number
        {"   \n \n  \n1", {0, 1}, 1, 2},  // three blanks are a row of one blank cell
        {"", {}, 0, 0},
        {" \n\n  \n", {}, 0, 0},
    };
    for (auto const& c : cases) {
        // Reset for each case, since counts left by the previous one would act as limits.
        int columns = -1, rows = -1;
        EXPECT_EQ(load(c.text, columns, rows), c.values) << c.text;
        EXPECT_EQ(columns, c.columns) << c.text;
        EXPECT_EQ(rows, c.rows) << c.text;
    }
}

TEST(LoadCsv, GivenCountsLimitAndSizeTheArray) {
    int columns = 2, rows = 1;
    EXPECT_EQ(load("1;2;3\n4;5;6", columns, rows), (std::vector<double>{1, 2}));
    // Counts larger than the text pad it: 4 columns by 3 rows give 12 values, with the absent
    // third row all zeros.
    columns = 4, rows = 3;
    EXPECT_EQ(load("1;2\n3", columns, rows), (std::vector<double>{1, 2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
    // With no rows allowed, the open column count becomes 0 even though the text has two cells.
    columns = -1, rows = 0;
    EXPECT_TRUE(load("1;2", columns, rows).empty());
    EXPECT_EQ(columns, 0);
}

TEST(CsvRow, ReadsOneValuePerCell) {
    std::istringstream stream("1;2;\n7\nx;8\n\n");
    csv_row<double> row(';');
    std::vector<std::vector<double>> read;
    // The stream is tested between reading a row and keeping it. The text ends in a newline, so
    // the last row still arrives on a good stream and the read after it ends the loop.
    for (row.read_next_row(stream); stream.good(); row.read_next_row(stream)) read.push_back(row.values);
    EXPECT_EQ(read, (std::vector<std::vector<double>>{{1, 2, 0}, {7}, {0, 8}, {0}}));
}
