#pragma once
// Everything the Vimba driver knows about one camera: its configuration from the device element, the
// settings on their way to the camera (relayed) and what the link and the frame observer learn at run time.
#include "vexlar/common/data_enums.hpp"
#include "vexlar/common/relayed.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace vexlar::mods::vimba {

// A plain record without a lock of its own: it lives in a locked_type shared by facade, link and frame
// observer, and every member is read and written through that guard.
struct VimbaDeviceState {
    // Milliseconds; the exposure written to the camera is always time × factor within its own limits.
    struct integration_t {
        common::clampy<double> integrationTime;
        common::clampy<double> integrationTimeFact;
        common::clampy<double> exposureTime;
    };

    struct binning_t {
        std::uint32_t x = 1;
        std::uint32_t y = 1;
        bool average = false;  // hardware binning only: averaging instead of summing

        bool operator==(binning_t const&) const = default;
    };

    // A request without data (a software trigger).
    struct request_t {};

    // Reads the element; raises exception_xml_error for a missing required item (a "node" child included) and
    // exception_invalid_value for limits whose minimum is not below their maximum. fps, integration, gain,
    // triggerMode, pixelFormat and run start with a change pending; softwareTrigger and clockAdjustment
    // start applied.
    explicit VimbaDeviceState(pugi::xml_node const& device);

    std::string displayName;
    std::string model;
    std::optional<std::string> requireSensorId;
    std::optional<std::string> serialNumberHint;
    double temperature = 0;
    common::relayed<common::clampy<double>> fps;
    common::relayed<integration_t> integration;
    common::relayed<common::clampy<double>> gain;
    common::relayed<data::TriggerMode::TriggerMode> triggerMode;
    common::relayed<std::string> pixelFormat;
    std::vector<std::string> availpixelFormat;
    std::optional<std::uint32_t> ROIOffsetY;
    std::optional<std::uint32_t> ROIHeight;
    bool doBayerCorrection = false;
    common::relayed<request_t> softwareTrigger;
    std::optional<std::string> TriggerOutSource;
    std::optional<std::string> TriggerOutLine;
    std::optional<std::string> triggerInActivation;
    std::optional<std::string> TriggerInLine;
    bool allowFragmentation = false;
    std::string channel;
    std::string sensor_type;
    std::string user_field;
    std::uint64_t blockID = 0;
    std::uint64_t blockOffsets = 0;
    std::uint64_t countingOffset = 1;
    std::uint32_t maxBufHeld = 64;
    common::relayed<bool> run;
    std::uint32_t bandwidth = 0;
    common::relayed<std::int32_t> clockAdjustment;
    bool flipX = false;
    bool flipY = false;
    binning_t hwBinning;
    // Present only for a factor above 1; both factors at least 1.
    std::optional<binning_t> swBinning;
    std::optional<std::uint32_t> throughputLimit;
    double BalanceRedFactor = 1.0;
    double BalanceBlueFactor = 1.0;
    bool color = false;
};

}  // namespace vexlar::mods::vimba
