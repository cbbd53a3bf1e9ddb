/*
 * Gives C callers calibrations as integer handles, made from a path or from an open session file,
 * and reads their id, details and capabilities. Both ways of creating one go through the shared
 * CalibrationCache and put the resulting pointer into the vault, where the other functions find it
 * by handle. The bodies run in sdk::call, so an exception comes back as status_error.
 */
#include "c_time.hpp"
#include "call_frame.hpp"
#include "capabilities.hpp"
#include "stores.hpp"
#include "text_field.hpp"

#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/data/session_file.hpp"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/factory/calibration_cache.hpp"

#include "hspex.h"

#include <filesystem>
#include <memory>
#include <string>

using namespace vexlar;
using factory::Calibration;
using factory::CalibrationCache;

namespace {

std::shared_ptr<Calibration> look_up(int handle) { return sdk::vault_get(sdk::_calibrationContVault, handle); }

}  // namespace

extern "C" int hspex_calib_create_from_path(const char* i_path, int* o_pCalib) {
    char const* const function = "hspex_calib_create_from_path";
    return sdk::call(function, {{o_pCalib, "o_pCalib"}}, [&] {
        *o_pCalib = 0;
        // The output is already 0 here, so a refused path or a failed load leaves no stale handle.
        // path_argument raises for a null, overlong or non-UTF-8 text before the cache is asked.
        auto calibration =
            CalibrationCache::get_instance().get_Calibration(sdk::path_argument(i_path, "i_path", function));
        *o_pCalib = sdk::vault_add(sdk::_calibrationContVault, std::move(calibration));
    });
}

extern "C" int hspex_calib_create_from_session_file(int i_sess, int* o_pCalib) {
    return sdk::call("hspex_calib_create_from_session_file", {{o_pCalib, "o_pCalib"}}, [&] {
        // Looked up before the output is cleared: a failed session lookup leaves *o_pCalib as it
        // was, while a later failure leaves 0.
        auto const session = sdk::vault_get(sdk::_sessionFileVault, i_sess);
        *o_pCalib = 0;
        auto const stored = session->read_calib_file();  // raises when the file holds no calibration
        auto calibration = CalibrationCache::get_instance().get_Calibration(stored->data, stored->annotation);
        *o_pCalib = sdk::vault_add(sdk::_calibrationContVault, std::move(calibration));
    });
}

extern "C" int hspex_calib_get_id(int i_calib, char* o_pId) {
    // The plain pointer carries no length, so the caller's buffer must have room for
    // text_field_size characters.
    return sdk::call("hspex_calib_get_id", {{o_pId, "o_pId"}},
                     [&] { sdk::copy_text(look_up(i_calib)->getUniqueId(), o_pId, sdk::text_field_size); });
}

extern "C" int hspex_calib_get_info(int i_calib, hspex_calibration_info_t* o_pInfo) {
    return sdk::call("hspex_calib_get_info", {{o_pInfo, "o_pInfo"}}, [&] {
        auto const calibration = look_up(i_calib);
        // Everything is read before anything is written: a failing getter leaves the structure as it was.
        std::string const name = calibration->getProductData()->name;
        std::string const serial = calibration->getProductData()->serial_number;
        auto const date = sdk::milliseconds(calibration->getFactoryCalibrationDate());
        // A calibration without an annotation name shows the text "null" in the structure, not an
        // empty field.
        std::string const annotation = calibration->getAnnotationName().value_or("null");
        std::string const id = calibration->getUniqueId();
        std::string const path = calibration->path().string();
        sdk::copy_text(name, o_pInfo->product_name);
        sdk::copy_text(serial, o_pInfo->serial_number);
        o_pInfo->factory_calibration = date;
        sdk::copy_text(annotation, o_pInfo->annotation_name);
        sdk::copy_text(id, o_pInfo->unique_id);
        sdk::copy_text(path, o_pInfo->calibration_path);
    });
}

extern "C" int hspex_calib_get_capabilities(int i_calib, int i_mode, int* o_pCapabilities) {
    char const* const function = "hspex_calib_get_capabilities";
    return sdk::call(function, {{o_pCapabilities, "o_pCapabilities"}}, [&] {
        // Resolved before the mode is checked, so when both arguments are bad the handle's error
        // is the one reported.
        auto const capabilities = look_up(i_calib)->get_capabilities();
        // Checked before it becomes a mode: no value is narrowed into one (257 is no Software).
        auto const mode = sdk::checked_enum<data::OperatingMode::OperatingMode>(
            i_mode, operation_mode_software, operation_mode_changing, "i_mode", function);
        auto const& mode_name = data::OperatingMode::dict2->at(mode);
        // The sets are keyed by the mode's name, hence the step through dict2. A valid mode can
        // still be absent from this calibration; that raises an error, since an empty bitmask
        // would read as a mode without capabilities.
        auto const described = capabilities.find(mode_name);
        if (described == capabilities.end())
            throw common::exception_invalid_argument(
                to_wmsg(get_msgid(format_t(translate("The calibration does not describe the operating mode '{1}'.")) %
                                  to_wstr(mode_name))),
                1);
        *o_pCapabilities = sdk::capability2bitmap(described->second);
    });
}

extern "C" int hspex_calib_free(int* io_pCalib) {
    return sdk::call("hspex_calib_free", {{io_pCalib, "io_pCalib"}},
                     [&] { sdk::vault_free(sdk::_calibrationContVault, *io_pCalib); });
}
