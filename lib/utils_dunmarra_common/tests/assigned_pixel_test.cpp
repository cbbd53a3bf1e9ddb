/*
 * Checks how pairs of table rows become segments with a scale each, and how a segment's ends are
 * shifted along its own direction. The node tests build a small product element, load it and
 * compare the lines, the scales and the logged offsets, while the file tests write their tables to
 * a scratch directory first. Node and file tables differ in column order and in where their
 * offsets come from. The two tests of the fine offsets each run in a process of their own, because
 * those settings are taken once per process.
 */
#include "vexlar/dunmarra_common/assigned_pixel.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"

#include "hspex_test/baltora_document.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"
#include "readout_fixtures.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace vexlar::dunmarra_common::assigned_pixel {
namespace {

using common::level;
using dunmarra_test::has_text;
using dunmarra_test::logged_during;
using dunmarra_test::product_node;
using geometry::base::line;

// The offsets stay text because the loader parses them itself. An offset of "1" is the neutral
// value, since one is subtracted from it.
product_node node_of(std::string const& table, std::string const& x_offset, std::string const& y_offset) {
    return product_node({{"Asspix", table}, {"x_offset", x_offset}, {"y_offset", y_offset}});
}

// Each coordinate has its own check with an absolute tolerance, so a failure names the coordinate
// that is off.
void expect_near(line<double> const& actual, line<double> const& expected, double tolerance) {
    EXPECT_NEAR(actual.start_x, expected.start_x, tolerance);
    EXPECT_NEAR(actual.start_y, expected.start_y, tolerance);
    EXPECT_NEAR(actual.end_x, expected.end_x, tolerance);
    EXPECT_NEAR(actual.end_y, expected.end_y, tolerance);
}

TEST(AsspixCalib, NodeRowsAreYThenXMovedByTheOffsetsLessOne) {
    asspix_calib plain;
    // The offset message is logged at debug level, so the load runs inside logged_during, which
    // sets the global level to debug for the call.
    auto const entries =
        logged_during([&] { plain = asspix_calib::load_from_node(node_of("10;20;1.5\n30;40;0", "1", "1").product()); });
    // The first column is y: row 10;20 gives the start (20, 10) and row 30;40 the end (40, 30).
    EXPECT_EQ(plain.lines, (std::vector<line<double>>{{20, 10, 40, 30}}));
    // The scale comes from the third column of the pair's first row; the 0 of the second row is
    // dropped.
    EXPECT_EQ(plain.scales, std::vector<double>{1.5});
    EXPECT_TRUE(has_text(entries, level::debug, "asspix complete offset x=0.000000 y=0.000000"));

    asspix_calib moved;
    auto const moved_entries =
        logged_during([&] { moved = asspix_calib::load_from_node(node_of("10;20;1.5\n30;40;0", "5", "7").product()); });
    // Offsets 5 and 7 move x by 4 and y by 6: 20 + 4 = 24, 10 + 6 = 16, 40 + 4 = 44, 30 + 6 = 36.
    EXPECT_EQ(moved.lines, (std::vector<line<double>>{{24, 16, 44, 36}}));
    EXPECT_TRUE(has_text(moved_entries, level::debug, "asspix complete offset x=4.000000 y=6.000000"));
}

TEST(AsspixCalib, NodeWithoutItsPropertiesFailsInThePropertyReader) {
    // The first two sets lack the table and the x offset. The third has all three properties, but
    // its y offset is not a number, which ends in the same exception.
    for (auto const& properties : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"x_offset", "1"}, {"y_offset", "1"}},
             {{"Asspix", "1;2;3\n4;5;6"}, {"y_offset", "1"}},
             {{"Asspix", "1;2;3\n4;5;6"}, {"x_offset", "1"}, {"y_offset", "one"}}}) {
        product_node const node(properties);
        EXPECT_THROW((void)asspix_calib::load_from_node(node.product()), common::exception_xml_error);
    }
}

TEST(AsspixCalib, TableRowsComeInPairsOfThree) {
    struct table_case {
        std::string text;
        std::size_t spectra;  // or npos: corrupted
    };
    // No real segment count can equal npos, so it can mark the refused texts within the same
    // field.
    std::size_t const corrupted = std::string::npos;
    // Reading stops at the first row without three values, and the rows read up to there must be
    // even in number. In the fourth text 7;8 stops it after two rows, which leaves one segment; in
    // the fifth 4;5 stops it after a single row, which is refused. Carriage returns at the line
    // ends do no harm.
    std::vector<table_case> const cases{
        {"1;2;3\n4;5;6\n7;8;9\n10;11;12", 2},
        {"1;2;3\n4;5;6\n7;8;9\n10;11;12\n13;14;15", corrupted},
        {"1;2;3\n4;5;6\n\n7;8;9\n10;11;12", 1},
        {"1;2;3\n4;5;6\n7;8\n10;11;12", 1},
        {"1;2;3\n4;5", corrupted},
        {"1;2;3\n\n4;5;6", corrupted},
        {"1;2;3\r\n4;5;6\r\n", 1},
    };
    for (auto const& each : cases) {
        product_node const node = node_of(each.text, "1", "1");
        if (each.spectra == corrupted) {
            // The exception is caught by hand because its message and code are checked as well,
            // which EXPECT_THROW alone does not allow.
            try {
                (void)asspix_calib::load_from_node(node.product());
                ADD_FAILURE() << "accepted: " << each.text;
            } catch (common::exception_corrupted_calibration const& error) {
                EXPECT_EQ(get_msgid(error.message), "corrupted calibration");
                EXPECT_EQ(error.code, 1u);
            }
            continue;
        }
        asspix_calib const calibration = asspix_calib::load_from_node(node.product());
        EXPECT_EQ(calibration.lines.size(), each.spectra) << each.text;
        EXPECT_EQ(calibration.scales.size(), each.spectra) << each.text;
    }
    // The throw is expected inside the body: if it left the body, logged_during would pass it on
    // and the captured entries would be lost.
    auto const entries = logged_during([] {
        EXPECT_THROW((void)asspix_calib::load_from_node(node_of("1;2;3", "1", "1").product()),
                     common::exception_corrupted_calibration);
    });
    EXPECT_TRUE(has_text(entries, level::debug, "malformated asspix property"));
}

TEST(AsspixCalib, FilesAreXThenYUnlessSwapped) {
    hspex_test::baltora::scratch_directory const scratch;
    std::filesystem::path const table = scratch.path / "asspix.csv";
    // The temporary stream is closed at the end of this statement, so the whole table is on disk
    // before it is loaded.
    std::ofstream(table) << "10;20;1.5\n30;40;99\n";
    asspix_calib const plain = asspix_calib::load_from_file(table, false, false);
    EXPECT_EQ(plain.lines, (std::vector<line<double>>{{10, 20, 30, 40}}));
    EXPECT_EQ(plain.scales, std::vector<double>{1.5});  // the second row's value never arrives
    // The second argument swaps the columns, which gives the y-first reading that nodes have.
    EXPECT_EQ(asspix_calib::load_from_file(table, true, false).lines, (std::vector<line<double>>{{20, 10, 40, 30}}));
    asspix_calib lowered;
    auto const entries = logged_during([&] { lowered = asspix_calib::load_from_file(table, false, true); });
    // The third argument lowers every coordinate by one, 10 to 9 and 40 to 39, and leaves the
    // scales as they are.
    EXPECT_EQ(lowered.lines, (std::vector<line<double>>{{9, 19, 29, 39}}));
    EXPECT_EQ(lowered.scales, std::vector<double>{1.5});
    EXPECT_TRUE(has_text(entries, level::debug, "asspix complete offset x=-1.000000 y=-1.000000"));

    // An empty file is a valid table without segments: nothing is thrown, and the offsets are
    // logged all the same.
    std::ofstream(scratch.path / "empty.csv").flush();
    asspix_calib empty;
    auto const empty_entries =
        logged_during([&] { empty = asspix_calib::load_from_file(scratch.path / "empty.csv", false, true); });
    EXPECT_TRUE(empty.lines.empty());
    EXPECT_TRUE(empty.scales.empty());
    EXPECT_TRUE(has_text(empty_entries, level::debug, "asspix complete offset x=-1.000000 y=-1.000000"));
    // The path of a directory also loads as an empty table, whereas a path that does not exist is
    // refused below.
    EXPECT_TRUE(asspix_calib::load_from_file(scratch.path, false, false).lines.empty());

    std::filesystem::path const missing = scratch.path / "missing.csv";
    try {
        (void)asspix_calib::load_from_file(missing, false, false);
        ADD_FAILURE() << "a missing file was read";
    } catch (common::exception_file_not_found const& error) {
        EXPECT_EQ(get_msgid(error.message), "could not find asspix file " + missing.string());
    }
}

// The fine offsets are added to the node's own: 20 + 0.5 = 20.5 and 10 - 2.25 = 7.75. Forcing the
// property to 7 afterwards changes nothing, as the values of the first load are kept. The settings
// must therefore be in place before that load, which an earlier test in the same process would
// already have made. The process id in the directory name keeps parallel runs apart.
TEST(AsspixCalib, FineOffsetsOfTheSettingsAreReadOnceAtTheFirstNodeLoad) {
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::settings_directory const settings(
            "dunmarra_fine_" + std::to_string(::getpid()),
            {{"kestrelon_fintune_offset_x", "0.5"}, {"kestrelon_fintune_offset_y", "-2.25"}});
        common::settings_file::instance(settings.path.string());
        product_node const node = node_of("10;20;1\n30;40;0", "1", "1");
        asspix_calib first;
        auto const entries = logged_during([&] { first = asspix_calib::load_from_node(node.product()); });
        EXPECT_EQ(first.lines, (std::vector<line<double>>{{20.5, 7.75, 40.5, 27.75}}));
        EXPECT_TRUE(has_text(entries, level::debug, "asspix complete offset x=0.500000 y=-2.250000"));
        common::settings_file::instance("").force_property("kestrelon_fintune_offset_x", "7");
        EXPECT_EQ(asspix_calib::load_from_node(node.product()).lines, first.lines);
    });
}

// One setting holds a word and the other is absent; both count as 0 and the load succeeds, unlike
// a node offset that is not a number, which throws.
TEST(AsspixCalib, FineOffsetsWithoutAValueCountAsZero) {
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::settings_directory const settings("dunmarra_fine_word_" + std::to_string(::getpid()),
                                                      {{"kestrelon_fintune_offset_x", "left"}});
        common::settings_file::instance(settings.path.string());
        EXPECT_EQ(asspix_calib::load_from_node(node_of("10;20;1\n30;40;0", "1", "1").product()).lines,
                  (std::vector<line<double>>{{20, 10, 40, 30}}));
    });
}

// The first shift moves the start and the second the end, both measured along the segment's
// direction. For (0, 0) to (3, 4) the direction is (0.6, 0.8), so a shift of 5 adds (3, 4) to each
// end. A negative shift moves an end backwards: -3 takes the end from 10 to 7.
TEST(AdjustPixelLine, MovesTheEndsAlongTheSegment) {
    struct shift_case {
        line<double> segment;
        std::pair<double, double> shift;
        line<double> expected;
    };
    std::vector<shift_case> const cases{
        {{0, 0, 10, 0}, {1, 2}, {1, 0, 12, 0}},
        {{0, 0, 10, 0}, {0, 0}, {0, 0, 10, 0}},
        {{0, 0, 10, 0}, {-1, -3}, {-1, 0, 7, 0}},
        {{2, 2, 2, 12}, {1, 1}, {2, 3, 2, 13}},
        {{0, 0, 3, 4}, {5, 5}, {3, 4, 6, 8}},
        // A point has no direction: it is taken along x.
        {{4, 4, 4, 4}, {1, 2}, {5, 4, 6, 4}},
    };
    for (auto const& each : cases) expect_near(adjust_pixel_line(each.segment, each.shift), each.expected, 1e-12);
}

}  // namespace
}  // namespace vexlar::dunmarra_common::assigned_pixel
