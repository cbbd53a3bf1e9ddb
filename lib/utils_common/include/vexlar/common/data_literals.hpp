#pragma once
// Names of the standard entries of a measurement's data map, and of its quality flags (also entries: only
// the presence of the name counts). Texts are constexpr and the table immortal: library threads read them while the
// process exits.
#include "vexlar/common/data_enums.hpp"
#include "vexlar/threads/immortal.hpp"

#include <map>
#include <string>

namespace vexlar::data::literals {

// Data items.
inline constexpr char preview_name[] = "preview";
inline constexpr char cube_info_name[] = "cube_info_layer";
inline constexpr char cube_name[] = "cube";
inline constexpr char pan_info_name[] = "pan_info_layer";
inline constexpr char pan_name[] = "pan";
inline constexpr char pan_name16[] = "pan_16";
inline constexpr char pan_ratio_name[] = "pan_ratio";
inline constexpr char dark_ref_name[] = "dark_ref";
inline constexpr char white_dark_ref_name[] = "white_dark_ref";
inline constexpr char white_ref_name[] = "white_ref";
inline constexpr char spectralradiance_calib_ref_name[] = "spradcalib_ref";
inline constexpr char distance_calib_reference_name[] = "distancecalib_ref";
inline constexpr char spectral_radiance_name[] = "SpRad";
inline constexpr char spectral_radiance_dark_name[] = "SpRadDark";
inline constexpr char spectral_radiance_cal_name[] = "SpRadCal";
inline constexpr char spectral_radiance_cal2_name[] = "SpRadCal2";
inline constexpr char dark_ref_value_map[] = "DarkRefValueMap";
inline constexpr char spec_raw_avg[] = "SPEC_RAW_AVG";
inline constexpr char spec_raw_oi_cnt[] = "SPEC_RAW_OI_CNT";
inline constexpr char spec_raw_oi_frac[] = "SPEC_RAW_OI_FRAC";
inline constexpr char record_settings[] = "settings_rec";
inline constexpr char processing_settings[] = "settings_proc";
inline constexpr char view_name[] = "view";
inline constexpr char gps_data_name[] = "GPS_data";

// Short names of the processing modes; the preview has none.
inline threads::immortal<std::map<CaptureMode::CaptureMode, std::string>> const capture_mode_short_string({
    {CaptureMode::Cube_Reflectance, "ref"},
    {CaptureMode::Cube_Raw, "raw"},
    {CaptureMode::Cube_DarkSubtract, "ds"},
    {CaptureMode::Cube_SpectralRadiance, "sprad"},
    {CaptureMode::Cube_FlatFielding, "ff"},
    {CaptureMode::Preview, ""},
});

// Quality flags; any one of them makes a measurement poor.
inline constexpr char overillumination_flag_name[] = "Flag_DataIsOverilluminated";
inline constexpr char poor_reference_flag_name[] = "Flag_DataUsesPoorReference";
inline constexpr char poor_white_balancing_data_name[] = "Flag_PoorWhiteBalancingData";
inline constexpr char poor_white_balancing_reference_name[] = "Flag_DataUsesPoorWhiteBalancingReference";
inline constexpr char err_inttime_flag_name_dark[] = "Flag_IntegrationTimeMismatchDark";
inline constexpr char err_temp_flag_name_dark[] = "Flag_TemperatureMismatchDark";
inline constexpr char err_inttime_flag_name_whitedark[] = "Flag_IntegrationTimeMismatchWhiteDark";
inline constexpr char err_temp_flag_name_whitedark[] = "Flag_TemperatureMismatchWhiteDark";
inline constexpr char err_inttime_flag_name_white[] = "Flag_IntegrationTimeMismatchWhite";
inline constexpr char err_temp_flag_name_white[] = "Flag_TemperatureMismatchWhite";

}  // namespace vexlar::data::literals
