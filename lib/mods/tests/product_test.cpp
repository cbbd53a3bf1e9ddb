/*
 * Pins how table_wavelength_nm turns micrometres into whole nanometres: one test lists accepted
 * values up to the top of the uint32 range, the other those refused with an exception.
 */
#include "vexlar/common/exceptions.hpp"
#include "vexlar/mods/product.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vexlar::mods {
namespace {

// Fractions are cut, not rounded: 0.4005 is 400.5 nm and gives 400. Negative zero counts as zero.
TEST(TableWavelength, MicrometresBecomeWholeNanometresTruncated) {
    struct row {
        double micrometres;
        std::uint32_t nanometres;
    };
    // 1.001 and 2.046 land just below their integer when multiplied by 1000; plain truncation gives 1000, 2045.
    for (row const& each : {row{0.45, 450}, row{0.4005, 400}, row{1.2345, 1234}, row{1.001, 1001}, row{2.046, 2046},
                            row{0.0, 0}, row{-0.0, 0}, row{0.0009999, 0}, row{4294967.2949, 4294967294}})
        EXPECT_EQ(table_wavelength_nm(each.micrometres), each.nanometres) << each.micrometres;
}

TEST(TableWavelength, AnUndefinedConversionIsACorruptedCalibration) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const infinity = std::numeric_limits<double>::infinity();
    // -1e-300 is refused although it would truncate to 0, so the sign counts before the cut.
    // 4294967.296 is 2^32 nm, one more than a uint32 holds.
    for (double const micrometres : {-0.001, -1e-300, nan, infinity, -infinity, 4294967.296, 1e300}) {
        try {
            static_cast<void>(table_wavelength_nm(micrometres));
            ADD_FAILURE() << "accepted " << micrometres;
        } catch (common::exception_corrupted_calibration const& error) {
            EXPECT_EQ(get_msgid(error.message),
                      "A wavelength of the calibration is negative, not finite or too large.");
        }
    }
}

}  // namespace
}  // namespace vexlar::mods
