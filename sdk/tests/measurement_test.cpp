/*
 * Checks the C interface's measurement calls against measurements built in C++. A test fills a
 * measurement with elements, puts it into the interface's store through a handle, calls the C
 * functions with the handle's id and compares the returned status, the output structs and the last
 * error text. The last error is shared between calls, so it is read straight after the call that
 * sets it. The handle frees the stored id when its scope ends, so ids obtained from loading or
 * copying are wrapped in handles too. The later tests also use folders in the temp directory, a
 * log callback and a second thread.
 */
#include "error_handler.hpp"
#include "last_error.hpp"
#include "measurement_handle.hpp"
#include "stores.hpp"

#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/oath.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/GPSData.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/data/StringData.h"

#include "hspex.h"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar;
using namespace vexlar::data;
using namespace std::chrono_literals;

namespace {

MemoryFactory::FactoryArgs const host{0, false, std::nullopt, false};
// A whole number of milliseconds, written in nanoseconds. The C structs give times in
// milliseconds, so this one reads back as 1'700'000'123'456 with nothing cut off.
time_point const shot_time{1'700'000'123'456'000'000ns};

// Fills the array with its index modulo 100, so the values fit the element types used here. The
// no_fragment flag goes on to create; the test of hidden arrays is the one that sets it.
template <class T>
std::shared_ptr<GenericData<T>> array(uint64_t rows, uint64_t columns, uint64_t channels, bool no_fragment = false) {
    auto made = GenericData<T>::create(rows, columns, channels, host, no_fragment);
    for (uint64_t i = 0; i < made->length(); ++i) made->get_data()[i] = static_cast<T>(i % 100);
    return made;
}

template <class Item, class... Args>
std::shared_ptr<IData const> item(Args&&... args) {
    // An explicit deleter is needed here, which make_shared cannot take: the item is given back
    // through static_release instead of a plain delete.
    return std::shared_ptr<IData const>(new Item(std::forward<Args>(args)...), &ForeignDelete::static_release);
}

// The fixed values reappear as literals in the metadata test: integration time 12.5, averages 4,
// frame id 77, sequence 3, session 1, and a factory calibration 48 hours before the shot. A change
// here has to be made there as well.
std::shared_ptr<Measurement> shot_measurement(std::string const& name = "m1") {
    return std::make_shared<Measurement>(
        "/data/shots", name, 12.5, std::make_shared<AssemblyData const>(AssemblyData{"3.3.1", "x64", "linux"}),
        std::make_shared<ProductData const>(ProductData{"Baltora1", "SN-0042"}), shot_time, shot_time - 48h,
        "init_factory_abc", nullptr, nullptr, nullptr, nullptr, "", "a comment", "field_a", 3u, 1u, 4, 77,
        Measurement::capability_set{OperatingModeCapabilities::PROCESSING_CUBE_REF,
                                    OperatingModeCapabilities::ACQUISITION_CAPTURE},
        true, OperatingMode::Internal, std::nullopt);
}

// Consecutive values from 400, so the last one is 400 + count - 1: a count of 100 ends at 499. The
// image test relies on this.
std::vector<uint32_t> wavelengths(std::size_t count) {
    std::vector<uint32_t> made(count);
    std::iota(made.begin(), made.end(), 400u);
    return made;
}

using handle = sdk_test::measurement_handle;

}  // namespace

TEST(MeasurementFunctions, KeysAreCountedAndEnumeratedFromTheGreatestDown) {
    auto shot = shot_measurement();
    // Inserted in an order that is neither ascending nor descending, so the enumeration below can
    // only come out as c, b, a if it goes by key and not by insertion.
    for (char const* key : {"b", "c", "a"}) shot->addDataElement(key, {item<StringData>(key)});
    handle const mesu(shot);
    int count = 0;
    EXPECT_EQ(hspex_measurement_get_data_count(mesu, &count), status_ok);
    EXPECT_EQ(count, 3);

    char key[256];
    int type = -1;
    for (auto const& [index, expected] : {std::pair{0, "c"}, {1, "b"}, {2, "a"}}) {
        EXPECT_EQ(hspex_measurement_get_data_info(mesu, key, &type, index), status_ok);
        EXPECT_STREQ(key, expected);
        EXPECT_EQ(type, data_type_string);
    }
    // With three keys the valid indices are 0 to 2, so 3 is the first one past the end and -1 the
    // first one before the start.
    for (int const outside : {3, -1}) {
        // A known text in the buffer shows that a refused index leaves the caller's key as it was.
        std::strcpy(key, "untouched");
        EXPECT_EQ(hspex_measurement_get_data_info(mesu, key, &type, outside), status_error);
        EXPECT_EQ(last_error(), "Index exceeds limits.");
        EXPECT_STREQ(key, "untouched");
    }
}

TEST(MeasurementFunctions, ImagesDescribeTheMeasurementsOwnMemory) {
    auto shot = shot_measurement();
    // The array is kept in a variable of its own so that its address can be compared at the end of
    // the test. Its 20 rows and 30 columns become height 20 and width 30.
    auto const cube_array = array<float>(20, 30, 100)->freeze();
    auto const cube = std::make_shared<Cube const>(std::make_shared<std::vector<uint32_t>>(wavelengths(100)),
                                                   cube_array, CaptureMode::Cube_Reflectance, 16);
    shot->addDataElement("cube", {item<ProcDataGen>(cube)});
    shot->addDataElement("raw", {array<uint16_t>(2, 3, 1)});
    std::vector<float> const values(50, 0.5f);
    shot->addDataElement("spectrum", {item<PointSpectrumData>(wavelengths(50), values, 3.0, 0.7)});
    handle const mesu(shot);

    // Here bytes is the size of one element, while length is the size of the whole image in bytes.
    struct image_case {
        char const* key;
        hspex_imbuffer_format_t format;
        uint32_t bytes, width, height;
        uint16_t channels;
        uint32_t length;
        bool has_wavelengths;
    };
    // The length is width * height * channels * bytes: 30 * 20 * 100 * 4 = 240000 for the cube, 3
    // * 2 * 1 * 2 = 12 for the raw frame. A point spectrum counts as a single pixel with one
    // channel per value, so 1 * 1 * 50 * 4 = 200.
    image_case const cases[] = {
        {"cube", imbuffer_format_float, 4, 30, 20, 100, 240000, true},
        {"raw", imbuffer_format_uint16, 2, 3, 2, 1, 12, false},
        {"spectrum", imbuffer_format_float, 4, 1, 1, 50, 200, true},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.key);
        hspex_imbuffer_t buffer{};
        ASSERT_EQ(hspex_measurement_get_data_image(mesu, each.key, &buffer), status_ok);
        EXPECT_EQ(buffer.format, each.format);
        EXPECT_EQ(buffer.bytes, each.bytes);
        EXPECT_EQ(buffer.width, each.width);
        EXPECT_EQ(buffer.height, each.height);
        EXPECT_EQ(buffer.channels, each.channels);
        EXPECT_EQ(buffer.length, each.length);
        // Asserted rather than expected, as is the wavelength pointer below, because that one is
        // dereferenced next and a null would crash the test program instead of failing the test.
        ASSERT_NE(buffer.data, nullptr);
        if (each.has_wavelengths) {
            ASSERT_NE(buffer.wavelength, nullptr);
            EXPECT_EQ(buffer.wavelength[0], 400u);
            // The wavelength list has one entry per channel: the last of the cube's 100 is 499,
            // the last of the spectrum's 50 is 449.
            EXPECT_EQ(buffer.wavelength[each.channels - 1], 400u + each.channels - 1);
        } else {
            EXPECT_EQ(buffer.wavelength, nullptr);
        }
    }
    hspex_imbuffer_t buffer{};
    ASSERT_EQ(hspex_measurement_get_data_image(mesu, "cube", &buffer), status_ok);
    // Equal addresses prove that the buffer points into the array the cube was built from. The
    // caller therefore gets a view whose memory belongs to the measurement's data.
    EXPECT_EQ(buffer.data, cube_array->get_const_anonymous()) << "no copy";
}

TEST(MeasurementFunctions, ItemsThatAreNoImagesAreRefusedAndEmptyListsAreUnsupported) {
    auto shot = shot_measurement();
    shot->addDataElement("doubles", {array<double>(1, 3, 1)});
    shot->addDataElement("profiling", {std::make_shared<ProfileData>(9, shot_time, "cam0")});
    // An empty list still creates the key: it takes up index 1 in the enumeration and is reported
    // as unsupported, not as absent.
    shot->addDataElement("nothing", {});
    handle const mesu(shot);

    // The type is what the enumeration reports, which need not agree with the image call: an array
    // of doubles is announced as an image, yet fetching it fails because the buffer has no format
    // for it.
    struct refused_case {
        char const* key;
        int index;
        hspex_data_type_t type;
    };
    // Index counted from the greatest key: profiling, nothing, doubles.
    for (auto const& each : {refused_case{"doubles", 2, data_type_image},
                             {"profiling", 0, data_type_unsupported},
                             {"nothing", 1, data_type_unsupported}}) {
        SCOPED_TRACE(each.key);
        char key[256];
        int type = -1;
        ASSERT_EQ(hspex_measurement_get_data_info(mesu, key, &type, each.index), status_ok);
        EXPECT_EQ(type, each.type);
        // For an unsupported item the call succeeds but gives an empty key, so a caller learns
        // that something is there without learning its name.
        EXPECT_STREQ(key, each.type == data_type_unsupported ? "" : each.key);
        hspex_imbuffer_t buffer{};
        EXPECT_EQ(hspex_measurement_get_data_image(mesu, each.key, &buffer), status_error);
        EXPECT_EQ(last_error(), "Unsupported buffer format.");
        // The struct was zeroed before the call, so a null pointer here means the refusal left no
        // address in it.
        EXPECT_EQ(buffer.data, nullptr);
    }
    size_t length = 0;
    char text[8];
    hspex_gps_t gps{};
    hspex_sensor_info_t info{};
    // The key exists with nothing under it, so these calls answer status_error. A key that does
    // not exist gives status_not_available instead, as a later test checks.
    EXPECT_EQ(hspex_measurement_get_data_string_length(mesu, "nothing", &length), status_error);
    EXPECT_EQ(hspex_measurement_get_data_string(mesu, "nothing", sizeof text, text), status_error);
    EXPECT_EQ(hspex_measurement_get_data_gps(mesu, "nothing", &gps), status_error);
    EXPECT_EQ(hspex_measurement_get_data_sensor_info(mesu, "nothing", &info), status_error);
    EXPECT_EQ(last_error(), "Unsupported buffer format.");
}

// The access is switched only by the service option "af", with a one-time code of the configured secret.
TEST(MeasurementFunctions, ArraysNeverToBeFragmentedAreHiddenUntilAccessIsAllowed) {
    // A process of its own keeps the initialised library and the switched access away from the
    // other tests. The array is stored before the option is set and read through the same handle
    // before and after, which shows that the access is decided when reading and not when adding.
    HSPEX_IN_FRESH_PROCESS({
        std::string const secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
        hspex_test::settings_directory settings("fragment_access_" + std::to_string(::getpid()),
                                                {{"special_settings_otp_secret", secret}});
        ASSERT_EQ(hspex_init(settings.path.c_str(), 0), status_ok) << last_error();
        auto shot = shot_measurement();
        shot->addDataElement("DISTANCE_DATA", {array<float>(1, 1, 1, true)});
        handle const mesu(shot);
        char key[256];
        int type = -1;
        hspex_imbuffer_t buffer{};
        ASSERT_EQ(hspex_measurement_get_data_info(mesu, key, &type, 0), status_ok);
        EXPECT_EQ(type, data_type_unsupported);
        EXPECT_STREQ(key, "");
        EXPECT_EQ(hspex_measurement_get_data_image(mesu, "DISTANCE_DATA", &buffer), status_error);

        std::string const code = "af:=" + std::to_string(common::oath(secret, 10).get());
        ASSERT_EQ(hspex_set_special(code.c_str()), status_ok);
        EXPECT_EQ(hspex_measurement_get_data_info(mesu, key, &type, 0), status_ok);
        EXPECT_EQ(hspex_measurement_get_data_image(mesu, "DISTANCE_DATA", &buffer), status_ok);
        EXPECT_EQ(type, data_type_image);
        EXPECT_STREQ(key, "DISTANCE_DATA");
        EXPECT_EQ(buffer.width, 1u);
    });
}

TEST(MeasurementFunctions, TextsAreCutToTheGivenLengthAndReferencesReadAsFullPaths) {
    auto shot = shot_measurement();
    shot->addDataElement("text", {item<StringData>("abc")});
    shot->addDataElement("dark_ref", {item<MeasurementRefData>("dark_0001", "/data/refs", shot_time)});
    // A session reference names a measurement inside a session file, so its path is built with the
    // session file in the place of the folder.
    shot->addDataElement("white_ref", {item<SessionRefData>("white_0002", "/rec/s.vx3s", shot_time, 2)});
    shot->addDataElement("evil_ref", {item<MeasurementRefData>("../../etc/x", "/data/refs", shot_time)});
    handle const mesu(shot);

    size_t length = 0;
    ASSERT_EQ(hspex_measurement_get_data_string_length(mesu, "text", &length), status_ok);
    // Three characters and the terminating zero: the length is the buffer size a caller has to
    // provide, not the length of the text.
    EXPECT_EQ(length, 4u);
    struct cut_case {
        size_t length;
        std::string expected;  // the whole buffer of 10
    };
    // Length 4 holds the text and its zero and leaves the other six bytes alone. Length 2 cuts to
    // "ab" without a terminator, so a caller who passes too little must not treat the result as a
    // C string. Length 10 fills the rest with zeros. The strings are built with an explicit size
    // because they contain zeros.
    for (auto const& each : {cut_case{4, std::string("abc\0\xff\xff\xff\xff\xff\xff", 10)},
                             {2, std::string("ab\xff\xff\xff\xff\xff\xff\xff\xff", 10)},
                             {10, std::string("abc\0\0\0\0\0\0\0", 10)}}) {
        char buffer[10];
        // The 0xff filling makes bytes the call did not touch distinguishable from zeros it wrote.
        std::memset(buffer, 0xff, sizeof buffer);
        ASSERT_EQ(hspex_measurement_get_data_string(mesu, "text", each.length, buffer), status_ok);
        EXPECT_EQ(std::string(buffer, sizeof buffer), each.expected) << each.length;
    }

    char path[64];
    ASSERT_EQ(hspex_measurement_get_data_string_length(mesu, "dark_ref", &length), status_ok);
    // The length belongs to the composed path: 10 characters of folder, a slash, 9 of name and 4
    // of extension make 24, plus the terminating zero.
    EXPECT_EQ(length, 25u);
    ASSERT_EQ(hspex_measurement_get_data_string(mesu, "dark_ref", sizeof path, path), status_ok);
    EXPECT_STREQ(path, "/data/refs/dark_0001.vx3");
    ASSERT_EQ(hspex_measurement_get_data_string(mesu, "white_ref", sizeof path, path), status_ok);
    EXPECT_STREQ(path, "/rec/s.vx3s/white_0002.vx3");

    // The name is joined to a folder to form the path, so one with separators or parent steps
    // could point outside that folder. The call fails instead of returning such a path.
    EXPECT_EQ(hspex_measurement_get_data_string(mesu, "evil_ref", sizeof path, path), status_error);
    EXPECT_EQ(last_error(), "Reference name is not a plain file name.");
    // An absolute path, a bare parent step and a backslash as separator, each refused by the
    // length call too, so a caller cannot get even the size of such a path.
    for (std::string const name : {"/etc/x", "..", "..\\x"}) {
        // The element is set through shot after the handle was made, so these names reach the call
        // only as long as the store and shot share one measurement.
        shot->addDataElement("evil_ref", {item<MeasurementRefData>(name, "/data/refs", shot_time)});
        EXPECT_EQ(hspex_measurement_get_data_string_length(mesu, "evil_ref", &length), status_error) << name;
        EXPECT_EQ(last_error(), "Reference name is not a plain file name.") << name;
    }
}

TEST(MeasurementFunctions, GpsFixesAndCameraInformationAreReadIntoTheirStructs) {
    auto shot = shot_measurement();
    shot->addDataElement("GPS_data", {item<GPSData>(48.1, 11.5, 520.0, shot_time)});
    auto info = std::make_shared<CamDataInfo>();
    // Half a millisecond beyond a whole one, to show how the conversion to milliseconds treats the
    // remainder.
    info->timestamp = shot_time + 1500us;
    info->temperature = 36.0;
    info->gain = 2.5;
    info->width = 4;
    info->height = 3;
    info->averages = 8;
    info->raw_frame_id = 991;
    info->pixel_format = "Mono12";
    info->binning = true;
    shot->addDataElement("cam0_info", {info});
    handle const mesu(shot);

    hspex_gps_t gps{};
    ASSERT_EQ(hspex_measurement_get_data_gps(mesu, "GPS_data", &gps), status_ok);
    EXPECT_EQ(gps.latitude, 48.1);
    EXPECT_EQ(gps.longitude, 11.5);
    EXPECT_EQ(gps.altitude, 520.0);
    EXPECT_EQ(gps.time, 1'700'000'123'456);

    hspex_sensor_info_t sensor{};
    ASSERT_EQ(hspex_measurement_get_data_sensor_info(mesu, "cam0_info", &sensor), status_ok);
    EXPECT_EQ(sensor.averages, 8);
    EXPECT_EQ(sensor.temperature, 36.0);
    EXPECT_EQ(sensor.gain, 2.5);
    // The shot time plus 1.5 ms is ...457.5, and the result is 457: the fraction is cut off, not
    // rounded up.
    EXPECT_EQ(sensor.timestamp, 1'700'000'123'457);
    EXPECT_EQ(sensor.width, 4);
    EXPECT_EQ(sensor.height, 3);
    EXPECT_EQ(sensor.raw_frame_id, 991);
    EXPECT_STREQ(sensor.pixel_format, "Mono12");
    EXPECT_EQ(sensor.binning, 1);

    // Each getter accepts its own kind of item. Asked for the other kind it reports an error,
    // although the key exists.
    EXPECT_EQ(hspex_measurement_get_data_gps(mesu, "cam0_info", &gps), status_error);
    EXPECT_EQ(last_error(), "Unsupported buffer format.");
    EXPECT_EQ(hspex_measurement_get_data_sensor_info(mesu, "GPS_data", &sensor), status_error);
}

TEST(MeasurementFunctions, AMissingKeyIsNotAvailableAndLeavesTheLastError) {
    handle const mesu(shot_measurement());
    hspex_imbuffer_t buffer{};
    // The length and the text below start with recognisable values, so the checks at the end can
    // tell that the calls wrote nothing.
    size_t length = 7;
    char text[4] = "old";
    hspex_gps_t gps{};
    hspex_sensor_info_t info{};
    std::function<int()> const getters[] = {
        [&] { return hspex_measurement_get_data_image(mesu, "absent", &buffer); },
        [&] { return hspex_measurement_get_data_string_length(mesu, "absent", &length); },
        [&] { return hspex_measurement_get_data_string(mesu, "absent", sizeof text, text); },
        [&] { return hspex_measurement_get_data_gps(mesu, "absent", &gps); },
        [&] { return hspex_measurement_get_data_sensor_info(mesu, "absent", &info); },
    };
    for (auto const& getter : getters) {
        // Set anew before each getter, so a text written by one call cannot hide what the next one
        // does. An absent key is an ordinary answer and must not replace an earlier error.
        mark_last_error();
        EXPECT_EQ(getter(), status_not_available);
        EXPECT_EQ(last_error(), "marker");
    }
    EXPECT_EQ(length, 7u);
    EXPECT_STREQ(text, "old");
}

TEST(MeasurementFunctions, MetadataCarriesTheRecordAndTheQualityFlags) {
    auto shot = shot_measurement();
    // The quality flags are raised by the presence of an element under a known name: this one has
    // an empty list and still counts.
    shot->addDataElement(data::literals::poor_reference_flag_name, {});
    shot->addDataElement(data::literals::err_temp_flag_name_white, {item<StringData>("x")});
    // A quality element with no bit in the flags, added to show that it leaves the value
    // unchanged.
    shot->addDataElement(data::literals::poor_white_balancing_reference_name, {item<StringData>("no bit")});
    handle const mesu(shot);

    hspex_mesu_metadata_t metadata{};
    ASSERT_EQ(hspex_measurement_get_metadata(mesu, &metadata), status_ok);
    EXPECT_STREQ(metadata.name, "m1");
    EXPECT_STREQ(metadata.path, "/data/shots");
    EXPECT_STREQ(metadata.comment, "a comment");
    EXPECT_EQ(metadata.capture_time, 1'700'000'123'456);
    // 48 hours are 172'800'000 milliseconds, which are taken off the capture time.
    EXPECT_EQ(metadata.factory_calibration, 1'700'000'123'456 - 48 * 3'600'000);
    EXPECT_STREQ(metadata.product_name, "Baltora1");
    EXPECT_STREQ(metadata.serial_number, "SN-0042");
    // The text puts the platform before the architecture, although the assembly data is built with
    // the architecture first.
    EXPECT_STREQ(metadata.assembly, "3.3.1 platform: linux architecture: x64");
    EXPECT_EQ(metadata.integration_time, 12.5);
    EXPECT_EQ(metadata.averages, 4);
    EXPECT_EQ(metadata.distance, -1.0);
    EXPECT_STREQ(metadata.session_info.name, "field_a");
    EXPECT_EQ(metadata.session_info.sequence_no, 3u);
    EXPECT_EQ(metadata.session_info.session_no, 1u);
    // This measurement has no cube, so its mode is Preview. The copy test shows the mode following
    // the cube.
    EXPECT_EQ(metadata.processing_mode, Preview);
    // 0x42 is 0x40 | 0x02: two bits for three quality elements.
    EXPECT_EQ(metadata.measurement_flags, 0x42);
    EXPECT_EQ(metadata.frame_id, 77u);

    int capabilities = 0;
    ASSERT_EQ(hspex_measurement_get_capabilities(mesu, &capabilities), status_ok);
    // The set of capabilities given to the constructor comes back as one integer with the flags
    // joined by a bitwise or.
    EXPECT_EQ(capabilities, ACQUISITION_CAPTURE | PROCESSING_CUBE_REF);
    char calibration[256];
    ASSERT_EQ(hspex_measurement_get_calib_id(mesu, calibration), status_ok);
    EXPECT_STREQ(calibration, "init_factory_abc");
}

TEST(MeasurementFunctions, SavedMeasurementsLoadBackAndASecondSaveWithoutOverwriteFails) {
    auto const folder = std::filesystem::temp_directory_path() / "hspex_sdk_measurement_save";
    // Clears what an aborted run may have left. The first save does not allow overwriting and
    // would fail on an existing file. It also means that the save has to create the folder itself.
    std::filesystem::remove_all(folder);
    auto shot = shot_measurement("shot_1");
    shot->addDataElement("raw", {array<uint16_t>(2, 3, 1)});
    handle const mesu(shot);
    hspex_save_args_t args{};
    ASSERT_EQ(hspex_measurement_save(mesu, folder.c_str(), args), status_ok) << last_error();
    auto const file = folder / "shot_1.vx3";
    ASSERT_TRUE(std::filesystem::exists(file));

    {
        hspex_test::scoped_capture capture;
        EXPECT_EQ(hspex_measurement_save(mesu, folder.c_str(), args), status_error);
        EXPECT_NE(last_error().find("already exists"), std::string::npos) << last_error();
    }
    // The permission stays set for the later save under the escaping name, so that refusal cannot
    // come from a file that is already there.
    args.allow_overwrite = 1;
    EXPECT_EQ(hspex_measurement_save(mesu, folder.c_str(), args), status_ok);

    int loaded_id = 0;
    ASSERT_EQ(hspex_measurement_load(file.c_str(), &loaded_id), status_ok) << last_error();
    // The load wrote a new id, which this handle now owns and frees.
    handle const loaded(loaded_id);
    hspex_mesu_metadata_t metadata{};
    ASSERT_EQ(hspex_measurement_get_metadata(loaded, &metadata), status_ok);
    EXPECT_STREQ(metadata.name, "shot_1");
    // Compares the folders themselves and not their spelling, since the same temp directory can be
    // written in more than one way.
    EXPECT_TRUE(std::filesystem::equivalent(metadata.path, folder)) << metadata.path;
    hspex_imbuffer_t buffer{};
    ASSERT_EQ(hspex_measurement_get_data_image(loaded, "raw", &buffer), status_ok);
    EXPECT_EQ(buffer.length, 12u);

    // A name that would lead out of the folder is refused, not followed.
    ASSERT_EQ(hspex_measurement_set_name(mesu, "../escaped"), status_ok);
    {
        hspex_test::scoped_capture capture;
        EXPECT_EQ(hspex_measurement_save(mesu, folder.c_str(), args), status_error);
    }
    // The folder joined with "../escaped" would land in its parent, so that is where a file would
    // have appeared.
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "escaped.vx3"));

    // Starts at a value other than zero, so the check below proves that a failed load resets the
    // id and does not just leave it alone.
    int missing = 5;
    {
        hspex_test::scoped_capture capture;
        EXPECT_EQ(hspex_measurement_load((folder / "none.vx3").c_str(), &missing), status_error);
    }
    EXPECT_EQ(missing, 0);
    std::filesystem::remove_all(folder);
}

TEST(MeasurementFunctions, ADeepCopyIsRenamedAndClearingTouchesOnlyTheCopy) {
    auto shot = shot_measurement("m1");
    auto const cube = std::make_shared<Cube const>(std::make_shared<std::vector<uint32_t>>(wavelengths(2)),
                                                   array<float>(2, 2, 2)->freeze(), CaptureMode::Cube_Reflectance, 16);
    shot->addDataElement("cube", {item<ProcDataGen>(cube)});
    shot->addDataElement("dark_ref", {item<MeasurementRefData>("dark_0001", "/data/refs", shot_time)});
    handle const mesu(shot);

    int copy_id = 0;
    // Both arguments are unusable here, and the error names the output pointer, so that is the one
    // reported when both are wrong.
    EXPECT_EQ(hspex_measurement_deep_copy(0, nullptr), status_error);
    EXPECT_EQ(last_error(), "input 'o_pMesu' cannot be NULL in function: hspex_measurement_deep_copy");
    ASSERT_EQ(hspex_measurement_deep_copy(mesu, &copy_id), status_ok);
    handle const copy(copy_id);
    EXPECT_NE(copy_id, static_cast<int>(mesu));

    EXPECT_EQ(hspex_measurement_clear_cube(copy), status_ok);
    // The dark reference is stored as an element of the measurement, so clearing it removes that
    // key from the copy.
    EXPECT_EQ(hspex_measurement_clear_implicit_reference(copy, reference_dark), status_ok);
    for (int const unknown : {5, -1}) {
        EXPECT_EQ(hspex_measurement_clear_implicit_reference(copy, unknown), status_error);
        EXPECT_EQ(last_error(), "unkown reference type");
    }
    EXPECT_EQ(hspex_measurement_set_comment(copy, "copied"), status_ok);

    hspex_mesu_metadata_t source_data{}, copy_data{};
    ASSERT_EQ(hspex_measurement_get_metadata(mesu, &source_data), status_ok);
    ASSERT_EQ(hspex_measurement_get_metadata(copy, &copy_data), status_ok);
    EXPECT_STREQ(source_data.name, "m1");
    // The copy's name is the source's name with "_copy" added, so saving both to one folder does
    // not make them compete for one file.
    EXPECT_STREQ(copy_data.name, "m1_copy");
    EXPECT_STREQ(source_data.comment, "a comment");
    EXPECT_STREQ(copy_data.comment, "copied");
    EXPECT_EQ(source_data.processing_mode, Cube_Reflectance);
    // Clearing the cube takes the copy back from Cube_Reflectance to Preview, while the source
    // keeps its mode.
    EXPECT_EQ(copy_data.processing_mode, Preview);
    int count = 0;
    ASSERT_EQ(hspex_measurement_get_data_count(copy, &count), status_ok);
    // The copy had two elements, the cube and the dark reference, and both clearing calls removed
    // theirs. The source still counts two.
    EXPECT_EQ(count, 0);
    ASSERT_EQ(hspex_measurement_get_data_count(mesu, &count), status_ok);
    EXPECT_EQ(count, 2);

    // Freeing id 0 succeeds and does nothing harmful to the caller, whereas the calls below refuse
    // the same id, each with its own message.
    int freed = 0;
    EXPECT_EQ(hspex_measurement_free(&freed), status_ok);
    EXPECT_EQ(hspex_measurement_set_name(0, "x"), status_error);
    EXPECT_EQ(last_error(), "input 'i_mesu' cannot be NULL in function: hspex_measurement_set_name");
    EXPECT_EQ(hspex_measurement_clear_cube(0), status_error);
    EXPECT_EQ(last_error(), "Element does not exist.");
}

namespace {
// The callback is a plain function without a context argument, so the id goes in and the status
// comes out through these two variables.
int logged_measurement = 0;
int status_read_from_log = 0;

// Stores the status and leaves the checking to the test, which looks at it once the save has
// returned.
void read_measurement_from_log(char const*, int) {
    hspex_mesu_metadata_t metadata{};
    status_read_from_log = hspex_measurement_get_metadata(logged_measurement, &metadata);
}
}  // namespace

// Regression: a refused save logs its reason while the caller's thread is inside the call; a log callback
// that reads the same measurement must not wait for a lock held by that call.
TEST(MeasurementFunctions, ALogCallbackMayReadTheMeasurementWhoseSaveItReports) {
    auto const folder = std::filesystem::temp_directory_path() / "hspex_sdk_save_logged";
    handle const mesu(shot_measurement("logged"));
    hspex_save_args_t const args{};
    ASSERT_EQ(hspex_measurement_save(mesu, folder.c_str(), args), status_ok) << last_error();
    // Has to be set before the callback is registered, as the callback reads it when the first
    // message arrives.
    logged_measurement = mesu;
    ASSERT_EQ(hspex_register_log_callback(read_measurement_from_log, loglevel_error), status_ok);
    // The file from the first save exists and overwriting is not allowed, so this save is refused,
    // logs an error and thereby runs the callback.
    EXPECT_EQ(hspex_measurement_save(mesu, folder.c_str(), args), status_error);
    // Unregistered before the handle goes, or an error logged by a later test would call back with
    // the id of a freed measurement.
    hspex_reset_log_callback();
    EXPECT_EQ(status_read_from_log, status_ok);
    std::filesystem::remove_all(folder);
}

// Renaming while another thread reads the metadata: every name read is one of the names set, never a mix.
TEST(MeasurementFunctions, NamesChangedOnOneThreadReadWholeOnAnother) {
    // Names too long for the small buffer inside a usual std::string, so each rename works on heap
    // memory and a read without protection could meet a half-changed or released text.
    handle const mesu(shot_measurement("first_name_long_enough_to_live_on_the_heap"));
    std::string const names[] = {"first_name_long_enough_to_live_on_the_heap",
                                 "second_name_that_is_also_long_enough_for_the_heap"};
    // Counts both threads: neither loop begins until the other thread has arrived, which makes
    // them likely to overlap.
    std::latch start(2);
    std::thread renamer([&] {
        start.arrive_and_wait();
        // Alternates between the two names, beginning with the one already set.
        for (int i = 0; i < 2000; ++i) hspex_measurement_set_name(mesu, names[i % 2].c_str());
    });
    start.arrive_and_wait();
    hspex_mesu_metadata_t metadata{};
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(hspex_measurement_get_metadata(mesu, &metadata), status_ok);
        ASSERT_TRUE(metadata.name == names[0] || metadata.name == names[1]) << metadata.name;
    }
    // The renamer uses mesu and names by reference, so it has to end before they are destroyed.
    renamer.join();
}
