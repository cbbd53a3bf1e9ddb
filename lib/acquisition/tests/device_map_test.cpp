/*
 * Checks how device_map orders, looks up and rates the devices of a calibration. Tables of plain
 * rows are turned into fake devices that report a set availability and count how often they are
 * asked. Comparing device pointers with the input list shows which entry the map kept, and the
 * counters show how the availability was found.
 */
#include "vexlar/acquisition/device_map.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/mods/device.hpp"

#include "acquisition_test_devices.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fake_cam.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using test::message_of;

// A device whose availability the test sets and whose availability queries it counts.
class probed_device : public hspex_test::fake_cam {
public:
    probed_device(std::string id, bool available) : fake_cam(std::move(id)), available(available) {}
    bool get_IsAvailable() const override {
        ++asked;
        return available;
    }
    bool available;
    // Mutable because the const availability query counts its own calls.
    mutable std::atomic<int> asked{0};
};

struct probed_row {
    std::string id;
    bool primary = false;
    bool required = false;
    bool available = true;
};

// The result keeps the order of the rows, so tests can refer to devices by input index. A row
// names primary before required, while device_ptr takes required first.
std::vector<factory::device_ptr> devices_of(std::vector<probed_row> const& rows_of_devices) {
    std::vector<factory::device_ptr> devices;
    for (auto const& item : rows_of_devices)
        devices.push_back({std::make_shared<probed_device>(item.id, item.available), item.required, item.primary});
    return devices;
}

// The ids sort to cam_a, cam_b, sensor, so index 0 is input 1. The second cam_a is dropped along
// with its primary mark, which leaves cam_b as the only primary.
TEST(DeviceMap, OrdersByIdAndKeepsTheFirstOfAnId) {
    auto const devices = devices_of({{"cam_b", true}, {"cam_a"}, {"sensor"}, {"cam_a", true}});
    device_map const map(devices);
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at(0), devices[1].device.get());
    EXPECT_EQ(map.at(1), devices[0].device.get());
    EXPECT_EQ(map.at(2), devices[2].device.get());
    EXPECT_FALSE(map.get("cam_a").primary);
    EXPECT_EQ(map.get_primary().device, devices[0].device);
}

TEST(DeviceMap, UnknownIdsAndIndicesAreRefused) {
    device_map const map(devices_of({{"cam_a", true}, {"cam_b"}, {"sensor"}}));
    std::string const refused = "Device not in list. Invalid calibration.";
    // With three devices the valid indices are 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(message_of<common::exception_invalid_state>([&] { map.at(3); }), refused);
    EXPECT_EQ(message_of<common::exception_invalid_state>([&] { map.get("nope"); }), refused);
    EXPECT_EQ(message_of<common::exception_invalid_state>([&] { map.get("CAM_A"); }), refused);
    EXPECT_EQ(message_of<common::exception_invalid_state>([&] { device_map(devices_of({{"cam_a"}})).get_primary(); }),
              "No device set as primary. Invalid calibration.");
}

// "z" comes first in the input but "m" sorts before it, so input 1 serves. Two primaries give one
// log entry, not one for each.
TEST(DeviceMap, SeveralPrimariesAreLoggedAndTheFirstInIdOrderServes) {
    hspex_test::scoped_capture capture;
    auto const devices = devices_of({{"z", true}, {"m", true}, {"a"}});
    device_map const map(devices);
    EXPECT_EQ(map.get_primary().device, devices[1].device);
    auto const entries = capture.entries();
    EXPECT_EQ(std::ranges::count(
                  entries, hspex_test::capturing_sink::entry{common::level::error,
                                                             "Multiple Primary devices found on init", "hspex_libs"}),
              1);
}

TEST(DeviceMap, AvailabilityAsksEveryDevice) {
    struct row {
        std::vector<probed_row> devices;
        int expected;
    };
    // 2 means that all devices are available, which also holds for an empty map; 1 that only
    // non-primary ones are missing, required or not; 0 that a primary is missing. In the fifth row
    // "p" would serve as primary and is available, yet the missing "q" still gives 0.
    std::vector<row> const rows = {
        {{{"p", true}, {"o"}, {"r", false, true}}, 2},
        {{{"p", true}, {"o", false, false, false}, {"r", false, true}}, 1},
        {{{"p", true}, {"o"}, {"r", false, true, false}}, 1},
        {{{"p", true, false, false}, {"o", false, false, false}, {"r", false, true}}, 0},
        {{{"p", true}, {"q", true, false, false}}, 0},
        {{}, 2},
    };
    for (auto const& [rows_of_devices, expected] : rows) {
        auto const devices = devices_of(rows_of_devices);
        device_map const map(devices);
        EXPECT_EQ(map.availability(), expected) << "devices: " << rows_of_devices.size();
        // Exactly one query for each device: the map must not stop early once a missing primary
        // has settled the result, nor ask while it is being built. The cast holds because
        // devices_of makes only probed_device objects.
        for (auto const& entry : devices)
            EXPECT_EQ(static_cast<probed_device&>(*entry.device).asked.load(), 1) << entry.device->get_ID();
    }
}

}  // namespace
}  // namespace vexlar::acquisition
