#pragma once
// Everything one simulated camera knows: its configuration from the device element, the settings on their
// way to the simulated sensor (relayed) and its run-time values.
#include "vexlar/threads/future.hpp"
#include "vexlar/common/data_enums.hpp"
#include "vexlar/common/relayed.hpp"
#include "vexlar/mods/simcam/sim_clock.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace vexlar::mods::simcam {

// A plain record without a lock of its own: the camera keeps it in a locked_type, and every member is read
// and written through that guard. Only the start-up task runs beside it, and it touches none of it.
struct SimCamDeviceState {
    // What a real camera accepts only while stopped; copied out whole whenever one member is read or changed.
    struct variables_scope_stopped_t {
        std::string pixelFormat;
        std::vector<std::string> availpixelFormat;
        data::TriggerMode::TriggerMode triggerMode = data::TriggerMode::Software;
    };

    // Milliseconds; the exposure time (time × factor, within its own limits) is what frames are made with.
    struct integration_t {
        common::clampy<double> integrationTime;
        common::clampy<double> integrationTimeFact;
        common::clampy<double> exposureTime;
    };

    // A software trigger: only its pending mark and its promise count.
    struct trigger_request {};

    // The largest side of the square image, in pixels.
    static constexpr std::int32_t max_image_side = 4096;

    // Reads the element and starts the start-up task, which waits one second of `clock`. A missing
    // displayName, model, node or numeric gain raises exception_xml_error; limits whose minimum is not below
    // their maximum, and an image side res_x outside 1 to max_image_side, raise exception_invalid_value.
    // Afterwards every relayed member has a pending change.
    SimCamDeviceState(pugi::xml_node const& device, std::shared_ptr<sim_clock> clock);
    // Cuts a still running start-up short and waits for it.
    ~SimCamDeviceState();
    SimCamDeviceState(SimCamDeviceState const&) = delete;
    SimCamDeviceState& operator=(SimCamDeviceState const&) = delete;

    std::string displayName;
    std::string model;
    common::relayed<variables_scope_stopped_t> stoppedVariables;
    common::relayed<common::clampy<double>> fps;
    common::relayed<integration_t> integration;
    common::relayed<common::clampy<double>> gain;
    common::relayed<bool> running;
    common::relayed<std::int32_t> clockAdjustment;
    // The number of the last frame made; the first frame is number 2.
    std::uint64_t frameCounter = 1;
    std::int32_t const maxBufHeld = 10;
    // Base of every frame's time stamp, moved by clock adjustments.
    std::chrono::system_clock::time_point startTime;
    std::string channel;
    common::relayed<trigger_request> softwareTrigger;
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    // Ready once the camera is online.
    threads::async_result<void> startupTask;
    // Requested by the camera's destructor: ends the worker and cuts the start-up short.
    std::stop_source stopRequested;
};

}  // namespace vexlar::mods::simcam
