/*
 * Runs TiffExporter on small generated cubes and checks what it leaves on disk: file names, page
 * counts, tags and sample bytes. The fixture names a root folder after the running test and builds
 * exporters that write below root / "D"; a test applies one to a measurement, then lists or reads
 * back the result. Tests that read pages back ask for external tools first and are skipped without
 * them. Loops over several cases delete root before each export, because the listing covers
 * everything below it.
 */
#include "export_readers.hpp"
#include "export_shots.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/export/tiff_exporter.hpp"

#include "hspex_test/file_size_limit.hpp"

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;
using data::CaptureMode::Cube_Reflectance;
using names_t = std::vector<std::string>;

class TiffExporterTest : public ::testing::Test {
protected:
    void SetUp() override { root = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name()); }

    // The output folder "D" is only named here, not created, so a test can tell from its absence
    // that an export stopped before touching the disk.
    TiffExporter exporter(TiffFormat::TiffFormat format, settings_fields const& fields = {},
                          CompressionAlgorithm::CompressionAlgorithm compression = CompressionAlgorithm::None) const {
        return TiffExporter(export_settings(root / "D", fields),
                            std::make_shared<TiffExportSettings const>(format, compression));
    }

    // The uint16 cube 5 x 4 x 5 at 450 ... 490 nm with a uint16 pan of 10 x 8, exported with the full pan.
    measurement_ptr cube_with_pan() const {
        auto made = shot(cube);
        made->addDataElement("pan", {pan});
        return made;
    }

    fs::path root;
    std::shared_ptr<data::IGenericData const> cube = ramp<std::uint16_t>(5, 4, 5);
    std::shared_ptr<data::IGenericData const> pan = ramp<std::uint16_t>(10, 8, 1);
    // Entry k is the label of channel k of the cube. The tests use it both as the end of a file
    // name and as the PageName of a page.
    names_t const bands = {"450nm", "460nm", "470nm", "480nm", "490nm"};
};

TEST_F(TiffExporterTest, NamesFilesAfterMeasurementSourceAndMode) {
    struct case_t {
        shot_fields fields;
        fs::path given;  // the path handed to apply; empty: none
        std::string file;
    };
    using namespace data::CaptureMode;
    // The capture mode picks the suffix, and two modes have none. A source file puts its stem in
    // front of the measurement name unless the stem already ends with it: run1 and m7 give
    // run1_m7, while run1_m7 stays as it is. From a path handed to apply only the folder counts,
    // so "sub/x" yields sub/m1_raw.tiff.
    for (auto const& [fields, given, file] : std::vector<case_t>{
             {named("m1", Cube_Raw), {}, "D/m1_raw.tiff"},
             {named("m1", Cube_DarkSubtract), {}, "D/m1_ds.tiff"},
             {named("m1", Cube_SpectralRadiance), {}, "D/m1_sprad.tiff"},
             {named("m1", Cube_FlatFielding), {}, "D/m1.tiff"},
             {named("m1", Preview), {}, "D/m1.tiff"},
             {named("m7", Cube_Raw, "/data/run1.vx3s"), {}, "D/run1_m7_raw.tiff"},
             {named("m7", Cube_Raw, "/data/run1_m7.vx3s"), {}, "D/run1_m7_raw.tiff"},
             {named("m7", Cube_Raw, "/data/RUN1.VX3S"), {}, "D/RUN1_m7_raw.tiff"},
             {named("m1", Cube_Raw), "sub/x", "D/sub/m1_raw.tiff"},
         }) {
        fs::remove_all(root);
        auto const exported = exporter(TiffFormat::MultiChannel);
        auto const measurement = shot(cube, fields);
        EXPECT_TRUE(given.empty() ? exported.apply(measurement) : exported.apply(measurement, given));
        EXPECT_EQ(files_below(root), names_t{file});
    }
}

TEST_F(TiffExporterTest, RefusesNamesThatLeaveTheFolderBeforeWritingAnything) {
    // The last name needs its explicit length of 3, since a string built from the bare literal
    // would end at the NUL and become the acceptable name "a".
    for (std::string const& name : names_t{"../x", "a/b", "a\\b", "..", std::string("a\0b", 3)}) {
        fs::remove_all(root);
        fs::create_directories(root);
        try {
            (void)exporter(TiffFormat::Single).apply(shot(cube, named(name)));
            ADD_FAILURE() << name;
        } catch (common::exception_invalid_argument const& error) {
            EXPECT_NE(error.pretty().find("not a plain file name"), std::string::npos) << error.pretty();
        }
        EXPECT_EQ(files_below(root), names_t{}) << name;
        // The name has to be checked before the output folder is made, so even an empty "D" counts
        // as a failure.
        EXPECT_FALSE(fs::exists(root / "D")) << name;
    }
}

TEST_F(TiffExporterTest, MultiPagePutsThePanPageFirst) {
    HSPEX_SKIP_WITHOUT_TOOLS("tiffdump", "gdalinfo");
    ASSERT_TRUE(exporter(TiffFormat::MultiPage, {.add_fullres_pan = true}).apply(cube_with_pan()));
    EXPECT_EQ(files_below(root), names_t{"D/m1_ref.tiff"});
    auto const pages = directories(root / "D/m1_ref.tiff");
    // One pan page plus five bands.
    ASSERT_EQ(pages.size(), 6u);
    EXPECT_EQ(tag(pages[0], "ImageWidth (256)"), "1<10>");
    // The count before the bracket includes the closing NUL: eight characters and one more make 9.
    EXPECT_EQ(tag(pages[0], "PageName (285)"), "9<pan_full\\0>");
    // The pan occupies page 0, so band k - 1 lies on page k. PageNumber holds the zero-based page
    // and the total, for example "1 6" for the 450nm band.
    for (std::size_t k = 1; k < 6; ++k) {
        EXPECT_EQ(tag(pages[k], "SampleFormat (339)"), "1<1>");
        EXPECT_EQ(tag(pages[k], "PageName (285)"), "6<" + bands[k - 1] + "\\0>");
        EXPECT_EQ(tag(pages[k], "PageNumber (297)"), "2<" + std::to_string(k) + " 6>");
    }
    std::string const info = tool_output("gdalinfo", {(root / "D/m1_ref.tiff").string()});
    // GDAL counts subdatasets from 1, so six pages must show number 6 but no number 7.
    EXPECT_NE(info.find("SUBDATASET_6_NAME"), std::string::npos) << info;
    EXPECT_EQ(info.find("SUBDATASET_7_NAME"), std::string::npos) << info;
}

TEST_F(TiffExporterTest, MultiChannelWritesThePanFileAndOnePageOfAllBands) {
    HSPEX_SKIP_WITHOUT_TOOLS("tiffdump");
    ASSERT_TRUE(exporter(TiffFormat::MultiChannel, {.add_fullres_pan = true}).apply(cube_with_pan()));
    EXPECT_EQ(files_below(root), (names_t{"D/m1_ref.tiff", "D/m1_ref_full_pan.tiff"}));
    EXPECT_EQ(directories(root / "D/m1_ref_full_pan.tiff").size(), 1u);
    auto const pages = directories(root / "D/m1_ref.tiff");
    ASSERT_EQ(pages.size(), 1u);
    // All five bands are samples of one pixel here. Photometric 2 is RGB and accounts for three of
    // them, which leaves 5 - 3 = 2 entries in ExtraSamples.
    EXPECT_EQ(tag(pages[0], "SamplesPerPixel (277)"), "1<5>");
    EXPECT_EQ(tag(pages[0], "Photometric (262)"), "1<2>");
    EXPECT_EQ(tag(pages[0], "ExtraSamples (338)"), "2<0 0>");
}

TEST_F(TiffExporterTest, SingleWritesThePanFileThenOneFilePerBand) {
    HSPEX_SKIP_WITHOUT_TOOLS("tiffdump", "gdal_translate");
    ASSERT_TRUE(exporter(TiffFormat::Single, {.add_fullres_pan = true}).apply(cube_with_pan()));
    names_t expected = {"D/m1_ref_full_pan.tiff"};
    for (auto const& band : bands) expected.push_back("D/m1_ref_" + band + ".tiff");
    // The pan was pushed first, but digits sort before letters, so "m1_ref_450nm" comes before
    // "m1_ref_full_pan" in the sorted list.
    std::ranges::sort(expected);
    EXPECT_EQ(files_below(root), expected);
    for (std::size_t band = 0; band < bands.size(); ++band) {
        fs::path const file = root / ("D/m1_ref_" + bands[band] + ".tiff");
        auto const pages = directories(file);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(tag(pages[0], "PageName (285)"), "6<" + bands[band] + "\\0>");
        EXPECT_EQ(gdal_page(file, 0), band_bytes(*cube, band)) << band;
    }
    EXPECT_EQ(gdal_page(root / "D/m1_ref_full_pan.tiff", 0), band_bytes(*pan, 0));

    // One channel: its file straight from the cube.
    auto const one = ramp<float>(5, 4, 1);
    ASSERT_TRUE(exporter(TiffFormat::Single).apply(shot(one, named("one"))));
    EXPECT_EQ(gdal_page(root / "D/one_ref_450nm.tiff", 0), band_bytes(*one, 0));
}

TEST_F(TiffExporterTest, WritesEachElementTypeAsItsSampleFormat) {
    HSPEX_SKIP_WITHOUT_TOOLS("tiffdump");
    struct case_t {
        std::shared_ptr<data::IGenericData const> cube;
        CompressionAlgorithm::CompressionAlgorithm compression;
        std::string sample_format, compression_tag;
    };
    // Compression 5 is LZW and 1 is none. LZW is requested for both the uint8 and the float cube,
    // but only the 8-bit one is expected to use it.
    for (auto const& [made, compression, sample_format, compression_tag] : std::vector<case_t>{
             {ramp<std::uint32_t>(5, 4, 3), CompressionAlgorithm::None, "1<4>", "1<1>"},
             {ramp<std::uint8_t>(5, 4, 3), CompressionAlgorithm::LZW, "1<1>", "1<5>"},
             {ramp<float>(5, 4, 3), CompressionAlgorithm::LZW, "1<3>", "1<1>"},
         }) {
        fs::remove_all(root);
        ASSERT_TRUE(exporter(TiffFormat::MultiPage, {}, compression).apply(shot(made)));
        auto const pages = directories(root / "D/m1_ref.tiff");
        ASSERT_EQ(pages.size(), 3u);
        for (auto const& page : pages) {
            EXPECT_EQ(tag(page, "SampleFormat (339)"), sample_format);
            EXPECT_EQ(tag(page, "Compression (259)"), compression_tag);
        }
    }
}

TEST_F(TiffExporterTest, WritesNothingForAnUnknownFormat) {
    // The value 7 matches none of the three layouts, so no writer runs and even the requested pan
    // is left out, yet apply still reports success.
    EXPECT_TRUE(exporter(static_cast<TiffFormat::TiffFormat>(7), {.add_fullres_pan = true}).apply(cube_with_pan()));
    EXPECT_EQ(files_below(root), names_t{});
}

TEST_F(TiffExporterTest, WritesThePanAloneWhenNoBandIsSelected) {
    HSPEX_SKIP_WITHOUT_TOOLS("tiffdump");
    struct case_t {
        TiffFormat::TiffFormat format;
        std::string file;
    };
    // With no band left, MultiPage keeps the pan in its main file, while the other two layouts
    // write only their separate pan file and no main file.
    for (auto const& [format, file] :
         {case_t{TiffFormat::MultiChannel, "D/m1_ref_full_pan.tiff"}, case_t{TiffFormat::MultiPage, "D/m1_ref.tiff"},
          case_t{TiffFormat::Single, "D/m1_ref_full_pan.tiff"}}) {
        fs::remove_all(root);
        ASSERT_TRUE(exporter(format, {.selection = "", .add_fullres_pan = true}).apply(cube_with_pan()));
        EXPECT_EQ(files_below(root), names_t{file});
        auto const pages = directories(root / file);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(tag(pages[0], "ImageWidth (256)"), "1<10>");
    }
}

TEST_F(TiffExporterTest, AFailingFileEndsTheExportAndKeepsTheFilesBeforeIt) {
    // The pan file fits, the first band file of a larger cube does not.
    auto const big = ramp<std::uint16_t>(200, 100, 3);
    auto measurement = shot(big);
    measurement->addDataElement("pan", {pan});
    fs::create_directories(root / "D");
    {
        // The pan needs 10 x 8 x 2 = 160 bytes of samples and stays below the limit; one band of
        // the larger cube needs 200 x 100 x 2 = 40000 and does not. The block ends the limit
        // before the folder is listed.
        hspex_test::file_size_limit const limit(20000);
        EXPECT_THROW((void)exporter(TiffFormat::Single, {.add_fullres_pan = true}).apply(measurement),
                     common::exception_filesystem);
    }
    EXPECT_EQ(files_below(root), names_t{"D/m1_ref_full_pan.tiff"});
}

TEST_F(TiffExporterTest, KeepsACopyOfItsSettings) {
    auto const given = std::make_shared<TiffExportSettings const>(TiffFormat::MultiPage, CompressionAlgorithm::LZW);
    TiffExporter const exported(export_settings(root), given);
    auto const copy = exported.get_format_settings();
    // The pointers must differ while the values agree, which shows that the exporter does not
    // share the caller's object.
    EXPECT_NE(copy.get(), given.get());
    EXPECT_EQ(copy->get_format(), TiffFormat::MultiPage);
    EXPECT_EQ(copy->get_compression(), CompressionAlgorithm::LZW);
}

}  // namespace
}  // namespace vexlar::processing
