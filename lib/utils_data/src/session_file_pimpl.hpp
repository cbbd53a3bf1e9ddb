#pragma once
#include "vexlar/data/session_file.hpp"

namespace vexlar::data {

struct SessionFile::pimpl {
    // Type ids of the chunks, four characters each; every file starts with file_start_id.
    static inline std::string const file_start_id = "VX3S";
    static inline std::string const mesu_type_id = "vx3m";
    static inline std::string const meta_type_id = "mi01";
    static inline std::string const positions_type_id = "pos1";
    static inline std::string const dictionary_type_id = "d1ct";
    static inline std::string const file_info_type_id = "1nfo";
    static inline std::string const thumbnail_type_id = "thnl";
    static inline std::string const mesu_missing_type_id = "drop";
    static inline std::string const white_ref_type_id = "w1t3";
    static inline std::string const white_dark_ref_type_id = "w1rk";
    static inline std::string const dark_ref_type_id = "dark";
    static inline std::string const sprad_ref_type_id = "spr0";
    static inline std::string const distance_ref_type_id = "dist";
    static inline std::string const calibration_type_id = "cali";
    static inline std::string const hash_random_type_id = "hshr";
    static inline std::string const calib_annotation_type_id = "caan";
};

}  // namespace vexlar::data
