/*
 * Checks how a measurement behaves in memory, without touching files. Its items sit in a map from
 * a key to a list, and the tests change that map through addDataElement and the clear functions,
 * then look at what is derived from it: mode, pan factor, distance and flags. Others compare the
 * ways of copying, which differ in whether items are shared, left out or duplicated, while links
 * to reference measurements stay shared. Each test builds its own measurement from the sample
 * helpers, so none depends on the order in which they run.
 */
#include "measurement_samples.hpp"

#include "vexlar/data/calib_file.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <chrono>
#include <future>

namespace vexlar::data {
namespace {

using namespace samples;

TEST(measurement, storing_a_list_replaces_the_old_one_and_freezes_arrays) {
    auto const measurement = empty();
    measurement->addDataElement("GPS_data", {item<GPSData>(1.0, 2.0, 3.0, shot_time)});
    // The second item has another type, so the cast below can succeed only if the new list took
    // the place of the old one.
    measurement->addDataElement("GPS_data", {item<StringData>("second")});
    ASSERT_EQ(measurement->getData().at("GPS_data").size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<StringData const>(measurement->getData().at("GPS_data").front()), nullptr);

    auto const writable = array<uint16_t>(1, 2, 1);
    measurement->addDataElement("raw", {writable});
    // The array went in as GenericData<uint16_t> and is looked up with a const element type; the
    // cast gives null if storing did not freeze it.
    auto const stored =
        std::dynamic_pointer_cast<GenericData<uint16_t const> const>(measurement->getData().at("raw").front());
    ASSERT_NE(stored, nullptr);
    // Element (0, 1, 0) was 4 until now. Seeing 999 through the stored item shows that freezing
    // changes the type and copies no data, so whoever keeps the writable handle can still alter a
    // stored array.
    writable->at(0, 1, 0) = 999;
    EXPECT_EQ(stored->at(0, 1, 0), 999);  // same memory
}

TEST(measurement, a_copy_has_a_lock_of_its_own_and_readers_share_one) {
    auto const measurement = empty();
    std::future<bool> locked_elsewhere;  // outlives the lock below, so that a failure cannot hang the test
    // Held until the test ends, so the copy is made while its source is locked for changing. If
    // the copy shared that lock, the reader below would block.
    auto const changing = measurement->lock_for_changing();
    Measurement const copy(*measurement);
    locked_elsewhere = std::async(std::launch::async, [&] {
        auto const reading = copy.lock_for_reading();
        // The second reader asks while the first still holds its lock, so an exclusive lock would
        // never let this return.
        auto also_reading = std::async(std::launch::async, [&] { return copy.lock_for_reading().owns_lock(); });
        return also_reading.get();
    });
    // The assertion leaves the test on a timeout, before get() could wait without limit.
    ASSERT_EQ(locked_elsewhere.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(locked_elsewhere.get());
}

TEST(measurement, names_and_empty_lists) {
    auto const measurement = empty();
    // Deleting a key that is not there is allowed and does nothing the checks below can see.
    measurement->del_Data("absent");
    measurement->addDataElement("empty", {});
    EXPECT_TRUE(measurement->has_tag("empty"));
    EXPECT_FALSE(measurement->has_tag("absent"));
    EXPECT_FALSE(measurement->has_cube());
    EXPECT_FALSE(measurement->hasPreview());
    EXPECT_FALSE(measurement->getIsPoorMeasurement());
    // The key alone marks the measurement as poor; its list may be empty.
    measurement->addDataElement("Flag_TemperatureMismatchWhite", {});
    EXPECT_TRUE(measurement->getIsPoorMeasurement());
}

TEST(measurement, processing_mode_follows_the_cube) {
    auto const measurement = empty();
    EXPECT_EQ(measurement->get_Mode(), CaptureMode::Preview);
    // A list holding only a null entry counts as having no cube, so the mode falls back to Preview
    // and nothing is dereferenced.
    measurement->addDataElement("cube", {nullptr});
    EXPECT_EQ(measurement->get_Mode(), CaptureMode::Preview);
    measurement->addDataElement("cube", {item<ProcDataGen>(cube(CaptureMode::Cube_Reflectance))});
    measurement->addDataElement("cube_info_layer", {array<uint8_t>(1, 1, 1)});
    EXPECT_EQ(measurement->get_Mode(), CaptureMode::Cube_Reflectance);
    // Clearing the cube also takes out "cube_info_layer", which would otherwise describe a cube
    // that is gone.
    measurement->clear_cube();
    EXPECT_FALSE(measurement->has_tag("cube"));
    EXPECT_FALSE(measurement->has_tag("cube_info_layer"));
}

TEST(measurement, pan_factor_compares_the_pan_image_with_the_cube) {
    auto const measurement = empty();
    EXPECT_EQ(measurement->getMaxPanFactor(), 1.0);
    measurement->addDataElement("cube", {item<ProcDataGen>(cube(CaptureMode::Cube_Raw, 500, 500))});
    // Against the 500 x 500 cube the rows give 1500 / 500 = 3 and the columns 2000 / 500 = 4; the
    // expected factor is the smaller, 3. Only the shape matters, so the pixels are never filled.
    measurement->addDataElement("pan", {GenericData<uint16_t>::create(1500, 2000, 1, host)});
    EXPECT_EQ(measurement->getMaxPanFactor(), 3.0);
    // Same shape but float elements: this pan image is not counted, and the factor returns to the
    // default of 1.0.
    measurement->addDataElement("pan", {GenericData<float>::create(1500, 2000, 1, host)});
    EXPECT_EQ(measurement->getMaxPanFactor(), 1.0);
}

TEST(measurement, distance_and_pan_ratio_are_read_from_float_arrays_only) {
    auto const measurement = empty();
    EXPECT_FALSE(measurement->getDistance());
    auto distance = GenericData<float>::create(1, 1, 1, host);
    // 1.5 is exact in both float and double, so the comparison below needs no tolerance.
    distance->at(0, 0, 0) = 1.5f;
    measurement->addDataElement("DISTANCE_DATA", {distance});
    EXPECT_EQ(measurement->getDistance(), 1.5);
    measurement->addDataElement("DISTANCE_DATA", {array<uint16_t>(1, 1, 1)});
    EXPECT_FALSE(measurement->getDistance());

    EXPECT_EQ(Measurement::pan_ratio_from_measurement(nullptr), nullptr);
    EXPECT_EQ(Measurement::pan_ratio_from_measurement(measurement), nullptr);
    measurement->addDataElement("pan_ratio", {array<uint8_t>(1, 1, 1)});
    // Capturing starts after the null and missing-key calls, so the list below holds just what the
    // wrong element type logs: one message.
    hspex_test::scoped_capture const log;
    EXPECT_EQ(Measurement::pan_ratio_from_measurement(measurement), nullptr);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Failed to get 'pan_ratio' data due to conversion error."});
    measurement->addDataElement("pan_ratio", {array<float>(1, 1, 1)});
    EXPECT_NE(Measurement::pan_ratio_from_measurement(measurement), nullptr);
}

TEST(measurement, clearing_an_implicit_reference_removes_link_and_item) {
    auto const measurement = full();
    auto const reference = empty();
    // One measurement serves as both references, yet each link is cleared by its own call.
    measurement->setDistPtr(reference);
    measurement->setDarkPtr(reference);
    measurement->addDataElement("distancecalib_ref", {item<StringData>("x")});
    // Three things go together: the link, the reference item and the distance value itself.
    measurement->clear_implicit_distance();
    EXPECT_EQ(measurement->getDistPtr(), nullptr);
    EXPECT_FALSE(measurement->has_tag("distancecalib_ref"));
    EXPECT_FALSE(measurement->has_tag("DISTANCE_DATA"));
    measurement->clear_implicit_dark();
    EXPECT_EQ(measurement->getDarkPtr(), nullptr);
    EXPECT_FALSE(measurement->has_tag("dark_ref"));
    // No white link was set here, so this also covers clearing when only the item exists.
    measurement->clear_implicit_white();
    EXPECT_FALSE(measurement->has_tag("white_ref"));
}

TEST(measurement, copies_share_items_and_links_but_not_the_map) {
    auto const source = full();
    source->setWhitePtr(empty());
    source->setCalibFile(std::make_shared<calibfile::CalibFile>());
    Measurement copy(*source);
    // Compares pointers, not contents: a plain copy refers to the very same items.
    EXPECT_EQ(copy.getData().at("raw_u8").front(), source->getData().at("raw_u8").front());
    copy.del_Data("raw_u8");
    EXPECT_TRUE(source->has_tag("raw_u8"));
    EXPECT_EQ(copy.getWhitePtr(), source->getWhitePtr());

    // The flat copy keeps metadata and links but starts with an empty map.
    auto const flat = source->makeFlatCopy(false);
    EXPECT_TRUE(flat->getData().empty());
    EXPECT_EQ(flat->get_sessionName(), "field_a");
    EXPECT_EQ(flat->get_numAvg(), 4u);
    EXPECT_EQ(flat->getFPS(), 25.0);
    EXPECT_EQ(flat->getOperatingMode(), OperatingMode::Internal);
    EXPECT_EQ(flat->getWhitePtr(), source->getWhitePtr());
    // Different pointers with equal values: each measurement has a date of its own.
    EXPECT_NE(flat->getDarkCalibrationDate(), source->getDarkCalibrationDate());
    EXPECT_EQ(*flat->getDarkCalibrationDate(), *source->getDarkCalibrationDate());

    Measurement moved(std::move(copy));
    // The moved-from measurement is read on purpose: an empty map and null links are what it must
    // be left with.
    EXPECT_TRUE(copy.getData().empty());
    EXPECT_EQ(copy.getWhitePtr(), nullptr);
}

TEST(measurement, clone_copies_every_item_and_shares_links) {
    auto const source = full();
    source->setDarkPtr(empty());
    source->setCalibFile(std::make_shared<calibfile::CalibFile>());
    // A null entry after a real one: cloning has to keep its place in the list, as the last check
    // confirms.
    source->addDataElement("mixed", {item<StringData>("a"), nullptr});
    auto const copy = source->clone();
    for (auto const& [key, items] : source->getData()) {
        auto const& copied = copy->getData().at(key);
        ASSERT_EQ(items.size(), copied.size()) << key;
        // front() on an empty list is undefined, and "empty_list" from full() does reach this
        // point.
        if (items.empty()) continue;
        EXPECT_NE(items.front(), copied.front()) << key;
        // typeid gives the dynamic type only for a reference to the object; applied to the
        // pointers it would compare equal for every item.
        auto const& original_item = *items.front();
        auto const& copied_item = *copied.front();
        EXPECT_EQ(typeid(original_item), typeid(copied_item)) << key;
    }
    // The loop proves only new objects of the same type, so one array is checked in depth:
    // separate memory, same bytes.
    auto const original_array = std::dynamic_pointer_cast<IGenericData const>(source->getData().at("raw_f32").front());
    auto const copied_array = std::dynamic_pointer_cast<IGenericData const>(copy->getData().at("raw_f32").front());
    EXPECT_NE(original_array->getMemory(), copied_array->getMemory());
    EXPECT_EQ(std::memcmp(original_array->get_const_anonymous(), copied_array->get_const_anonymous(),
                          original_array->totalBytes()),
              0);
    EXPECT_EQ(copy->getDarkPtr(), source->getDarkPtr());
    EXPECT_EQ(copy->getCalibFile(), source->getCalibFile());
    EXPECT_EQ(copy->getData().at("mixed").back(), nullptr);
}

TEST(measurement, profile_steps_go_to_the_profiling_item) {
    auto const measurement = empty();
    measurement->addProfileStep("ignored", shot_time, shot_time);  // no profiling item: nothing happens
    auto const profile = std::make_shared<ProfileData>(1);
    // The test keeps its own non-const handle, through which it reads the steps added via the
    // measurement.
    measurement->addDataElement("profiling", {profile});
    measurement->addProfileStep("proc", shot_time, shot_time + std::chrono::seconds(1));
    measurement->addProfilePoint("point", shot_time);
    // A step turns into two entries, "enter_" and "leave_" plus its name, and a point into one: 2
    // + 1 = 3, in the order of the calls.
    auto const steps = profile->get_steps();
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].first, "enter_proc");
    EXPECT_EQ(steps[1].first, "leave_proc");
    EXPECT_EQ(steps[2].first, "point");
}

TEST(assembly_data, names_this_library) {
    auto const current = AssemblyData::currentAssemblyData();
    // Only the start of the version is fixed; the text after "build:" may differ from build to
    // build.
    EXPECT_TRUE(current->version.starts_with("3.3.1 build:"));
    EXPECT_EQ(current->architecture, "x64");
    EXPECT_EQ(current->operating_system, "linux");
}

}  // namespace
}  // namespace vexlar::data
