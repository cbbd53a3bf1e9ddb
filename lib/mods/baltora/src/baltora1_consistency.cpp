/*
 * Compares the integration time and temperature of a measurement with those of a reference and
 * records each mismatch. Both values come from the camera info item stored beside the channel's
 * image, and the limits come from the settings file. A mismatch is written into the target
 * measurement as a text item every time, but logged only while its shared warning switch is still
 * set. The returned pair tells the caller about the time first and the temperature second.
 */
#include "baltora1_pimpl.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/StringData.h"

#include <cmath>

namespace vexlar::mods::baltora {

namespace {

// Null stands for each way the info can be absent: no measurement, no item, an empty item, or a
// first element of another type. The result is not owned and lives only as long as the measurement
// keeps the element.
data::CamDataInfo const* camera_info(data::Measurement const* measurement, std::string const& name) {
    if (measurement == nullptr) return nullptr;
    auto const found = measurement->getData().find(name);
    if (found == measurement->getData().end() || found->second.empty()) return nullptr;
    return dynamic_cast<data::CamDataInfo const*>(found->second.front().get());
}

void store_flag(data::Measurement* target, std::string const& name, std::string const& text) {
    target->addDataElement(
        name, {std::shared_ptr<data::IData const>(new data::StringData(text), &data::ForeignDelete::static_release)});
}

template <class T>
T kept_setting(common::key_default<std::string_view, T> const& key) {
    return common::settings_file::instance("").get<T>(std::string(key.name), key.default_value);
}

}  // namespace

std::pair<bool, bool> Baltora1::pimpl::ref_consistency(data::Measurement* target, data::Measurement const* current,
                                                       data::Measurement const* reference, std::string const& name,
                                                       std::string const& timeFlag,
                                                       std::string const& temperatureFlag) const {
    std::string const item = channelId + "_info";
    data::CamDataInfo const* const now = camera_info(current, item);
    data::CamDataInfo const* const then = camera_info(reference, item);
    // Without both infos nothing can be compared, so this counts as no mismatch.
    if (now == nullptr || then == nullptr) return {false, false};

    // Both limits are read on the first call that gets this far and then kept for the whole
    // process; later changes to the settings have no effect here.
    static double const max_rel_time_diff = kept_setting(common::literals_settings_file::max_rel_time_diff);
    static double const abs_temperature_diff = kept_setting(common::literals_settings_file::abs_temperature_diff);

    // A current integration time of 0 gives no ratio: then any other reference time differs.
    double const time = now->integration_time, reference_time = then->integration_time;
    // The difference is relative to the current time: 10 now against 12 in the reference gives
    // 0.2, which differs under a limit of 0.1.
    bool const times_differ =
        time == 0.0 ? reference_time != 0.0 : std::abs(time - reference_time) / time > max_rel_time_diff;
    bool const temperatures_differ = std::abs(now->temperature - then->temperature) > abs_temperature_diff;

    // The exchange clears the switch and tells whether it was set, so of several threads only one
    // logs. It is evaluated only on a mismatch, which keeps a matching reference from using up the
    // warning.
    if (times_differ && warnIntegrationTime.exchange(false)) {
        log_warning(format_t(translate("{1}'s integration time differs from current measurement.")) % to_wstr(name),
                    "hspex_libs");
    }
    if (temperatures_differ && warnTemperature.exchange(false)) {
        log_warning(format_t(translate("{1}'s current temperature does not fit temperature when recording the dark.")) %
                        to_wstr(name),
                    "hspex_libs");
    }
    if (times_differ) {
        store_flag(target, timeFlag, "Measurement's integration time does not match " + name + "'s integration time");
    }
    if (temperatures_differ) {
        store_flag(target, temperatureFlag,
                   "Device temperature at time of recording of this measurement does not fit the temperature of the "
                   "device when recording the " +
                       name + ".");
    }
    return {times_differ, temperatures_differ};
}

}  // namespace vexlar::mods::baltora
