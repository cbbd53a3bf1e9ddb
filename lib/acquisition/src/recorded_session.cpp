/*
 * Reads a session file's calibration through the shared cache and turns its recorded mode byte
 * into an operating mode, raising an error for a null file but only logging an unknown mode.
 */
#include "recorded_session.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/data/session_file.hpp"
#include "vexlar/factory/calibration_cache.hpp"

namespace vexlar::acquisition {

std::shared_ptr<factory::Calibration> stored_calibration(data::SessionFile const* file) {
    if (!file) throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    auto const stored = file->read_calib_file();
    return factory::CalibrationCache::get_instance().get_Calibration(stored->data, stored->annotation);
}

std::optional<data::OperatingMode::OperatingMode> named_operating_mode(std::uint8_t recorded) {
    auto const mode = static_cast<data::OperatingMode::OperatingMode>(recorded);
    // The cast itself checks nothing, so the dictionary decides whether the byte is a mode;
    // callers must handle the empty result.
    if (data::OperatingMode::dict2->contains(mode)) return mode;
    log_error(format_t(translate("The recorded operating mode {1} has no name and is not applied.")) %
                  static_cast<int>(recorded),
              "hspex_libs");
    return std::nullopt;
}

}  // namespace vexlar::acquisition
