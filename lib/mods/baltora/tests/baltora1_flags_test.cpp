/*
 * Checks how cubes, their info layers and single-channel images are put into a measurement and
 * read back. Assignment clears stale items, stores the cube and turns the bits of the info layer
 * into flag texts when too many pixels carry them. Loading gives back the stored array itself with
 * its info layer, or with a zero layer when there is none. The error styles differ: assign_cube
 * logs and goes on, load_cube returns an empty pair, and store_as_image and
 * get_measurement_raw_ptr throw. Within a test the measurement is shared by all assignments, so
 * items from one can reach the next.
 */
#include "baltora1_cube_fixture.hpp"
#include "baltora1_pimpl.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/Cube.h"

#include "hspex_test/capturing_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vexlar::mods::baltora::testing {
namespace {

using data::GenericData;
using entry = hspex_test::capturing_sink::entry;
using common::level;

// Gives each test its own module and an empty target measurement. The document is declared before
// the module because members are initialised in that order and the module is built from the
// document's product.
class Baltora1Flags : public ::testing::Test {
protected:
    gen::product_document const document{gen::b4()};
    Baltora1::pimpl module{document.product()};
    measurement_ptr target = measurement();

    // Stores a 16-bit cube of 6 rows, 8 columns and 4 channels under "cube". The array takes rows
    // first while the size argument takes the width first, hence 6, 8, 4 beside {8, 6, 4}. Only
    // the info layer varies between calls, so it alone decides the flags.
    void assign(cv::Mat const& info) {
        auto const cube = GenericData<std::uint16_t>::create(6, 8, 4, data::MemoryFactory::host_args())->freeze();
        module.assign_cube(target, "cube", data::CaptureMode::Cube_Raw, 16, cube, {8, 6, 4},
                           module.calibration.get_wavelengths(), info);
    }
};

// An 8 × 6 info layer holding `words` from its first element on, 0 after them.
cv::Mat info_of(std::vector<std::uint16_t> const& words) {
    cv::Mat info = cv::Mat::zeros(6, 8, CV_16UC1);
    // The matrix is continuous, so words run on from row to row: 15 words fill row 0 and seven
    // elements of row 1. There is room for 48; more would write past the end.
    std::copy(words.begin(), words.end(), info.ptr<std::uint16_t>());
    return info;
}

// A flag holds the number of affected pixels as text and is set only when that number exceeds the
// limit. Ten pixels with bit 0x1 give "10" at a limit of 9 and nothing at 10. The one limit serves
// both groups, so the five pixels with 0x4 stay below it in both cases.
TEST_F(Baltora1Flags, CountsEachGroupOncePerPixelAgainstTheLimit) {
    struct count_case {
        char const* name;
        std::vector<std::uint16_t> words;
        std::uint32_t limit;
        std::optional<std::string> over, poor;
    };
    std::vector<std::uint16_t> ten_over_five_poor(10, 1);
    ten_over_five_poor.insert(ten_over_five_poor.end(), 5, 4);
    // In the third case 0x5 adds one to each group, and 0x2 and 0x20 add one to one group each, so
    // both reach 2 against a limit of 1. In the last, six pixels with one bit each give only 4, so
    // two of these bits do not count.
    std::vector<count_case> const cases{
        {"ten over the limit of nine", ten_over_five_poor, 9, "10", std::nullopt},
        {"ten at the limit of ten", ten_over_five_poor, 10, std::nullopt, std::nullopt},
        {"0x5 counts in both groups, 0x40 in neither", {0x5, 0x40, 0x2, 0x20}, 1, "2", "2"},
        {"every poor-reference bit", {0x4, 0x8, 0x10, 0x20, 0x40, 0x80}, 3, std::nullopt, "4"},
    };
    for (auto const& each : cases) {
        module.maxOverIlluminated = each.limit;
        assign(info_of(each.words));
        EXPECT_TRUE(target->has_cube()) << each.name;
        EXPECT_EQ(text_of(*target, "Flag_DataIsOverilluminated"), each.over) << each.name;
        EXPECT_EQ(text_of(*target, "Flag_DataUsesPoorReference"), each.poor) << each.name;
        // Assignment leaves this flag in place, so the "10" of the first case would still be there
        // in the second, which expects none. The poor-reference flag needs no such step because
        // each assignment removes it.
        target->del_Data("Flag_DataIsOverilluminated");
    }
}

// Checks what is stored with the array, then sets the limit to 0 so that a single marked pixel
// raises a flag whose storage can be checked.
TEST_F(Baltora1Flags, StoresTheCubeWithItsModeDepthAndSharedWavelengths) {
    assign(info_of({}));
    auto const cube = cube_of(*target);
    ASSERT_TRUE(cube);
    EXPECT_EQ(cube->capture_mode, data::CaptureMode::Cube_Raw);
    EXPECT_EQ(cube->bit_depth, 16);
    EXPECT_EQ(cube->wavelengths, module.calibration.get_wavelengths());
    // Assignment leaves one element under the name, so readers that take the first element get
    // this cube.
    EXPECT_EQ(target->getData().at("cube").size(), 1u);
    // The flags are persistent texts.
    module.maxOverIlluminated = 0;
    assign(info_of({1}));
    auto const flag =
        std::dynamic_pointer_cast<data::StringData const>(target->getData().at("Flag_DataIsOverilluminated")[0]);
    ASSERT_TRUE(flag);
    // 0 marks an item as persistent and 1 as not, the same coding that the image tests below rely
    // on.
    EXPECT_EQ(flag->getDataPersistancy(), 0);
}

// Items that describe an earlier cube must not outlive it, or old offsets and flags would be taken
// for those of the new one. The overillumination flag, the factory mark and the raw item are left
// as they are.
TEST_F(Baltora1Flags, AssignmentRemovesStaleItemsOnly) {
    std::vector<std::string> const removed{"Flag_DataUsesPoorReference",
                                           "Flag_IntegrationTimeMismatchDark",
                                           "Flag_TemperatureMismatchDark",
                                           "Flag_IntegrationTimeMismatchWhiteDark",
                                           "Flag_TemperatureMismatchWhiteDark",
                                           "Flag_IntegrationTimeMismatchWhite",
                                           "Flag_TemperatureMismatchWhite",
                                           "Flag_PoorWhiteBalancingData",
                                           "Flag_DataUsesPoorWhiteBalancingReference",
                                           "DISTANCE_CHANNEL_OFFSETS",
                                           "DISTANCE_ZOOM",
                                           "DISTANCE_PAN_OFFSETS",
                                           "DISTANCE_CHANNEL_OFFSETS_USED",
                                           "DISTANCE_ZOOM_USED",
                                           "DISTANCE_PAN_OFFSETS_USED",
                                           "PAN_DIST_ZOOM",
                                           "DISTANCE_DATA",
                                           "OFFSETS_CUBE_INFO_LAYER",
                                           "OFFSETS_PAN_INFO_LAYER"};
    std::vector<std::string> const kept{"Flag_DataIsOverilluminated", "DISTANCE_IS_FACTORY", "raw"};
    // Plain texts stand in for arrays and scalars here, so the test requires that removal goes by
    // name and not by the type of the content.
    for (auto const& name : removed) target->addDataElement(name, {std::make_shared<data::StringData>("x")});
    for (auto const& name : kept) target->addDataElement(name, {std::make_shared<data::StringData>("x")});
    // With a zero info layer no count can exceed the limit, so the poor-reference flag is not
    // written again right after its removal.
    assign(info_of({}));
    for (auto const& name : removed) EXPECT_FALSE(target->has_tag(name)) << name;
    for (auto const& name : kept) EXPECT_TRUE(target->has_tag(name)) << name;
}

// A float info layer has no bits to count. The failure has to end as an error in the log, and
// callers of assign_cube therefore get no exception to react to.
TEST_F(Baltora1Flags, AFailedAssignmentIsLoggedNotThrown) {
    hspex_test::scoped_capture capture;
    EXPECT_NO_THROW(assign(cv::Mat::zeros(6, 8, CV_32FC1)));
    auto const entries = capture.entries();
    EXPECT_TRUE(std::ranges::any_of(entries, [](entry const& e) {
        return e.level == level::error && e.text.find("Assign cube.") != std::string::npos;
    }));
}

TEST_F(Baltora1Flags, StoresSingleChannelImagesOfEightAndSixteenBits) {
    cv::Mat const sixteen(3, 4, CV_16UC1, cv::Scalar(4000));
    // The view's rows are 4 bytes wide but 8 bytes apart, so storing it needs the row step. It
    // shares ownership of the temporary's pixels, which therefore stay alive.
    cv::Mat const eight = cv::Mat(6, 8, CV_8UC1, cv::Scalar(7))(cv::Rect(1, 1, 4, 3));  // not continuous
    // The second pass writes under the names of the first, so the persistent items have to replace
    // the earlier ones for the checks to hold.
    for (bool const persistent : {false, true}) {
        module.store_as_image(sixteen, target, "pan_16", persistent);
        module.store_as_image(eight, target, "preview", persistent);
        auto const stored16 = std::dynamic_pointer_cast<GenericData<std::uint16_t const> const>(
            data::genericdata_from_measurement(target.get(), "pan_16"));
        auto const stored8 = std::dynamic_pointer_cast<GenericData<std::uint8_t const> const>(
            data::genericdata_from_measurement(target.get(), "preview"));
        ASSERT_TRUE(stored16 && stored8);
        EXPECT_EQ(cv::norm(stored16->to_mat_const(), sixteen, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(stored8->to_mat_const(), eight, cv::NORM_INF), 0.0);
        EXPECT_EQ(stored16->getDataPersistancy(), persistent ? 0 : 1);
        EXPECT_EQ(stored8->getDataPersistancy(), persistent ? 0 : 1);
    }
}

// The old item goes away even when the new image is refused. A reader then finds no preview
// instead of one that belongs to earlier data.
TEST_F(Baltora1Flags, RefusesOtherImageTypesAndLeavesTheNameEmpty) {
    for (cv::Mat const& image : {cv::Mat(3, 4, CV_32FC1, cv::Scalar(1)), cv::Mat(3, 4, CV_8UC3, cv::Scalar(1, 2, 3))}) {
        // Set anew for each image, because the previous round has removed it.
        target->addDataElement("preview", {std::make_shared<data::StringData>("old")});
        try {
            module.store_as_image(image, target, "preview", false);
            ADD_FAILURE() << "no exception";
        } catch (common::exception_implementation_error const& error) {
            EXPECT_EQ(message_of(error), "Unknown image type in store_as_image");
        }
        EXPECT_FALSE(target->has_tag("preview"));
    }
    // An empty image has nothing to store either.
    target->addDataElement("preview", {std::make_shared<data::StringData>("old")});
    // Unlike an unsupported type, an empty image is no error: the call returns normally, but the
    // old item is gone all the same.
    module.store_as_image(cv::Mat(), target, "preview", false);
    EXPECT_FALSE(target->has_tag("preview"));
}

// A measurement whose "cube" holds `array`, with an info layer when `info` is given.
measurement_ptr holding(std::shared_ptr<data::IGenericData const> array, std::optional<cv::Mat> const& info) {
    // The array may be null, which gives a measurement that has a cube item but no data behind it.
    // The four wavelengths match the four channels of the arrays used here.
    auto made = measurement();
    made->addDataElement("cube", {std::make_shared<data::ProcDataGen>(std::make_shared<data::Cube>(
                                     std::make_shared<std::vector<std::uint32_t>>(4, 500), std::move(array)))});
    if (info) made->addDataElement("cube_info_layer", {data::genericdata_from_mat(*info)});
    return made;
}

std::shared_ptr<data::IGenericData const> cube_array_of(std::uint64_t rows, std::uint64_t columns) {
    return GenericData<std::uint16_t>::create(rows, columns, 4, data::MemoryFactory::host_args())->freeze();
}

// The array is compared by pointer, so loading has to hand out the stored array and not a copy.
// The layer is filled with 3 to tell it from the zero layer made when none is stored.
TEST_F(Baltora1Flags, LoadsAStoredCubeWithItsInfoLayer) {
    auto const array = cube_array_of(6, 8);
    cv::Mat const info(6, 8, CV_16UC1, cv::Scalar(3));
    auto const stored = holding(array, info);
    auto const [loaded, loaded_info] = module.load_cube(stored.get());
    EXPECT_EQ(loaded, array);
    EXPECT_EQ(cv::norm(loaded_info, info, cv::NORM_INF), 0.0);
}

TEST_F(Baltora1Flags, ACubeWithoutInfoLayerLoadsWithZeroFlags) {
    hspex_test::scoped_capture capture;
    auto const array = cube_array_of(6, 8);
    // The temporary measurement is gone after this statement. The array lives on because the
    // result shares its ownership.
    auto const [loaded, info] = module.load_cube(holding(array, std::nullopt).get());
    EXPECT_EQ(loaded, array);
    ASSERT_EQ(info.type(), CV_16UC1);
    // The replacement layer takes its size from the cube: 6 rows and 8 columns become a width of 8
    // and a height of 6.
    EXPECT_EQ(info.size(), cv::Size(8, 6));
    EXPECT_EQ(cv::countNonZero(info), 0);
    EXPECT_EQ(capture.entries(),
              (std::vector<entry>{{level::warning,
                                   "Info layer data not available! Overillumination data is missing for this "
                                   "measurement.",
                                   "hspex_libs"}}));
}

// Both parts of the result are empty whenever the array is unusable, even if a proper info layer
// is stored, as in the uint32 case. A missing cube or a text in its place passes without a log
// entry, while a cube with unusable data logs a debug line and an error.
TEST_F(Baltora1Flags, UnusableCubesLoadEmpty) {
    auto const uint32_cube = GenericData<std::uint32_t>::create(6, 8, 4, data::MemoryFactory::host_args())->freeze();
    auto with_text = measurement();
    with_text->addDataElement("cube", {std::make_shared<data::StringData>("x")});
    struct load_case {
        char const* name;
        data::Measurement const* source;
        std::vector<entry> logged;
    };
    auto const wrong_type = holding(uint32_cube, cv::Mat::zeros(6, 8, CV_16UC1));
    auto const no_array = holding(nullptr, std::nullopt);
    auto const empty = measurement();
    std::vector<entry> const unknown{
        {level::debug, "loaded cube has unknown format(Baltora1::load_cube)", ""},
        {level::error, "Failed to load cube data! Measurement may be corrupted.", "hspex_libs"}};
    // The table holds plain pointers, so the measurements above have to outlive it.
    std::vector<load_case> const cases{{"no measurement", nullptr, {}},
                                       {"no cube", empty.get(), {}},
                                       {"a text under the cube's name", with_text.get(), {}},
                                       {"a uint32 cube", wrong_type.get(), unknown},
                                       {"a cube without array", no_array.get(), unknown}};
    for (auto const& each : cases) {
        hspex_test::scoped_capture capture;
        auto const [array, info] = module.load_cube(each.source);
        EXPECT_EQ(array, nullptr) << each.name;
        EXPECT_TRUE(info.empty()) << each.name;
        EXPECT_EQ(capture.entries(), each.logged) << each.name;
    }
}

// This accessor returns a plain pointer that does not keep the array alive, so it may be used only
// while an owner, such as the measurement, exists. Where load_cube returns empty, it throws, after
// exactly one log entry that names the reason.
TEST_F(Baltora1Flags, TheArrayOfAStoredCubeOrAnInvalidState) {
    auto const array = cube_array_of(6, 8);
    auto const stored = holding(array, std::nullopt);
    EXPECT_EQ(Baltora1::pimpl::get_measurement_raw_ptr(*stored, "cube"), array.get());

    stored->addDataElement("note", {std::make_shared<data::StringData>("x")});
    // The name exists but holds no element. This must be reported as a failed conversion, not as a
    // missing tag.
    stored->addDataElement("empty", {});
    auto const wrong_type =
        holding(GenericData<std::uint32_t>::create(6, 8, 4, data::MemoryFactory::host_args())->freeze(), std::nullopt);
    struct miss {
        data::Measurement const* source;
        std::string tag;
        entry logged;
    };
    for (auto const& each :
         {miss{stored.get(), "absent", {level::debug, "Measurement has no tag 'absent'", ""}},
          miss{stored.get(), "note", {level::debug, "Measurement (tag 'note') failed to convert to ProcDataGen", ""}},
          miss{stored.get(), "empty", {level::debug, "Measurement (tag 'empty') failed to convert to ProcDataGen", ""}},
          miss{wrong_type.get(),
               "cube",
               {level::warning, "loaded cube has unknown format (Baltora1::get_measurement_raw_ptr)", ""}}}) {
        hspex_test::scoped_capture capture;
        EXPECT_THROW(Baltora1::pimpl::get_measurement_raw_ptr(*each.source, each.tag), common::exception_invalid_state)
            << each.tag;
        EXPECT_EQ(capture.entries(), std::vector<entry>{each.logged}) << each.tag;
    }
}

}  // namespace
}  // namespace vexlar::mods::baltora::testing
