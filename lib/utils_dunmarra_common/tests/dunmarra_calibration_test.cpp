// The Dunmarra family of the calibration generator: what it writes is what the library's loaders read.
#include "vexlar/dunmarra_common/sensor_readout.hpp"

#include "hspex_test/dunmarra_calibration.hpp"
#include "readout_fixtures.hpp"

#include <gtest/gtest.h>

namespace vexlar::dunmarra_common {
namespace {

namespace gen = hspex_test::dunmarra;
using dunmarra_test::product_node;

TEST(DunmarraCalibration, D50IsDeterministic) {
    gen::form const form = gen::d50();
    // Both documents are generated separately, so equal texts mean that nothing but the form
    // decides the content.
    EXPECT_EQ(gen::init_xml(form), gen::init_xml(gen::d50()));
    cv::Mat const frame = gen::raw_frame(form, [](int x, int y) { return x + 2 * y; });
    // The infinity norm is the largest difference of any pixel, so 0 means that the frames are
    // identical.
    EXPECT_EQ(cv::norm(frame, gen::raw_frame(form, [](int x, int y) { return x + 2 * y; }), cv::NORM_INF), 0);
    EXPECT_EQ(gen::expected_cube(form, frame), gen::expected_cube(form, frame));
    // Grid point (0, 0) lies at (140, 140); its segment's rows are y first.
    EXPECT_EQ(gen::asspix_text(form).substr(0, 23), "138.5;15;1\n138.5;139;0\n");
    // The wavelength grows by 0.002 and the offset by 1 per entry. Entry 124 is therefore 0.4 +
    // 124 × 0.002 = 0.648 at offset 124, which the loader test relies on.
    EXPECT_EQ(gen::dispersion_text(form).substr(0, 16), "0.4;0\n0.402;1\n0.");
}

TEST(DunmarraCalibration, D50LoadsThroughTheThreeLoaders) {
    gen::form const form = gen::d50();
    product_node const node(dunmarra_test::document_text{gen::init_xml(form)});
    ASSERT_TRUE(node.product());
    EXPECT_STREQ(node.product().attribute("plugin").value(), "DUNMARRA");

    auto const lookup = dispersion_correction::dispersion_lookup::load_from_node(node.product());
    ASSERT_EQ(lookup.size(), 125u);
    EXPECT_EQ(lookup.get_wl_by_index(124), 0.648);
    EXPECT_EQ(lookup.max_pixel(), 124);

    auto const asspix = assigned_pixel::asspix_calib::load_from_node(node.product());
    // One segment for each point of the 50 x 50 grid. The count is asserted because the loop below
    // indexes the loaded lines by the generator's segments.
    ASSERT_EQ(asspix.lines.size(), 2500u);
    std::vector<gen::segment> const segments = gen::segments(form);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Compared exactly, so the decimal text must bring back the very same doubles. The
        // assertion ends the test at the first mismatch instead of reporting up to 2500.
        ASSERT_EQ(asspix.lines[i], (geometry::base::line<double>{segments[i].start_x, segments[i].start_y,
                                                                 segments[i].end_x, segments[i].end_y}))
            << i;
        ASSERT_EQ(asspix.scales[i], 1.0);
    }

    auto const layout = sensor_readout::sensor_layout::load_from_node(node.product());
    // No mirroring and no turn, so the layout's points can be compared directly with the
    // generator's.
    std::vector<cv::Point_<double>> const points = layout.get_coordinates({false, false, 0, true}, {512, 512, 1});
    std::vector<cv::Point2d> const expected_points = gen::grid_points(form);
    ASSERT_EQ(points.size(), 2500u);
    auto const criterion = sensor_readout::distance_criterion::get_legacy_criterion(1.0, form.max_dist);
    for (std::size_t k = 0; k < points.size(); ++k) {
        ASSERT_EQ(points[k], expected_points[k]) << k;
        // Segments are stored in the order of the grid points, so point k must find segment k and
        // no other within the maximum distance.
        ASSERT_EQ(criterion.calculate_weights(points[k], asspix, {512, 512, 1}),
                  (sensor_readout::segment_weights{{k, 1.0}}))
            << k;
    }
}

}  // namespace
}  // namespace vexlar::dunmarra_common
