// A live context built from a session file: over the devices of the stored calibration, and, once they are
// up, brought back to the settings the file recorded ("AcquisitionSessionSettingApplier").
#include "live_acquisition_context_impl.hpp"
#include "recorded_session.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/tools.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/mods/device.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vexlar::acquisition {

namespace {

using namespace std::chrono_literals;
using update_future = AcquisitionContext::update_future;
using SessionFile = data::SessionFile;

// Per camera its integration-time factor, gain and pixel format, then binning, averaging and integration time
// of the first stored measurement. The futures are dropped: the devices take the values in their own time.
void apply_first_measurement(AcquisitionContext::pimpl& context, data::Measurement const& first) {
    double const recorded_time = first.get_integrationTime();
    bool binning = false;
    for (auto const& entry : context.calibration->get_devices()) {
        auto const* camera = dynamic_cast<mods::ICam const*>(entry.device.get());
        if (!camera) continue;
        auto const found = first.getData().find(camera->get_channelName() + "_info");
        if (found == first.getData().end() || found->second.empty()) continue;
        auto const info = std::dynamic_pointer_cast<data::CamDataInfo const>(found->second.front());
        if (!info) continue;
        auto const name = camera->get_ID();
        double const factor = info->integration_time / recorded_time;
        // A measurement recorded with integration time 0 gives no factor; the camera keeps its own.
        if (recorded_time != 0 && std::isfinite(factor))
            context.set_integration_time_multiplier(name, factor);
        else
            log_warning(
                format_t(translate("The recorded integration time of '{1}' gives no factor; it is not applied.")) %
                    to_valid_wstr(name),
                "hspex_libs");
        context.set_gain(name, info->gain);
        log_debug("Set saved pixel format for Device: " + info->pixel_format);
        context.set_pixel_format(name, info->pixel_format);
        binning = info->binning;
    }
    {
        auto written = context.state->get_mutable_accessor();
        auto change = written->binning.set(binning);
        context.async_on_all<update_future (mods::ICam::*)(bool), common::relayed<bool>, mods::ICam>(
            &mods::ICam::set_binning, &AcquisitionState::binning, change);
    }
    // A measurement of one frame records 0 averaged frames; averaging 0 would make every capture fail.
    context.set_average(static_cast<unsigned>(std::max<std::uint64_t>(first.get_numAvg(), 1)));
    context.set_integration_time(recorded_time);
}

void apply_recorded_settings(AcquisitionContext::pimpl& context, SessionFile const& file) {
    auto const header = *file.get_header();
    if (file.frames(SessionFile::ReadType::FramesWithGaps) > 0) {
        if (auto const first = file.read(0, SessionFile::ReadType::FramesWithoutGaps, SessionFile::RefType::DontCare))
            apply_first_measurement(context, *first);
    }
    if (auto const mode = named_operating_mode(header.operation_mode)) context.execute_script(*mode);
    if (header.fps) context.set_fps(*header.fps);
}

void run_applier(AcquisitionContext::pimpl& context, std::shared_ptr<SessionFile const> const& file) {
    thread_role::device_communication().apply_to_own_thread();
    common::setOwnThreadName("AcquisitionSessionSettingApplier");
    try {
        // The devices are up when the initial scripts have ended and every primary device is available. The end
        // of the scripts and the stop are notified; a device's availability is not, so it is looked at again
        // every 100 ms.
        auto const devices_up = [&] {
            return context.initialised && (context.devices.size() == 0 || context.devices.availability() != 0);
        };
        {
            threads::callback_safe_lock<threads::mutex, std::unique_lock> lock(context.init_mutex);
            while (!context.init_condition.wait_for(lock, 100ms, [&] { return context.stop || devices_up(); })) {}
        }
        if (context.stop) return;
        apply_recorded_settings(context, *file);
        context.ready = true;
    } catch (...) {
        common::exception_handler(
            translate("The recorded settings of the session file were not applied; the context stays not ready."),
            common::level::error, false, "hspex_libs");
    }
}

}  // namespace

AcquisitionContext::AcquisitionContext(std::shared_ptr<SessionFile> file)
    : impl(std::make_unique<pimpl>(stored_calibration(file.get()), true)) {
    impl->owner.set(this);
    log_debug("Acquisition Context: acquire state lock");
    // The destructor waits for the applier, which wakes when `stop` is set.
    impl->operation_threads.start([context = impl.get(), file = std::shared_ptr<SessionFile const>(std::move(file))] {
        run_applier(*context, file);
    });
}

}  // namespace vexlar::acquisition
