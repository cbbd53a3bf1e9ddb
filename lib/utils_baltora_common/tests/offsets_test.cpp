/*
 * Pins down how an offsets value compares, sorts, copies and is stored in a measurement. Two
 * helpers save and read it under one shared list of item names, so a round trip runs from a value
 * through the measurement into a new value. Equality and ordering both work with a tolerance but
 * do not weigh the same fields. Reading is lenient: items that are absent or misshapen lead to
 * defaults or empty parts, not to errors.
 */
#include "vexlar/baltora_common/offsets.hpp"

#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using vexlar::baltora_common::offsets;
using points = std::vector<cv::Point_<float>>;

namespace {

std::shared_ptr<vexlar::data::Measurement> measurement() {
    namespace data = vexlar::data;
    return std::make_shared<data::Measurement>(
        "/tmp/m", "m1", 12.5, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{"Baltora1", "1234"}),
        std::chrono::system_clock::now(), data::time_point(), "init_x", nullptr, nullptr, nullptr, nullptr, "", "", "",
        0u, 0u, 1, 1, data::Measurement::capability_set{}, true, data::OperatingMode::Internal, std::nullopt);
}

// The names with which every processed cube records the offsets it used.
std::array<std::string, 8> const used_names{"DISTANCE_CHANNEL_OFFSETS_USED",
                                            "DISTANCE_ZOOM_USED",
                                            "DISTANCE_PAN_OFFSETS_USED",
                                            "",
                                            "PAN_DIST_ZOOM",
                                            "DISTANCE_DATA",
                                            "OFFSETS_CUBE_INFO_LAYER",
                                            "OFFSETS_PAN_INFO_LAYER"};

// Names are passed by position, in the same order as in save_used; changing the order in only one
// of them would mix up the items.
offsets read_used(vexlar::data::Measurement const* from) {
    auto const& n = used_names;
    return offsets(from, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
}

void save_used(offsets const& value, std::shared_ptr<vexlar::data::Measurement> const& to) {
    auto const& n = used_names;
    value.saveToMeasurement(to, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
}

std::vector<float> floats(vexlar::data::Measurement const& from, std::string const& name,
                          std::array<std::uint64_t, 3> expected_size) {
    // A null item or one of another element type makes the cast null and gives an empty list,
    // which then fails the comparison with the expected values. The size is given as columns,
    // rows, channels.
    auto const item = std::dynamic_pointer_cast<vexlar::data::GenericData<float const> const>(
        vexlar::data::genericdata_from_measurement(&from, name));
    if (!item) return {};
    EXPECT_EQ((std::array<std::uint64_t, 3>{item->getColumns(), item->getRows(), item->getChannels()}), expected_size)
        << name;
    return {item->get_data(), item->get_data() + item->length()};
}

}  // namespace

TEST(Offsets, EqualityWithinTolerance) {
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        // Constructor arguments in order: cube offsets, pan offset, zoom, factory flag,
        // pan_dist_zoom, distance.
        offsets a, b;
        bool equal;
    };
    // A difference of 0.0005 still passes, 0.002 does not. Factory flag, pan_dist_zoom and
    // distance differ in rows that are equal, so they do not count, and neither does a pan offset
    // facing none. A NaN coordinate matches 5. Cube offsets on one side only, or in different
    // numbers, make the values unequal.
    std::vector<row> const rows{
        {offsets(std::nullopt, cv::Point2f(1, 2), 1.0, true, 1.1, 100.0),
         offsets(std::nullopt, std::nullopt, 1.0005, false, std::nullopt, -1.0), true},
        {offsets(std::nullopt, cv::Point2f(1, 2), 1.0, false, std::nullopt, 5.0),
         offsets(std::nullopt, cv::Point2f(1, 2), 1.002, false, std::nullopt, 5.0), false},
        {offsets(points{{1, 2}, {3, 4}}, std::nullopt, 1.0, false, std::nullopt, 1.0),
         offsets(points{{1, 2}, {3, 4.0005f}}, std::nullopt, 1.0, true, 2.0, 9.0), true},
        {offsets(points{{1, 2}, {3, 4}}, std::nullopt, 1.0, false, std::nullopt, 1.0),
         offsets(points{{1, 2.002f}, {3, 4}}, std::nullopt, 1.0, false, std::nullopt, 1.0), false},
        {offsets(points{{1, nan}}, std::nullopt, 1.0, false, std::nullopt, 1.0),
         offsets(points{{1, 5}}, std::nullopt, 1.0, false, std::nullopt, 1.0), true},
        {offsets(points{{1, 2}}, std::nullopt, 1.0, false, std::nullopt, 1.0), offsets(), false},
        {offsets(points{{1, 2}}, std::nullopt, 1.0, false, std::nullopt, 1.0),
         offsets(points{{1, 2}, {3, 4}}, std::nullopt, 1.0, false, std::nullopt, 1.0), false},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].a == rows[i].b, rows[i].equal) << "row " << i;
        EXPECT_EQ(rows[i].b == rows[i].a, rows[i].equal) << "row " << i;
        EXPECT_EQ(rows[i].a != rows[i].b, !rows[i].equal) << "row " << i;
    }
}

TEST(Offsets, Ordering) {
    auto const less = &offsets::compare_less::compare;
    offsets const with_channels(points{{1, 2}}, std::nullopt, 1.0, false, std::nullopt, -1.0);
    offsets const without(std::nullopt, cv::Point2f(0, 0), 1.0, false, std::nullopt, -1.0);
    offsets const zoom_12(points{{1, 2}}, std::nullopt, 1.0, false, 1.2, -1.0);
    offsets const zoom_11(points{{1, 2}}, std::nullopt, 1.0, false, 1.1, -1.0);
    offsets const none;
    for (auto const* value : {&with_channels, &without, &zoom_12, &zoom_11, &none}) EXPECT_FALSE(less(*value, *value));
    // At equal zoom, a value with cube offsets comes before one without, and the larger
    // pan_dist_zoom comes first, although == passes over that field.
    EXPECT_TRUE(less(with_channels, without));
    EXPECT_FALSE(less(without, with_channels));
    EXPECT_TRUE(less(zoom_12, zoom_11));
    EXPECT_FALSE(less(zoom_11, zoom_12));
    // Zoom is weighed before the presence of cube offsets: 0.9 without any still sorts ahead of
    // 1.0 with them.
    offsets const smaller_zoom(std::nullopt, std::nullopt, 0.9, false, std::nullopt, -1.0);
    EXPECT_TRUE(less(smaller_zoom, with_channels));
    offsets const right(points{{1.002f, 2}}, std::nullopt, 1.0, false, std::nullopt, -1.0);
    offsets const near(points{{1.0005f, 2}}, std::nullopt, 1.0, false, std::nullopt, -1.0);
    EXPECT_TRUE(less(with_channels, right));
    // 1.0005 is within the tolerance of 1, so neither value comes first, whereas 1.002 sorts after
    // it.
    EXPECT_FALSE(less(with_channels, near));
    EXPECT_FALSE(less(near, with_channels));
}

TEST(Offsets, StoredFormRoundTrip) {
    auto const target = measurement();
    cv::Mat const kept_info(2, 3, CV_16UC1, cv::Scalar(64));
    // These earlier items show what a save leaves alone: having no pan_dist_zoom or info layer, it
    // keeps the ones already there, but a missing pan offset removes the old item.
    target->addDataElement("PAN_DIST_ZOOM", {vexlar::data::genericdata_from_scalar(1.5f)});
    target->addDataElement("OFFSETS_CUBE_INFO_LAYER", {vexlar::data::genericdata_from_mat(kept_info)});
    target->addDataElement("DISTANCE_PAN_OFFSETS_USED", {vexlar::data::genericdata_from_point({7, 8})});

    offsets const stored(points{{1, 2}, {3, 4}}, std::nullopt, 1.25, true, std::nullopt, -1.0);
    save_used(stored, target);
    // Two points of two coordinates make a 2 × 2 item, laid out point by point as x, y, x, y.
    EXPECT_EQ(floats(*target, "DISTANCE_CHANNEL_OFFSETS_USED", {2, 2, 1}), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(floats(*target, "DISTANCE_ZOOM_USED", {1, 1, 1}), std::vector<float>{1.25f});
    EXPECT_EQ(floats(*target, "DISTANCE_DATA", {1, 1, 1}), std::vector<float>{-1.0f});
    EXPECT_FALSE(target->has_tag(""));
    EXPECT_FALSE(target->has_tag("DISTANCE_PAN_OFFSETS_USED"));  // removed, the stored offsets have none
    EXPECT_EQ(floats(*target, "PAN_DIST_ZOOM", {1, 1, 1}), std::vector<float>{1.5f});
    ASSERT_TRUE(target->has_tag("OFFSETS_CUBE_INFO_LAYER"));

    auto const read = read_used(target.get());
    // The value read has gained pan_dist_zoom 1.5 and an info layer from the earlier items and
    // lost the factory flag, yet == still holds. 1.25 and 1.5 are exact as float, so the plain
    // comparisons below work.
    EXPECT_TRUE(read == stored);
    EXPECT_TRUE(read.is_distance_infinite());
    EXPECT_FALSE(read.is_factory());
    EXPECT_EQ(read.get_zoom(), 1.25);
    ASSERT_TRUE(read.get_pan_dist_zoom());
    EXPECT_EQ(*read.get_pan_dist_zoom(), 1.5);
    ASSERT_TRUE(read.get_info());

    // The info layer stays valid after the measurement drops its item.
    target->del_Data("OFFSETS_CUBE_INFO_LAYER");
    target->addDataElement("OFFSETS_CUBE_INFO_LAYER", {vexlar::data::genericdata_from_scalar(3.0f)});
    EXPECT_EQ(cv::countNonZero(*read.get_info() != kept_info), 0);

    // A distance of 0 counts as finite, unlike the -1 saved before. Having no cube offsets, this
    // value makes the save remove the item written by the earlier one.
    offsets const at_zero(std::nullopt, std::nullopt, 1.0, false, std::nullopt, 0.0);
    save_used(at_zero, target);
    EXPECT_FALSE(target->has_tag("DISTANCE_CHANNEL_OFFSETS_USED"));
    EXPECT_FALSE(read_used(target.get()).is_distance_infinite());
}

TEST(Offsets, ReadingIgnoresWhatItCannotUse) {
    auto const empty = read_used(nullptr);
    // A null or bare measurement gives zoom 1.0811, whereas the default constructor gives 1.0.
    EXPECT_EQ(empty.get_zoom(), 1.0811);
    EXPECT_FALSE(empty);
    EXPECT_TRUE(empty.is_distance_infinite());
    EXPECT_EQ(offsets().get_zoom(), 1.0);
    EXPECT_EQ(read_used(measurement().get()).get_zoom(), 1.0811);

    auto const target = measurement();
    auto const wrong_shape =
        vexlar::data::GenericData<float>::create(3, 2, 1, vexlar::data::MemoryFactory::host_args());
    target->addDataElement("DISTANCE_CHANNEL_OFFSETS_USED", {wrong_shape});
    auto const three = vexlar::data::GenericData<float>::create(1, 3, 1, vexlar::data::MemoryFactory::host_args());
    target->addDataElement("DISTANCE_PAN_OFFSETS_USED", {three});
    auto const read = read_used(target.get());
    // Three columns do not form x, y pairs, and three values are no point. The cube offsets come
    // out present but empty, which is enough to make the object true; the pan offset is absent.
    ASSERT_TRUE(read.get_cube_offsets());
    EXPECT_TRUE(read.get_cube_offsets()->empty());
    EXPECT_FALSE(read.get_pan_offset());
    EXPECT_TRUE(read);
}

TEST(Offsets, CopiesShareTheInfoLayers) {
    offsets original(points{{1, 2}}, cv::Point2f(3, 4), 1.1, true, 1.2, 500.0);
    original.add_info(cv::Mat(2, 2, CV_16UC1, cv::Scalar(0)));
    original.add_pan_info(cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)));
    offsets const copy(original);
    EXPECT_TRUE(copy == original);
    EXPECT_EQ(copy.get_distance(), 500.0);
    EXPECT_TRUE(copy.is_factory());
    EXPECT_EQ(*copy.get_pan_dist_zoom(), 1.2);
    // Equal data pointers show that the pixels are shared, so writing into a layer through one
    // copy changes the other.
    EXPECT_EQ(copy.get_info()->data, original.get_info()->data);
    EXPECT_EQ(copy.get_pan_info()->data, original.get_pan_info()->data);
}
