#pragma once
// Names of the standard entries of a measurement's data map, and of its quality flags (also entries: only
// the presence of the name counts).
#include "vexlar/common/data_enums.hpp"

#include <map>
#include <string>

namespace vexlar::data::literals {

// Data items.
inline std::string const preview_name = "preview";
inline std::string const cube_info_name = "cube_info_layer";
inline std::string const cube_name = "cube";
inline std::string const pan_info_name = "pan_info_layer";
inline std::string const pan_name = "pan";
inline std::string const pan_name16 = "pan_16";
inline std::string const pan_ratio_name = "pan_ratio";
inline std::string const dark_ref_name = "dark_ref";
inline std::string const white_dark_ref_name = "white_dark_ref";
inline std::string const white_ref_name = "white_ref";
inline std::string const spectralradiance_calib_ref_name = "spradcalib_ref";
inline std::string const distance_calib_reference_name = "distancecalib_ref";
inline std::string const spectral_radiance_name = "SpRad";
inline std::string const spectral_radiance_dark_name = "SpRadDark";
inline std::string const spectral_radiance_cal_name = "SpRadCal";
inline std::string const spectral_radiance_cal2_name = "SpRadCal2";
inline std::string const dark_ref_value_map = "DarkRefValueMap";
inline std::string const spec_raw_avg = "SPEC_RAW_AVG";
inline std::string const spec_raw_oi_cnt = "SPEC_RAW_OI_CNT";
inline std::string const spec_raw_oi_frac = "SPEC_RAW_OI_FRAC";
inline std::string const record_settings = "settings_rec";
inline std::string const processing_settings = "settings_proc";
inline std::string const view_name = "view";
inline std::string const gps_data_name = "GPS_data";

// Short names of the processing modes; the preview has none.
inline std::map<CaptureMode::CaptureMode, std::string> const capture_mode_short_string = {
    {CaptureMode::Cube_Reflectance, "ref"}, {CaptureMode::Cube_Raw, "raw"},
    {CaptureMode::Cube_DarkSubtract, "ds"}, {CaptureMode::Cube_SpectralRadiance, "sprad"},
    {CaptureMode::Cube_FlatFielding, "ff"}, {CaptureMode::Preview, ""},
};

// Quality flags; any one of them makes a measurement poor.
inline std::string const overillumination_flag_name = "Flag_DataIsOverilluminated";
inline std::string const poor_reference_flag_name = "Flag_DataUsesPoorReference";
inline std::string const poor_white_balancing_data_name = "Flag_PoorWhiteBalancingData";
inline std::string const poor_white_balancing_reference_name = "Flag_DataUsesPoorWhiteBalancingReference";
inline std::string const err_inttime_flag_name_dark = "Flag_IntegrationTimeMismatchDark";
inline std::string const err_temp_flag_name_dark = "Flag_TemperatureMismatchDark";
inline std::string const err_inttime_flag_name_whitedark = "Flag_IntegrationTimeMismatchWhiteDark";
inline std::string const err_temp_flag_name_whitedark = "Flag_TemperatureMismatchWhiteDark";
inline std::string const err_inttime_flag_name_white = "Flag_IntegrationTimeMismatchWhite";
inline std::string const err_temp_flag_name_white = "Flag_TemperatureMismatchWhite";

}  // namespace vexlar::data::literals
