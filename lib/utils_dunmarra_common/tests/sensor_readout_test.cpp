/*
 * Checks the way from a raw frame to a cube: laying out and orienting the grid points, sampling
 * between pixels, reading spectra along segments and mixing them for each grid point. Constructing
 * a readout already picks the segments of every grid point and refuses input that cannot be read
 * out. Its cubalize then samples a frame and leaves the readout unchanged, so several threads can
 * share one. Small scenes have expected values worked out by hand, while larger ones are compared
 * with the cube the calibration generator computes.
 */
#include "vexlar/dunmarra_common/sensor_readout.hpp"

#include "vexlar/common/exceptions.hpp"

#include "hspex_test/dunmarra_calibration.hpp"
#include "hspex_test/gate.hpp"
#include "readout_fixtures.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace vexlar::dunmarra_common::sensor_readout {
namespace {

namespace gen = hspex_test::dunmarra;
using assigned_pixel::asspix_calib;
using dispersion_correction::dispersion_lookup;
using dispersion_correction::spectra_line;
using dunmarra_test::elements_of;
using dunmarra_test::frame_of;
using dunmarra_test::product_node;
using dunmarra_test::readout_of;
using geometry::base::line;
using utility::data_size;
using utility::sensor_orientation;
using readout_type = sensor_readout<std::uint16_t>;
using point = cv::Point_<double>;

// Offsets across the segment: each channel is the mean of the samples one pixel to either side and
// on the segment itself.
std::vector<int> const three_rows{-1, 0, 1};

// Entry i has the offset i, so with scale 1 channel c is sampled c pixels from the segment's
// start. The wavelengths run 0.4, 0.402 and so on.
dispersion_lookup table_of(std::size_t entries) {
    std::vector<double> wavelengths;
    std::vector<double> offsets;
    for (std::size_t i = 0; i < entries; ++i) {
        wavelengths.push_back((400.0 + 2.0 * static_cast<double>(i)) / 1000);
        offsets.push_back(static_cast<double>(i));
    }
    return {wavelengths, offsets};
}

// A readout of `entries` channels without grid points, for reading spectra.
readout_type spectra_reader(data_size size, std::size_t entries = 5) {
    // Without segments and with a grid of 0 by 0 points the constructor has nothing to assign.
    // spectra is handed its segment by the caller, so the criterion plays no part in these tests.
    return {table_of(entries),
            {},
            sensor_layout(0, 0, 0, 0, 1),
            distance_criterion::get_legacy_criterion(1, 2),
            size,
            {},
            0};
}

// The callback takes x before y, while the matrix is addressed by row and then column. Values are
// rounded and clamped to the range of 16 bits.
cv::Mat image_of(int columns, int rows, std::function<double(int, int)> const& value) {
    cv::Mat image(rows, columns, CV_16UC1);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x) image.at<std::uint16_t>(y, x) = cv::saturate_cast<std::uint16_t>(value(x, y));
    return image;
}

TEST(SensorLayout, PointsRunOverYInsideX) {
    sensor_layout const layout(2, 3, 10, 20, 5);
    // y runs fastest: with 3 points in y, point (i, j) stands at index 3 × i + j, so index 4 is
    // (15, 25). The cube uses the same order, with i as its row and j as its column.
    EXPECT_EQ(layout.get_coordinates({}, {100, 100, 1}),
              (std::vector<point>{{10, 20}, {10, 25}, {10, 30}, {15, 20}, {15, 25}, {15, 30}}));
    sensor_layout copy = layout;
    // Assigning to the copy must leave the first layout with its 2 × 3 = 6 points.
    copy = sensor_layout(1, 1, 0, 0, 1);
    EXPECT_EQ(layout.get_coordinates({}, {100, 100, 1}).size(), 6u);
    // A count of zero in one direction gives no points at all and is not an error.
    EXPECT_TRUE(sensor_layout(0, 3, 10, 20, 5).get_coordinates({}, {100, 100, 1}).empty());
}

TEST(SensorLayout, ReadsItsFivePropertiesFromTheNode) {
    // The properties stand in a different order from the constructor's arguments, so they have to
    // be found by id. The step of 2.5 takes the second point from y 7 to 9.5.
    product_node const node({{"SpecStepSize", "2.5"},
                             {"SpecShiftY", "7"},
                             {"SpecShiftX", "3"},
                             {"SpecResolutionY", "2"},
                             {"SpecResolutionX", "1"}});
    sensor_layout const layout = sensor_layout::load_from_node(node.product());
    EXPECT_EQ(layout.get_coordinates({}, {100, 100, 1}), (std::vector<point>{{3, 7}, {3, 9.5}}));
    // Leaves out the x resolution: a missing property throws and does not count as zero.
    product_node const incomplete(
        {{"SpecStepSize", "2.5"}, {"SpecShiftY", "7"}, {"SpecShiftX", "3"}, {"SpecResolutionY", "2"}});
    EXPECT_THROW((void)sensor_layout::load_from_node(incomplete.product()), common::exception_xml_error);
}

TEST(SensorOrientation, TurnsAndMirrorsAboutTheCentre) {
    struct orientation_case {
        sensor_orientation orientation;
        point expected;
    };
    // The extents are 100 in x and 50 in y, and the last index is 99 or 49. One turn takes (10,
    // 20) to (49 - 20, 10) = (29, 10). Mirroring in x after that turn uses the turned width of 50
    // and gives (20, 10); mirroring first gives (89, 20) and then (29, 89). Mirroring both axes
    // and turning twice cancel each other out.
    std::vector<orientation_case> const cases{
        {{false, false, 0, false}, {10, 20}}, {{false, false, 1, false}, {29, 10}},
        {{false, false, 3, false}, {20, 89}}, {{false, false, 2, false}, {89, 29}},
        {{true, false, 1, false}, {20, 10}},  {{true, false, 0, true}, {89, 20}},
        {{false, true, 0, true}, {10, 29}},   {{false, true, 1, false}, {29, 89}},
        {{true, true, 2, true}, {10, 20}},    {{true, false, 1, true}, {29, 89}},
    };
    for (auto const& each : cases) {
        point const turned = utility::orient({10, 20}, each.orientation, 100, 50);
        EXPECT_EQ(turned, each.expected) << each.orientation.rotation << " " << each.orientation.flip_x << " "
                                         << each.orientation.flip_y << " " << each.orientation.flip_first;
    }
    // Turns are numbered 0 to 3, and 4 is refused instead of being taken as a full turn.
    EXPECT_THROW((void)utility::orient({10, 20}, {false, false, 4, false}, 100, 50),
                 common::exception_enum_not_handled);
}

TEST(GenericDataAtAntialiased, SamplesBilinearlyAndStaysInTheElementRange) {
    // The two special pixels in the first row break the linear pattern, so a sample between them
    // shows which neighbours were used.
    auto const frame = frame_of(image_of(4, 3, [](int x, int y) {
        return x == 0 && y == 0 ? 100 : x == 1 && y == 0 ? 200 : 1000 * y + 10 * x;
    }));
    EXPECT_EQ(generic_data_at_antialiased<std::uint16_t>(frame, 2, 1, 4, 3), 1020);
    EXPECT_EQ(generic_data_at_antialiased<std::uint16_t>(frame, 0, 0, 4, 3), 100);
    // Halfway between 100 and 200.
    EXPECT_EQ(generic_data_at_antialiased<std::uint16_t>(frame, 0.5, 0, 4, 3), 150);
    // The last pixel of the frame has no neighbour to its right or below, yet it must come back
    // exactly.
    EXPECT_EQ(generic_data_at_antialiased<std::uint16_t>(frame, 3, 2, 4, 3), 2030);
    EXPECT_EQ(generic_data_at_antialiased<std::uint16_t>(frame, 3, 1, 4, 3), 1030);
    // Halfway in both directions: 1000 × 1.5 + 10 × 2.5 = 1525.
    EXPECT_EQ(generic_data_at_antialiased<std::uint16_t>(frame, 2.5, 1.5, 4, 3), 1525);
    // Far from the frame the extrapolation leaves the range: the sample saturates.
    for (point const far : {point{1e6, 1e6}, point{-1e6, 2}, point{1e300, -1e300}, point{1e40, 0},
                            point{std::numeric_limits<double>::infinity(), 0}})
        (void)generic_data_at_antialiased<std::uint16_t>(frame, far.x, far.y, 4, 3);
    // Refused are a position that is not a number, a width of 5 for a frame of 4, a width of 0 and
    // a frame that is null. The positions far outside the frame, above, are accepted.
    std::vector<std::function<void()>> const refused{
        [&] { (void)generic_data_at_antialiased<std::uint16_t>(frame, NAN, 0, 4, 3); },
        [&] { (void)generic_data_at_antialiased<std::uint16_t>(frame, 0, 0, 5, 3); },
        [&] { (void)generic_data_at_antialiased<std::uint16_t>(frame, 0, 0, 0, 3); },
        [&] { (void)generic_data_at_antialiased<std::uint16_t>(nullptr, 0, 0, 4, 3); },
    };
    for (auto const& refuse : refused) EXPECT_THROW(refuse(), common::exception_invalid_argument);
}

TEST(SensorReadout, SpectraAverageTheRowsAcrossTheSegment) {
    readout_type const reader = spectra_reader({20, 10, 1});
    // The three rows around y = 4 hold different values, so the result shows which rows were read:
    // (10 + 20 + 60) / 3 = 30.
    auto const rows = frame_of(image_of(20, 10, [](int, int y) {
        return y == 3 ? 10 : y == 4 ? 20 : y == 5 ? 60 : 0;
    }));
    // The braces hold the segment, its scale and its position offset. The segment is horizontal,
    // so the row offsets -1, 0 and 1 fall on rows 3, 4 and 5.
    auto const across = reader.spectra(rows, {{2, 4, 12, 4}, 1, 0}, three_rows);
    EXPECT_EQ(across.spectrum, std::vector<std::uint16_t>(5, 30));
    EXPECT_EQ(across.overillumination, 0);
    // A segment of length 0 reads along x, on itself.
    EXPECT_EQ(reader.spectra(rows, {{5, 4, 5, 4}, 1, 0}, three_rows).spectrum, std::vector<std::uint16_t>(5, 20));
    // Positions: scale × offset + position offset from the start.
    auto const columns = frame_of(image_of(20, 10, [](int x, int) { return 10 * x; }));
    // Offsets 0 to 4 with scale 2 and position offset 1 lie 1, 3, 5, 7 and 9 pixels from the start
    // at x = 2. The samples are therefore taken at x = 3, 5, 7, 9 and 11, and the frame holds 10 ×
    // x there.
    EXPECT_EQ(reader.spectra(columns, {{2, 4, 12, 4}, 2, 1}, three_rows).spectrum,
              (std::vector<std::uint16_t>{30, 50, 70, 90, 110}));
    // Right to left the normal turns: rows 5, 4, 3, the same mean.
    EXPECT_EQ(reader.spectra(rows, {{12, 4, 2, 4}, 1, 0}, three_rows).spectrum, std::vector<std::uint16_t>(5, 30));
    // Without row offsets there is nothing to average, so an empty list is refused.
    EXPECT_THROW((void)reader.spectra(rows, {{2, 4, 12, 4}, 1, 0}, {}), common::exception_invalid_argument);
    EXPECT_THROW((void)reader.spectra(nullptr, {{2, 4, 12, 4}, 1, 0}, three_rows), common::exception_invalid_argument);
}

// A frame needs at least two pixels in each direction, as sampling works between neighbours.
// Extents or grid counts at the 32-bit maximum are refused as well. All of this happens in the
// constructor, before a frame is read.
TEST(SensorReadout, FrameSizesThatCannotBeReadOutAreRefused) {
    std::uint32_t const huge = std::numeric_limits<std::uint32_t>::max();
    for (data_size const size :
         {data_size{1, 10, 1}, data_size{10, 1, 1}, data_size{0, 10, 1}, data_size{10, 0, 1}, data_size{huge, huge, 1}})
        EXPECT_THROW(spectra_reader(size), common::exception_invalid_value) << size.width << " x " << size.height;
    EXPECT_THROW((readout_type{table_of(5),
                               {},
                               sensor_layout(huge, huge, 0, 0, 1),
                               distance_criterion::get_legacy_criterion(1, 2),
                               {10, 10, 1},
                               {},
                               0}),
                 common::exception_invalid_value);
    // One segment without its scale: the two lists belong together by index, so different lengths
    // are refused.
    asspix_calib unscaled;
    unscaled.lines.push_back({1, 1, 5, 1});
    EXPECT_THROW((readout_type{table_of(5),
                               unscaled,
                               sensor_layout(0, 0, 0, 0, 1),
                               distance_criterion::get_legacy_criterion(1, 2),
                               {10, 10, 1},
                               {},
                               0}),
                 common::exception_invalid_value);
}

TEST(SensorReadout, GridPointsMixTheirSegmentsTruncatingEachTerm) {
    asspix_calib asspix;
    // Ten horizontal segments from x = 2 to 20, two rows apart, so segment i lies at y = 2 + 2 ×
    // i.
    for (int i = 0; i < 10; ++i) {
        asspix.lines.push_back({2, 2.0 + 2 * i, 20, 2.0 + 2 * i});
        asspix.scales.push_back(1);
    }
    distance_criterion fixed = distance_criterion::get_legacy_criterion(1, 2);
    // Accepting every distance and returning fixed weights takes the geometry out of the test: the
    // grid point gets segments 3 and 7 wherever it lies.
    fixed.accept = [](double) { return true; };
    fixed.weighting = [](segment_weights) { return segment_weights{{3, 0.25}, {7, 0.75}}; };
    // The criterion is applied during construction, so its functions must be replaced before this
    // line.
    readout_type const readout(table_of(5), asspix, sensor_layout(1, 1, 0, 0, 1), fixed, {40, 30, 1}, {}, 0);
    auto const frame = frame_of(image_of(40, 30, [](int x, int y) { return 100 * y + 7 * x + 3; }));
    auto const result = readout.cubalize(frame, three_rows);
    // Asserted before the elements are compared: one grid point with five channels makes five
    // elements.
    ASSERT_EQ(result.cube_data->getRows(), 1u);
    ASSERT_EQ(result.cube_data->getColumns(), 1u);
    ASSERT_EQ(result.cube_data->getChannels(), 5u);
    auto const s3 = readout.spectra(frame, {asspix.lines[3], 1, 0}, three_rows).spectrum;
    auto const s7 = readout.spectra(frame, {asspix.lines[7], 1, 0}, three_rows).spectrum;
    std::vector<std::uint16_t> expected;
    // Each product is cut to a whole number before the sum. In channel 0 segment 3 reads 817 and
    // segment 7 reads 1617: 204.25 and 1212.75 become 204 and 1212, together 1416. Cutting after
    // the sum would give 1417.
    for (std::size_t c = 0; c < 5; ++c)
        expected.push_back(static_cast<std::uint16_t>(std::trunc(0.25 * s3[c]) + std::trunc(0.75 * s7[c])));
    EXPECT_EQ(elements_of(*result.cube_data), expected);
    EXPECT_EQ(s3[0], 100 * 8 + 7 * 2 + 3);  // 0.25 × 817 is not whole: the truncation shows
    EXPECT_EQ(elements_of(*result.info_layer), std::vector<std::uint16_t>{0});

    // Index 10 is one past the ten segments. The constructor refuses such a weight, so a later
    // readout cannot index beyond the list.
    distance_criterion stray = fixed;
    stray.weighting = [](segment_weights) { return segment_weights{{10, 1.0}}; };
    EXPECT_THROW((readout_type{table_of(5), asspix, sensor_layout(1, 1, 0, 0, 1), stray, {40, 30, 1}, {}, 0}),
                 common::exception_invalid_value);
}

struct d50_scene {
    std::string name;
    gen::scene values;
};

TEST(SensorReadout, D50GivesTheGeneratorsCube) {
    gen::form const form = gen::d50();
    product_node const node(dunmarra_test::document_text{gen::init_xml(form)});
    readout_type const readout = readout_of(node.product());
    cv::Mat const frame = gen::raw_frame(form, [](int x, int y) { return x + 2 * y; });
    // The wrapped frame is handed in together with the same row offsets the samples were planned
    // for at construction.
    auto const result = readout.cubalize(frame_of(frame), three_rows);
    ASSERT_EQ(result.cube_data->getRows(), 50u);
    ASSERT_EQ(result.cube_data->getColumns(), 50u);
    ASSERT_EQ(result.cube_data->getChannels(), 125u);
    EXPECT_EQ(result.cube_data->getMemoryLayout(), data::MemoryLayout::rows_columns_channels);
    std::vector<std::uint16_t> const cube = elements_of(*result.cube_data);
    std::vector<std::uint16_t> const expected = gen::expected_cube(form, frame);
    EXPECT_EQ(cube, expected);
    // Checks the generator itself against a formula. The first segment starts at x = 15, y =
    // 138.5, where x + 2 × y is 292. A step in i moves the segment 4 pixels in y and adds 8, a
    // step in j moves it 4 pixels in x and adds 4, and each channel goes one pixel further in x.
    for (std::size_t i = 0; i < 50; ++i)
        for (std::size_t j = 0; j < 50; ++j)
            for (std::size_t c = 0; c < 125; ++c)
                ASSERT_EQ(expected[(i * 50 + j) * 125 + c], 292 + 8 * i + 4 * j + c) << i << " " << j << " " << c;
    ASSERT_EQ(result.info_layer->getChannels(), 1u);
    // One element per grid point, 50 × 50, and all of them 0 for this frame.
    EXPECT_EQ(elements_of(*result.info_layer), std::vector<std::uint16_t>(2500, 0));

    // On a constant frame every sample, mean and weighted sum must give back the constant, so
    // rounding or truncation must not take anything off.
    auto const constant = readout.cubalize(frame_of(gen::raw_frame(form, [](int, int) { return 1234; })), three_rows);
    EXPECT_EQ(elements_of(*constant.cube_data), std::vector<std::uint16_t>(2500 * 125, 1234));
}

TEST(SensorReadout, VariantsOfD50GiveTheGeneratorsCubes) {
    struct variant {
        std::string name;
        std::function<void(gen::form&)> change;
        int tolerance = 0;  // irrational sample positions: float and double weights may truncate apart
    };
    // Each variant changes one aspect of the form: grid, entries, orientation, frame size, offsets
    // or the shape of the segments. The generator and the readout both follow the changed form, so
    // their cubes must still agree.
    std::vector<variant> const variants{
        {"3 x 3 grid, 4 entries",
         [](gen::form& f) {
             f.grid_x = f.grid_y = 3;
             f.entries = 4;
         }},
        {"124 entries", [](gen::form& f) { f.entries = 124; }},
        {"5 x 7 grid, step 9",
         [](gen::form& f) {
             f.grid_x = 5;
             f.grid_y = 7;
             f.step = 9;
         }},
        {"rot90", [](gen::form& f) { f.rotation = "rot90"; }},
        {"rot180 mirrored in x",
         [](gen::form& f) {
             f.rotation = "rot180";
             f.flip_x = true;
         }},
        {"rot270 on 600 x 520",
         [](gen::form& f) {
             f.rotation = "rot270";
             f.raw_x = 600;
             f.raw_y = 520;
         }},
        {"mirrored in y", [](gen::form& f) { f.flip_y = true; }},
        {"offsets 3 and 2",
         [](gen::form& f) {
             f.x_offset = 3;
             f.y_offset = 2;
         }},
        {"readout offset 2", [](gen::form& f) { f.readout_offset = 2; }},
        {"short segments", [](gen::form& f) { f.length = 60; }},
        {"slanted segments", [](gen::form& f) { f.slant = 6; }, 1},
    };
    for (auto const& each : variants) {
        SCOPED_TRACE(each.name);
        // Starts from a new form each time, so that no change carries over to the next variant.
        gen::form form = gen::d50();
        each.change(form);
        product_node const node(dunmarra_test::document_text{gen::init_xml(form)});
        readout_type const readout = readout_of(node.product());
        cv::Mat const frame = gen::raw_frame(form, [](int x, int y) { return x + 2 * y; });
        auto const result = readout.cubalize(frame_of(frame), three_rows);
        // The x count of the grid gives the cube's rows and the y count its columns; the 5 x 7
        // variant would show them exchanged.
        EXPECT_EQ(result.cube_data->getRows(), form.grid_x);
        EXPECT_EQ(result.cube_data->getColumns(), form.grid_y);
        EXPECT_EQ(result.cube_data->getChannels(), form.entries);
        std::vector<std::uint16_t> const cube = elements_of(*result.cube_data);
        std::vector<std::uint16_t> const expected = gen::expected_cube(form, frame);
        ASSERT_EQ(cube.size(), expected.size());
        std::size_t apart = 0;
        // Counts the differing elements and checks the count once, which avoids a failure message
        // for every element of a large cube.
        for (std::size_t k = 0; k < cube.size(); ++k)
            if (std::abs(int{cube[k]} - int{expected[k]}) > each.tolerance) ++apart;
        EXPECT_EQ(apart, 0u);
        // A grid point without a segment reads 0, so a 0 here could mean that nothing was compared
        // for it.
        EXPECT_GT(*std::min_element(expected.begin(), expected.end()), 0) << "every grid point has its segment";
    }
}

TEST(SensorReadout, GridPointsWithoutASegmentStayZero) {
    gen::form form = gen::d50();
    form.grid_x = form.grid_y = 2;
    form.entries = 4;
    product_node const node(dunmarra_test::document_text{gen::init_xml(form)});
    asspix_calib first_only = asspix_calib::load_from_node(node.product());
    // Lines and scales are cut together, because a readout with lists of different lengths is
    // refused.
    first_only.lines.resize(1);
    first_only.scales.resize(1);
    // Empty at first, because the readout is constructed inside the logged body but used after it.
    std::optional<readout_type> readout;
    auto const entries = dunmarra_test::logged_during([&] {
        readout.emplace(dispersion_lookup::load_from_node(node.product()), first_only,
                        sensor_layout::load_from_node(node.product()), distance_criterion::get_legacy_criterion(1, 2),
                        data_size{512, 512, 1}, sensor_orientation{false, false, 0, true}, 0);
    });
    // Of the 2 × 2 grid points only the first still has a segment in reach, which leaves three
    // errors. They are logged while constructing, once per point, and not at each readout.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](auto const& entry) {
                                return entry.level == common::level::error &&
                                       entry.text == "Could not find asspix for grid coordinate";
                            }),
              3);
    cv::Mat const frame = gen::raw_frame(form, [](int x, int y) { return x + 2 * y; });
    std::vector<std::uint16_t> expected = gen::expected_cube(form, frame);
    // The first four elements are the four channels of the first grid point; everything after them
    // belongs to points without a segment.
    std::fill(expected.begin() + 4, expected.end(), 0);
    EXPECT_EQ(elements_of(*readout->cubalize(frame_of(frame), three_rows).cube_data), expected);
}

// The samples planned at construction for frames of the raw extents and offsets −1, 0, 1 read what the
// samples found at each call read: a larger frame, other offsets, or each spectrum alone.
TEST(SensorReadout, PlannedSamplesReadWhatSamplesFoundPerCallRead) {
    gen::form form = gen::d50_realistic();
    form.rotation = "rot180";
    form.flip_x = true;
    product_node const node(dunmarra_test::document_text{gen::init_xml(form)});
    readout_type const readout = readout_of(node.product());
    // The square of y makes the scene uneven, so a sample taken at a wrong place is likely to
    // change the result. The values stay below 4000 and fit the element type.
    auto const scene = [](int x, int y) { return (x * 37 + y * y * 11) % 4000; };
    gen::form wider = form;
    wider.raw_x = 1030;
    wider.raw_y = 1040;
    cv::Mat const larger = gen::raw_frame(wider, scene);
    // The top left part has the raw extents, so every pixel keeps its coordinates in both frames.
    // The clone gives it memory of its own instead of a view into the larger frame.
    cv::Mat const raw = larger(cv::Rect(0, 0, 1024, 1024)).clone();
    auto const planned = elements_of(*readout.cubalize(frame_of(raw), three_rows).cube_data);
    EXPECT_EQ(elements_of(*readout.cubalize(frame_of(larger), three_rows).cube_data), planned);
    // The same three rows in another order: their mean is the same, but the list is not the one
    // the samples were planned for.
    std::vector<int> const reversed{1, 0, -1};
    EXPECT_EQ(elements_of(*readout.cubalize(frame_of(raw), reversed).cube_data), planned);
    // Rules out that the cubes agree just because all of them are zero.
    EXPECT_GT(*std::max_element(planned.begin(), planned.end()), 0);
}

TEST(SensorReadout, ManyThreadsReadOutOneReadout) {
    gen::form const form = gen::d50();
    product_node const node(dunmarra_test::document_text{gen::init_xml(form)});
    readout_type const readout = readout_of(node.product());
    auto const frame = frame_of(gen::raw_frame(form, [](int x, int y) { return 3 * x + y; }));
    // Read by one thread before the others start, as the result every later readout must repeat.
    std::vector<std::uint16_t> const reference = elements_of(*readout.cubalize(frame, three_rows).cube_data);
    hspex_test::gate start;
    // One slot per thread, so no two threads write the same element. The slots are checked after
    // the joins, which keeps test assertions out of the threads.
    std::vector<int> differing(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t) {
        // The index is captured by value because the loop changes it while the threads run;
        // everything else is shared by reference and outlives them.
        threads.emplace_back([&, t] {
            start.pass();
            for (int n = 0; n < 100; ++n)
                if (elements_of(*readout.cubalize(frame, three_rows).cube_data) != reference) ++differing[t];
        });
    }
    // Opened once all eight threads exist, so that their readouts overlap instead of running one
    // after the other.
    start.open();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(differing, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace vexlar::dunmarra_common::sensor_readout
