/*
 * Turns the wait-time settings into the spacing of a capture's trigger passes. The default
 * constructor reads the settings once and hands them to the other constructor; trigger_spacing_ms
 * then works from the stored values alone.
 */
#include "wait_time.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/settings_keys.hpp"
#include "vexlar/common/translate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexlar::acquisition {

namespace {

// The base spacing of the trigger passes of a capture.
constexpr std::int64_t capture_spacing_ms = 100;

double read(common::key_default<std::string_view, double> const& key) {
    return common::settings_file::instance("").get<double>(std::string(key.name), key.default_value);
}

// Truncated toward zero into 32 bits; beyond them the nearest end.
std::int32_t truncated(double value) {
    // std::clamp would let a NaN through, and converting that to an integer is undefined.
    if (std::isnan(value)) return 0;
    auto constexpr low = static_cast<double>(std::numeric_limits<std::int32_t>::min());
    auto constexpr high = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    // Limited before the cast, which is undefined for a value out of range: 12.9 gives 12, -12.9
    // gives -12, and 3e9 gives 2147483647.
    return static_cast<std::int32_t>(std::clamp(std::trunc(value), low, high));
}

}  // namespace

namespace keys = common::literals_settings_file;

wait_time::wait_time()
    : wait_time(read(keys::wait_time_integration_time_factor), read(keys::wait_time_integration_time_offset),
                read(keys::wait_time_average_count_offset), read(keys::wait_time_debug_offset)) {
    if (integration_time_factor < 0)
        log_error(format_t(translate("Wait time factor {1} is negative.")) %
                      to_wstr(std::string(keys::wait_time_integration_time_factor.name)),
                  "hspex_libs");
}

std::int64_t wait_time::trigger_spacing_ms(double integration_time_ms) const {
    // The debug offset is added last and not scaled: 10 ms with factor 1.5, offset 20, average
    // offset 1 and debug offset 5 gives (15 + 20) * 2 + 5 = 75, a spacing of 175 ms.
    auto const wait =
        (integration_time_ms * integration_time_factor + integration_time_offset) * (1 + average_count_offset) +
        debug_offset;
    // The test is on the wait alone: -40 warns although 60 ms of spacing remain.
    if (wait < 0)
        log_warning(translate("The settings file variables wait_time_* result in a negative value being added to "
                              "the current readout time. This might or might not be what you intended."),
                    "hspex_libs");
    // Added in 64 bits, so a wait at the upper limit does not overflow.
    return capture_spacing_ms + truncated(wait);
}

}  // namespace vexlar::acquisition
