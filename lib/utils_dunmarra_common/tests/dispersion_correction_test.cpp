/*
 * Checks the table that pairs wavelengths with pixel offsets, and the curve interpolated through
 * it. Tables are parsed from a node property or a file, then read back by index, searched by
 * wavelength or by offset, or scaled. The lookup answers with entries of the table, while the
 * curve gives values between them. Most searches use one shared table of three entries, and
 * malformed texts get tables of their own.
 */
#include "vexlar/dunmarra_common/dispersion_correction.hpp"

#include "vexlar/common/exceptions.hpp"

#include "hspex_test/baltora_document.hpp"
#include "readout_fixtures.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace vexlar::dunmarra_common::dispersion_correction {
namespace {

using dunmarra_test::product_node;

// The node is destroyed on return while the table is used further, so the tests count on a table
// that does not refer back to its document.
dispersion_lookup table_of(std::string const& text) {
    product_node const node({{"Disp", text}});
    return dispersion_lookup::load_from_node(node.product());
}

// Reads through the checked accessor in table order, so element i here belongs to element i of
// offsets_of.
std::vector<double> wavelengths_of(dispersion_lookup const& table) {
    std::vector<double> values;
    for (std::uint64_t i = 0; i < table.size(); ++i) values.push_back(table.get_wl_by_index(i));
    return values;
}

std::vector<double> offsets_of(dispersion_lookup const& table) {
    std::vector<double> values;
    for (std::uint64_t i = 0; i < table.size(); ++i) values.push_back(table.get_pix_offset_by_index(i));
    return values;
}

// Made at first use: the property readers are not ready while statics are being initialised.
dispersion_lookup const& three_entries() {
    // These numbers are exact in binary, which lets the tests compare results with EXPECT_EQ
    // instead of a tolerance.
    static dispersion_lookup const table = table_of("450;0\n452.5;1.25\n455;2.5");
    return table;
}

// A search does not interpolate. For 451 the first wavelength not below it is 452.5, hence 1.25;
// for offset 1.0 the first entry not below it is 1.25, hence 452.5. A value under the first entry
// gives the first, and one beyond the last gives the last.
TEST(DispersionLookup, SearchesTakeTheFirstEntryNotBelowAndClampAtTheLast) {
    dispersion_lookup const& three = three_entries();
    EXPECT_EQ(three.size(), 3u);
    EXPECT_EQ(three.get_pix_offset(451), 1.25);
    EXPECT_EQ(three.get_pix_offset(452.5), 1.25);
    EXPECT_EQ(three.get_pix_offset(100), 0);
    EXPECT_EQ(three.get_pix_offset(1000), 2.5);
    EXPECT_EQ(three.get_wl(1.0), 452.5);
    EXPECT_EQ(three.get_wl(-5), 450);
    EXPECT_EQ(three.get_wl(10), 455);
    EXPECT_EQ(three.min_wl(), 450);
    EXPECT_EQ(three.max_wl(), 455);
    EXPECT_EQ(three.max_pixel(), 2.5);
}

TEST(DispersionLookup, ScaleMultipliesTheOffsetsOnly) {
    dispersion_lookup const& three = three_entries();
    // The factor goes into a new table, 1.25 becoming 2.5, because the shared table has to stay as
    // it is for the other tests.
    dispersion_lookup const doubled = three.scale(2);
    EXPECT_EQ(offsets_of(doubled), (std::vector<double>{0, 2.5, 5}));
    EXPECT_EQ(wavelengths_of(doubled), wavelengths_of(three));
}

TEST(DispersionLookup, TheTableEndsAtTheFirstLineThatIsNotAPair) {
    struct text_case {
        std::string text;
        std::vector<double> wavelengths;
        std::vector<double> offsets;
    };
    // A line must split into exactly two fields. 455;2.5;9 has three, so the table ends there and
    // 460;3 is not reached. Fields that are no numbers still form a pair and count as 0, as a;b
    // and 460; show, while 450 alone is no pair and leaves the table empty.
    std::vector<text_case> const cases{
        {"450;0\n452.5;1.25\n455;2.5;9\n460;3", {450, 452.5}, {0, 1.25}},
        {"450;0\n\n455;2.5", {450}, {0}},
        {"a;b", {0}, {0}},
        {"460;", {460}, {0}},
        {"450;0\r\n452.5;1.25\r\n", {450, 452.5}, {0, 1.25}},
        {"450", {}, {}},
    };
    for (auto const& each : cases) {
        dispersion_lookup const table = table_of(each.text);
        EXPECT_EQ(wavelengths_of(table), each.wavelengths) << each.text;
        EXPECT_EQ(offsets_of(table), each.offsets) << each.text;
    }
}

TEST(DispersionLookup, FilesAreReadLikeNodes) {
    dispersion_lookup const& three = three_entries();
    // Caught by hand to compare the message, which carries the path, and the code.
    try {
        (void)dispersion_lookup::load_from_file("/no/such");
        ADD_FAILURE() << "a missing file was read";
    } catch (common::exception_file_not_found const& error) {
        EXPECT_EQ(get_msgid(error.message), "could not find dispersion file /no/such");
        EXPECT_EQ(error.code, 1u);
    }
    hspex_test::baltora::scratch_directory const scratch;
    std::ofstream(scratch.path / "empty.txt").flush();
    // A file without content gives an empty table and no exception; only the searches on such a
    // table refuse.
    EXPECT_EQ(dispersion_lookup::load_from_file(scratch.path / "empty.txt").size(), 0u);
    std::ofstream(scratch.path / "three.txt") << "450;0\n452.5;1.25\n455;2.5\n";
    // This text ends with a line break and the node's does not, yet both give the same three
    // entries: the final break adds none.
    EXPECT_EQ(offsets_of(dispersion_lookup::load_from_file(scratch.path / "three.txt")), offsets_of(three));
    // A directory exists but reads as nothing.
    EXPECT_EQ(dispersion_lookup::load_from_file(scratch.path).size(), 0u);
}

// A missing property is an error of the document, unlike an empty file, which loads as a table of
// size 0.
TEST(DispersionLookup, ANodeWithoutTheTableFailsInThePropertyReader) {
    product_node const node({{"Asspix", std::string("1;2;3")}});
    EXPECT_THROW((void)dispersion_lookup::load_from_node(node.product()), common::exception_xml_error);
}

TEST(DispersionLookup, AccessorsBeyondTheTableRefuse) {
    dispersion_lookup const& three = three_entries();
    dispersion_lookup const empty;
    // Each call is wrapped so that it runs inside its own check below. Index 3 is one past the
    // last entry, and an empty table has no last entry to clamp to. The wrappers hold references,
    // so both tables are declared before the list.
    std::vector<std::function<void()>> const refused{
        [&] { (void)three.get_pix_offset_by_index(3); },
        [&] { (void)three.get_wl_by_index(3); },
        [&] { (void)empty.min_wl(); },
        [&] { (void)empty.max_wl(); },
        [&] { (void)empty.max_pixel(); },
        [&] { (void)empty.get_pix_offset(450); },
        [&] { (void)empty.get_wl(0); },
        // Lists of different lengths: the wavelength has no offset.
        [&] {
            (void)dispersion_lookup({450, 460}, {0}).get_pix_offset(460);
        },
    };
    // The index in the message tells which call was accepted, as the wrappers themselves cannot be
    // printed.
    for (std::size_t i = 0; i < refused.size(); ++i)
        EXPECT_THROW(refused[i](), common::exception_invalid_argument) << "case " << i;
}

TEST(DispersionCurve, InterpolatesThroughTheTable) {
    dispersion_lookup const& three = three_entries();
    dispersion_curve const curve(three);
    std::vector<double> const wavelengths = curve.interpolate_wls(offsets_of(three));
    // Stops the test if the count is wrong, since the loop below indexes three elements.
    ASSERT_EQ(wavelengths.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(wavelengths[i], three.get_wl_by_index(i), 1e-9);
    std::vector<double> const offsets = curve.interpolate_offsets(wavelengths_of(three));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(offsets[i], three.get_pix_offset_by_index(i), 1e-9);
    EXPECT_TRUE(curve.interpolate_wls({}).empty());
    // A cubic through five points of a straight line is that line.
    dispersion_curve const line(table_of("400;0\n410;1\n420;2\n430;3\n440;4"));
    // 2.5 lies halfway between the offsets of 420 and 430, hence 425. It is not an entry, so this
    // value can only come from interpolation.
    EXPECT_NEAR(line.interpolate_wls({2.5})[0], 425, 1e-9);
}

// The texts give an empty table, a single entry, the wavelength 450 twice and the offset 1 twice.
// A repeated value leaves an interval of width zero in one of the two directions, and the curve is
// asked for both.
TEST(DispersionCurve, TablesWithoutARangeAreRefused) {
    for (std::string const text : {"450", "450;0", "450;0\n450;1\n460;2", "450;0\n455;1\n460;1"})
        EXPECT_THROW(dispersion_curve{table_of(text)}, common::exception_invalid_argument) << text;
}

}  // namespace
}  // namespace vexlar::dunmarra_common::dispersion_correction
