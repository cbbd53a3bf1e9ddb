/*
 * Runs a view exporter end to end on tiny synthetic measurements and checks the files it leaves on
 * disk. A plug-in document is assembled from text fragments, turned into settings and an exporter,
 * and applied to a 2 × 2 × 3 cube whose results can be worked out by hand; the written CSV and
 * TIFF files are then listed and read back. The tests share a scratch folder with the export
 * target D inside it, so a stray file beside D also shows up in a listing. Loops over cases empty
 * that folder first, since listings are compared as a whole.
 */
#include "export_readers.hpp"
#include "export_shots.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/common/xml_validator.hpp"
#include "vexlar/export/view_exporter.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/file_size_limit.hpp"
#include "hspex_test/gate.hpp"
#include "hspex_test/refusal.hpp"

#include <fstream>
#include <locale>
#include <thread>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;
using common::level;
using hspex_test::expect_refused;
using names_t = std::vector<std::string>;

// The body goes in unescaped, so a test can pass malformed or schema-breaking XML and reach the
// loader's error paths.
std::string plugin_document(std::string const& body, std::string const& name) {
    return "<userplugin xmlns=\"" + common::library_namespace("/user/plugin/userplugin.xsd") +
           "\"><configuration name=\"" + name + R"(" plugin_version="1.0" required_engine_version="3.2.0">)" + body +
           "</configuration></userplugin>";
}

// The mean m over 500 to 600 nm; its gray image and m - 2.
std::string const fixture_body = R"(<input id="lo" type="wavelength">500</input>
    <input id="hi" type="wavelength">600</input>
    <evaluate id="m"><range ref_min="lo" ref_max="hi"/></evaluate>
    <output_image id="img"><gray colormap="gray" min="0" max="255"><variable ref="m"/></gray></output_image>
    <output_data id="avg"><operator type="subtract"><variable ref="m"/><value>2</value></operator></output_data>)";

// The attributes are pasted in verbatim, which lets a case leave out the id or add show="false".
std::string image_of_m(std::string const& attributes) {
    return "<output_image " + attributes +
           R"(><gray colormap="gray" min="0" max="255"><variable ref="m"/></gray></output_image>)";
}

// Holds no output element, so a document built from it exports just what the test appends.
std::string const inputs_and_m = R"(<input id="lo" type="wavelength">500</input>
    <input id="hi" type="wavelength">600</input>
    <evaluate id="m"><range ref_min="lo" ref_max="hi"/></evaluate>)";

// A float cube 2 × 2 × 3 at 500, 550 and 600 nm, element (p, c) = 10c + p + offset.
std::shared_ptr<data::IGenericData const> small_cube(float offset = 0) {
    // Pixels form the outer loop and channels the inner one, so the three channel values of a
    // pixel lie next to each other. Pixel 1 gives 1, 11, 21 without an offset.
    std::vector<float> values;
    for (int p = 0; p < 4; ++p)
        for (int c = 0; c < 3; ++c) values.push_back(static_cast<float>(10 * c + p) + offset);
    return hspex_test::array_of<float>(values, 2, 3)->freeze();
}

// The wavelengths match the three channels, and 500 to 600 nm takes in each of them. With no
// offset the mean for pixel p is therefore (p + 10+p + 20+p) / 3 = 10 + p, and an offset shifts it
// by the same amount.
measurement_ptr view_shot(shot_fields const& fields = named("scan01"), float offset = 0) {
    return shot(small_cube(offset), fields, {500, 550, 600});
}

// A uint8 pan of 4 × 4.
std::shared_ptr<data::IGenericData const> small_pan() { return ramp<std::uint8_t>(4, 4, 1); }

class ViewExporterTest : public ::testing::Test {
protected:
    // The folder is named after the running test, so tests of this fixture do not see each other's
    // files.
    void SetUp() override { root = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name()); }

    // Builds a new exporter on each call. Errors in the plug-in text or the settings surface here
    // or in apply, which is why refusal tests put both inside the checked expression.
    ViewExporter exporter(settings_fields const& fields = {}, std::string const& body = fixture_body,
                          std::string const& name = "fixture") const {
        return ViewExporter(export_settings(root / "D", fields),
                            std::make_shared<ViewExportSettings const>(plugin_document(body, name)));
    }

    fs::path root;
};

TEST_F(ViewExporterTest, WritesTheImageAsTiffAndTheDataAsCsv) {
    // Files of an earlier export are replaced.
    fs::create_directories(root / "D");
    // The old text is longer than the new 14 bytes, so a file overwritten in place without
    // truncation would keep a tail and fail the comparison.
    std::ofstream(root / "D/scan01fixture_avg.csv") << "stale text that is longer than the new";
    std::ofstream(root / "D/scan01_fixture_img.tiff") << "stale";
    EXPECT_TRUE(exporter().apply(view_shot()));
    // Expected names stand in byte order, where '_' sorts before lower-case letters; the image
    // therefore precedes the CSV here and in the other lists.
    EXPECT_EQ(files_below(root), (names_t{"D/scan01_fixture_img.tiff", "D/scan01fixture_avg.csv"}));
    // m is 10, 11, 12, 13 for the four pixels, and the data output subtracts 2. Each value is
    // followed by a semicolon, the last in a row too.
    EXPECT_EQ(file_bytes(root / "D/scan01fixture_avg.csv"), "8;9;\n10;11;\n");
    // A little-endian TIFF starts with "II" and the number 42, which is the character '*'.
    EXPECT_TRUE(file_bytes(root / "D/scan01_fixture_img.tiff").starts_with("II*"));
}

TEST_F(ViewExporterTest, NamesFilesAfterMeasurementPluginAndOutput) {
    struct case_t {
        shot_fields fields;
        std::string plugin_name, body;
        fs::path given;  // the path handed to apply; empty: none
        names_t files;
    };
    // The cases in turn: a session file puts its stem before the measurement name, and an image
    // whose id equals the plug-in name carries that name once; an image without id gets no suffix,
    // and a three-channel result becomes one CSV per channel, numbered from 0; show="false" does
    // not stop a file from being written; a given path contributes its parent folder below D,
    // while its last part "x" is dropped.
    for (auto const& [fields, plugin_name, body, given, files] : std::vector<case_t>{
             {named("m7", data::CaptureMode::Cube_Reflectance, "/data/run1.vx3s"),
              "ndvi",
              inputs_and_m + image_of_m(R"(id="ndvi")") +
                  R"(<output_data id="stats"><variable ref="m"/></output_data>)",
              {},
              {"D/run1_m7_ndvi.tiff", "D/run1_m7ndvi_stats.csv"}},
             {named("scan01"),
              "veg",
              inputs_and_m + image_of_m("") + R"(<output_data id="idx"><cube/></output_data>)",
              {},
              {"D/scan01_veg.tiff", "D/scan01veg_idx_0.csv", "D/scan01veg_idx_1.csv", "D/scan01veg_idx_2.csv"}},
             {named("scan01"),
              "hidden",
              inputs_and_m + image_of_m(R"(id="i" show="false")") +
                  R"(<output_data id="d" show="false"><variable ref="m"/></output_data>)",
              {},
              {"D/scan01_hidden_i.tiff", "D/scan01hidden_d.csv"}},
             {named("scan01"),
              "fixture",
              fixture_body,
              "sub/x",
              {"D/sub/scan01_fixture_img.tiff", "D/sub/scan01fixture_avg.csv"}},
         }) {
        // The scratch folder itself goes too, so the export has to create the whole chain of
        // folders.
        fs::remove_all(root);
        auto const exported = exporter({}, body, plugin_name);
        auto const measurement = view_shot(fields);
        EXPECT_TRUE(given.empty() ? exported.apply(measurement) : exported.apply(measurement, given));
        EXPECT_EQ(files_below(root), files) << plugin_name;
    }
}

TEST_F(ViewExporterTest, RefusesNamesThatLeaveTheFolderBeforeWritingAnything) {
    struct name_case {
        std::string name;
        std::string folder;  // a session file gives the clean name of both
    };
    // The explicit length 3 keeps the embedded null character, which a plain literal would cut to
    // "a". The last two cases have a session file as their folder, so the check has to hold for
    // names built from a session too.
    for (auto const& [name, folder] : std::vector<name_case>{{"../x", "/tmp"},
                                                             {"a/b", "/tmp"},
                                                             {"..", "/tmp"},
                                                             {std::string("a\0b", 3), "/tmp"},
                                                             {"../m7", "/data/run1.vx3s"},
                                                             {"m7/..", "/data/run1.vx3s"}}) {
        fs::remove_all(root);
        fs::create_directories(root);
        EXPECT_THROW((void)exporter().apply(view_shot(named(name, data::CaptureMode::Cube_Reflectance, folder))),
                     common::exception_invalid_argument)
            << name << " in " << folder;
        EXPECT_EQ(files_below(root), names_t{}) << name;
        // The refusal comes before even the target folder is made, in contrast to a missing cube,
        // which leaves an empty D.
        EXPECT_FALSE(fs::exists(root / "D")) << name;
    }
}

// Decimal commas, as a German locale writes them, without depending on the locales installed.
struct comma_numbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

// Swaps the process-wide locale for the length of a scope. The destructor puts the old one back
// even when a failed assertion leaves the test early, so later tests still see decimal points.
class global_locale {
public:
    // std::locale::global installs the new locale and returns the one it replaces.
    explicit global_locale(std::locale const& locale) : previous(std::locale::global(locale)) {}
    ~global_locale() { std::locale::global(previous); }

private:
    std::locale previous;
};

TEST_F(ViewExporterTest, WritesCsvInTheGeneralNotationWithTheGlobalDecimalMark) {
    std::vector<float> const values = {1.0F, 0.5F, 2.25F, 0.0000001F, -1234567.0F, 123456.0F, 0.0001F, 1.0F / 3.0F};
    // The arguments after the data are rows, columns, channels and the channel to write. With two
    // channels, channel 0 takes elements 0, 2, 4 and 6; six significant digits turn -1234567 into
    // -1.23457e+06.
    write_csv_channel(root / "a.csv", values.data(), 2, 2, 2, 0);
    EXPECT_EQ(file_bytes(root / "a.csv"), "1;2.25;\n-1.23457e+06;0.0001;\n");
    write_csv_channel(root / "b.csv", values.data(), 2, 2, 2, 1);
    EXPECT_EQ(file_bytes(root / "b.csv"), "0.5;1e-07;\n123456;0.333333;\n");
    // With one channel the same buffer is read without gaps, so just its first four elements
    // appear.
    write_csv_channel(root / "one.csv", values.data(), 2, 2, 1, 0);
    EXPECT_EQ(file_bytes(root / "one.csv"), "1;0.5;\n2.25;1e-07;\n");
    {
        // The locale object takes ownership of the facet and deletes it, so the bare new needs no
        // matching delete.
        global_locale const german(std::locale(std::locale::classic(), new comma_numbers));
        write_csv_channel(root / "one.csv", values.data(), 2, 2, 1, 0);
    }
    // Only the decimal mark follows the locale. The separator stays a semicolon, which keeps "0,5"
    // one field.
    EXPECT_EQ(file_bytes(root / "one.csv"), "1;0,5;\n2,25;1e-07;\n");
    EXPECT_EQ(files_below(root), (names_t{"a.csv", "b.csv", "one.csv"}));
}

TEST_F(ViewExporterTest, WritesTheViewAsOneRgbPageWithItsMetadata) {
    HSPEX_SKIP_WITHOUT_TOOLS("tiffdump", "exiftool");
    ASSERT_TRUE(exporter().apply(view_shot()));
    auto const pages = directories(root / "D/scan01_fixture_img.tiff");
    ASSERT_EQ(pages.size(), 1u);
    // tiffdump prints a tag as count<values>. Together these four tags mean three samples per
    // pixel, RGB colour, 8 bits for each sample and no compression.
    EXPECT_EQ(tag(pages[0], "SamplesPerPixel (277)"), "1<3>");
    EXPECT_EQ(tag(pages[0], "Photometric (262)"), "1<2>");
    EXPECT_EQ(tag(pages[0], "BitsPerSample (258)"), "3<8 8 8>");
    EXPECT_EQ(tag(pages[0], "Compression (259)"), "1<1>");
    auto const exif = exiftool(root / "D/scan01_fixture_img.tiff");
    EXPECT_EQ(exif["DataType"], "other");
    EXPECT_EQ(exif["RigCameraIndex"], "1");
}

TEST_F(ViewExporterTest, WritesThePanFileFromTheFirstViewOrAtItsOwnSize) {
    HSPEX_SKIP_WITHOUT_TOOLS("tiffdump", "gdal_translate");
    std::string const two_images = inputs_and_m + image_of_m(R"(id="a")") + image_of_m(R"(id="b")");
    std::string const data_only = inputs_and_m + R"(<output_data id="d"><variable ref="m"/></output_data>)";
    struct case_t {
        std::string body;
        settings_fields fields;
        names_t files;
        std::string pan_width;  // of D/scan01_pan.tiff
    };
    // The cube is 2 pixels wide and the pan 4, so the width tells which size was used. An image
    // output brings the pan down to 2; with data outputs alone, or with the cube sharpened
    // beforehand, it stays at 4.
    for (auto const& [body, fields, files, pan_width] : std::vector<case_t>{
             // The pan at the size of the first view's result, the cube's.
             {two_images,
              {.add_pan = true},
              {"D/scan01_fixture_a.tiff", "D/scan01_fixture_b.tiff", "D/scan01_pan.tiff"},
              "1<2>"},
             {data_only, {.add_pan = true}, {"D/scan01_pan.tiff", "D/scan01fixture_d.csv"}, "1<4>"},
             {fixture_body,
              {.add_pan = true, .pre_pan_sharpen_cube = true},
              {"D/scan01_fixture_img.tiff", "D/scan01_pan.tiff", "D/scan01fixture_avg.csv"},
              "1<4>"},
             {fixture_body,
              {.add_pan = true, .add_fullres_pan = true, .pre_pan_sharpen_cube = true},
              {"D/scan01_fixture_img.tiff", "D/scan01_full_pan.tiff", "D/scan01_pan.tiff", "D/scan01fixture_avg.csv"},
              "1<4>"},
         }) {
        fs::remove_all(root);
        auto measurement = view_shot();
        // The measurement is made anew for each case, so the pan is added once to each.
        measurement->addDataElement("pan", {small_pan()});
        EXPECT_TRUE(exporter(fields, body).apply(measurement));
        EXPECT_EQ(files_below(root), files);
        auto const pages = directories(root / "D/scan01_pan.tiff");
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(tag(pages[0], "ImageWidth (256)"), pan_width);
        if (fields.add_fullres_pan) {
            // In this case the ordinary pan is already at full size, so both files must hold the
            // same picture.
            EXPECT_EQ(gdal_page(root / "D/scan01_pan.tiff", 0), gdal_page(root / "D/scan01_full_pan.tiff", 0));
        }
    }
}

TEST_F(ViewExporterTest, AMissingPanIsLoggedWhenPermissiveAndRefusedOtherwise) {
    {
        hspex_test::scoped_capture const capture;
        // Both messages are logged as errors, yet apply still returns true and the view's own
        // files are written.
        EXPECT_TRUE(exporter({.add_pan = true, .permissive = true}).apply(view_shot()));
        auto const entries = capture.entries();
        EXPECT_TRUE(logged(entries, level::error, "Missing panchromatic image."));
        EXPECT_TRUE(logged(entries, level::error, "Panchromatic image output requested, but not available."));
    }
    EXPECT_EQ(files_below(root), (names_t{"D/scan01_fixture_img.tiff", "D/scan01fixture_avg.csv"}));

    fs::remove_all(root);
    expect_refused<common::exception_invalid_state>([&] { (void)exporter({.add_pan = true}).apply(view_shot()); },
                                                    "Missing panchromatic image.");
    // Without the permissive setting the refusal comes before the first output, so no partial
    // export stays behind.
    EXPECT_EQ(files_below(root), names_t{});
}

TEST_F(ViewExporterTest, RefusesAMeasurementWithoutCubeAlsoWhenPermissive) {
    for (bool const permissive : {false, true}) {
        fs::remove_all(root);
        auto const measurement = shot(nullptr, named("scan01"));
        measurement->set_Data({});
        hspex_test::scoped_capture const capture;
        expect_refused<common::exception_invalid_value>(
            [&] { (void)exporter({.permissive = permissive}).apply(measurement); }, "Measurement is not processed.");
        EXPECT_TRUE(logged(capture.entries(), level::error, "View could not be generated - No cube in measurement!"));
        // files_below lists files and not folders, so the empty target folder needs its own check.
        EXPECT_TRUE(fs::is_directory(root / "D"));
        EXPECT_EQ(files_below(root), names_t{});
    }
    // The algorithm is made before the cube is looked for.
    auto const measurement = shot(nullptr, named("scan01"));
    measurement->set_Data({});
    // This measurement has two faults at once, so the exception type shows which one is met first.
    EXPECT_THROW((void)exporter({.algorithm = static_cast<GeneralExportSettings::Algorithm>(9)}).apply(measurement),
                 common::exception_invalid_argument);
}

TEST_F(ViewExporterTest, RefusesPluginsAndSettingsThatCannotBeLoaded) {
    // "<input" is not well-formed XML, while "<unknown/>" parses but breaks the schema; the two
    // failures have separate exception types and messages.
    expect_refused<common::exception_invalid_argument>([&] { (void)exporter({}, "<input", "p"); },
                                                       "Could not load user plug-in.");
    expect_refused<common::exception_parse_error>([&] { (void)exporter({}, "<unknown/>", "p"); },
                                                  "User plug-in does not comply with schema definition.");
    EXPECT_THROW(ViewExporter(export_settings(root), nullptr), common::exception_invalid_argument);
    auto const settings = std::make_shared<ViewExportSettings const>(plugin_document(fixture_body, "fixture"));
    // Comparing shared pointers compares addresses, so the exporter must hand back the very object
    // it was given, not an equal copy.
    EXPECT_EQ(ViewExporter(export_settings(root), settings).get_format_settings(), settings);
}

// The error names the file (long paths are shortened in their middle); the export does not report success.
void expect_refused_naming(ViewExporter const& exporter, measurement_ptr const& measurement, std::string const& file) {
    try {
        (void)exporter.apply(measurement);
        ADD_FAILURE() << "written: " << file;
    } catch (common::exception_filesystem const& error) {
        // The closing quote ties the match to the end of the quoted path: for "D" the text must
        // contain "/D'", so a path that merely passes through D does not count. The end is also
        // the part that survives shortening.
        EXPECT_NE(get_msgid(error.message).find("/" + file + "'"), std::string::npos) << get_msgid(error.message);
    }
}

TEST_F(ViewExporterTest, AFileThatCannotBeWrittenRaisesAndLeavesNothing) {
    // The target folder is a file.
    std::ofstream(root / "D") << "x";
    expect_refused_naming(exporter(), view_shot(), "D");
    EXPECT_EQ(files_below(root), names_t{"D"});

    // A folder stands where a CSV or a TIFF file goes; the files written before it stay (data outputs come first).
    struct blocked_case {
        std::string blocked;
        names_t files;
    };
    for (auto const& [blocked, files] : std::vector<blocked_case>{
             {"D/scan01fixture_avg.csv", {"D/scan01fixture_avg.csv/keep"}},
             {"D/scan01_fixture_img.tiff", {"D/scan01_fixture_img.tiff/keep", "D/scan01fixture_avg.csv"}},
         }) {
        fs::remove_all(root);
        fs::create_directories(root / blocked);
        // The file inside makes the blocking folder visible in the listing and shows that the
        // failed export did not clear it away.
        std::ofstream(root / blocked / "keep") << "x";
        expect_refused_naming(exporter(), view_shot(), blocked);
        EXPECT_EQ(files_below(root), files) << blocked;
    }
    fs::remove_all(root);
    fs::create_directories(root);

    // A CSV file larger than the file system takes.
    fs::create_directories(root / "D");
    // 4096 × 3 values at 64 columns and 3 channels give 64 rows. Each value prints as "0.123456;",
    // 9 bytes, so one channel needs 4096 × 9 + 64 = 36928 bytes, well over the limit of 10000.
    std::vector<float> values(4096 * 3, 0.123456F);
    auto measurement = shot(hspex_test::array_of<float>(values, 64, 3)->freeze(), named("big"), {500, 550, 600});
    {
        // The limit ends with this block, before the folder is inspected.
        hspex_test::file_size_limit const limit(10000);
        EXPECT_THROW(
            (void)exporter({}, inputs_and_m + R"(<output_data id="all"><cube/></output_data>)").apply(measurement),
            common::exception_filesystem);
    }
    // The part of the file that did fit must be gone as well.
    EXPECT_EQ(files_below(root), names_t{});
}

// Evaluations take turns, files are written in parallel: the same files as one after the other.
TEST_F(ViewExporterTest, ConcurrentExportsWriteWhatSerialOnesWrite) {
    constexpr int threads = 4;
    constexpr int per_thread = 25;
    std::vector<measurement_ptr> measurements;
    // The offset makes each measurement's data distinct, so a result that ends up under another
    // measurement's name is caught: m7 gives the CSV rows 15;16; and 17;18;.
    for (int i = 0; i < threads * per_thread; ++i)
        measurements.push_back(view_shot(named("m" + std::to_string(i)), static_cast<float>(i)));

    auto const serial = exporter();
    for (auto const& measurement : measurements) ASSERT_TRUE(serial.apply(measurement, "serial/x"));

    // The threads share this one exporter, so its own state is under test and not just the file
    // writing.
    auto const parallel = exporter();
    // Holds the threads back until all have been started, which makes their exports overlap as
    // much as possible.
    hspex_test::gate start;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            start.pass();
            // Striding by the thread count gives each measurement to exactly one thread: thread 1
            // takes 1, 5, 9 and so on up to 97, 25 in total.
            for (int i = t; i < threads * per_thread; i += threads)
                EXPECT_TRUE(parallel.apply(measurements[static_cast<std::size_t>(i)], "parallel/x"));
        });
    start.open();
    for (auto& thread : running) thread.join();

    names_t const serial_files = files_below(root / "D/serial");
    // One TIFF and one CSV for each of the 100 measurements. Stopping here on a mismatch keeps the
    // comparisons below from passing on an empty list.
    ASSERT_EQ(serial_files.size(), 2u * threads * per_thread);
    EXPECT_EQ(files_below(root / "D/parallel"), serial_files);
    for (auto const& file : serial_files) {
        std::string const parallel_bytes = file_bytes(root / "D/parallel" / file);
        std::string const serial_bytes = file_bytes(root / "D/serial" / file);
        if (file.ends_with(".csv")) {
            EXPECT_EQ(parallel_bytes, serial_bytes) << file;
            continue;
        }
        // TIFF files record when they were written; their 2 x 2 x 3 samples follow the header.
        EXPECT_EQ(parallel_bytes.size(), serial_bytes.size()) << file;
        // The TIFF header takes 8 bytes, so offsets 8 to 19 hold the pixels, one byte per sample,
        // and leave out the time stamp.
        EXPECT_EQ(parallel_bytes.substr(8, 12), serial_bytes.substr(8, 12)) << file;
    }
}

}  // namespace
}  // namespace vexlar::processing
