/*
 * Checks what GeneralExportSettings makes of the values it is given: numbers outside their range
 * move to the nearest bound, while a pan scale that is not a number and an unreadable channel
 * selection are refused with an exception. The helper settings() opens the three checked arguments
 * to the tests and fixes the others, which the last test reads back.
 */
#include "vexlar/export/general_export_settings.hpp"

#include "vexlar/common/exceptions.hpp"

#include "hspex_test/refusal.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using Interpolation = GeneralExportSettings::InterpolationType;
using Algorithm = GeneralExportSettings::Algorithm;

// The four flags alternate between true and false, so the last test would notice two neighbours
// being swapped. Its expected values must be changed together with these.
GeneralExportSettings settings(std::string const& selection, std::uint8_t multiplier = 1, double pan_scale = 0.0) {
    return GeneralExportSettings("/tmp/export", selection, multiplier, pan_scale, Interpolation::Cubic,
                                 Algorithm::VexlarPanRatio, /*pre_pan_sharpen_cube=*/true, /*add_pan=*/false,
                                 /*add_fullres_pan=*/true, /*permissive=*/false, /*blend_opacity=*/0.75);
}

TEST(GeneralExportSettings, KeepsTheMultiplierWithinOneTo255) {
    // The pairs hold int so that a failure prints numbers and not characters. The parameter is 8
    // bits wide and cannot exceed 255, so 0 is the one value that has to be changed.
    for (auto const& [given, kept] : {std::pair<int, int>{0, 1}, {1, 1}, {200, 200}, {255, 255}})
        EXPECT_EQ(settings("", static_cast<std::uint8_t>(given)).get_spectra_multiplier(), kept) << given;
}

TEST(GeneralExportSettings, KeepsThePanScaleWithinZeroToOne) {
    for (auto const& [given, kept] : {std::pair{-0.5, 0.0}, {2.0, 1.0}, {0.25, 0.25}, {0.0, 0.0}, {1.0, 1.0}})
        EXPECT_EQ(settings("", 1, given).get_pan_scale(), kept) << given;
}

TEST(GeneralExportSettings, RefusesAPanScaleThatIsNotANumber) {
    // NaN compares false with both bounds, so limiting the range alone would not catch it.
    hspex_test::expect_refused<common::exception_invalid_value>(
        [] { (void)settings("", 1, std::numeric_limits<double>::quiet_NaN()); },
        "The export setting pan_scale is not a number.");
}

TEST(GeneralExportSettings, ReadsTheChannelSelection) {
    auto const all = settings("all").get_channel_selection();
    // "all" covers 0 to 10000 with both ends included, hence 10001 entries. An empty text selects
    // nothing and is not a short form of "all".
    EXPECT_EQ(all->get_selection().size(), 10001u);
    EXPECT_EQ(all->lowest(), 0u);
    EXPECT_EQ(all->highest(), 10000u);
    EXPECT_TRUE(settings("").get_channel_selection()->get_selection().empty());
    EXPECT_EQ(settings("450-460:5").get_channel_selection()->string(), "450-460:5");
}

TEST(GeneralExportSettings, RefusesEverySelectionThatCannotBeRead) {
    // A word and a number out of range are refused by the number conversion; the others by the grammar.
    for (std::string const text : {"1,x", "1-2-3", "ALL", "4294967296", "0:0:5", "2000000"}) {
        // 4294967296 is 2^32, one more than a 32-bit unsigned number can hold, and "ALL" shows
        // that the keyword depends on case. If nothing is thrown, the line after the construction
        // reports the text; an exception of another type leaves the loop and fails the test.
        try {
            settings(text);
            ADD_FAILURE() << text;
        } catch (common::exception_invalid_argument const& error) {
            EXPECT_EQ(get_msgid(error.message), "can't parse range selection string") << text;
        }
    }
}

TEST(GeneralExportSettings, StoresTheRestAsGiven) {
    auto const made = settings("500");
    EXPECT_EQ(made.get_export_dir(), "/tmp/export");
    EXPECT_EQ(made.get_pan_sharpening_interpolation_type(), Interpolation::Cubic);
    EXPECT_EQ(made.get_pan_sharpening_algorithm(), Algorithm::VexlarPanRatio);
    EXPECT_TRUE(made.get_pre_pan_sharpen_cube());
    EXPECT_FALSE(made.get_add_pan());
    EXPECT_TRUE(made.get_add_fullres_pan());
    EXPECT_FALSE(made.is_permissive());
    EXPECT_EQ(made.get_blend_opacity(), 0.75);
}

}  // namespace
}  // namespace vexlar::processing
