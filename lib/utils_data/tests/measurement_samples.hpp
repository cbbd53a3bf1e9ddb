/*
 * Builds in-memory test data whose contents are fixed by the arguments, so two calls with the same
 * arguments give equal values. The small helpers make single arrays, items, cubes and noisy
 * frames; empty() makes a measurement that has metadata but no items, and full() starts from it
 * and adds one list per key. Times are derived from shot_time, which lets tests compare against it
 * directly. The folder helper stands apart from the rest and works only inside a running test.
 */
#pragma once
// Measurements that carry every kind of data item, for the record and file tests.
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/GPSData.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/data/StringData.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace vexlar::data::samples {

using namespace std::chrono_literals;

inline MemoryFactory::FactoryArgs const host{0, false, std::nullopt, false};
// Kept to the millisecond, as files keep times.
inline time_point const shot_time{1'700'000'123'456'000'000ns};

// Element i holds i * 3 + 1, so six elements read 1, 4, 7, 10, 13, 16. The result is still
// writable; for uint8_t the values wrap from i = 85 on, where 256 becomes 0.
template <class T>
std::shared_ptr<GenericData<T>> array(uint64_t rows, uint64_t columns, uint64_t channels, bool no_fragment = false) {
    auto made = GenericData<T>::create(rows, columns, channels, host, no_fragment);
    for (uint64_t i = 0; i < made->length(); ++i) made->get_data()[i] = static_cast<T>(i * 3 + 1);
    return made;
}

template <class Item, class... Args>
std::shared_ptr<IData const> item(Args&&... args) {
    // make_shared cannot take a deleter, so the object is created with new and paired here with
    // the release function that runs when the last owner lets go.
    return std::shared_ptr<IData const>(new Item(std::forward<Args>(args)...), &ForeignDelete::static_release);
}

inline std::shared_ptr<Measurement> empty(std::string const& folder = "/tmp/m", std::string const& name = "m1",
                                          OperatingMode::OperatingMode mode = OperatingMode::Internal) {
    // The constructor gets the address of this local, so that pointer is valid only while the
    // constructor runs.
    time_point const dark_date = shot_time - 24h;
    // The copy test reads "field_a", 4 and 25.0 back through getters, so changing these arguments
    // means changing its expectations too.
    return std::make_shared<Measurement>(folder, name, 12.5, AssemblyData::currentAssemblyData(),
                                         std::make_shared<ProductData const>(ProductData{"Baltora1", "SN-0042"}),
                                         shot_time, shot_time - 48h, "init_factory_abc", nullptr, nullptr, &dark_date,
                                         nullptr, "pathff", "a comment", "field_a", 3u, 1u, 4, 77,
                                         Measurement::capability_set{OperatingModeCapabilities::PROCESSING_CUBE_REF,
                                                                     OperatingModeCapabilities::ACQUISITION_CAPTURE},
                                         true, mode, 25.0);
}

inline std::shared_ptr<Cube const> cube(CaptureMode::CaptureMode mode, uint64_t rows = 3, uint64_t columns = 4) {
    // The two wavelengths, 450 and 550, pair with the two channels of the array; change both
    // together.
    return std::make_shared<Cube const>(std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{450, 550}),
                                        array<float>(rows, columns, 2)->freeze(), mode, 12);
}

// Sensor-like noise: snappy finds nothing to shrink.
inline std::shared_ptr<IData const> noise(uint64_t rows, uint64_t columns, uint32_t seed) {
    auto frame = GenericData<uint16_t>::create(rows, columns, 1, host);
    uint32_t state = seed;
    for (uint64_t i = 0; i < frame->length(); ++i) {
        // An xorshift step: the same seed repeats the same frame, and seed 1 gives state 270369,
        // stored as its low 16 bits, 8225. The seed must not be 0, because zero stays zero through
        // all three shifts and the frame would be flat.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        frame->get_data()[i] = static_cast<uint16_t>(state);
    }
    return frame->freeze();
}

// Every item kind: arrays of each common element type, a cube, GPS, camera info, profiling, a point spectrum,
// texts, both reference kinds and a preview (which files never keep).
inline std::shared_ptr<Measurement> full(std::string const& folder = "/tmp/m", std::string const& name = "m1") {
    auto measurement = empty(folder, name);
    measurement->addDataElement("raw_u8", {array<uint8_t>(2, 3, 1)});
    measurement->addDataElement("raw_u16", {array<uint16_t>(2, 3, 3)});
    measurement->addDataElement("raw_i16", {array<int16_t>(2, 2, 1)});
    measurement->addDataElement("raw_u32", {array<uint32_t>(1, 2, 1)});
    measurement->addDataElement("raw_f32", {array<float>(2, 2, 2)});
    measurement->addDataElement("raw_f64", {array<double>(1, 3, 1)});
    // A single float, 1.0 by the array formula, and the one array here made with no_fragment set.
    measurement->addDataElement("DISTANCE_DATA", {array<float>(1, 1, 1, true)});
    measurement->addDataElement("cube", {item<ProcDataGen>(cube(CaptureMode::Cube_Reflectance))});
    measurement->addDataElement("preview", {array<uint8_t>(1, 1, 3)});
    measurement->addDataElement("GPS_data", {item<GPSData>(48.1, 11.5, 520.0, shot_time)});
    auto info = std::make_shared<CamDataInfo>();
    info->timestamp = shot_time;
    info->integration_time = 12.5;
    info->temperature = 36.6;
    info->sensor_info = "IMX";
    info->driver = "SimCam";
    info->width = 4;
    info->height = 3;
    measurement->addDataElement("cam0_info", {info});
    auto profile = std::make_shared<ProfileData>(9, shot_time, "cam0");
    measurement->addDataElement("profiling", {profile});
    // Two wavelengths with two values, one for each.
    measurement->addDataElement("spectrum", {item<PointSpectrumData>(std::vector<uint32_t>{400, 500},
                                                                     std::vector<float>{0.5f, 0.25f}, 3.0, 0.7)});
    measurement->addDataElement("settings_rec", {item<StringData>("<settings/>")});
    measurement->addDataElement("dark_ref", {item<MeasurementRefData>("dark1", "/somewhere", shot_time)});
    measurement->addDataElement("white_ref", {item<SessionRefData>("white1", "/rec/s.vx3s", shot_time, 2)});
    // The key exists although its list has no items, so code that walks the map must not call
    // front() unchecked.
    measurement->addDataElement("empty_list", {});
    return measurement;
}

// A fresh, empty folder for one test.
inline std::filesystem::path scratch_folder() {
    // current_test_info() is null when no test is running, so call this from a test body and not
    // from a static initialiser.
    auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto folder = std::filesystem::temp_directory_path() / "hspex_measurement" /
                  (std::string(test->test_suite_name()) + "." + test->name());
    // Clears what an earlier run of the same test left behind; it must come before the folder is
    // created. Suite and test name form the path, so different tests do not share a folder, but
    // two simultaneous runs of one test would.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace vexlar::data::samples
