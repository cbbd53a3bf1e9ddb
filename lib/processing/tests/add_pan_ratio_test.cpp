/*
 * Checks how add_pan_ratio turns the panchromatic images of a measurement and its white into a
 * float "pan_ratio" item on the measurement. The helpers fill uniform images, wrap them in
 * measurements and read the ratio back, so one expected number describes a whole result. The tests
 * cover scaling between bit depths, the choice between "pan_16" and "pan", division by zero, and
 * refused inputs, where the logged texts must match exactly. The integration time correction
 * depends on process-wide settings and therefore runs in a process of its own.
 */
#include "hspex_test/processing_setup.hpp"

#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/processing/add_pan_ratio.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <cmath>
#include <limits>
#include <variant>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;
using hspex_test::scoped_capture;

// A pan image: element type, size and one value everywhere.
struct pan {
    // The alternative held here decides the element type of the image, so the cases spell out
    // std::uint8_t{...} or std::uint16_t{...}.
    std::variant<std::uint8_t, std::uint16_t, float> value;
    // Columns come before rows here, while GenericData::create takes rows first. The unequal
    // defaults make a swap of the two visible in the size checks.
    std::uint64_t columns = 4, rows = 3, channels = 1;
};

// Visiting the variant gives one instantiation per element type. The lambda names its return type
// because std::visit needs the same type from each alternative. With zero rows or columns the fill
// writes nothing and an empty image results.
std::shared_ptr<data::IData const> image(pan const& given) {
    return std::visit(
        [&](auto value) -> std::shared_ptr<data::IData const> {
            using T = decltype(value);
            auto made = data::GenericData<T>::create(given.rows, given.columns, given.channels,
                                                     data::MemoryFactory::host_args());
            std::fill_n(made->get_data(), made->length(), value);
            return made->freeze();
        },
        given.value);
}

measurement_ptr with_pan(std::string const& item, pan const& given, double integration_time = 10.0) {
    auto made = measurement("calib_A", "shot", "", integration_time);
    made->addDataElement(item, {image(given)});
    return made;
}

// Gives nullptr when the item is absent or its first element is not a float array, so callers
// assert on the pointer before they read it.
std::shared_ptr<data::GenericData<float const> const> ratio_of(data::Measurement const& measurement) {
    auto const& items = measurement.getData();
    auto const found = items.find("pan_ratio");
    if (found == items.end()) return nullptr;
    // An ASSERT cannot be used in a function that returns a value, hence EXPECT.
    EXPECT_EQ(found->second.size(), 1u);
    return std::dynamic_pointer_cast<data::GenericData<float const> const>(found->second.front());
}

// Compares exactly and stops at the first differing element. The ASSERT leaves only this helper,
// so the calling test carries on. NaN cannot be checked this way, as it never equals itself.
void expect_everywhere(data::GenericData<float const> const& ratio, float expected) {
    for (std::uint64_t i = 0; i < ratio.length(); ++i) ASSERT_EQ(ratio.get_data()[i], expected) << i;
}

struct ratio_case {
    std::string name;
    pan measured;
    pan white;
    float expected;
};

TEST(AddPanRatio, DividesByTheWhitesPanImageOnTheSixteenBitScale) {
    // Eight bit values count sixteenfold against sixteen bit ones: 100 * 16 / 3200 and 800 / (100
    // * 16) both give 0.5. With eight bits on both sides the factor cancels, 50 / 100.
    std::vector<ratio_case> const cases = {
        {"16 over 16", {std::uint16_t{500}}, {std::uint16_t{1000}}, 0.5F},
        {"8 over 16", {std::uint8_t{100}}, {std::uint16_t{3200}}, 0.5F},
        {"16 over 8", {std::uint16_t{800}}, {std::uint8_t{100}}, 0.5F},
        {"8 over 8", {std::uint8_t{50}}, {std::uint8_t{100}}, 0.5F},
    };
    for (auto const& each : cases) {
        for (int mode = 0; mode <= 5; ++mode) {  // the mode plays no part
            // Both measurements are rebuilt for each mode because add_pan_ratio writes its result
            // into the shot, and ratio_of expects exactly one element there.
            auto const shot = with_pan("pan_16", each.measured);
            auto const white = with_pan("pan_16", each.white);
            add_pan_ratio(shot, white.get(), static_cast<data::CaptureMode::CaptureMode>(mode));
            auto const ratio = ratio_of(*shot);
            ASSERT_NE(ratio, nullptr) << each.name;
            EXPECT_EQ(ratio->getColumns(), 4u);
            EXPECT_EQ(ratio->getRows(), 3u);
            expect_everywhere(*ratio, each.expected);
        }
    }
}

// The values are chosen so that only "pan_16" on both sides gives NaN: taking "pan" from the shot
// would give 100 / 0, infinity, and taking it from the white 0 / 1, zero.
TEST(AddPanRatio, PrefersPan16AndGuardsNoZero) {
    auto shot = with_pan("pan", {std::uint16_t{100}});
    shot->addDataElement("pan_16", {image({std::uint16_t{0}})});
    auto const white = with_pan("pan_16", {std::uint16_t{0}});
    white->addDataElement("pan", {image({std::uint16_t{1}})});
    add_pan_ratio(shot, white.get(), data::CaptureMode::Cube_Raw);
    auto const ratio = ratio_of(*shot);
    ASSERT_NE(ratio, nullptr);
    EXPECT_TRUE(std::isnan(ratio->get_data()[0])) << "0 over 0";

    // The white still offers 0 under "pan_16", so the fallback to the shot's 100 shows as 100 / 0,
    // which is infinity in IEEE floats.
    auto const positive = with_pan("pan", {std::uint16_t{100}});
    positive->addDataElement("pan_16", {});  // an empty list falls back on "pan"
    add_pan_ratio(positive, white.get(), data::CaptureMode::Cube_Raw);
    EXPECT_EQ(ratio_of(*positive)->get_data()[0], std::numeric_limits<float>::infinity());
}

// The white stands before the measurement here, the reverse of ratio_case and of the arguments of
// add_pan_ratio.
struct refused_case {
    std::string name;
    measurement_ptr white;
    measurement_ptr measured;
    std::vector<std::string> logged;
};

TEST(AddPanRatio, AddsNothingForInputsItCannotUse) {
    std::string const unusable =
        "Could not generate pan_ratio! Either pan or white pan image not available or in an invalid format! Cannot "
        "run pansharpening in pan ratio mode.";
    // A float image is refused on either side, even though the item exists. In the last case the
    // sizes are columns, rows, channels, the same order in which the log prints them.
    std::vector<refused_case> const cases = {
        {"no white",
         nullptr,
         with_pan("pan_16", {std::uint16_t{1}}),
         {"add_pan_ratio(..): Failed to calculate pan_ratio data: no white"}},
        {"float white", with_pan("pan_16", {1.0F}), with_pan("pan_16", {std::uint16_t{1}}), {unusable}},
        {"float measurement", with_pan("pan", {std::uint8_t{1}}), with_pan("pan_16", {2.0F}), {unusable}},
        {"white without pan",
         measurement(),
         with_pan("pan_16", {std::uint16_t{1}}),
         {"No white pan image for panratio available", unusable}},
        {"mismatching sizes",
         with_pan("pan_16", {std::uint16_t{1}, 1920, 1080, 1}),
         with_pan("pan_16", {std::uint16_t{1}, 1920, 1200, 1}),
         {"add_pan_ratio(..): Failed due to mismatching sizes.",
          "add_pan_ratio(..): Failed due to mismatching sizes. Measurement: 1920/1200/1 and white: 1920/1080/1"}},
    };
    for (auto const& each : cases) {
        // A capture per case keeps the messages of one case out of the next. The whole list is
        // compared, so an additional message fails the test as well.
        scoped_capture capture;
        add_pan_ratio(each.measured, each.white.get(), data::CaptureMode::Cube_Reflectance);
        EXPECT_EQ(ratio_of(*each.measured), nullptr) << each.name;
        EXPECT_EQ(capture.texts(), each.logged) << each.name;
    }
}

TEST(AddPanRatio, APanImageWithoutElementsIsMissingAndAddsNothing) {
    // Zero columns and rows give an image that exists but holds no elements. These cases expect
    // the message about a missing image although the sizes differ too, so emptiness has to be
    // found before sizes are compared. When both are empty, only the white is reported.
    auto const empty16 = [] { return pan{std::uint16_t{1}, 0, 0, 1}; };
    std::vector<refused_case> const cases = {
        {"empty white",
         with_pan("pan_16", empty16()),
         with_pan("pan_16", {std::uint16_t{1}}),
         {"add_pan_ratio(..): Failed to obtain white's panchromatic image."}},
        {"empty measurement",
         with_pan("pan", {std::uint8_t{1}}),
         with_pan("pan_16", empty16()),
         {"add_pan_ratio(..): Failed to obtain measurement's panchromatic image."}},
        {"both empty",
         with_pan("pan_16", empty16()),
         with_pan("pan", {std::uint8_t{1}, 4, 0, 1}),
         {"add_pan_ratio(..): Failed to obtain white's panchromatic image."}},
    };
    for (auto const& each : cases) {
        scoped_capture capture;
        add_pan_ratio(each.measured, each.white.get(), data::CaptureMode::Cube_Reflectance);
        EXPECT_EQ(ratio_of(*each.measured), nullptr) << each.name;
        EXPECT_EQ(capture.texts(), each.logged) << each.name;
    }
}

void corrected_by_integration_times() {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    hspex_test::settings_directory const settings("pan_ratio_" + std::to_string(::getpid()),
                                                  {{"correct_ref_integration_time", "true"}});
    // The settings must be loaded from this path before add_pan_ratio runs, since the correction
    // is switched on there.
    common::settings_file::instance(settings.path.string());
    auto const shot = with_pan("pan_16", {std::uint16_t{500}}, 10.0);
    auto const white = with_pan("pan_16", {std::uint16_t{1000}}, 20.0);
    add_pan_ratio(shot, white.get(), data::CaptureMode::Cube_Raw);
    // 500 / 1000 is 0.5, and the white's doubled integration time multiplies it by 20 / 10, giving
    // 1.0. Without the correction 0.5 would remain.
    expect_everywhere(*ratio_of(*shot), 1.0F);
}

// The settings instance is shared by the whole process, so changing it here would otherwise carry
// over into the other tests.
TEST(AddPanRatio, CorrectsForTheIntegrationTimesWhenAsked) { HSPEX_IN_FRESH_PROCESS(corrected_by_integration_times()); }

}  // namespace
}  // namespace vexlar::processing
