// The synthetic Kestrelon calibrations: what their product element carries, read the way the module reads it.
#include "hspex_test/kestrelon_calibration.hpp"

#include "vexlar/common/numeric.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

namespace vexlar::mods::kestrelon {
namespace {

namespace gen = hspex_test::kestrelon;

// Flattens the property children into a map from id to value. If an id occurs twice the later one
// wins, so a duplicate shows only as a smaller map. A missing product node gives an empty map, and
// a missing attribute reads as an empty string.
std::map<std::string, std::string> properties_of(pugi::xml_node const& product) {
    std::map<std::string, std::string> properties;
    for (pugi::xml_node const property : product.children("property"))
        properties[property.attribute("id").value()] = property.attribute("value").value();
    return properties;
}

// Splits semicolon-separated text through the module's own loader and copies the cells, row after
// row, into a vector that outlives the loader's buffer. Columns and rows are outputs, and callers
// check them before computing offsets into the result.
std::vector<double> parsed(std::string const& text, int& columns, int& rows) {
    columns = -1;
    rows = -1;
    auto const values = common::loadCSV<double>(text, columns, rows, ';');
    return std::vector<double>(values.get(), values.get() + columns * rows);
}

TEST(KestrelonCalibration, k3_carries_every_required_product_property) {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(gen::init_xml(gen::k3()).c_str()));
    pugi::xml_node const product = document.child("configuration").child("product");
    EXPECT_STREQ(product.attribute("plugin").value(), "QMT730");
    EXPECT_STREQ(product.attribute("displayName").value(), "K3");
    EXPECT_STREQ(product.attribute("calibration_date").value(), "2021-03-15");
    auto const properties = properties_of(product);
    std::map<std::string, std::string> const expected{{"resolution_raw_y", "64"},
                                                      {"resolution_raw_x", "64"},
                                                      {"serialNumber", "S-1"},
                                                      {"PanDeviceID", "pan"},
                                                      {"ExposedBitDepth", "12"},
                                                      {"PanChannelID", "pan_ch"},
                                                      {"SpecDeviceID", "spectral"},
                                                      {"SpecChannelID", "spec_ch"},
                                                      {"PanShiftX", "0"},
                                                      {"PanShiftY", "0"},
                                                      {"SpecShiftX", "16"},
                                                      {"SpecShiftY", "16"},
                                                      {"PanSizeX", "8"},
                                                      {"PanSizeY", "8"},
                                                      {"SpecResolutionX", "3"},
                                                      {"SpecResolutionY", "3"},
                                                      {"SpecMaxDist", "2"},
                                                      {"SpecMaxPoints", "1"},
                                                      {"SpecStepSize", "8"},
                                                      {"SpecRotation", "0"},
                                                      {"CubeFlipX", "false"},
                                                      {"CubeFlipY", "false"},
                                                      {"CubeRotation", "rot0"},
                                                      {"SpecWidth", "1"},
                                                      {"MaxStdWhite", "10"},
                                                      {"MaxMeanDark", "100"},
                                                      {"CalibExceptionsCount", "1"},
                                                      {"MaxOverIlluminated", "4"},
                                                      {"DoSum", "false"}};
    // Presence is asserted first because at() throws on a missing id, and the id is streamed so a
    // failure names the property.
    for (auto const& [id, value] : expected) {
        ASSERT_TRUE(properties.contains(id)) << id;
        EXPECT_EQ(properties.at(id), value) << id;
    }
    // The two extra properties are the tables Asspix and Disp, checked below. An exact count makes
    // an unexpected additional property fail too.
    EXPECT_EQ(properties.size(), expected.size() + 2);

    // The tables survive the XML reader's handling of line breaks in attribute values.
    int columns = 0, rows = 0;
    // Each point takes two rows of three cells, so 22 rows are 11 points: one sentinel, the nine
    // grid points, one sentinel. The shape is asserted because the loop below indexes by it.
    std::vector<double> const assigned = parsed(properties.at("Asspix"), columns, rows);
    ASSERT_EQ(columns, 3);
    ASSERT_EQ(rows, 22);
    for (unsigned u = 0; u < 3; ++u) {
        for (unsigned v = 0; v < 3; ++v) {
            // The 1 skips the leading sentinel and the 2 counts rows per point. For u = 1, v = 2
            // the first row is 2 * (1 + 3 + 2) = 12, so the six cells start at offset 36 and must
            // read 21, 32, 1, 25, 32, 0.
            std::size_t const first_row = 2 * (1 + 3 * u + v);
            EXPECT_EQ(std::vector<double>(assigned.begin() + 3 * first_row, assigned.begin() + 3 * first_row + 6),
                      (std::vector<double>{13.0 + 8 * u, 16.0 + 8 * v, 1, 17.0 + 8 * u, 16.0 + 8 * v, 0}))
                << u << v;
        }
    }
    EXPECT_EQ(parsed(properties.at("Disp"), columns, rows), (std::vector<double>{0.5, 0, 0.6, 1, 0.7, 2, 0.8, 3}));
    EXPECT_EQ(columns, 2);
    EXPECT_EQ(rows, 4);
}

// The first and last points are the sentinels. With a SpecMaxDist of 2 in this calibration, a
// distance above 100 leaves no grid point near enough to pick one up.
TEST(KestrelonCalibration, k3s_sentinels_lie_far_from_every_grid_point) {
    auto const c = gen::k3();
    for (std::size_t const k : {std::size_t{0}, c.points.size() - 1})
        for (unsigned u = 0; u < 3; ++u)
            for (unsigned v = 0; v < 3; ++v)
                EXPECT_GT(cv::norm(gen::turned_position(c, k) - gen::grid_point(c, u, v)), 100) << k;
}

TEST(KestrelonCalibration, the_realistic_form_turns_each_point_beside_its_grid_point) {
    auto const c = gen::realistic();
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(gen::init_xml(c).c_str()));
    auto const properties = properties_of(document.child("configuration").child("product"));
    EXPECT_FALSE(properties.contains("resolution_raw_y"));
    EXPECT_FALSE(properties.contains("resolution_raw_x"));
    // cv::Size is width then height while at() takes row then column, so the next check reads the
    // bottom right pixel: 100 + 2782 + 1039 = 3921.
    EXPECT_EQ(gen::raw_frame_linear(c).size(), cv::Size(1392, 1040));
    EXPECT_EQ(gen::raw_frame_linear(c).at<std::uint16_t>(1039, 1391), 100 + 2 * 1391 + 1039);
    // 2502 is 50 × 50 grid points plus two more, and the assertion guards the indexing into points
    // below.
    ASSERT_EQ(c.points.size(), 2502u);
    ASSERT_EQ(c.channels.size(), 100u);
    // 0.5° × (1 + π/180 + …): the turn the module applies.
    EXPECT_NEAR(gen::effective_turn(c), 0.5 * std::numbers::pi / 180 / (1 - std::numbers::pi / 180), 1e-15);
    for (unsigned u = 0; u < 50; ++u) {
        for (unsigned v = 0; v < 50; ++v) {
            std::size_t const k = gen::point_of(c, u, v);
            // Distance left between the point after the turn and its grid point. The bounds keep
            // it clearly off the grid point yet within 0.64 of it; the 1e-9 only absorbs rounding
            // at the lower bound.
            double const beside = cv::norm(gen::turned_position(c, k) - gen::grid_point(c, u, v));
            EXPECT_GE(beside, 0.3 - 1e-9) << u << " " << v;
            EXPECT_LE(beside, 0.64) << u << " " << v;
            auto const& p = c.points[k];
            EXPECT_NEAR(std::hypot(p.position_column - 1 - p.start_column, p.position_row - 1 - p.start_row), 24, 1e-9);
        }
    }
}

// Pins both the direction of each rotation and its order with the flips: the flip acts on the
// already rotated cube.
TEST(KestrelonCalibration, placing_a_cube_follows_the_cube_geometry) {
    auto c = gen::regular(3, 8, 16, 16, 64, 64);
    // One channel leaves one value per grid point, so the placed cube is a plain permutation of
    // nine numbers.
    c.channels.resize(1);
    // Each value is its own index, 3 * u + v, so the expected lists show directly which grid point
    // lands in each place.
    std::vector<double> grid_order(9);
    for (std::size_t p = 0; p < 9; ++p) grid_order[p] = static_cast<double>(p);
    struct geometry_case {
        char const* rotation;
        bool flip_x, flip_y;
        std::vector<double> placed;
    };
    // For rot90, place 3 * a + b takes grid index 3 * b + 2 - a, so place 1 takes 5. Flip x then
    // reverses the order of the triples, and flip y the order within each. Hence rot90 with flip x
    // and rot270 with flip y give the same list, whereas flipping before rotating would begin with
    // 8.
    for (auto const& e : std::vector<geometry_case>{
             {"rot0", false, false, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
             {"rot0", true, false, {6, 7, 8, 3, 4, 5, 0, 1, 2}},
             {"rot90", false, false, {2, 5, 8, 1, 4, 7, 0, 3, 6}},
             {"rot90", true, false, {0, 3, 6, 1, 4, 7, 2, 5, 8}},
             {"rot180", false, false, {8, 7, 6, 5, 4, 3, 2, 1, 0}},
             {"rot270", false, false, {6, 3, 0, 7, 4, 1, 8, 5, 2}},
             {"rot270", false, true, {0, 3, 6, 1, 4, 7, 2, 5, 8}},
         }) {
        c.cube_rotation = e.rotation;
        c.flip_x = e.flip_x;
        c.flip_y = e.flip_y;
        EXPECT_EQ(gen::placed_cube(c, grid_order), e.placed) << e.rotation << e.flip_x << e.flip_y;
    }
}

TEST(KestrelonCalibration, the_same_parameters_give_the_same_bytes) {
    // Moves many settings away from those of k3, including an unset optional and an added point,
    // so the comparison also covers the less usual branches of the generator.
    auto const variant = [] {
        auto c = gen::regular(5, 6.5, 10, 12, 48, 40);
        c.width = 3;
        c.max_points = 2;
        c.rotation = 1.5;
        c.do_sum.reset();
        c.cube_rotation = "rot90";
        c.flip_y = true;
        c.pan_size_z = 2;
        c.pan_bit_depth = 16;
        c.readout_offset = 0.25;
        gen::add_point(c, {3, 4, 1.5, 20.25, 14});
        return c;
    };
    // The function and the lambda have different types, so both are wrapped in std::function to
    // share one list.
    for (auto const& make : {std::function<gen::calibration()>(gen::k3), std::function<gen::calibration()>(variant)}) {
        // Two separate builds, so state carried over from one call to the next would show as a
        // difference.
        auto const a = make(), b = make();
        EXPECT_EQ(gen::init_xml(a), gen::init_xml(b));
        auto const same = [](cv::Mat const& x, cv::Mat const& y) {
            // Size and type come first because cv::norm rejects matrices that differ in them. A
            // maximum norm of zero means no element differs.
            return x.size() == y.size() && x.type() == y.type() && cv::norm(x, y, cv::NORM_INF) == 0;
        };
        EXPECT_TRUE(same(gen::raw_frame_f(a), gen::raw_frame_f(b)));
        EXPECT_TRUE(same(gen::pan_frame_f(a), gen::pan_frame_f(b)));
        EXPECT_EQ(gen::expected_cube(a, gen::raw_frame_f(a), 4064), gen::expected_cube(b, gen::raw_frame_f(b), 4064));
    }
    // Without this, a generator that ignored its settings would pass all the equalities above.
    EXPECT_NE(gen::init_xml(gen::k3()), gen::init_xml(variant()));
}

TEST(KestrelonCalibration, frames_have_the_calibrations_extents_and_depths) {
    auto c = gen::regular(2, 8, 4, 4, 20, 20);
    EXPECT_EQ(gen::raw_frame(c).size(), cv::Size(20, 20));
    // The pixel encodes its position as 10 * row + column: 190 + 7 = 197.
    EXPECT_EQ(gen::raw_frame_f(c).at<std::uint16_t>(19, 7), 197);
    c.pan_shift_x = 2;
    c.pan_shift_y = 1;
    // The shifts enlarge the frame: 8 + 2 columns by 8 + 1 rows.
    EXPECT_EQ(gen::pan_frame(c, 9).size(), cv::Size(10, 9));
    EXPECT_EQ(gen::pan_frame(c).type(), CV_8UC1);
    // Last row and column, 10 * 8 + 9 = 89. The element type given to at() has to match the
    // frame's depth and channels, which is why it becomes Vec3w below.
    EXPECT_EQ(gen::pan_frame_f(c).at<std::uint8_t>(8, 9), 89);
    // Depth and channel count are changed only after the 8-bit checks, since each call builds its
    // frame from the current settings.
    c.pan_bit_depth = 16;
    c.pan_size_z = 3;
    EXPECT_EQ(gen::pan_frame(c).type(), CV_16UC3);
    // The same position value is repeated in all three channels.
    EXPECT_EQ(gen::pan_frame_f(c).at<cv::Vec3w>(8, 9), cv::Vec3w(89, 89, 89));
}

}  // namespace
}  // namespace vexlar::mods::kestrelon
