/*
 * Pins the tables that translate enum values to names and back, together with the storage width of
 * the enums. For each enum, dict maps a name to its value and dict2 a value to its name. Sizes are
 * compared as well as contents, so an added, removed or renumbered entry fails a test. The
 * capability table is checked separately because it accepts one extra spelling on reading.
 */
#include "vexlar/common/data_enums.hpp"

#include <stdexcept>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar::data;

namespace {

// The names and values as the calibration files and exports spell them.
using pairs = std::vector<std::pair<std::string, int>>;

// Checks both directions against one list. The loop alone would miss surplus entries, so the sizes
// are compared first; equal sizes plus every expected pair found leave no room for others.
template <class E>
void expect_exactly(std::map<std::string, E> const& dict, std::map<E, std::string> const& dict2,
                    pairs const& expected) {
    EXPECT_EQ(dict.size(), expected.size());
    EXPECT_EQ(dict2.size(), expected.size());
    for (auto const& [name, value] : expected) {
        // Stops the helper before at() would throw on a missing name, so the failure message shows
        // which name it was.
        ASSERT_TRUE(dict.contains(name)) << name;
        EXPECT_EQ(static_cast<int>(dict.at(name)), value) << name;
        EXPECT_EQ(dict2.at(static_cast<E>(value)), name) << value;
    }
}

}  // namespace

TEST(DataEnums, DictionariesHoldExactlyTheirPairs) {
    expect_exactly(*CaptureMode::dict, *CaptureMode::dict2,
                   pairs{{"Cube_Raw", 0},
                         {"Cube_DarkSubtract", 1},
                         {"Cube_Reflectance", 2},
                         {"Cube_SpectralRadiance", 3},
                         {"Cube_FlatFielding", 4},
                         {"Preview", 5}});
    // Numbering starts at 1 here but at 0 for TriggerMode, so "Software" is 1 in one enum and 0 in
    // the other. The numbers cannot be carried over by a cast.
    expect_exactly(*OperatingMode::dict, *OperatingMode::dict2,
                   pairs{{"Software", 1}, {"Internal", 2}, {"External", 3}, {"Changing", 4}});
    expect_exactly(*TriggerMode::dict, *TriggerMode::dict2,
                   pairs{{"Software", 0}, {"External", 1}, {"InternalClock", 2}, {"Free", 3}, {"Passive", 4}});
    // The enum also has SpectralRadiance and Distance, which are left out of both tables;
    // LookUpsAreExact checks their absence.
    expect_exactly(*CalibrationType::dict, *CalibrationType::dict2, pairs{{"Dark", 0}, {"White", 1}});
    expect_exactly(*Orientation::dict, *Orientation::dict2,
                   pairs{{"rot0", 0}, {"rot90", 1}, {"rot180", 2}, {"rot270", 3}});
}

// These are compile-time checks: a changed width breaks the build of this test, not its run.
TEST(DataEnums, WidthsAreFixed) {
    static_assert(sizeof(CaptureMode::CaptureMode) == 1);
    static_assert(sizeof(OperatingMode::OperatingMode) == 1);
    static_assert(sizeof(TriggerMode::TriggerMode) == 1);
    static_assert(sizeof(CalibrationType::CalibrationType) == 1);
    // Capability values run up to 2057 and do not fit in one byte.
    static_assert(sizeof(OperatingModeCapabilities::OperatingModeCapabilities) == 2);
    static_assert(sizeof(Orientation::Orientation) == 2);
    static_assert(std::is_unsigned_v<std::underlying_type_t<OperatingModeCapabilities::OperatingModeCapabilities>>);
}

TEST(DataEnums, CapabilitiesAcceptTheMisspeltDistanceNameButNeverWriteIt) {
    using OperatingModeCapabilities::dict;
    using OperatingModeCapabilities::dict2;
    using capability = OperatingModeCapabilities::OperatingModeCapabilities;
    // Holds the correct spellings, 26 in all. The misspelt alias is checked on its own at the end.
    pairs const expected = {
        {"ACQUISITION_CAPTURE", 1010},
        {"ACQUISITION_TIMELAPSE", 1011},
        {"ACQUISITION_CONTINUOUS", 1020},
        {"ACQUISITION_SNAPSHOT", 1021},
        {"ACQUISITION_SETINTEGRATIONTIME", 1030},
        {"ACQUISITION_SETGAIN", 1031},
        {"ACQUISITION_AVERAGING", 1033},
        {"PROCESSING_SENSOR_RAW", 2010},
        {"PROCESSING_CUBE_RAW", 2011},
        {"PROCESSING_CUBE_REF", 2012},
        {"PROCESSING_CUBE_DARKSUBTRACT", 2013},
        {"PROCESSING_CUBE_FLATFIELDING", 2014},
        {"PROCESSING_CUBE_SPECTRALRADIANCE", 2015},
        {"PROCESSING_SAVE_FILE", 2020},
        {"PROCESSING_CLEAR_RAW", 2031},
        {"PROCESSING_CALC_LIVE", 2032},
        {"PROCESSING_AUTOEXPOSURE", 2042},
        {"PROCESSING_ORIENTATION", 2044},
        {"PROCESSING_SET_WHITE", 2050},
        {"PROCESSING_SET_DARK", 2051},
        {"PROCESSING_SET_SPRADCALIB", 2052},
        {"PROCESSING_USE_DARK_SPRADCALIB", 2053},
        {"PROCESSING_USE_WHITE_SPRADCALIB", 2054},
        {"PROCESSING_SET_DISTANCECALIB", 2055},
        {"PROCESSING_SET_DISTANCE_VALUE", 2056},
        {"PROCESSING_REQUIRE_WHITEDARK_REFLECTANCE", 2057},
    };
    // One name more than there are values: two spellings share 2055, and a map keyed by value can
    // hold just one of them.
    EXPECT_EQ(dict->size(), 27u);
    EXPECT_EQ(dict2->size(), 26u);
    for (auto const& [name, value] : expected) {
        EXPECT_EQ(dict->at(name), value) << name;
        EXPECT_EQ(dict2->at(static_cast<capability>(value)), name) << value;
    }
    // Reading the misspelt name and writing the value back therefore gives the correct spelling.
    EXPECT_EQ(dict->at("PROCESSING_SET_DISTANCECLAIB"), 2055);
    EXPECT_EQ(dict2->at(OperatingModeCapabilities::PROCESSING_SET_DISTANCECALIB), "PROCESSING_SET_DISTANCECALIB");
}

TEST(DataEnums, LookUpsAreExact) {
    // 1032 is a gap between 1031 and 1033. An unlisted number must throw and not resolve to a
    // neighbour.
    EXPECT_THROW(
        OperatingModeCapabilities::dict2->at(static_cast<OperatingModeCapabilities::OperatingModeCapabilities>(1032)),
        std::out_of_range);
    // Zero is what a value-initialised enum would hold, and it has no name here.
    EXPECT_FALSE(OperatingMode::dict2->contains(static_cast<OperatingMode::OperatingMode>(0)));
    EXPECT_EQ(OperatingMode::dict->at("Software"), 1);
    EXPECT_EQ(TriggerMode::dict->at("Software"), 0);
    // Look-ups distinguish case, and the empty string is not a name.
    for (char const* absent : {"acquisition_capture", "Acquisition_Capture", ""})
        EXPECT_FALSE(OperatingModeCapabilities::dict->contains(absent)) << absent;
    for (char const* absent : {"ROT270", "rot45", ""}) EXPECT_FALSE(Orientation::dict->contains(absent)) << absent;
    EXPECT_FALSE(CalibrationType::dict2->contains(CalibrationType::SpectralRadiance));
    EXPECT_FALSE(CalibrationType::dict2->contains(CalibrationType::Distance));
}
