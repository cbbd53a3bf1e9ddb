/*
 * Checks how a module compares a measurement with its reference and which distance offsets it puts
 * to use. The consistency tests build two measurements, give them camera information and pass them
 * through check_dark, then look at the returned pair, the tags on the measurement and the captured
 * log. Warnings are counted per module, so each test creates its own module and starts the capture
 * before the first check. The offsets tests store different offsets under different item names and
 * tell from the values which source was chosen.
 */
#include "baltora1_pimpl.hpp"
#include "baltora_fixture.hpp"
#include "vexlar/common/data_literals.hpp"
#include "vexlar/data/StringData.h"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::mods::baltora {
namespace {

using namespace testing;
namespace literals = data::literals;

// The order of the members matters: the module is built from the document's product, so the
// document must be constructed first, and it is destroyed last.
struct b4_module {
    gen::product_document document{gen::b4()};
    Baltora1::pimpl module{document.product()};
};

// A missing item gives an empty text. An item of another type makes the reference cast throw,
// which fails the test.
std::string text_of(data::Measurement const& measurement, std::string const& name) {
    auto const found = measurement.getData().find(name);
    if (found == measurement.getData().end()) return "";
    return dynamic_cast<data::StringData const&>(*found->second.front()).get_text();
}

// Compares whole texts, so a message that merely contains the wanted one does not count.
long count_of(std::vector<std::string> const& texts, std::string const& text) {
    return std::count(texts.begin(), texts.end(), text);
}

// The current measurement is passed twice, as the one to compare and the one whose tags the tests
// inspect. In the result, first is about the integration time and second about the temperature.
std::pair<bool, bool> check_dark(Baltora1::pimpl const& module, data::Measurement& current,
                                 data::Measurement const& dark) {
    return module.ref_consistency(&current, &current, &dark, "Dark", literals::err_inttime_flag_name_dark,
                                  literals::err_temp_flag_name_dark);
}

struct consistency_case {
    std::string description;
    double time, reference_time, temperature, reference_temperature;
    bool times_differ, temperatures_differ;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// consistency_case. Failures then show the description instead of raw bytes.
void PrintTo(consistency_case const& given, std::ostream* out) { *out << given.description; }

// The parameterized suite is registered as Checks/ReferenceConsistency, so the plain tests named
// ReferenceConsistency below form a separate suite and need no fixture.
class ReferenceConsistency : public ::testing::TestWithParam<consistency_case> {};

TEST_P(ReferenceConsistency, FlagsWhatDiffers) {
    consistency_case const& given = GetParam();
    b4_module const b4;
    auto current = measurement(given.time);
    auto dark = measurement(given.reference_time);
    add_camera_info(*current, given.time, given.temperature);
    add_camera_info(*dark, given.reference_time, given.reference_temperature);
    // Result and tags are checked separately, and for false as well as true, so a tag set without
    // a reported difference also fails.
    EXPECT_EQ(check_dark(b4.module, *current, *dark), std::make_pair(given.times_differ, given.temperatures_differ));
    EXPECT_EQ(current->has_tag(literals::err_inttime_flag_name_dark), given.times_differ);
    EXPECT_EQ(current->has_tag(literals::err_temp_flag_name_dark), given.temperatures_differ);
    if (given.times_differ) {
        EXPECT_EQ(text_of(*current, literals::err_inttime_flag_name_dark),
                  "Measurement's integration time does not match Dark's integration time");
    }
    if (given.temperatures_differ) {
        EXPECT_EQ(text_of(*current, literals::err_temp_flag_name_dark),
                  "Device temperature at time of recording of this measurement does not fit the temperature of the "
                  "device when recording the Dark.");
    }
}

// The time cases enclose the limit: 0.5 percent passes and 2 percent is flagged. The temperature
// cases pin it more closely: a difference of 5 passes, 5.5 does not. In "both" the current
// measurement is the warmer one, so the sign of the difference must not matter. Descriptions
// become test names and must be unique, made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Checks, ReferenceConsistency,
    ::testing::Values(consistency_case{"time_two_percent_off", 10.0, 10.2, 30.0, 30.0, true, false},
                      consistency_case{"time_half_percent_off", 10.0, 10.05, 30.0, 30.0, false, false},
                      consistency_case{"temperature_at_limit", 10.0, 10.0, 30.0, 35.0, false, false},
                      consistency_case{"temperature_beyond_limit", 10.0, 10.0, 30.0, 35.5, false, true},
                      consistency_case{"both", 10.0, 20.0, 40.0, 30.0, true, true},
                      // A current time of 0 gives no ratio: the times differ exactly when the reference's is not 0.
                      consistency_case{"current_time_zero", 0.0, 5.0, 30.0, 30.0, true, false},
                      consistency_case{"both_times_zero", 0.0, 0.0, 30.0, 30.0, false, false}),
    [](auto const& info) { return info.param.description; });

TEST(ReferenceConsistency, WarnsOncePerModuleAndFlagsEveryTime) {
    b4_module const b4;
    hspex_test::scoped_capture capture;
    // New measurements in each round ensure that a tag found here was set by this round's check
    // and not left from an earlier one.
    for (int i = 0; i < 3; ++i) {
        auto current = measurement();
        auto dark = measurement();
        add_camera_info(*current, 10.0, 30.0);
        add_camera_info(*dark, 10.2, 40.0);
        EXPECT_EQ(check_dark(b4.module, *current, *dark), std::make_pair(true, true));
        EXPECT_TRUE(current->has_tag(literals::err_inttime_flag_name_dark));
    }
    auto const texts = capture.texts();
    EXPECT_EQ(count_of(texts, "Dark's integration time differs from current measurement."), 1);
    EXPECT_EQ(count_of(texts, "Dark's current temperature does not fit temperature when recording the dark."), 1);

    // Another module warns again.
    b4_module const other;
    // Equal temperatures leave the time as the one difference. The capture is still running, so
    // the count rises from 1 to 2.
    auto current = measurement();
    auto dark = measurement();
    add_camera_info(*current, 10.0, 30.0);
    add_camera_info(*dark, 10.2, 30.0);
    check_dark(other.module, *current, *dark);
    EXPECT_EQ(count_of(capture.texts(), "Dark's integration time differs from current measurement."), 2);
}

TEST(ReferenceConsistency, ThreadsFindingADifferenceTogetherWarnOnce) {
    b4_module const b4;
    hspex_test::scoped_capture capture;
    std::vector<std::future<bool>> checks;
    for (int t = 0; t < 8; ++t) {
        // Each thread has its own measurements and shares the module. If the test ends early, the
        // futures from std::async wait for their threads on destruction, before the capture and
        // the module they use are destroyed.
        checks.push_back(std::async(std::launch::async, [&] {
            auto current = measurement();
            auto dark = measurement();
            add_camera_info(*current, 10.0, 30.0);
            add_camera_info(*dark, 12.0, 30.0);
            return check_dark(b4.module, *current, *dark).first;
        }));
    }
    // get waits for every thread, so the messages are counted after all checks are done.
    for (auto& check : checks) EXPECT_TRUE(check.get());
    EXPECT_EQ(count_of(capture.texts(), "Dark's integration time differs from current measurement."), 1);
}

TEST(ReferenceConsistency, WithoutCameraInformationNothingIsChecked) {
    b4_module const b4;
    hspex_test::scoped_capture capture;
    auto current = measurement();
    auto dark = measurement(20.0);
    add_camera_info(*current, 10.0, 30.0);
    // The dark is created with a time of 20.0 but has no camera information. Swapping the two
    // shows that it is enough for either side to lack it.
    EXPECT_EQ(check_dark(b4.module, *current, *dark), std::make_pair(false, false));
    EXPECT_EQ(check_dark(b4.module, *dark, *current), std::make_pair(false, false));
    EXPECT_FALSE(current->has_tag(literals::err_inttime_flag_name_dark));
    EXPECT_FALSE(dark->has_tag(literals::err_inttime_flag_name_dark));
    EXPECT_TRUE(capture.texts().empty());
}

// The offsets in effect: the distance reference's, else those the measurement's cube used, else the factory's.
TEST(OffsetsLookup, TheDistanceReferenceWinsThenTheMeasurementThenTheFactory) {
    gen::geometry g = gen::b4();
    g.set_property("FACTORY_DISTANCE_PAN_OFFSETS", "1;1");
    gen::product_document const document(g);
    Baltora1::pimpl const module(document.product());

    using points = std::vector<cv::Point_<float>>;
    // Which item names are used decides how the offsets are found: the same values count as a
    // distance reference's or as those of a processed cube.
    auto const save = [](baltora_common::offsets const& offsets, offsets_item_names const& names) {
        auto target = measurement();
        offsets.saveToMeasurement(target, names[0], names[1], names[2], names[3], names[4], names[5], names[6],
                                  names[7]);
        return target;
    };
    // The pan offsets differ by source, 2 for the distance reference, 3 for the processed
    // measurement and 1 for the factory, so the result shows where it came from.
    baltora_common::offsets const from_distance(points{{2, 2}}, std::nullopt, 1.5, true, std::nullopt, 800);
    baltora_common::offsets const used(points{{3, 3}}, std::nullopt, 1.25, false, std::nullopt, 900);
    auto const distance = save(from_distance, reference_offsets_items);
    auto const processed = save(used, used_offsets_items);

    baltora_common::offsets const found = module.getOffsets(distance.get(), processed.get());
    EXPECT_EQ(found, from_distance);
    EXPECT_EQ(found.get_distance(), 800.0);
    EXPECT_FALSE(found.is_factory());  // the lookup never reads the factory flag
    EXPECT_EQ(module.getOffsets(nullptr, processed.get()), used);
    baltora_common::offsets const factory = module.getOffsets(nullptr, measurement().get());
    // Stops the test here if there is no pan offset, since the next line dereferences it.
    ASSERT_TRUE(factory.get_pan_offset().has_value());
    EXPECT_EQ(*factory.get_pan_offset(), cv::Point_<float>(1, 1));
    EXPECT_TRUE(factory.is_factory());
}

TEST(OffsetsLookup, WithoutAnyOffsetsTheMeasurementsReadingIsGiven) {
    b4_module b4;
    // With the factory offsets gone and no measurement given, the result converts to false yet
    // still carries a default zoom and an infinite distance.
    b4.module.factoryOffsets.reset();
    baltora_common::offsets const none = b4.module.getOffsets(nullptr, nullptr);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.get_zoom(), 1.0811);
    EXPECT_TRUE(none.is_distance_infinite());
    // B4 has no factory offsets of its own: present but invalid.
    b4_module const plain;
    // is_factory tells this case from the one above: the result is just as invalid, but it does
    // come from the factory offsets.
    EXPECT_FALSE(plain.module.getOffsets(nullptr, nullptr));
    EXPECT_TRUE(plain.module.getOffsets(nullptr, nullptr).is_factory());
}

}  // namespace
}  // namespace vexlar::mods::baltora
