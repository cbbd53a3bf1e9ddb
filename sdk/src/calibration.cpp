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

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

using namespace vexlar;
using factory::Calibration;
using factory::CalibrationCache;

namespace {

std::shared_ptr<Calibration> look_up(int handle) { return sdk::vault_get(sdk::_calibrationContVault, handle); }

}  // namespace

extern "C" int hspex_calib_create_from_path(const char* i_path, int* o_pCalib) {
    return sdk::call("hspex_calib_create_from_path", {{o_pCalib, "o_pCalib"}}, [&] {
        *o_pCalib = 0;
        if (!i_path) throw std::logic_error("no path");  // reported by the function's name, as a null text
        auto calibration = CalibrationCache::get_instance().get_Calibration(std::filesystem::path(i_path));
        *o_pCalib = sdk::vault_add(sdk::_calibrationContVault, std::move(calibration));
    });
}

extern "C" int hspex_calib_create_from_session_file(int i_sess, int* o_pCalib) {
    return sdk::call("hspex_calib_create_from_session_file", {{o_pCalib, "o_pCalib"}}, [&] {
        auto const session = sdk::vault_get(sdk::_sessionFileVault, i_sess);
        *o_pCalib = 0;
        auto const stored = session->read_calib_file();  // raises when the file holds no calibration
        auto calibration = CalibrationCache::get_instance().get_Calibration(stored->data, stored->annotation);
        *o_pCalib = sdk::vault_add(sdk::_calibrationContVault, std::move(calibration));
    });
}

extern "C" int hspex_calib_get_id(int i_calib, char* o_pId) {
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
    return sdk::call("hspex_calib_get_capabilities", {{o_pCapabilities, "o_pCapabilities"}}, [&] {
        auto const capabilities = look_up(i_calib)->get_capabilities();
        // A mode without a name, or one the calibration does not describe: a failed map look-up. No value is
        // narrowed into a mode (257 is no Software).
        if (i_mode < 0 || i_mode > UINT8_MAX) throw std::out_of_range("operating mode");
        auto const& mode_name =
            data::OperatingMode::dict2.at(static_cast<data::OperatingMode::OperatingMode>(i_mode));
        *o_pCapabilities = sdk::capability2bitmap(capabilities.at(mode_name));
    });
}

extern "C" int hspex_calib_free(int* io_pCalib) {
    return sdk::call("hspex_calib_free", {{io_pCalib, "io_pCalib"}},
                     [&] { sdk::vault_free(sdk::_calibrationContVault, *io_pCalib); });
}
