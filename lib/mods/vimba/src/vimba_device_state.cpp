/*
 * Builds the start state of one camera from its XML device element and the nested node element.
 * Settings are read by attribute or id, given their limits where they have any, and stored. Those
 * the link relays are stored either as pending, so that it finds a change at its first pass, or as
 * applied, so that it finds none; plain members are set directly. The order matters where one
 * value feeds another, as with the exposure, the format list and the log lines that need
 * displayName.
 */
#include "vexlar/mods/vimba/vimba_device_state.hpp"

#include "vexlar/common/device_literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/tools.hpp"

#include <cstdlib>

namespace vexlar::mods::vimba {

namespace {

namespace xml = common::pugixml;

// Stores the value with a change pending, as the link expects at its first pass.
template <class T>
void pending(common::relayed<T>& member, T const& value) {
    member = value;
}

// Stores the value and marks the change applied at once.
template <class T>
void applied(common::relayed<T>& member, T const& value) {
    member = value;
    member.set_done();
}

// Each bound is set with the other one passed back unchanged, so a missing minimum or maximum
// leaves that side as it was.
void limit(common::clampy<double>& number, std::optional<double> minimum, std::optional<double> maximum) {
    if (minimum) number.set_limits(*minimum, number.maximum);
    if (maximum) number.set_limits(number.minimum, *maximum);
}

// A software binning factor of 0 would leave no bin: it counts as 1.
std::uint32_t binning_factor(pugi::xml_node const& device, char const* id, std::string const& displayName) {
    // A missing id gives 1 silently; only a factor read as 0 reaches the warning.
    auto const factor = xml::evaluate_id<unsigned int>(device, id, 1);
    if (factor != 0) return factor;
    log_warning(displayName + " " + id + " 0 is read as 1");
    return 1;
}

}  // namespace

VimbaDeviceState::VimbaDeviceState(pugi::xml_node const& device) {
    pugi::xml_node const node = device.child("node");
    displayName = xml::evaluate_attribute<std::string>(device.attribute("displayName"));
    model = xml::evaluate_id<std::string>(device, "model");
    requireSensorId = xml::evaluate_id_optional<std::string>(device, "requireSensorId");
    serialNumberHint = xml::evaluate_id_optional<std::string>(device, "serialNumberHint");

    flipX = xml::evaluate_attribute<bool>(node.attribute("flipX"));
    flipY = xml::evaluate_attribute<bool>(node.attribute("flipY"));
    color = xml::evaluate_attribute<bool>(node.attribute("color"));

    // The limits go into a local first, so the link receives the rate and its range in a single
    // change.
    common::clampy<double> fps_read(xml::evaluate_id<double>(device, "init_fps", 1.0));
    limit(fps_read, xml::evaluate_id_optional<double>(node, "fps_min"),
          xml::evaluate_id_optional<double>(node, "fps_max"));
    pending(fps, fps_read);

    ROIOffsetY = xml::evaluate_id_optional<unsigned int>(node, "ROIOffsetY");
    ROIHeight = xml::evaluate_id_optional<unsigned int>(node, "ROIHeight");

    integration_t read;
    // The longest leading number of the text; none (a missing attribute too) reads as 0.
    read.integrationTimeFact =
        common::clampy<double>(std::strtod(node.attribute("integrationTimeFact").value(), nullptr));
    read.integrationTimeFact.set_limits(xml::evaluate_id<double>(node, "integrationTimeFact_min", 0.01),
                                        read.integrationTimeFact.maximum);
    // The maximum is read as a whole number, unlike the minimum; the defaults are 0.01 and 100.
    read.integrationTimeFact.set_limits(read.integrationTimeFact.minimum,
                                        xml::evaluate_id<int>(node, "integrationTimeFact_max", 100));
    // A base time of 10 with a factor of 0.5 gives an exposure of 5, and the integrationTime
    // limits are then set around that 5. The factor has its own limits before the product is
    // formed.
    read.integrationTime = common::clampy<double>(xml::evaluate_id<double>(device, "init_integrationTime", 1.0));
    // The limits bound the exposure (time × factor), not the base time.
    read.exposureTime = common::clampy<double>(read.integrationTime.value * read.integrationTimeFact.value);
    limit(read.exposureTime, xml::evaluate_id_optional<double>(node, "integrationTime_min"),
          xml::evaluate_id_optional<double>(node, "integrationTime_max"));
    // Base time, factor and exposure are stored as one member, so the link cannot pick up a new
    // time with an old factor.
    pending(integration, read);

    common::clampy<double> gain_read(xml::evaluate_attribute<double>(node.attribute("gain")));
    limit(gain_read, xml::evaluate_id<double>(node, "gain_min", 0), xml::evaluate_id<double>(node, "gain_max", 50));
    pending(gain, gain_read);

    pending(triggerMode, data::TriggerMode::Software);
    // Marked done, since a pending request would look to the link like a trigger to fire at its
    // first pass.
    applied(softwareTrigger, request_t{});

    TriggerOutSource = xml::evaluate_id_optional<std::string>(device, "TriggerOutSource");
    // The line is read only together with its source; without a source it stays empty even if the
    // device element names one.
    if (TriggerOutSource) TriggerOutLine = xml::evaluate_id_optional<std::string>(device, "TriggerOutLine");
    triggerInActivation = xml::evaluate_id_optional<std::string>(device, "triggerInActivation");
    if (triggerInActivation) TriggerInLine = xml::evaluate_id_optional<std::string>(device, "TriggerInLine");

    auto const initial_format = xml::evaluate_id<std::string>(device, "init_pixelFormat", defaults::pixel_format);
    pending(pixelFormat, initial_format);
    // Without a list of its own the device offers just the initial format; a text such as
    // Mono8;Mono12 gives two entries.
    availpixelFormat = common::split(xml::evaluate_id<std::string>(device, "availpixelFormat", initial_format), ';');

    doBayerCorrection = xml::evaluate_id<bool>(device, "doBayerCorrection", false);
    // The frame observer adds this to the camera's frame number, so by default camera frame 0
    // becomes 1.
    countingOffset = xml::evaluate_id<unsigned int>(device, "countingOffset", 1);
    allowFragmentation = xml::evaluate_id<bool>(device, "allowFragmentation", false);

    channel = node.child("channel").attribute("id").value();
    sensor_type = xml::evaluate_id<std::string>(node, "sensor_type");
    user_field = xml::evaluate_id<std::string>(node, "user_field", defaults::userField);
    maxBufHeld = xml::evaluate_id<unsigned int>(device, "maxBufHeld", 64);

    pending(run, false);

    std::uint32_t const sw_x = binning_factor(device, "xBinningSW", displayName);
    std::uint32_t const sw_y = binning_factor(device, "yBinningSW", displayName);
    // With both factors at 1 swBinning stays empty and the frame observer skips its binning step,
    // which would also turn 8-bit images into 16-bit ones.
    if (sw_x > 1 || sw_y > 1) {
        swBinning = binning_t{sw_x, sw_y, true};
        log_debug(displayName + " sw binning: " + std::to_string(sw_x) + " / " + std::to_string(sw_y));
    }
    hwBinning = {xml::evaluate_id<unsigned int>(device, "xBinningHW", 1),
                 xml::evaluate_id<unsigned int>(device, "yBinningHW", 1), false};
    if (xml::evaluate_id<bool>(device, "BinningHWAvg", false)) log_debug("sensor mode remove. Using new default value");
    log_debug(displayName + " hw binning: " + std::to_string(hwBinning.x) + " / " + std::to_string(hwBinning.y));

    // The property names a setting; that setting's value is the limit.
    if (auto const setting_id = xml::evaluate_id_optional<std::string>(
            device, factory::literals_factory_file::reference_ids::device_throughput_limit)) {
        auto const setting = common::settings_file::instance("").get_property(*setting_id);
        throughputLimit =
            xml::evaluate_attribute_optional<unsigned int>(xml::property_node(setting).get_value_attribute());
    }

    BalanceRedFactor = xml::evaluate_id<double>(device, "BalanceRedFactor", 1.0);
    BalanceBlueFactor = xml::evaluate_id<double>(device, "BalanceBlueFactor", 1.0);
    applied(clockAdjustment, 0);
}

}  // namespace vexlar::mods::vimba
