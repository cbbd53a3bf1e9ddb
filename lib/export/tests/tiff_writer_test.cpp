/*
 * Calls writeTiffExif directly with generated pixel buffers and reads the files back with command
 * line tools. A test builds a measurement for the metadata and a picture for the samples, bundles
 * the picture with the options in an export_call and passes both to write(), which unpacks them
 * into the long argument list. The checks go from page layout and tags through EXIF, GPS and the
 * XMP packet to failures. Metadata sits on the pan page if there is one and otherwise on the last
 * page, so it matters which page a check reads.
 */
#include "hspex_test/processing_setup.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/xml_validator.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GPSData.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/StringData.h"
#include "vexlar/common/file_safety.hpp"
#include "vexlar/export/tiff_writer.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/file_size_limit.hpp"
#include "hspex_test/tool_runner.hpp"

#include "export_readers.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

namespace fs = std::filesystem;
using test::directories;
using test::exiftool;
using test::file_bytes;
using test::gdal_page;
using test::scratch;
using test::tag;
using test::tool_output;
using names_t = std::vector<std::string>;

// Nanoseconds since the Unix epoch. The whole seconds, 1700000000, are 2023-11-14 22:13:20 UTC,
// and the remaining 123456789 ns give the sub-second text "123" in the EXIF test.
constexpr std::int64_t capture_nanoseconds = 1'700'000'000'123'456'789;

// ---- what is written ---------------------------------------------------------------------------------------

struct measurement_fields {
    // Tests fill these fields by position, so their order is part of the interface: product,
    // serial, comment, integration time, capture time.
    std::string product = "Prod";
    std::string serial = "SN-7";
    std::string comment;
    double integration_ms = 12.5;
    std::int64_t captured = capture_nanoseconds;
};

// The constants are not arbitrary for the packet test: it expects 17 as SequenceNo and
// CaptureUUID, 4 as VideoNo, SessionNo and FlightUUID, 3 as Averages, and the texts "session_a"
// and "init_factory.xml". Change them in both places.
std::shared_ptr<data::Measurement> measurement(measurement_fields const& fields = {}) {
    return std::make_shared<data::Measurement>(
        "/tmp", "m1", fields.integration_ms, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{fields.product, fields.serial}),
        data::time_point(std::chrono::nanoseconds(fields.captured)), data::time_point(), "init_factory.xml", nullptr,
        nullptr, nullptr, nullptr, "", fields.comment, "session_a", 17u, 4u, 3, 1, data::Measurement::capability_set{},
        true, data::OperatingMode::Internal, std::nullopt);
}

// The mode travels in a Cube stored under the key "cube". That cube is built from null pointers
// and the mode alone, because the samples reach the writer through a separate buffer.
void set_capture_mode(data::Measurement& target, data::CaptureMode::CaptureMode mode) {
    target.addDataElement("cube",
                          {std::make_shared<data::ProcDataGen>(std::make_shared<data::Cube>(nullptr, nullptr, mode))});
}

// Samples whose value is their index, so that every page differs.
struct picture {
    // Samples are interleaved by pixel in host byte order: channel c of pixel p starts at byte (p
    // * channels + c) * sample_bytes.
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0, height = 0;
    std::uint64_t channels = 0;
    // The format is handed to the writer as a TIFF SampleFormat code: 1 unsigned, 2 signed, 3
    // floating point, 4 undefined. It is independent of T, so a test can label the same bytes
    // differently or pass a code outside this range.
    std::uint8_t sample_bytes = 0, format = 1;
};

// Sample i holds i % 251 + i / 7, cut to T. For i = 700 that is 198 + 100 = 298, which a uint8
// stores as 298 - 256 = 42.
template <class T>
picture picture_ramp(std::uint32_t width, std::uint32_t height, std::uint64_t channels, std::uint8_t format) {
    // The first factor is widened to size_t so that the product is not computed in 32 bits.
    std::size_t const count = std::size_t{width} * height * channels;
    std::vector<T> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<T>(i % 251 + i / 7);
    picture made{std::vector<std::uint8_t>(count * sizeof(T)), width, height, channels, sizeof(T), format};
    std::memcpy(made.bytes.data(), values.data(), made.bytes.size());
    return made;
}

// One channel of a picture, as its page holds it.
std::string channel_bytes(picture const& from, std::uint64_t channel) {
    // Picks one sample out of each pixel. With three channels of two bytes, channel 1 of pixel 2
    // starts at (2 * 3 + 1) * 2 = 14.
    std::string page;
    for (std::size_t pixel = 0; pixel < std::size_t{from.width} * from.height; ++pixel)
        page.append(
            reinterpret_cast<char const*>(from.bytes.data()) + (pixel * from.channels + channel) * from.sample_bytes,
            from.sample_bytes);
    return page;
}

// The constructor lets a test write just {image, names} and leave the later options at their
// defaults. The pictures are held by value, so the raw pointers that write() takes from them stay
// valid during the call.
struct export_call {
    export_call(picture image, names_t names, bool multi_channel = false, bool lzw = false,
                std::optional<picture> pan = std::nullopt, double pan_factor = 2.0)
        : image(std::move(image)),
          names(std::move(names)),
          multi_channel(multi_channel),
          lzw(lzw),
          pan(std::move(pan)),
          pan_factor(pan_factor) {}

    picture image;
    names_t names;
    bool multi_channel;
    bool lzw;
    std::optional<picture> pan;
    double pan_factor;
};

// Returns the writer's own count, which the tests compare with the sample bytes handed in, not
// with the file size. A 3 x 2 x 3 uint16 image and a 6 x 4 float pan give 36 + 96 = 132.
std::uint64_t write(std::shared_ptr<data::Measurement const> const& source, fs::path const& path,
                    export_call const& call) {
    // Without a pan the writer gets a null pointer and zeros for its size and type.
    picture const* pan = call.pan ? &*call.pan : nullptr;
    return writeTiffExif(source, path.string(), call.image.bytes.data(), call.image.width, call.image.height,
                         call.image.channels, call.image.sample_bytes, call.image.format, call.names,
                         call.multi_channel, call.lzw, call.pan_factor, pan ? pan->bytes.data() : nullptr,
                         pan ? pan->width : 0, pan ? pan->height : 0, pan ? pan->sample_bytes : 0,
                         pan ? pan->format : 0);
}

class TiffExport : public ::testing::Test {
protected:
    // Naming the folder after the running test keeps one test from finding the files of another.
    void SetUp() override { folder = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name()); }

    fs::path folder;
};

// ---- layouts and tags --------------------------------------------------------------------------------------

TEST_F(TiffExport, WritesOnePagePerChannel) {
    HSPEX_SKIP_WITHOUT_TOOLS("tiffdump", "gdal_translate");
    // The second image spans several blocks of the one pass that splits the channels.
    for (auto const& image : {picture_ramp<std::uint16_t>(3, 2, 3, 1), picture_ramp<std::uint16_t>(1000, 300, 31, 1)}) {
        fs::path const path = folder / ("bands_" + std::to_string(image.width) + ".tiff");
        names_t names;
        // Labels step by 50 nm, so channel 0 is "450nm" and channel 30 of the larger image is
        // "1950nm".
        for (std::uint64_t channel = 0; channel < image.channels; ++channel)
            names.push_back(std::to_string(450 + 50 * channel) + "nm");
        EXPECT_EQ(write(measurement(), path, {image, names}), image.bytes.size());

        auto const pages = directories(path);
        ASSERT_EQ(pages.size(), image.channels);
        for (std::size_t page = 0; page < pages.size(); ++page) {
            bool const last = page + 1 == pages.size();
            EXPECT_EQ(tag(pages[page], "PageNumber (297)"),
                      "2<" + std::to_string(page) + " " + std::to_string(image.channels) + ">");
            // A TIFF text counts its closing NUL, hence the size plus one: "450nm" is stored with
            // count 6.
            EXPECT_EQ(tag(pages[page], "PageName (285)"),
                      std::to_string(names[page].size() + 1) + "<" + names[page] + "\\0>");
            // Tag 700 holds the XMP packet and 34665 points to the EXIF directory. Without a pan
            // both belong to the last page and must be missing from the pages before it.
            EXPECT_EQ(tag(pages[page], "700 (0x2bc)").has_value(), last) << page;
            EXPECT_EQ(tag(pages[page], "34665 (0x8769)").has_value(), last) << page;
        }
        // Reading back the first, a middle and the last page is enough to catch a shift between
        // channels: pages 0, 1 and 2 of the small image, and 0, 15 and 30 of the large one.
        for (std::uint64_t const page : {std::uint64_t{0}, image.channels / 2, image.channels - 1})
            EXPECT_EQ(gdal_page(path, static_cast<int>(page)), channel_bytes(image, page)) << page;
    }
}

TEST_F(TiffExport, PutsThePanPageFirstWithTheMetadata) {
    HSPEX_SKIP_WITHOUT_TOOLS("tiffdump", "tiffinfo", "exiftool", "gdal_translate");
    fs::path const path = folder / "with_pan.tiff";
    auto const image = picture_ramp<std::uint16_t>(3, 2, 3, 1);
    auto const pan = picture_ramp<float>(6, 4, 1, 3);
    EXPECT_EQ(write(measurement(), path, {image, {"450nm", "500nm", "550nm"}, false, false, pan}),
              image.bytes.size() + pan.bytes.size());

    auto const pages = directories(path);
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(tag(pages[0], "ImageWidth (256)"), "1<6>");
    // The pan keeps its own size and sample type, here float, although the bands beside it are
    // uint16.
    EXPECT_EQ(tag(pages[0], "SampleFormat (339)"), "1<3>");
    EXPECT_EQ(tag(pages[0], "PageName (285)"), "9<pan_full\\0>");
    EXPECT_EQ(tag(pages[0], "PageNumber (297)"), "2<0 4>");
    EXPECT_TRUE(tag(pages[0], "700 (0x2bc)"));
    EXPECT_TRUE(tag(pages[0], "34665 (0x8769)"));
    // Page 0 already carries the metadata, so unlike in a file without a pan the last band page
    // must not have it.
    for (std::size_t page = 1; page < 4; ++page) {
        EXPECT_EQ(tag(pages[page], "PageNumber (297)"), "2<" + std::to_string(page) + " 4>");
        EXPECT_FALSE(tag(pages[page], "700 (0x2bc)"));
        EXPECT_FALSE(tag(pages[page], "34665 (0x8769)"));
    }
    EXPECT_EQ(gdal_page(path, 0), channel_bytes(pan, 0));
    // The pan shifts the bands by one, which puts channel 1 on page 2.
    EXPECT_EQ(gdal_page(path, 2), channel_bytes(image, 1));

    auto const exif = exiftool(path);
    // The caller names only the three bands. The writer adds the pan to both lists itself, with
    // wavelength 0 and label "PAN", so the entries line up with the pages.
    EXPECT_EQ(exif["Wavelength"], "0, 450, 500, 550");
    EXPECT_EQ(exif["Label"], "PAN, 450nm, 500nm, 550nm");
    EXPECT_EQ(exif["DataType"], "cube");

    // The metadata page of both layouts carries its packet (libtiff takes none once a page's samples are written).
    write(measurement(), folder / "no_pan.tiff", {image, {"450nm", "500nm", "550nm"}});
    for (fs::path const& written : {path, folder / "no_pan.tiff"}) {
        std::string const info = tool_output("tiffinfo", {written.string()});
        std::size_t packets = 0;
        // Each search starts one character after the previous hit. Counting the hits catches a
        // packet written twice as well as a missing one.
        for (auto at = info.find("XMLPacket (XMP Metadata):"); at != std::string::npos;
             at = info.find("XMLPacket (XMP Metadata):", at + 1))
            ++packets;
        EXPECT_EQ(packets, 1u) << written;
    }
}

TEST_F(TiffExport, PutsAllChannelsOnOnePage) {
    HSPEX_SKIP_WITHOUT_TOOLS("tiffdump");
    struct case_t {
        std::uint64_t channels;
        names_t names;
        std::map<std::string, std::optional<std::string>> tags;
    };
    std::string const seven_zeros = "7<0 0 0 0 0 0 0>";
    // Photometric 1 is greyscale and covers one sample, 2 is RGB and covers three; ExtraSamples
    // lists the others. So 2 channels leave one entry, 3 leave none and no tag, and 10 leave
    // seven. Ink names depend on the labels passed in: two labels of five characters, each with
    // its NUL, take 12 bytes.
    for (auto const& [channels, names, tags] : std::vector<case_t>{
             {2,
              {"450nm", "500nm"},
              {{"Photometric (262)", "1<1>"},
               {"ExtraSamples (338)", "1<0>"},
               {"InkNames (333)", "12<450nm\\0500nm\\0>"},
               {"NumberOfInks (334)", "1<2>"}}},
             {3,
              {},
              {{"Photometric (262)", "1<2>"}, {"ExtraSamples (338)", std::nullopt}, {"InkNames (333)", std::nullopt}}},
             {10,
              {},
              {{"SamplesPerPixel (277)", "1<10>"}, {"Photometric (262)", "1<2>"}, {"ExtraSamples (338)", seven_zeros}}},
             {300, {}, {{"SamplesPerPixel (277)", "1<300>"}, {"Photometric (262)", "1<2>"}}},
         }) {
        fs::path const path = folder / ("channels_" + std::to_string(channels) + ".tiff");
        auto const image = picture_ramp<std::uint8_t>(4, 3, channels, 1);
        EXPECT_EQ(write(measurement(), path, {image, names, true}), image.bytes.size());
        auto const pages = directories(path);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(tag(pages[0], "PageNumber (297)"), "2<0 1>");
        // The whole image must lie in a single strip, so the tag has one entry, for example 4 x 3
        // x 10 = 120 bytes for ten channels.
        EXPECT_EQ(tag(pages[0], "StripByteCounts (279)"), "1<" + std::to_string(image.bytes.size()) + ">");
        for (auto const& [name, value] : tags) EXPECT_EQ(tag(pages[0], name), value) << channels << " " << name;
    }
}

TEST_F(TiffExport, GdalReadsTheColourBandsAndTheExtraSamples) {
    HSPEX_SKIP_WITHOUT_TOOLS("gdalinfo");
    fs::path const path = folder / "ten.tiff";
    write(measurement(), path, {picture_ramp<std::uint8_t>(4, 3, 10, 1), {}, true});
    std::string const info = tool_output("gdalinfo", {path.string()});
    for (int band = 1; band <= 10; ++band) {
        // GDAL counts bands from 1. The first three take the RGB colours, and the samples listed
        // as extra are reported as Undefined.
        std::string const colour = band == 1 ? "Red" : band == 2 ? "Green" : band == 3 ? "Blue" : "Undefined";
        // The line break at the end of the searched text makes the colour match as a whole word,
        // and the block size of 4x3 confirms that one block spans the image.
        EXPECT_NE(info.find("Band " + std::to_string(band) + " Block=4x3 Type=Byte, ColorInterp=" + colour + "\n"),
                  std::string::npos)
            << band << "\n"
            << info;
    }
}

TEST_F(TiffExport, CompressesOnlyEightBitSamplesAndWritesSampleFormats) {
    HSPEX_SKIP_WITHOUT_TOOLS("tiffdump", "gdalinfo");
    struct case_t {
        picture image;
        std::string compression;
        std::string sample_format;
        std::string gdal_type;
    };
    // LZW is requested for every row, but only the uint8 row gets compression 5. Formats 0 and 9
    // are not valid codes and are written as 4, undefined, which GDAL reports as an unsigned type
    // of the same width.
    for (auto const& [image, compression, sample_format, gdal_type] : std::vector<case_t>{
             {picture_ramp<std::uint8_t>(8, 5, 2, 1), "1<5>", "1", "Byte"},
             {picture_ramp<std::uint16_t>(8, 5, 2, 1), "1<1>", "1", "UInt16"},
             {picture_ramp<std::uint32_t>(8, 5, 2, 4), "1<1>", "4", "UInt32"},
             {picture_ramp<float>(8, 5, 2, 3), "1<1>", "3", "Float32"},
             {picture_ramp<std::uint16_t>(8, 5, 2, 2), "1<1>", "2", "Int16"},
             {picture_ramp<std::uint16_t>(8, 5, 2, 0), "1<1>", "4", "UInt16"},
             {picture_ramp<std::uint16_t>(8, 5, 2, 9), "1<1>", "4", "UInt16"},
         }) {
        for (bool const multi_channel : {false, true}) {
            // The label holds both size and format because neither is unique alone: uint32 and
            // float are both four bytes wide, and the uint16 pictures differ only in format.
            std::string const label = std::to_string(image.sample_bytes) + "_" + std::to_string(image.format) +
                                      (multi_channel ? "_multi" : "_pages");
            fs::path const path = folder / (label + ".tiff");
            write(measurement(), path, {image, {}, multi_channel, true});
            for (auto const& page : directories(path)) {
                EXPECT_EQ(tag(page, "Compression (259)"), compression) << label;
                // One code per sample of the page.
                EXPECT_EQ(tag(page, "SampleFormat (339)"),
                          multi_channel ? "2<" + sample_format + " " + sample_format + ">" : "1<" + sample_format + ">")
                    << label;
            }
            EXPECT_NE(tool_output("gdalinfo", {path.string()}).find("Type=" + gdal_type), std::string::npos) << label;
            // With one page per channel, page 1 must hold exactly channel 1. For the uint8 picture
            // this also checks the way through LZW and back.
            if (!multi_channel) {
                EXPECT_EQ(gdal_page(path, 1), channel_bytes(image, 1)) << label;
            }
        }
    }
}

TEST_F(TiffExport, DescribesEveryPage) {
    HSPEX_SKIP_WITHOUT_TOOLS("tiffdump");
    struct case_t {
        measurement_fields fields;
        std::optional<std::string> model;
        std::optional<std::string> description;
        std::string serial;
    };
    // Empty texts are not treated alike. An empty product or comment drops its tag, while an empty
    // serial number is still written as a text of count 1, the NUL alone.
    for (auto const& [fields, model, description, serial] : std::vector<case_t>{
             {{"Prod", "SN-7", "", 12.5, capture_nanoseconds}, "5<Prod\\0>", std::nullopt, "5<SN-7\\0>"},
             {{"", "", "seen", 12.5, capture_nanoseconds}, std::nullopt, "5<seen\\0>", "1<\\0>"},
         }) {
        fs::path const path = folder / "described.tiff";
        // Taken before the write, as the reference for the DateTime check below.
        auto const started = std::chrono::system_clock::now();
        write(measurement(fields), path, {picture_ramp<std::uint16_t>(3, 2, 2, 1), {"450nm", "500nm"}});
        auto const assembly = data::AssemblyData::currentAssemblyData();
        std::string const software = "Vexlar Utils Core " + assembly->architecture + " " + assembly->operating_system +
                                     " " + assembly->version + " ";
        for (auto const& page : directories(path)) {
            EXPECT_EQ(tag(page, "Make (271)"), "7<Vexlar\\0>");
            EXPECT_EQ(tag(page, "50735 (0xc62f)"), serial);
            EXPECT_EQ(tag(page, "Model (272)"), model);
            EXPECT_EQ(tag(page, "ImageDescription (270)"), description);
            // Only the file name is stored, without its folder: 14 characters and the NUL give 15.
            EXPECT_EQ(tag(page, "DocumentName (269)"), "15<described.tiff\\0>");
            // tiffdump shows the start of long texts only.
            EXPECT_EQ(tag(page, "Software (305)").value_or("").substr(0, 27),
                      std::to_string(software.size() + 1) + "<" + software.substr(0, 24));
            auto const date_time = tag(page, "DateTime (306)").value_or("");
            // The length is asserted first, because substr(3, 19) would throw on the empty text
            // that stands for a missing tag. The 3 skips the count and bracket, and 19 is the
            // length of the date and time.
            ASSERT_EQ(date_time.size(), std::string("20<2026:01:01 00:00:00\\0>").size()) << date_time;
            std::tm calendar{};
            std::istringstream(date_time.substr(3, 19)) >> std::get_time(&calendar, "%Y:%m:%d %H:%M:%S");
            // timegm reads the fields as UTC, so a DateTime written in local time would fail
            // wherever the two differ.
            auto const written = std::chrono::system_clock::from_time_t(timegm(&calendar));
            // The tag holds whole seconds, so the time read back can lie slightly before the
            // start. The absolute difference allows for that and for a slow write.
            EXPECT_LE(std::chrono::abs(written - started), std::chrono::seconds(2)) << date_time;
        }
    }
}

TEST_F(TiffExport, SoftwareNamesTheRecordingSoftwareWithOneFinalBlank) {
    HSPEX_SKIP_WITHOUT_TOOLS("exiftool");
    fs::path const path = folder / "software.tiff";
    write(measurement(), path, {picture_ramp<std::uint8_t>(2, 2, 1, 1), {}});
    auto const assembly = data::AssemblyData::currentAssemblyData();
    // exiftool drops the final blank of a text; the byte count of the tag keeps it.
    EXPECT_EQ(exiftool(path)["Software"], "Vexlar Utils Core " + assembly->architecture + " " +
                                              assembly->operating_system + " " + assembly->version);
    std::string const bytes = file_bytes(path);
    // The NUL is part of the search text, so only a blank at the very end of the stored text
    // satisfies it.
    EXPECT_NE(bytes.find(assembly->version + " " + std::string(1, '\0')), std::string::npos);
}

// ---- EXIF and GPS ------------------------------------------------------------------------------------------

TEST_F(TiffExport, DescribesTheCaptureInTheExifDirectory) {
    HSPEX_SKIP_WITHOUT_TOOLS("exiftool");
    struct case_t {
        std::int64_t captured;
        std::string date_time;
        std::string sub_seconds;
    };
    // The second time is 7 ms after the full second and must give "007". Without the leading zeros
    // the digits would be read as a fraction of 0.7 s.
    for (auto const& [captured, date_time, sub_seconds] :
         {case_t{capture_nanoseconds, "2023:11:14 22:13:20", "123"},
          case_t{1'700'000'000'007'000'000, "2023:11:14 22:13:20", "007"}}) {
        fs::path const path = folder / "exif.tiff";
        write(measurement({"Prod", "SN-7", "", 12.5, captured}), path,
              {picture_ramp<std::uint16_t>(3, 2, 1, 1), {"450nm"}});
        auto const exif = exiftool(path);
        // 12.5 ms is 0.0125 s, which is 1/80.
        EXPECT_EQ(exif["ExposureTime"], "1/80");
        EXPECT_EQ(exif["ExifVersion"], "0232");
        EXPECT_EQ(exif["DateTimeOriginal"], date_time);
        EXPECT_EQ(exif["SubSecTimeOriginal"], sub_seconds);
        // This belongs to the time of writing, which the test cannot know, so only its width of
        // three digits is checked.
        EXPECT_EQ(exif["SubSecTime"].size(), 3u);
        EXPECT_EQ(exif["ColorSpace"], "Uncalibrated");
    }
}

TEST_F(TiffExport, WritesTheFirstGpsFixInKeyOrder) {
    HSPEX_SKIP_WITHOUT_TOOLS("exiftool", "tiffdump");
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // Takes latitude and longitude in signed decimal degrees, negative for south and west, and the
    // altitude in metres.
    auto const fix = [](double latitude, double longitude, double altitude) {
        return std::make_shared<data::GPSData>(latitude, longitude, altitude, data::time_point());
    };
    struct case_t {
        std::string label;
        std::vector<std::pair<std::string, data::Measurement::data_list>> items;
        std::map<std::string, std::string> expected;  // empty: no GPS directory
    };
    // In the first case the note and the empty list are passed over and c_gps wins over d_gps. The
    // sign moves into the Ref tags and the rest becomes degrees, minutes and seconds: 0.21 degrees
    // are 12.6 minutes, so 151.21 reads 151 deg 12' 36". One NaN or infinite component is enough
    // to leave out the whole GPS directory, not just its own tag.
    std::vector<case_t> const cases{
        {"south_east_below",
         {{"a_note", {std::make_shared<data::StringData>("x")}},
          {"b_empty", {}},
          {"c_gps", {fix(-33.5, 151.21, -12.5)}},
          {"d_gps", {fix(10, 10, 10)}}},
         {{"GPSVersionID", "2.2.0.0"},
          {"GPSLatitudeRef", "South"},
          {"GPSLatitude", "33 deg 30' 0.00\""},
          {"GPSLongitudeRef", "East"},
          {"GPSLongitude", "151 deg 12' 36.00\""},
          {"GPSAltitudeRef", "Below Sea Level"},
          {"GPSAltitude", "12.5 m"},
          {"GPSMapDatum", "WGS-84"}}},
        {"zero",
         {{"gps", {fix(0, 0, 0)}}},
         {{"GPSLatitudeRef", "North"},
          {"GPSLongitudeRef", "East"},
          {"GPSAltitudeRef", "Below Sea Level"},
          {"GPSAltitude", "0 m"}}},
        {"north_west_above",
         {{"gps", {fix(48.25, -2.5, 300)}}},
         {{"GPSLatitudeRef", "North"},
          {"GPSLongitudeRef", "West"},
          {"GPSLongitude", "2 deg 30' 0.00\""},
          {"GPSAltitudeRef", "Above Sea Level"},
          {"GPSAltitude", "300 m"}}},
        {"nan_latitude", {{"gps", {fix(nan, 1, 1)}}}, {}},
        {"infinite_altitude", {{"gps", {fix(1, 1, std::numeric_limits<double>::infinity())}}}, {}},
        {"no_fix", {{"note", {std::make_shared<data::StringData>("x")}}}, {}},
    };
    for (auto const& [label, items, expected] : cases) {
        // A new measurement for each case keeps the fix of one case from showing up in the next.
        auto const source = measurement();
        for (auto const& [key, list] : items) source->addDataElement(key, list);
        fs::path const path = folder / (label + ".tiff");
        write(source, path, {picture_ramp<std::uint16_t>(3, 2, 2, 1), {"450nm", "500nm"}});
        auto const pages = directories(path);
        ASSERT_EQ(pages.size(), 2u);
        // Tag 34853 points to the GPS directory. It is looked for on page 1, the last one, which
        // carries the metadata because there is no pan.
        EXPECT_EQ(tag(pages[1], "34853 (0x8825)").has_value(), !expected.empty()) << label;
        // The EXIF directory does not depend on a fix and must be there in all cases.
        EXPECT_TRUE(tag(pages[1], "34665 (0x8769)")) << label;
        auto const exif = exiftool(path);
        for (auto const& [name, value] : expected) EXPECT_EQ(exif[name], value) << label << " " << name;
        if (expected.empty()) {
            EXPECT_FALSE(exif.has("GPSVersionID")) << label;
        }
    }
}

// ---- the XMP packet ----------------------------------------------------------------------------------------

std::string xmp_of(fs::path const& path) { return tool_output("exiftool", {"-b", "-XMP", path.string()}); }

// Compares the packet character by character, so the order of the elements, the blanks between
// them and the number formats are all fixed. Any change to the packet has to be repeated in the
// list below.
TEST_F(TiffExport, BuildsTheXmpPacketInItsOrder) {
    HSPEX_SKIP_WITHOUT_TOOLS("exiftool");
    auto const source = measurement({"Prod", "SN-7", "hello", 12.5, capture_nanoseconds});
    set_capture_mode(*source, data::CaptureMode::Cube_Reflectance);
    source->addDataElement("settings", {std::make_shared<data::StringData>("on")});
    fs::path const path = folder / "packet.tiff";
    // No pan picture is passed, yet the factor 1.5 must still appear in the packet, printed with
    // six decimals.
    write(source, path, {picture_ramp<std::uint16_t>(3, 2, 2, 1), {"450nm", "500nm"}, false, false, std::nullopt, 1.5});

    std::string const vexlar = common::library_namespace("/xmp/Vexlar/");
    std::string const camera = common::library_namespace("/xmp/Camera/1.0/");
    // RDF forms a full name by appending the element name to the namespace, so without the final
    // slash the two would run together.
    ASSERT_EQ(vexlar.back(), '/');
    ASSERT_EQ(camera.back(), '/');
    // The wavelengths are the band labels without "nm". Several values appear twice under
    // different names: the product as ProductName and RigName, the bands in both namespaces. The
    // StringData added under the key "settings" turns into an element of that name.
    std::string const parts_in_order[] = {
        "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>",
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 5.1.2\">    "
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"> ",
        "<rdf:Description xmlns:Vexlar=\"" + vexlar + "\" xmlns:Camera=\"" + camera + "\">",
        "<Vexlar:ProductName>Prod</Vexlar:ProductName>",
        "<Vexlar:SerialNumber>SN-7</Vexlar:SerialNumber>",
        "<Vexlar:CalibrationFile>init_factory.xml</Vexlar:CalibrationFile>",
        "<Vexlar:Comment>hello</Vexlar:Comment>",
        "<Vexlar:Wavelength><rdf:Seq><rdf:li>450</rdf:li><rdf:li>500</rdf:li> </rdf:Seq></Vexlar:Wavelength>",
        "<Vexlar:Label><rdf:Seq><rdf:li>450nm</rdf:li><rdf:li>500nm</rdf:li> </rdf:Seq></Vexlar:Label>",
        "<Vexlar:Averages>3</Vexlar:Averages>",
        "<Vexlar:SessionName>session_a</Vexlar:SessionName>",
        "<Vexlar:VideoNo>4</Vexlar:VideoNo>",
        "<Vexlar:SessionNo>4</Vexlar:SessionNo>",
        "<Vexlar:SequenceNo>17</Vexlar:SequenceNo>",
        "<Vexlar:DataType>cube</Vexlar:DataType>",
        "<Vexlar:ProcessingMode>Cube_Reflectance</Vexlar:ProcessingMode>",
        "<Vexlar:PanFactor>1.500000</Vexlar:PanFactor>",
        "<Vexlar:ValueType>reflectance</Vexlar:ValueType><Vexlar:ValueUnit>%</Vexlar:ValueUnit>"
        "<Vexlar:ReferenceValue100>10000</Vexlar:ReferenceValue100>",
        "<Vexlar:settings>on</Vexlar:settings>",
        "<Camera:CentralWavelength><rdf:Seq><rdf:li>450</rdf:li><rdf:li>500</rdf:li> "
        "</rdf:Seq></Camera:CentralWavelength>",
        "<Camera:BandName><rdf:Seq><rdf:li>450nm</rdf:li><rdf:li>500nm</rdf:li> </rdf:Seq></Camera:BandName>",
        "<Camera:RigName>Prod</Camera:RigName>",
        "<Camera:RigCameraIndex>0</Camera:RigCameraIndex>",
        "<Camera:RigRelatives>0, 0, 0</Camera:RigRelatives>",
        "<Camera:FlightUUID>4</Camera:FlightUUID>",
        "<Camera:CaptureUUID>17</Camera:CaptureUUID>",
        "</rdf:Description>",
        "   </rdf:RDF></x:xmpmeta>",
        "<?xpacket end=\"r\"?>",
    };
    // The parts are joined without a separator, so each blank between elements has to be in the
    // list itself.
    std::string expected;
    for (auto const& text : parts_in_order) expected += text;
    EXPECT_EQ(xmp_of(path), expected);
}

TEST_F(TiffExport, EscapesTextsAndLeavesOutKeysThatAreNoNames) {
    HSPEX_SKIP_WITHOUT_TOOLS("exiftool");
    // Product, comment, session name, element text and band label each carry characters that are
    // special in XML. exiftool undoes the escaping, so the expected values are the plain texts.
    auto const source = measurement({"A&B <1>", "SN-7", "a<b&c", 12.5, capture_nanoseconds});
    set_capture_mode(*source, data::CaptureMode::Cube_Raw);
    source->set_sessionName("s'q\"");
    source->addDataElement("note", {std::make_shared<data::StringData>("x&y")});
    source->addDataElement("settings_proc", {std::make_shared<data::StringData>("<proc a=\"1\"/>")});
    // The key becomes an element name, and a blank is not allowed in one. The entry must be
    // dropped without harming the rest of the packet.
    source->addDataElement("bad key", {std::make_shared<data::StringData>("z")});
    fs::path const path = folder / "escaped.tiff";
    write(source, path, {picture_ramp<std::uint16_t>(3, 2, 1, 1), {"4&0nm"}});

    auto const exif = exiftool(path);
    // exiftool warns about a packet it cannot parse cleanly, so an empty text here shows that the
    // packet is well formed to it.
    EXPECT_EQ(exif.warnings, "");
    EXPECT_EQ(exif["Comment"], "a<b&c");
    EXPECT_EQ(exif["ProductName"], "A&B <1>");
    EXPECT_EQ(exif["RigName"], "A&B <1>");
    EXPECT_EQ(exif["SessionName"], "s'q\"");
    // exiftool capitalises the first letter of tags it has no definition for, so the key "note" is
    // read back as "Note".
    EXPECT_EQ(exif["Note"], "x&y");
    EXPECT_EQ(exif["Settings_proc"], "<proc a=\"1\"/>");
    EXPECT_EQ(exif["Label"], "4&0nm");
    EXPECT_EQ(xmp_of(path).find("bad key"), std::string::npos);
}

TEST_F(TiffExport, DescribesPointSpectraByTheirKey) {
    HSPEX_SKIP_WITHOUT_TOOLS("exiftool");
    // Two wavelengths with their values, followed by the exposure time 3.5 that the test expects
    // under the key "ambient".
    auto const spectrum = std::make_shared<data::PointSpectrumData>(std::vector<std::uint32_t>{500, 600},
                                                                    std::vector<float>{0.5f, 0.25f}, 3.5, 0.0);
    for (std::string const key : {"ambient_correction", "ambient"}) {
        auto const source = measurement();
        set_capture_mode(*source, data::CaptureMode::Cube_Raw);
        source->addDataElement(key, {spectrum});
        fs::path const path = folder / (key + ".tiff");
        write(source, path, {picture_ramp<std::uint16_t>(3, 2, 1, 1), {"450nm"}});
        auto const exif = exiftool(path);
        bool const correction = key == "ambient_correction";
        std::string const prefix = correction ? "AmbientCorrection" : "Ambient";
        EXPECT_EQ(exif[prefix + "Wavelength"], "500nm, 600nm") << key;
        EXPECT_EQ(exif[prefix + "Value"], "0.500000, 0.250000") << key;
        // Both keys yield wavelengths and values, but only the plain ambient spectrum also gives
        // its exposure time.
        EXPECT_EQ(exif.has("AmbientExposureTime"), !correction) << key;
        if (!correction) {
            EXPECT_EQ(exif["AmbientExposureTime"], "3.500000");
        }
        // The tags of the other key must not appear, so one spectrum is described under one prefix
        // only.
        EXPECT_EQ(exif.has(correction ? "AmbientWavelength" : "AmbientCorrectionWavelength"), false) << key;
    }
}

TEST_F(TiffExport, DescribesTheValuesOfEachCaptureMode) {
    HSPEX_SKIP_WITHOUT_TOOLS("exiftool");
    struct case_t {
        data::CaptureMode::CaptureMode mode;
        std::string name, type, unit, reference;
    };
    // "<absent>" marks a tag that the file must not have. Raw and dark-subtracted cubes share
    // their description, only reflectance has a reference value, and flat fielding has no value
    // tags at all although its mode is still named.
    for (auto const& [mode, name, type, unit, reference] : std::vector<case_t>{
             {data::CaptureMode::Cube_Raw, "Cube_Raw", "raw counts", "a.u.", "<absent>"},
             {data::CaptureMode::Cube_DarkSubtract, "Cube_DarkSubtract", "raw counts", "a.u.", "<absent>"},
             {data::CaptureMode::Cube_Reflectance, "Cube_Reflectance", "reflectance", "%", "10000"},
             {data::CaptureMode::Cube_SpectralRadiance, "Cube_SpectralRadiance", "spectral radiance",
              "W / m2  / sr / um", "<absent>"},
             {data::CaptureMode::Cube_FlatFielding, "Cube_FlatFielding", "<absent>", "<absent>", "<absent>"},
         }) {
        auto const source = measurement();
        set_capture_mode(*source, mode);
        fs::path const path = folder / (name + ".tiff");
        write(source, path, {picture_ramp<std::uint16_t>(3, 2, 1, 1), {"450nm"}});
        auto const exif = exiftool(path);
        EXPECT_EQ(exif["ProcessingMode"], name);
        EXPECT_EQ(exif["ValueType"], type) << name;
        EXPECT_EQ(exif["ValueUnit"], unit) << name;
        EXPECT_EQ(exif["ReferenceValue100"], reference) << name;
    }
}

TEST_F(TiffExport, NamesBandsAndTheKindOfData) {
    HSPEX_SKIP_WITHOUT_TOOLS("exiftool");
    auto const source = measurement();
    set_capture_mode(*source, data::CaptureMode::Cube_Raw);
    source->addDataElement("note", {std::make_shared<data::StringData>("kept")});
    source->addDataElement("ambient", {std::make_shared<data::PointSpectrumData>(std::vector<std::uint32_t>{500},
                                                                                 std::vector<float>{1}, 1, 0)});
    fs::path const bands = folder / "bands.tiff";
    // The label "PAN" becomes wavelength 0, "450nm" loses its unit, and "x" is passed on
    // unchanged. A pan label among the bands also changes the data type from "cube" to
    // "other+cube".
    write(source, bands, {picture_ramp<std::uint16_t>(3, 2, 3, 1), {"PAN", "450nm", "x"}});
    auto const cube = exiftool(bands);
    EXPECT_EQ(cube["Wavelength"], "0, 450, x");
    EXPECT_EQ(cube["CentralWavelength"], "0, 450, x");
    EXPECT_EQ(cube["DataType"], "other+cube");
    EXPECT_EQ(cube["RigCameraIndex"], "0");

    fs::path const pan_only = folder / "pan_only.tiff";
    // A single channel without labels is described as a pan image: the type is "other" and the
    // camera index 1. It uses the same source as above, so the tags listed below are missing
    // because of the call and not for lack of data.
    write(source, pan_only, {picture_ramp<std::uint16_t>(6, 4, 1, 1), {}});
    auto const pan = exiftool(pan_only);
    EXPECT_EQ(pan["DataType"], "other");
    EXPECT_EQ(pan["RigCameraIndex"], "1");
    for (std::string const absent :
         {"ProcessingMode", "PanFactor", "ValueType", "ValueUnit", "Note", "AmbientWavelength", "Wavelength", "Label",
          "CentralWavelength", "BandName", "PageName"})
        EXPECT_FALSE(pan.has(absent)) << absent;
}

// ---- failures ----------------------------------------------------------------------------------------------

std::vector<std::string> leftovers(fs::path const& folder) {
    // Collects the paths in this folder whose file name contains ".tmp-", the mark of a file still
    // being written. It does not look into subfolders.
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) names.push_back(entry.path().string());
    return names;
}

TEST_F(TiffExport, FailsWithoutLeavingAnythingBehind) {
    std::string const old_bytes = "an earlier export";
    auto const big = picture_ramp<std::uint16_t>(200, 100, 10, 1);  // 400 kB
    struct case_t {
        std::string label;
        fs::path target;
        bool multi_channel;
        // Without a limit the export has to fail because of its path alone.
        std::optional<rlim_t> size_limit;
        std::string reason;
    };
    fs::create_directories(folder / "a_directory.tiff");
    // The first two cases fail because of the target, the last two while samples are being
    // written. Both layouts are covered there, since only the paged one can report the page it
    // failed on.
    std::vector<case_t> const cases{
        {"missing folder", folder / "missing" / "x.tiff", false, std::nullopt, "No such file or directory"},
        {"directory", folder / "a_directory.tiff", false, std::nullopt, "Is a directory"},
        {"full, pages", folder / "existing.tiff", false, 200'000, "File too large"},
        {"full, one page", folder / "existing.tiff", true, 200'000, "File too large"},
    };
    for (auto const& [label, target, multi_channel, size_limit, reason] : cases) {
        // Written anew for each case, so that both size cases start from the same earlier file.
        if (target.filename() == "existing.tiff") std::ofstream(target, std::ios::binary) << old_bytes;
        // Log and standard error are caught separately. libtiff prints its errors to standard
        // error by default, so the empty check below shows that they are diverted.
        hspex_test::scoped_capture log;
        ::testing::internal::CaptureStderr();
        try {
            // The limit lives inside the try block and is gone before the checks that follow the
            // handlers.
            std::optional<hspex_test::file_size_limit> limit;
            if (size_limit) limit.emplace(*size_limit);
            write(measurement(), target, {big, {}, multi_channel});
            ADD_FAILURE() << label;
        } catch (common::exception_filesystem const& error) {
            std::string const text = get_msgid(error.message);
            // A long path is shortened in the message, which promises its text for messages.
            EXPECT_NE(text.find("'" + common::file_safety::path_text(target) + "')"), std::string::npos)
                << label << ": " << text;
            EXPECT_NE(text.find(reason), std::string::npos) << label << ": " << text;
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << label;
        if (target.filename() == "existing.tiff") {
            // A failed export must leave the earlier file byte for byte as it was, although
            // writing had already begun.
            EXPECT_EQ(file_bytes(target), old_bytes) << label;
            // The pages that fit the limit are written, so the failure comes at a later page.
            std::string const failure = "Failed to write Tiff file '" + target.string() + "'";
            // Pages count from 0 and take 200 x 100 x 2 = 40000 bytes each. Four pages fit below
            // 200000 bytes; the fifth, number 4, would bring the samples alone to 200000, and the
            // other file contents push it over.
            std::string const logged = multi_channel ? failure + "." : failure + " at page number 4.";
            EXPECT_EQ(std::ranges::count(log.texts(), logged), 1) << label;
        }
        // A directory in the target's place must be neither removed nor replaced.
        EXPECT_TRUE(fs::is_directory(folder / "a_directory.tiff"));
        EXPECT_EQ(leftovers(folder), std::vector<std::string>{}) << label;
    }
}

TEST_F(TiffExport, RefusesImpossibleImagesBeforeWriting) {
    auto const image = picture_ramp<std::uint16_t>(3, 2, 3, 1);
    struct case_t {
        std::string label;
        export_call call;
    };
    // SamplesPerPixel is a 16-bit value, so 65535 is the most one page can describe. The case
    // therefore asks for all 70000 channels on one page.
    picture huge_count = picture_ramp<std::uint8_t>(1, 1, 70'000, 1);
    picture empty = image;
    // Only the width is cleared and the buffer keeps its bytes, so the refusal has to come from
    // the dimensions.
    empty.width = 0;
    // An empty list of names is accepted elsewhere, but a list shorter than the channels is not:
    // here two labels stand against three channels.
    for (auto const& [label, call] : std::vector<case_t>{
             {"too few band names", {image, {"450nm", "500nm"}}},
             {"more than 65535 channels", {huge_count, {}, true}},
             {"no pixels", {empty, {}}},
         }) {
        fs::path const path = folder / "refused.tiff";
        EXPECT_THROW(write(measurement(), path, call), common::exception_invalid_argument) << label;
        EXPECT_FALSE(fs::exists(path)) << label;
        // The refusal must come before a temporary file is created, or at least leave none.
        EXPECT_EQ(leftovers(folder), std::vector<std::string>{}) << label;
    }
}

TEST_F(TiffExport, ReplacesAnExistingFileWithItsPermissions) {
    fs::path const path = folder / "again.tiff";
    std::ofstream(path) << "old";
    // Read and write for the owner and read for the group, 0640, differs from the usual 0644 of a
    // new file, so the check below notices if the mode is not carried over.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto const image = picture_ramp<std::uint16_t>(3, 2, 1, 1);
    EXPECT_EQ(write(measurement(), path, {image, {}}), image.bytes.size());
    // Comparing the content as well shows that the file was really replaced and not merely left
    // with its old mode.
    EXPECT_NE(file_bytes(path), "old");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
}

}  // namespace
}  // namespace vexlar::processing
