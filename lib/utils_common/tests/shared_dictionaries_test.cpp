// The small name tables of the exporters, the colour mapping, plug-ins, quality flags and drivers.
#include "vexlar/common/colormap_names.hpp"
#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/device_literals.hpp"
#include "vexlar/common/tiff_export_enums.hpp"

#include <set>
#include <string_view>

#include <gtest/gtest.h>

TEST(TiffExportEnums, DictionariesHoldExactlyTheirNames) {
    using namespace vexlar::processing;
    std::map<std::string, TiffFormat::TiffFormat> const formats = {{"Single", TiffFormat::Single},
                                                                   {"MultiChannel", TiffFormat::MultiChannel},
                                                                   {"MultiPage", TiffFormat::MultiPage}};
    // Comparing the whole map catches a missing name, an extra one and a wrong value at once.
    EXPECT_EQ(*TiffFormat::dict, formats);
    EXPECT_EQ(TiffFormat::MultiPage, 2);
    EXPECT_EQ(CompressionAlgorithm::dict->size(), 2u);
    EXPECT_EQ(CompressionAlgorithm::dict->at("None"), 0);
    EXPECT_EQ(CompressionAlgorithm::dict->at("LZW"), 1);
    // The lookup is case-sensitive: None is a name, none is not.
    EXPECT_FALSE(CompressionAlgorithm::dict->contains("none"));
}

TEST(ColormapNames, HoldTheSevenMapsInLowerCase) {
    using vexlar::cuda::computation::c_colormapNames;
    using vexlar::cuda::computation::ColorMapType;
    // Fails at compile time if the enum stops being four bytes wide.
    static_assert(sizeof(ColorMapType) == 4);
    EXPECT_EQ(c_colormapNames->size(), 7u);
    std::set<ColorMapType> values;
    // The set drops duplicates, so seven values for seven names prove that no two names share a
    // value.
    for (auto const& [name, value] : *c_colormapNames) values.insert(value);
    EXPECT_EQ(values.size(), 7u);
    EXPECT_EQ(c_colormapNames->at("gray"), ColorMapType::gray);
    // The numbers themselves are pinned, so renumbering the enumerators fails here even if the
    // names stay.
    EXPECT_EQ(static_cast<int>(c_colormapNames->at("ndvi")), 6);
    EXPECT_EQ(static_cast<int>(c_colormapNames->at("red_yellow")), 3);
    EXPECT_FALSE(c_colormapNames->contains("Jet"));
}

TEST(DataLiterals, TheTenQualityFlagsAreDistinctFlagNames) {
    using namespace vexlar::data::literals;
    // Two flags with the same text would collapse into one entry and leave the set smaller than
    // ten.
    std::set<std::string> const flags = {overillumination_flag_name,      poor_reference_flag_name,
                                         poor_white_balancing_data_name,  poor_white_balancing_reference_name,
                                         err_inttime_flag_name_dark,      err_temp_flag_name_dark,
                                         err_inttime_flag_name_whitedark, err_temp_flag_name_whitedark,
                                         err_inttime_flag_name_white,     err_temp_flag_name_white};
    EXPECT_EQ(flags.size(), 10u);
    for (auto const& flag : flags) EXPECT_TRUE(flag.starts_with("Flag_")) << flag;
    // Going through std::string_view compares the characters, even where a name is a plain char
    // array or pointer.
    EXPECT_EQ(std::string_view(cube_name), "cube");
    EXPECT_EQ(std::string_view(cube_info_name), "cube_info_layer");
    EXPECT_EQ(std::string_view(view_name), "view");
    EXPECT_EQ(std::string_view(gps_data_name), "GPS_data");
}

TEST(DataLiterals, EveryProcessingModeHasAShortNameAndOnlyThePreviewsIsEmpty) {
    using namespace vexlar::data;
    // Keyed by mode, so the comparison below covers both the modes and their short names.
    std::map<CaptureMode::CaptureMode, std::string> const expected = {
        {CaptureMode::Cube_Raw, "raw"},         {CaptureMode::Cube_DarkSubtract, "ds"},
        {CaptureMode::Cube_Reflectance, "ref"}, {CaptureMode::Cube_SpectralRadiance, "sprad"},
        {CaptureMode::Cube_FlatFielding, "ff"}, {CaptureMode::Preview, ""},
    };
    EXPECT_EQ(*literals::capture_mode_short_string, expected);
    // Compares with the mode dictionary as well: a mode added there without a short name makes the
    // sizes differ.
    EXPECT_EQ(literals::capture_mode_short_string->size(), CaptureMode::dict->size());
}

TEST(DeviceLiterals, ReferenceIdsAreDistinct) {
    using namespace vexlar::factory::literals_factory_file::reference_ids;
    // As with the quality flags, a repeated id would shrink the set, here below six.
    std::set<std::string> const ids = {packet_delay,       transmission_delay,  stream_driver_model,
                                       forced_packet_size, device_buffer_count, device_throughput_limit};
    EXPECT_EQ(ids.size(), 6u);
    // Each id must end in _ref; a failure prints the offending one.
    for (auto const& id : ids) EXPECT_TRUE(id.ends_with("_ref")) << id;
    EXPECT_EQ(std::string_view(vexlar::mods::baumer::defaults::pixel_format), "Mono8");
    EXPECT_TRUE(std::string_view(vexlar::mods::vimba::defaults::userField).empty());
}
