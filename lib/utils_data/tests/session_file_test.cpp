#include "session_file_pimpl.hpp"

#include <set>

#include <gtest/gtest.h>

using vexlar::data::SessionFile;

TEST(SessionFile, NamesTheSixReferenceSlots) {
    using RefType = SessionFile::RefType;
    static_assert(sizeof(RefType) == 1);
    std::map<RefType, std::string> const expected = {
        {RefType::Dark, "Dark"},           {RefType::White, "White"},
        {RefType::WhiteDark, "WhiteDark"}, {RefType::SpectralRadiance, "SpectralRadiance"},
        {RefType::Distance, "Distance"},   {RefType::DontCare, "DontCare"},
    };
    EXPECT_EQ(SessionFile::dict_reftype_to_str, expected);
    EXPECT_EQ(static_cast<int>(RefType::DontCare), 99);
    EXPECT_EQ(static_cast<int>(RefType::Distance), 4);
}

TEST(SessionFile, ExtensionsAreLowerCase) {
    EXPECT_EQ(SessionFile::extension_recording, "vx3s");
    EXPECT_EQ(SessionFile::extension_calibration, "vx3c");
}

TEST(SessionFile, TheSixteenChunkIdsAreDistinctFourCharacterTexts) {
    using pimpl = SessionFile::pimpl;
    std::string const ids[] = {
        pimpl::file_start_id,        pimpl::mesu_type_id,
        pimpl::meta_type_id,         pimpl::positions_type_id,
        pimpl::dictionary_type_id,   pimpl::file_info_type_id,
        pimpl::thumbnail_type_id,    pimpl::mesu_missing_type_id,
        pimpl::white_ref_type_id,    pimpl::white_dark_ref_type_id,
        pimpl::dark_ref_type_id,     pimpl::sprad_ref_type_id,
        pimpl::distance_ref_type_id, pimpl::calibration_type_id,
        pimpl::hash_random_type_id,  pimpl::calib_annotation_type_id,
    };
    for (auto const& id : ids) EXPECT_EQ(id.size(), 4u) << id;
    EXPECT_EQ(std::set<std::string>(std::begin(ids), std::end(ids)).size(), 16u);
    EXPECT_EQ(pimpl::file_start_id, "VX3S");
    EXPECT_NE(pimpl::file_start_id, pimpl::mesu_type_id);  // "vx3m", not the lower-case file id
}
