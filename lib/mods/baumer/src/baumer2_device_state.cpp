/*
 * Builds the starting state of one camera from its XML device element. Values come from attributes
 * and id-keyed properties of the device and its "node" child, or from settings whose ids the
 * device names. The constructor runs once from top to bottom, and later steps lean on earlier
 * ones: the list of pixel formats falls back to the initial format, and the default trigger mode
 * to the names just collected. Exposure and the stopped-only variables are assembled in locals and
 * assigned to their members near the end.
 */
#include "vexlar/mods/baumer/baumer2_device_state.hpp"

#include "vexlar/common/device_literals.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/tools.hpp"

#include <algorithm>

namespace vexlar::mods::baumer {

namespace {

namespace xml = common::pugixml;
namespace reference_ids = factory::literals_factory_file::reference_ids;

// Properties named "..._ref" hold the id of a setting; its value is what counts. Absent when the reference,
// the setting or a readable value is missing.
template <class T>
std::optional<T> referenced_setting(pugi::xml_node const& device, std::string const& reference_id) {
    // Two lookups in a row: the device element yields the id of a setting, and that id is then
    // looked up in the settings file. An empty result therefore doesn't tell which of the two
    // steps failed.
    auto const setting_id = xml::evaluate_id_optional<std::string>(device, reference_id);
    if (!setting_id) return std::nullopt;
    auto const setting = common::settings_file::instance("").get_property(*setting_id);
    return xml::evaluate_attribute_optional<T>(xml::property_node(setting).get_value_attribute());
}

// Each bound is applied on its own and passes the other one back unchanged, so an absent bound
// keeps what the number already had. With a minimum of 2 and no maximum, the single call is
// set_limits(2, number.maximum).
void apply_limits(common::clampy<double>& number, std::optional<double> minimum, std::optional<double> maximum) {
    if (minimum) number.set_limits(*minimum, number.maximum);
    if (maximum) number.set_limits(number.minimum, *maximum);
}

}  // namespace

Baumer2DeviceState::Baumer2DeviceState(pugi::xml_node const& device) {
    display_name = xml::evaluate_attribute<std::string>(device.attribute("displayName"));
    model = xml::evaluate_id<std::string>(device, "model");
    pugi::xml_node const node = device.child("node");
    flip_x = xml::evaluate_attribute<bool>(node.attribute("flipX"));
    flip_y = xml::evaluate_attribute<bool>(node.attribute("flipY"));

    // Filled over several steps below and assigned to the member in one go near the end; the
    // member wraps its content, which readers reach through exposure.value.
    exposure_t exposure_read;
    exposure_read.integration_time_factor.set(
        xml::evaluate_attribute<double>(node.attribute("integrationTimeFact"), 0.0));
    // The two bounds have separate properties with separate fallbacks, 0.01 and 100, hence two
    // calls that each hand the other bound through. The upper bound is read as an int, the lower
    // one as a double.
    exposure_read.integration_time_factor.set_limits(xml::evaluate_id<double>(node, "integrationTimeFact_min", 0.01),
                                                     exposure_read.integration_time_factor.maximum);
    exposure_read.integration_time_factor.set_limits(exposure_read.integration_time_factor.minimum,
                                                     xml::evaluate_id<int>(node, "integrationTimeFact_max", 100));

    // Unlike the integration time factor, the gain has no fallback bounds: without gain_min or
    // gain_max the limits stay as clampy's constructor left them.
    common::clampy<double> gain_read(xml::evaluate_attribute<double>(node.attribute("gain")));
    apply_limits(gain_read, xml::evaluate_id_optional<double>(node, "gain_min"),
                 xml::evaluate_id_optional<double>(node, "gain_max"));
    gain = gain_read;

    // pugixml answers a missing element or attribute with a null handle whose value is an empty
    // string, so a node without a channel leaves channel_id empty and raises no error.
    channel_id = node.child("channel").attribute("id").value();
    // Kept optional, so that "not configured" stays distinct from an offset or height of 0.
    roi_offset_y = xml::evaluate_id_optional<unsigned int>(node, "ROIOffsetY");
    roi_height = xml::evaluate_id_optional<unsigned int>(node, "ROIHeight");
    sensor_type = xml::evaluate_id<std::string>(node, "sensor_type");
    user_field = xml::evaluate_id<std::string>(node, "user_field", defaults::userField);
    require_sensor_id = xml::evaluate_id_optional<std::string>(device, "requireSensorId");

    // The initial rate is a property of the device element, its limits are properties of the node
    // element. The rate also sizes the averaging window in received_frame_rate.
    common::clampy<double> fps_read(xml::evaluate_id<double>(device, "init_fps", 1.0));
    apply_limits(fps_read, xml::evaluate_id_optional<double>(node, "fps_min"),
                 xml::evaluate_id_optional<double>(node, "fps_max"));
    fps = fps_read;

    allow_fragmentation = xml::evaluate_id<bool>(device, "allowFragmentation", true);

    // The configured integrationTime_min and integrationTime_max are applied to the effective time
    // below, not to this value, which starts from a fresh clampy.
    exposure_read.integration_time =
        common::clampy<double>(xml::evaluate_id<double>(device, "init_integrationTime", 1.0));
    // Starts at its lower limit; the facade's first setter makes it time × factor.
    apply_limits(exposure_read.effective_integration_time,
                 xml::evaluate_id_optional<double>(node, "integrationTime_min"),
                 xml::evaluate_id_optional<double>(node, "integrationTime_max"));

    variables_scope_stopped_t stopped;
    stopped.pixel_format = xml::evaluate_id<std::string>(device, "init_pixelFormat", defaults::pixel_format);
    // Semicolon-separated: "Mono8;Mono12" gives two entries. Without the property the list holds
    // just the initial format, which is why pixel_format has to be read first.
    stopped.available_pixel_formats =
        common::split(xml::evaluate_id<std::string>(device, "availpixelFormat", stopped.pixel_format), ';');
    running = xml::evaluate_id<bool>(device, "init_running", false);

    // Modes without a name property stay out of the map. For a mode called "Software" the property
    // looked up is "triggerMode_name_Software".
    for (auto const& [name, mode] : *data::TriggerMode::dict)
        if (auto const text = xml::evaluate_id_optional<std::string>(device, "triggerMode_name_" + name))
            trigger_mode_names[mode] = *text;
    // The map is keyed by mode, while init_triggerMode holds a name, so dict2 turns the first
    // named mode back into its name. With no named mode at all the default is "Software".
    std::string const default_mode =
        trigger_mode_names.empty() ? "Software" : data::TriggerMode::dict2->at(trigger_mode_names.begin()->first);
    std::string const mode_name = xml::evaluate_id<std::string>(device, "init_triggerMode", default_mode);
    // An unknown name is logged and construction goes on; stopped.trigger_mode then keeps the
    // value it was created with.
    if (auto const mode = data::TriggerMode::dict->find(mode_name); mode != data::TriggerMode::dict->end())
        stopped.trigger_mode = mode->second;
    else
        log_error(format_t(translate("Invalid factory file property value '{1}'.")) % to_valid_wstr(mode_name),
                  "hspex_libs");

    // A missing packet delay costs a warning, a missing transmission delay below passes silently.
    // In both cases openStream writes nothing to the camera and just reads back the value it
    // holds.
    packet_delay = referenced_setting<unsigned int>(device, reference_ids::packet_delay);
    if (!packet_delay)
        log_warning(format_t(translate("Missing packed delay setting on device {1}. Check setting files. System "
                                       "performance propably distrubed.")) %
                        to_valid_wstr(display_name),
                    "hspex_libs");
    transmission_delay = referenced_setting<unsigned int>(device, reference_ids::transmission_delay);

    // A primary device may use 1 to 2 buffers. For the others the configured maximum counts only
    // from 5 upwards: 3 becomes 5, 20 stays 20, and a missing property gives 10. That keeps the
    // fallback request of 5 below within their range.
    if (xml::evaluate_attribute<bool>(device.attribute("primary"), false))
        device_buffer_count.set_limits(1, 2);
    else
        device_buffer_count.set_limits(1,
                                       std::max(xml::evaluate_id<unsigned int>(device, "deviceBuffers_max", 10), 5u));
    device_buffer_count.set(referenced_setting<unsigned int>(device, reference_ids::device_buffer_count).value_or(5));

    trigger_out_source = xml::evaluate_id_optional<std::string>(device, "TriggerOutSource");
    // An output line is read only along with an output source; the input source and line below are
    // read independently of each other.
    if (trigger_out_source) trigger_out_line = xml::evaluate_id_optional<std::string>(device, "TriggerOutLine");
    trigger_in_source = xml::evaluate_id_optional<std::string>(device, "TriggerInSource");
    trigger_in_line = xml::evaluate_id_optional<std::string>(device, "TriggerInLine");
    timestamp_mode = impl::derive_timestamp_mode(device, display_name);
    stream_driver_model = referenced_setting<std::string>(device, reference_ids::stream_driver_model);
    forced_packet_size = referenced_setting<long>(device, reference_ids::forced_packet_size);

    // Frame times are divided by it: 0 is refused like a missing value.
    device_time_frequency = xml::evaluate_id<unsigned long>(device, "deviceTimeFreq");
    if (device_time_frequency == 0) throw common::exception_xml_error(translate("xml error exception"), 1);
    driver_queue_size = xml::evaluate_id<unsigned int>(device, "maxBufHeld", 4096);

    exposure = exposure_read;
    stopped_vars = stopped;
    internal_clock_adjust = 0;

    // Factors of 1 and 1 leave software_binning empty, and processBuffer then skips bin_image
    // altogether. One factor above 1 is enough to engage it, so 2 and 1 is stored as given.
    unsigned int const sw_x = xml::evaluate_id<unsigned int>(device, "xBinningSW", 1);
    unsigned int const sw_y = xml::evaluate_id<unsigned int>(device, "yBinningSW", 1);
    if (sw_x > 1 || sw_y > 1) {
        software_binning = binning_t{sw_x, sw_y};
        log_debug(display_name + " sw binning: " + std::to_string(sw_x) + " / " + std::to_string(sw_y));
    }
    hardware_binning = {xml::evaluate_id<unsigned int>(device, "xBinningHW", 1),
                        xml::evaluate_id<unsigned int>(device, "yBinningHW", 1)};
    // The property has no effect beyond this log line; its value is not stored.
    if (xml::evaluate_id<bool>(device, "BinningHWAvg", false)) log_debug("sensor mode remove. Using new default value");
    log_debug(display_name + " hw binning: " + std::to_string(hardware_binning.x) + " / " +
              std::to_string(hardware_binning.y));
}

namespace impl {

// Returns 1 for the legacy mode and 0 otherwise, a missing property included. readout_correction
// tests for exactly 1 and then moves capture times back by the effective integration time.
int derive_timestamp_mode(pugi::xml_node const& device, std::string const& display_name) {
    if (!common::pugixml::evaluate_id<bool>(device, "TimeStampLegacyReadoutStart", false)) return 0;
    log_debug("activating legacy timestamp mode for device " + display_name);
    return 1;
}

}  // namespace impl

}  // namespace vexlar::mods::baumer
