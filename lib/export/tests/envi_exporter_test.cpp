/*
 * Exports small synthetic measurements through the ENVI exporter and checks the pair it writes: a
 * raw sample file without extension and a text header beside it. Each test builds a measurement
 * with shot() and ramp(), applies an exporter from the fixture that writes into folder D below
 * root, and reads the files back as bytes. Where the GDAL tools are installed, they read the same
 * pair as a second opinion. Exporter and read-back helpers share root, so a test that exports more
 * than once either clears it or counts on the earlier pair being there.
 */
#include "export_readers.hpp"
#include "export_shots.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/export/envi_exporter.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/file_size_limit.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vexlar::processing {
namespace {

using namespace test;
using names_t = std::vector<std::string>;

// The scratch folder carries the running test's name, so tests of this fixture do not meet each
// other's files.
class EnviExporterTest : public ::testing::Test {
protected:
    void SetUp() override { root = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name()); }

    // Each call builds a new exporter for the same folder D. D is not made here; apply has to
    // create it, also after a test has removed root.
    EnviExporter exporter(settings_fields const& fields = {}) const {
        return EnviExporter(export_settings(root / "D", fields), std::make_shared<EnviExportSettings const>());
    }

    std::string header_of(std::string const& base) const { return file_bytes(root / "D" / (base + ".hdr")); }

    fs::path root;
};

// Matches whole lines only, so "data type = 1" is not found in "data type = 12". The newline put
// in front lets the very first line match; a last line without a newline at its end does not
// count.
bool has_line(std::string const& text, std::string const& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(EnviExporterTest, WritesTheHeaderLineByLine) {
    auto const cube = ramp<float>(3, 2, 3);
    shot_fields fields;
    fields.comment = "c";
    auto measurement = shot(cube, fields, {450, 500, 550});
    // The pan has the cube's 3 by 2 pixels but holds 16-bit integers. The file has a single sample
    // type, so the pan comes out as Float32 like the cube, as the first of four bands.
    measurement->addDataElement("pan", {ramp<std::uint16_t>(3, 2, 1)});
    ASSERT_TRUE(exporter({.add_pan = true}).apply(measurement));
    EXPECT_EQ(files_below(root), (names_t{"D/m1_ref", "D/m1_ref.hdr"}));
    EXPECT_EQ(header_of("m1_ref"),
              "ENVI\n"
              "description = {\n"
              " Date: 2023-11-14, \n"
              " Time: 22:13:20.123UTC, \n"
              " Serial: S1, \n"
              " Comment: exp. 12.5 ms (main) c}\n"
              "\n"
              "samples =3\n"
              "lines   =2\n"
              "bands   =4\n"
              "header offset = 0\n"
              "file type = ENVI Standard\n"
              "data type = 4\n"
              "interleave = BIP\n"
              "sensor type = Vexlar P\n"
              "z plot average = {1,1}\n"
              "default stretch  = square root\n"
              "z plot titles = {wavelength [nm]!N, reflectance [%*100]}\n"
              "byte order = 0\n"
              "bbl= {0,1,1,1}\n"
              "Wavelength = {0,450,500,550}\n"
              "band names = {PAN,450nm,500nm,550nm}\n"
              "wavelength units = nm\n");
    // Six pixels of four bands at 4 bytes each make 96 bytes, with nothing before or after the
    // samples.
    EXPECT_EQ(file_bytes(root / "D/m1_ref").size(), 3u * 2u * 4u * sizeof(float));

    // Comes after the byte checks, so these still run on a machine without GDAL.
    HSPEX_SKIP_WITHOUT_TOOLS("gdalinfo", "gdallocationinfo");
    std::string const info = tool_output("gdalinfo", {(root / "D/m1_ref").string()});
    for (std::string const expected : {"Driver: ENVI/ENVI .hdr Labelled", "Size is 3, 2", "Band_1=PAN (0 nm)"})
        EXPECT_NE(info.find(expected), std::string::npos) << expected << "\n" << info;
    for (int band = 1; band <= 4; ++band)
        EXPECT_NE(info.find("Band " + std::to_string(band) + " Block=3x1 Type=Float32"), std::string::npos) << info;
    // Pixel (1, 0): the pan's sample, then the cube's three.
    auto const* samples = static_cast<float const*>(cube->get_const_anonymous());
    // Samples are interleaved by pixel, so pixel 1 of the three-band cube starts at index 3 and
    // holds 3, 4 and 5. The tool prints one line per band, and ends_with compares the last three,
    // after the pan's line.
    std::ostringstream expected;
    expected << samples[3] << "\n" << samples[4] << "\n" << samples[5] << "\n";
    std::string const values = tool_output("gdallocationinfo", {"-valonly", (root / "D/m1_ref").string(), "1", "0"});
    EXPECT_TRUE(values.ends_with(expected.str())) << values;
}

TEST_F(EnviExporterTest, WritesTheArrayAsStoredWithItsTypeCode) {
    struct case_t {
        std::shared_ptr<data::IGenericData const> cube;
        std::string code, gdal_type;
    };
    // The largest cube has 640 * 512 * 25 = 8,192,000 samples, so a big write is covered along
    // with the small ones. The two strings are the header's type code and GDAL's name for the same
    // type.
    for (auto const& [cube, code, gdal_type] : std::vector<case_t>{
             {ramp<std::uint16_t>(640, 512, 25), "12", "UInt16"},
             {ramp<std::uint32_t>(7, 5, 3), "13", "UInt32"},
             {ramp<std::uint8_t>(7, 5, 3), "1", "Byte"},
             {ramp<float>(7, 5, 3), "4", "Float32"},
         }) {
        // All cases write m1_ref, so without this a case that wrote nothing would be judged by the
        // pair of the case before.
        fs::remove_all(root);
        ASSERT_TRUE(exporter().apply(shot(cube)));
        std::string const data = file_bytes(root / "D/m1_ref");
        // length() counts samples and bytes() is the size of one. The assertion stops the test
        // here because the next line reads data.size() bytes from the array and must not run past
        // its end.
        ASSERT_EQ(data.size(), cube->length() * cube->bytes());
        EXPECT_EQ(data, std::string(static_cast<char const*>(cube->get_const_anonymous()), data.size()));
        EXPECT_TRUE(has_line(header_of("m1_ref"), "data type = " + code)) << code;
        // Moves on to the next case instead of skipping, since a skip would end the test before
        // the remaining types are compared.
        if (!hspex_test::missing_tools({"gdalinfo"}).empty()) continue;
        std::string const info = tool_output("gdalinfo", {(root / "D/m1_ref").string()});
        // The space at the end keeps "Band 3" from matching "Band 30".
        std::string const last = "Band " + std::to_string(cube->getChannels()) + " ";
        EXPECT_NE(info.find(last), std::string::npos) << info;
        EXPECT_NE(info.find("Type=" + gdal_type), std::string::npos) << info;
    }
    // The pair left over is that of the last case, the float cube: 7 * 5 * 3 samples of 4 bytes,
    // 420 bytes.
    EXPECT_EQ(fs::file_size(root / "D/m1_ref"), 7u * 5u * 3u * 4u);
}

// A reader divides the stored samples by the header's reflectance scale factor (1 when there is none).
double reflectance_read_back(std::string const& header, std::string const& data, bool is_float) {
    double scale = 1.0;
    // The newline in front ties the key to the start of a line. std::stod stops at the first
    // character that is not part of the number, so the rest of the header after it does no harm.
    std::string const key = "\nreflectance scale factor = ";
    if (auto const at = header.find(key); at != std::string::npos) scale = std::stod(header.substr(at + key.size()));
    if (is_float) {
        float value = 0.0f;
        // Copied rather than cast, since the string's bytes need not be aligned for a float. Only
        // the first sample is read, so data must hold at least one.
        std::memcpy(&value, data.data(), sizeof value);
        return value / scale;
    }
    std::uint16_t value = 0;
    std::memcpy(&value, data.data(), sizeof value);
    return value / scale;
}

TEST_F(EnviExporterTest, OnlyIntegerReflectanceIsScaled) {
    struct case_t {
        char const* what;
        std::shared_ptr<data::IGenericData const> cube;
        bool scaled;
    };
    // Both cubes mean a reflectance of 0.25: the float stores it directly, the integer as 2500
    // with a factor of 10000. Twelve samples in 2 rows and 3 channels give 2 columns.
    std::vector<case_t> const cases{
        {"float", hspex_test::array_of<float>(std::vector<float>(12, 0.25f), 2, 3)->freeze(), false},
        {"uint16", hspex_test::array_of<std::uint16_t>(std::vector<std::uint16_t>(12, 2500), 2, 3)->freeze(), true},
    };
    for (auto const& [what, cube, scaled] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(root);
        ASSERT_TRUE(exporter().apply(shot(cube)));
        std::string const header = header_of("m1_ref");
        EXPECT_EQ(has_line(header, "reflectance scale factor = 10000"), scaled) << header;
        EXPECT_TRUE(has_line(header, "z plot titles = {wavelength [nm]!N, reflectance [%*100]}")) << header;
        // In these cases exactly the unscaled cube is the float one, so !scaled also tells the
        // reader which type to take.
        EXPECT_DOUBLE_EQ(reflectance_read_back(header, file_bytes(root / "D/m1_ref"), !scaled), 0.25);
    }
}

TEST_F(EnviExporterTest, DescribesPreviewsTimesScalesAndTheFullPan) {
    shot_fields fields;
    fields.mode = data::CaptureMode::Preview;
    // 1.000123456 seconds after the epoch: the header shows milliseconds, so .000 is left of the
    // fraction.
    fields.captured = 1'000'123'456;
    auto measurement = shot(ramp<std::uint16_t>(2, 2, 3), fields);
    measurement->addDataElement("pan", {ramp<std::uint8_t>(10, 10, 1)});
    // The pan is 10 pixels wide, so a scale of 0.5 gives a cube of 5 samples per line although the
    // cube itself has 2. The full pan goes into a pair of its own and keeps its 10 samples.
    ASSERT_TRUE(exporter({.pan_scale = 0.5, .add_fullres_pan = true}).apply(measurement));
    EXPECT_EQ(files_below(root), (names_t{"D/m1", "D/m1.hdr", "D/m1_full_pan", "D/m1_full_pan.hdr"}));
    std::string const cube_header = header_of("m1");
    // For a preview the stretch line is followed directly by the byte order; the z plot titles
    // that a reflectance cube has between them are left out.
    EXPECT_NE(cube_header.find("default stretch  = square root\nbyte order = 0\n"), std::string::npos);
    EXPECT_TRUE(has_line(cube_header, " Date: 1970-01-01, "));
    EXPECT_TRUE(has_line(cube_header, " Time: 00:00:01.000UTC, "));
    EXPECT_TRUE(has_line(cube_header, "z plot average = {2,2}")) << cube_header;
    EXPECT_TRUE(has_line(cube_header, "samples =5")) << cube_header;
    std::string const pan_header = header_of("m1_full_pan");
    // The pan keeps its own 8-bit type here, and its bbl entry is 1, whereas a pan added to the
    // cube as a band gets 0.
    for (std::string const line : {"bands   =1", "band names = {PAN_FULLSCALE}", "Wavelength = {0}", "bbl= {1}",
                                   "z plot average = {1,1}", "samples =10", "data type = 1"})
        EXPECT_TRUE(has_line(pan_header, line)) << line << "\n" << pan_header;
}

TEST_F(EnviExporterTest, FlatFieldingIsLoggedAndNamed) {
    // Set up before the export so that the line logged during apply is caught. The unsupported
    // mode is only logged: apply still returns true and writes the pair.
    hspex_test::scoped_capture capture;
    shot_fields fields;
    fields.mode = data::CaptureMode::Cube_FlatFielding;
    ASSERT_TRUE(exporter().apply(shot(ramp<std::uint16_t>(2, 2, 2), fields)));
    EXPECT_TRUE(has_line(header_of("m1"), "z plot titles = FLAT FIELD NOT SUPPORTED"));
    EXPECT_TRUE(logged(capture.sink().entries(), common::level::error,
                       "CaptureMode 'FlatFielding' not support for ENVI export-"));
}

TEST_F(EnviExporterTest, KeepsOutsideTextsFromBreakingTheHeader) {
    // Braces delimit values in an ENVI header and line breaks end them, so each such character
    // turns into one space: "a}b\nc" becomes "a b c", and "{S\r1" becomes " S 1", which leaves two
    // spaces after "Serial:".
    shot_fields fields;
    fields.comment = "a}b\nc";
    fields.serial = "{S\r1";
    fields.product = "P\nQ";
    ASSERT_TRUE(exporter().apply(shot(ramp<std::uint16_t>(2, 2, 3), fields)));
    std::string const text = header_of("m1_ref");
    EXPECT_TRUE(has_line(text, " Comment: exp. 12.5 ms (main) a b c}")) << text;
    EXPECT_TRUE(has_line(text, " Serial:  S 1, ")) << text;
    EXPECT_TRUE(has_line(text, "sensor type = Vexlar P Q")) << text;
    HSPEX_SKIP_WITHOUT_TOOLS("gdalinfo");
    std::string const info = tool_output("gdalinfo", {(root / "D/m1_ref").string()});
    for (std::string const band : {"Band_1=450nm (450 nm)", "Band_2=460nm (460 nm)", "Band_3=470nm (470 nm)"})
        EXPECT_NE(info.find(band), std::string::npos) << band << "\n" << info;
}

TEST_F(EnviExporterTest, AFailureLeavesNoPartialFileAndThePairBeforeIt) {
    auto const small = ramp<std::uint16_t>(4, 4, 2);
    ASSERT_TRUE(exporter().apply(shot(small)));
    std::string const header_before = header_of("m1_ref");
    std::string const data_before = file_bytes(root / "D/m1_ref");
    {
        // The second cube needs 100 * 100 * 2 samples of 2 bytes, 40000 bytes, so its write fails
        // part of the way. It has the same name as the first pair, which must survive. The block
        // ends the limit before the test goes on writing.
        hspex_test::file_size_limit const limit(20000);
        EXPECT_THROW((void)exporter().apply(shot(ramp<std::uint16_t>(100, 100, 2))), common::exception_filesystem);
    }
    EXPECT_EQ(files_below(root), (names_t{"D/m1_ref", "D/m1_ref.hdr"}));
    EXPECT_EQ(header_of("m1_ref"), header_before);
    EXPECT_EQ(file_bytes(root / "D/m1_ref"), data_before);

    // A target folder that is a file.
    fs::remove_all(root / "D");
    // The temporary stream closes at the end of the statement, so D is a complete regular file
    // before the exporter meets it.
    std::ofstream(root / "D") << "x";
    EXPECT_THROW((void)exporter().apply(shot(small)), common::exception_filesystem);
    EXPECT_EQ(files_below(root), names_t{"D"});
}

TEST_F(EnviExporterTest, AMissingFullPanFailsAfterTheCubesPair) {
    // The cube's pair is written before the full pan is looked up, and it stays when the missing
    // pan raises.
    EXPECT_THROW((void)exporter({.add_fullres_pan = true}).apply(shot(ramp<std::uint16_t>(2, 2, 2))),
                 common::exception_invalid_state);
    EXPECT_EQ(files_below(root), (names_t{"D/m1_ref", "D/m1_ref.hdr"}));
}

}  // namespace
}  // namespace vexlar::processing
