/*
 * Checks how a capability set becomes a 32-bit map: listed capabilities set fixed bits, several
 * are combined (bits 22 and 24 give 0x1400000), and a value without a bit, here 1999, adds
 * nothing.
 */
#include "capabilities.hpp"

#include <gtest/gtest.h>

using namespace vexlar;
namespace omc = data::OperatingModeCapabilities;

TEST(Capabilities, EachCapabilityHasItsBit) {
    struct bit_case {
        sdk::capability_set set;
        std::int32_t expected;
    };
    bit_case const cases[] = {
        {{}, 0},
        {{omc::ACQUISITION_CAPTURE}, 0x1},
        {{omc::PROCESSING_USE_DARK_SPRADCALIB}, 0x800000},
        {{omc::PROCESSING_SET_DISTANCECALIB}, 0x200000},
        {{omc::PROCESSING_SET_DISTANCE_VALUE, omc::PROCESSING_USE_WHITE_SPRADCALIB}, 0x1400000},
        {{omc::PROCESSING_REQUIRE_WHITEDARK_REFLECTANCE}, 0x2000000},
        {{static_cast<omc::OperatingModeCapabilities>(1999)}, 0},
    };
    for (auto const& each : cases) EXPECT_EQ(sdk::capability2bitmap(each.set), each.expected);
}

TEST(Capabilities, EveryCapabilityTogetherFillsTheMask) {
    sdk::capability_set all;
    // The mask covers bits 0 to 25, so a dict2 entry given a higher bit fails here.
    for (auto const& [capability, name] : *omc::dict2) all.insert(capability);
    EXPECT_EQ(sdk::capability2bitmap(all), 0x3FFFFFF);
}
