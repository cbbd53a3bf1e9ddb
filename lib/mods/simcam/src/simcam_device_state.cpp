#include "vexlar/mods/simcam/simcam_device_state.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/tools.hpp"

#include <atomic>
#include <iostream>
#include <optional>

namespace vexlar::mods::simcam {

namespace {

namespace xml = common::pugixml;
using namespace std::chrono_literals;

// Numbers the start-up lines of all simulated cameras of the process.
std::atomic<std::int32_t> constructed{0};

void apply_limits(common::clampy<double>& number, std::optional<double> minimum, std::optional<double> maximum) {
    if (minimum) number.set_limits(*minimum, number.maximum);
    if (maximum) number.set_limits(number.minimum, *maximum);
}

// Imitates the boot of a camera.
void start_up(std::int32_t number, std::shared_ptr<sim_clock> const& clock, sim_clock::time_point online,
              std::stop_token const& stop) {
    log_debug("SimCam start init thd (sleep 1s)");
    if (!clock->wait_until(online, stop)) return;
    log_debug("SimCam initialized (done, go 'online' now)");
    std::cout << "Sim Cam online [" << number << "]" << std::endl;
}

}  // namespace

SimCamDeviceState::SimCamDeviceState(pugi::xml_node const& device, std::shared_ptr<sim_clock> clock) {
    displayName = xml::evaluate_attribute<std::string>(device.attribute("displayName"));
    startTime = clock->now();
    model = xml::evaluate_id<std::string>(device, "model");
    pugi::xml_node const node = device.child("node");

    integration_t integration_read;
    // Lenient: a factor that is missing or not a number becomes the smallest positive number, then the minimum.
    integration_read.integrationTimeFact =
        common::clampy<double>(xml::evaluate_attribute<double>(node.attribute("integrationTimeFact"), 0.0));
    auto& factor = integration_read.integrationTimeFact;
    factor.set_limits(xml::evaluate_id<double>(node, "integrationTimeFact_min", 0.01), factor.maximum);
    factor.set_limits(factor.minimum, xml::evaluate_id<int>(node, "integrationTimeFact_max", 100));

    common::clampy<double> gain_read(xml::evaluate_attribute<double>(node.attribute("gain")));
    apply_limits(gain_read, xml::evaluate_id_optional<double>(node, "gain_min"),
                 xml::evaluate_id_optional<double>(node, "gain_max"));

    channel = node.child("channel").attribute("id").value();
    startTime = clock->now();
    // The image is square, of a side the worker can draw: a size below one pixel makes no image, and ten frames
    // of a larger one (the buffer's depth) would exhaust the memory.
    int const size = xml::evaluate_id<int>(device, "res_x", 1000);
    if (size < 1 || size > max_image_side)
        throw common::exception_invalid_value(
            to_wmsg(get_msgid(format_t(translate("The simulated camera's image side res_x {1} is outside 1 to {2}.")) %
                              size % max_image_side)),
            1);
    rows = columns = size;

    common::clampy<double> fps_read(xml::evaluate_id<double>(device, "init_fps", 1.0));
    apply_limits(fps_read, xml::evaluate_id_optional<double>(node, "fps_min"),
                 xml::evaluate_id_optional<double>(node, "fps_max"));

    integration_read.integrationTime =
        common::clampy<double>(xml::evaluate_id<double>(device, "init_integrationTime", 1.0));
    // Starts at its lower limit; the first integration-time setter makes it time × factor.
    integration_read.exposureTime = common::clampy<double>(0.0);
    apply_limits(integration_read.exposureTime, xml::evaluate_id_optional<double>(node, "integrationTime_min"),
                 xml::evaluate_id_optional<double>(node, "integrationTime_max"));

    variables_scope_stopped_t stopped;
    stopped.pixelFormat = xml::evaluate_id<std::string>(device, "init_pixelFormat", "Mono8");
    stopped.availpixelFormat =
        common::split(xml::evaluate_id<std::string>(device, "availpixelFormat", stopped.pixelFormat), ';');
    stopped.triggerMode = data::TriggerMode::Software;

    stoppedVariables = stopped;
    fps = fps_read;
    integration = integration_read;
    gain = gain_read;
    running = xml::evaluate_id<bool>(device, "init_running", false);
    clockAdjustment = 0;
    // Pending from the start: the first running cycle outside InternalClock makes one frame.
    softwareTrigger = trigger_request{};

    std::int32_t const number = ++constructed;
    // The second counts from here, however late the task's thread starts.
    auto const online = clock->now() + 1s;
    startupTask = threads::async(start_up, number, std::move(clock), online, stopRequested.get_token());
}

SimCamDeviceState::~SimCamDeviceState() { stopRequested.request_stop(); }

}  // namespace vexlar::mods::simcam
