#pragma once
// What the tests of acquisition contexts through the C interface share: a calibration folder of three
// simulated cameras in the Software mode, and waits with generous limits for loaded machines.
#include "last_error.hpp"
#include "stores.hpp"

#include "vexlar/acquisition/generic_acquisition_context.hpp"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/mods/device.hpp"
#include "vexlar/data/session_file.hpp"

#include "hspex.h"

#include "hspex_test/eventually.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace acquisition_test {

using namespace std::chrono_literals;
using hspex_test::eventually;

// The last error of a call on a component index that the calibration does not have.
inline std::string const not_in_list = "Device not in list. Invalid calibration.";

inline std::string const long_display_name(300, 'd');
inline std::string const long_pixel_format(300, 'p');

inline std::string simcam(std::string const& id, std::string const& display_name, std::string const& extra) {
    return R"(<device plugin="SimCam" id=")" + id + R"(" displayName=")" + display_name + R"(" )" + extra +
           R"(><property id="model" value="sim"/><property id="res_x" value="8"/>)";
}

// Devices in the order of their ids: cam_a (primary), cam_b with a display name of 300 characters, cam_c
// whose pixel format has 300 characters.
inline std::string const three_cameras =
    simcam("cam_a", "A", R"(primary="yes")") +
    R"(<property id="availpixelFormat" value="Mono8;Mono12;Mono16"/><node gain="1"/></device>)" +
    simcam("cam_b", long_display_name, "") + R"(<node gain="2"/></device>)" + simcam("cam_c", "C", "") +
    R"(<property id="init_pixelFormat" value=")" + long_pixel_format + R"("/>)" +
    R"(<property id="availpixelFormat" value="Mono8;)" + long_pixel_format + R"("/><node gain="3"/></device>)";

// A calibration folder of its own for each instance: every calibration builds its own devices.
// One camera in the Software mode, which makes a frame for each capture.
inline std::string const capturing_camera =
    simcam("cam", "cam", R"(primary="yes" link="required")") +
    R"(<property id="init_running" value="true"/><node gain="1" integrationTimeFact="1"><channel id="raw"/></node></device>)";

class camera_setup {
public:
    explicit camera_setup(std::string const& name, std::string const& devices = three_cameras) {
        folder = std::filesystem::temp_directory_path() / ("hspex_acquisition_" + name);
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "init.xml", std::ios::binary)
            << R"(<configuration><product plugin="SIMPRODUCT" displayName="S"><property id="serialNumber" value="1"/></product>)"
            << devices
            << R"(<operation><mode name="Software"><capability>ACQUISITION_CAPTURE</capability></mode>)"
               R"(<mode name="Internal"><capability>ACQUISITION_CAPTURE</capability></mode><start mode="Software"/></operation></configuration>)";
    }
    ~camera_setup() {
        hspex_calib_free(&calibration);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // A new live context over the calibration; its cameras boot for about a second.
    int context() {
        if (calibration == 0) {
            EXPECT_EQ(hspex_calib_create_from_path(folder.c_str(), &calibration), status_ok) << last_error();
        }
        int handle = 0;
        EXPECT_EQ(hspex_acq_cont_create_from_calib(calibration, &handle), status_ok) << last_error();
        return handle;
    }

    std::filesystem::path folder;
    int calibration = 0;
};

// Every camera of the context online.
inline bool online(int context) {
    return eventually([&] {
        hspex_hardware_state_t state = hardware_state_offline;
        return hspex_acq_cont_get_state(context, &state) == status_ok && state == hardware_state_online;
    });
}

// Every device of the context has been asked for `fps` (the simulated cameras store a value when asked).
inline bool devices_asked_for_fps(int context, double fps) {
    auto const held = vexlar::sdk::vault_get(vexlar::sdk::_acqContVault, context);
    for (std::size_t index = 0; index < held->get_device_cnt(); ++index)
        if (held->get_device(static_cast<unsigned>(index))->get_FPS() != fps) return false;
    return true;
}

// A session file that stores a calibration and no frames, written for the test and opened for reading.
class recorded_session {
public:
    recorded_session() {
        {
            vexlar::data::SessionFile file(path, vexlar::data::SessionFile::IOmode::Create, {});
            vexlar::data::SessionFileHeader const header{};
            file.write(&header);
            EXPECT_TRUE(file.write(std::make_shared<vexlar::calibfile::CalibFile>(vexlar::calibfile::CalibFile{
                R"(<configuration><product plugin="SIMPRODUCT" displayName="S"><property id="serialNumber" value="1"/></product></configuration>)",
                "calib", std::nullopt})));
        }
        EXPECT_EQ(hspex_session_file_load(path.c_str(), &handle), status_ok) << last_error();
    }
    ~recorded_session() {
        hspex_session_file_free(&handle);
        std::filesystem::remove(path);
    }

    std::filesystem::path const path = std::filesystem::temp_directory_path() / "hspex_acquisition_recorded.vx3s";
    int handle = 0;
};

// Two calls of one setter on threads of their own, the second once `earlier_arrived` tells that the first has
// reached the cameras, on a context whose cameras are still booting (about a second after it was made): neither
// change reaches the cameras before the second one is made, so the first answers that it was overwritten.
struct race_outcome {
    int earlier = 0;
    std::string earlier_error;  // the last error right after the earlier call returned, and translated
    std::wstring earlier_error_localized;
    int later = 0;
};

inline race_outcome race(std::function<int()> const& earlier, std::function<bool()> const& earlier_arrived,
                         std::function<int()> const& later) {
    race_outcome outcome;
    std::thread first([&] {
        outcome.earlier = earlier();
        outcome.earlier_error = last_error();
        outcome.earlier_error_localized = hspex_get_last_error_msg_localized();
    });
    EXPECT_TRUE(eventually(earlier_arrived));
    std::thread second([&] { outcome.later = later(); });
    first.join();
    second.join();
    return outcome;
}

}  // namespace acquisition_test
