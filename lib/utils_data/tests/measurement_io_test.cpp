/*
 * Checks measurement files as a whole, from saving and loading in each storage form to refusals
 * and damaged input. Sample records are saved to a scratch folder or dumped to bytes, loaded again
 * and compared item by item with the original. Damaged files are made by patching uncompressed
 * bytes in place, and the log is captured because failures with one public message differ only
 * there. Compression and rescue mode are static settings of Measurement, so small scope objects
 * switch them for a test and set them back.
 */
#include "measurement_samples.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/calib_file.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <typeinfo>

namespace vexlar::data {
namespace {

using namespace samples;
namespace fs = std::filesystem;

std::vector<uint8_t> bytes_of(std::string const& text) { return {text.begin(), text.end()}; }

// A file that can't be opened gives an empty vector, so callers check the size before reading
// fixed positions.
std::vector<uint8_t> file_bytes(fs::path const& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

void write_file(fs::path const& path, std::vector<uint8_t> const& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

// Switches compression for one test and back on afterwards.
// How often a log line holds `part`.
std::size_t logged(hspex_test::scoped_capture const& log, std::string const& part) {
    // Counts lines and not occurrences: a line that holds the text twice still counts once.
    auto const texts = log.texts();
    return std::ranges::count_if(texts,
                                 [&part](std::string const& text) { return text.find(part) != std::string::npos; });
}

// The destructor restores the setting even when a fatal assertion or an exception leaves the test
// early. It switches compression on rather than back to its former value, so after an inner scope
// ends, an outer scope that had it off no longer holds.
struct compression_scope {
    explicit compression_scope(bool on) { Measurement::activateCompression(on); }
    ~compression_scope() { Measurement::activateCompression(true); }
};

// Rescue mode is off outside such a scope, so the other tests see damaged entries fail instead of
// being replaced.
struct rescue_scope {
    rescue_scope() { Measurement::activateRescureMode(true); }
    ~rescue_scope() { Measurement::activateRescureMode(false); }
};

// Compares the dynamic types first, so arrays with different element types fail even if their
// bytes agree. The extents and the bytes follow.
void expect_same_array(IGenericData const& expected, IGenericData const& actual) {
    EXPECT_EQ(typeid(expected), typeid(actual));
    EXPECT_EQ(std::vector<uint64_t>(expected.size(), expected.size() + 3),
              std::vector<uint64_t>(actual.size(), actual.size() + 3));
    // The size must match before the memory is compared, or memcmp would read past the end of the
    // shorter array. A failed ASSERT returns only from this helper; the calling test goes on.
    ASSERT_EQ(expected.totalBytes(), actual.totalBytes());
    EXPECT_EQ(std::memcmp(expected.get_const_anonymous(), actual.get_const_anonymous(), expected.totalBytes()), 0);
}

// Finds the item's kind by trying one cast after another on the expected side. The kinds are
// asserted equal first, so the reference casts on the other side can't throw. Each branch compares
// only the fields listed there.
void expect_same_item(IData const& expected, IData const& actual) {
    ASSERT_EQ(typeid(expected), typeid(actual));
    if (auto const* array = dynamic_cast<IGenericData const*>(&expected)) {
        expect_same_array(*array, dynamic_cast<IGenericData const&>(actual));
    } else if (auto const* cube_item = dynamic_cast<ProcDataGen const*>(&expected)) {
        auto const& left = *cube_item->get_const_cube();
        auto const& right = *dynamic_cast<ProcDataGen const&>(actual).get_const_cube();
        EXPECT_EQ(*left.wavelengths, *right.wavelengths);
        EXPECT_EQ(left.capture_mode, right.capture_mode);
        EXPECT_EQ(left.bit_depth, right.bit_depth);
        expect_same_array(*left.data, *right.data);
    } else if (auto const* fix = dynamic_cast<GPSData const*>(&expected)) {
        auto const& other = dynamic_cast<GPSData const&>(actual);
        EXPECT_EQ(fix->get_latitude(), other.get_latitude());
        EXPECT_EQ(fix->get_longitude(), other.get_longitude());
        EXPECT_EQ(fix->get_altitude(), other.get_altitude());
        // Times are compared exactly, so a sample fix has to lie on a whole millisecond to pass.
        EXPECT_EQ(fix->get_time(), other.get_time());
    } else if (auto const* info = dynamic_cast<CamDataInfo const*>(&expected)) {
        auto const& other = dynamic_cast<CamDataInfo const&>(actual);
        EXPECT_EQ(info->timestamp, other.timestamp);
        EXPECT_EQ(info->integration_time, other.integration_time);
        EXPECT_EQ(info->temperature, other.temperature);
        EXPECT_EQ(info->sensor_info, other.sensor_info);
        EXPECT_EQ(info->driver, other.driver);
        EXPECT_EQ(info->width, other.width);
        EXPECT_EQ(info->height, other.height);
    } else if (auto const* profile = dynamic_cast<ProfileData const*>(&expected)) {
        EXPECT_EQ(profile->get_steps(), dynamic_cast<ProfileData const&>(actual).get_steps());
        EXPECT_EQ(profile->get_raw_frame_id(), dynamic_cast<ProfileData const&>(actual).get_raw_frame_id());
    } else if (auto const* spectrum = dynamic_cast<PointSpectrumData const*>(&expected)) {
        auto const& other = dynamic_cast<PointSpectrumData const&>(actual);
        EXPECT_EQ(spectrum->get_wavelengths(), other.get_wavelengths());
        EXPECT_EQ(spectrum->get_values(), other.get_values());
        EXPECT_EQ(spectrum->get_exposure_time(), other.get_exposure_time());
        EXPECT_EQ(spectrum->get_load_level(), other.get_load_level());
    } else if (auto const* text = dynamic_cast<StringData const*>(&expected)) {
        EXPECT_EQ(text->get_text(), dynamic_cast<StringData const&>(actual).get_text());
    } else if (auto const* reference = dynamic_cast<MeasurementRefData const*>(&expected)) {
        // The folder is left out on purpose: on loading it is worked out from where the
        // measurement lies, so it may differ from the one written.
        EXPECT_EQ(reference->get_name(), dynamic_cast<MeasurementRefData const&>(actual).get_name());
        EXPECT_EQ(reference->get_capture_time(), dynamic_cast<MeasurementRefData const&>(actual).get_capture_time());
    } else if (auto const* session_reference = dynamic_cast<SessionRefData const*>(&expected)) {
        auto const& other = dynamic_cast<SessionRefData const&>(actual);
        EXPECT_EQ(session_reference->get_name(), other.get_name());
        EXPECT_EQ(session_reference->get_index(), other.get_index());
        EXPECT_EQ(session_reference->get_capture_time(), other.get_capture_time());
    } else {
        // An item kind without a branch fails here instead of passing unchecked, so a new kind
        // needs its own comparison above.
        ADD_FAILURE() << "no comparison for " << typeid(expected).name();
    }
}

// Compares a record with its loaded form, first the keys, then the items, then the metadata. The
// order of the arguments matters, since some checks look only at the loaded side.
void expect_same_measurement(Measurement const& expected, Measurement const& actual) {
    auto expected_data = expected.getData();
    // The preview is not expected in a loaded record, so it is taken out of the copied map before
    // the keys are compared.
    expected_data.erase("preview");
    std::vector<std::string> expected_keys, actual_keys;
    for (auto const& [key, items] : expected_data) expected_keys.push_back(key);
    for (auto const& [key, items] : actual.getData()) actual_keys.push_back(key);
    // This has to be fatal, because the loop below looks up every expected key in the loaded data
    // and at would throw on a missing one.
    ASSERT_EQ(expected_keys, actual_keys);
    for (auto const& [key, items] : expected_data) {
        auto const& loaded = actual.getData().at(key);
        // Equal counts are asserted before the loop uses one index for both lists.
        ASSERT_EQ(items.size(), loaded.size()) << key;
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Adds the key to the messages of failures inside the helper, which could not
            // otherwise tell which entry was meant.
            SCOPED_TRACE(key);
            expect_same_item(*items[i], *loaded[i]);
        }
    }
    EXPECT_EQ(expected.getName(), actual.getName());
    EXPECT_EQ(expected.getComment(), actual.getComment());
    EXPECT_EQ(expected.getPathFF(), actual.getPathFF());
    EXPECT_EQ(expected.getCaptureTime(), actual.getCaptureTime());
    EXPECT_EQ(expected.getFactoryCalibrationDate(), actual.getFactoryCalibrationDate());
    // The date is held by pointer and followed on the next line, so a null has to stop the helper
    // here.
    ASSERT_NE(actual.getDarkCalibrationDate(), nullptr);
    EXPECT_EQ(*expected.getDarkCalibrationDate(), *actual.getDarkCalibrationDate());
    EXPECT_EQ(actual.getRadiometricCalibration(), nullptr);
    EXPECT_EQ(expected.get_integrationTime(), actual.get_integrationTime());
    EXPECT_EQ(expected.get_numAvg(), actual.get_numAvg());
    EXPECT_EQ(expected.get_Capabilities(), actual.get_Capabilities());
    EXPECT_EQ(expected.getOperatingMode(), actual.getOperatingMode());
    EXPECT_EQ(expected.getFPS(), actual.getFPS());
    EXPECT_EQ(expected.getFrameID(), actual.getFrameID());
    EXPECT_EQ(expected.get_sessionName(), actual.get_sessionName());
    EXPECT_EQ(expected.get_sequenceNo(), actual.get_sequenceNo());
    EXPECT_EQ(expected.get_videoNo(), actual.get_videoNo());
    EXPECT_EQ(expected.getUniqueFactoryFilename(), actual.getUniqueFactoryFilename());
    EXPECT_EQ(expected.getAssemblyData()->version, actual.getAssemblyData()->version);
    EXPECT_EQ(expected.getProductData()->serial_number, actual.getProductData()->serial_number);
    // These two values are fixed and not taken from the expected record, so this helper suits
    // records whose mode loads as Cube_Reflectance.
    EXPECT_EQ(actual.get_Mode_orig(), CaptureMode::Cube_Reflectance);
    EXPECT_FALSE(actual.isRecordedNow());
}

// The parameter tells whether compression is on.
class round_trip : public ::testing::TestWithParam<bool> {};

TEST_P(round_trip, keeps_every_item_kind_and_the_metadata) {
    compression_scope const compression(GetParam());
    auto const folder = scratch_folder();
    auto const original = full(folder.string(), "m1");
    // The first flag asks for arrays in TIFF side files, the second allows an existing file to be
    // overwritten.
    original->save(false, false);

    auto const bytes = file_bytes(folder / "m1.vx3");
    ASSERT_GE(bytes.size(), 8u);
    // A flatbuffer carries its four-letter identifier in bytes 4 to 7. It can be read there only
    // in a plain file, so its presence must be the opposite of the compression parameter.
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8) == "VX3E", !GetParam());

    Measurement const loaded((folder / "m1.vx3").string(), true);
    expect_same_measurement(*original, loaded);
    EXPECT_EQ(loaded.getContainingFolderPath(), folder.string() + "/");

    // With no folder and no name given, the name comes from the record itself and the folder
    // becomes "./".
    Measurement const from_bytes(bytes.data(), bytes.size(), "", "", true);
    EXPECT_EQ(from_bytes.getName(), "m1");
    EXPECT_EQ(from_bytes.getContainingFolderPath(), "./");
}

INSTANTIATE_TEST_SUITE_P(measurement_file, round_trip, ::testing::Values(true, false),
                         [](auto const& info) { return info.param ? "compressed" : "plain"; });

// Both modes start from the same kind of sample, so the mode alone decides whether a frame rate is
// present after loading.
TEST(measurement_file, frame_rate_survives_only_in_the_internal_mode) {
    for (auto const mode : {OperatingMode::Internal, OperatingMode::External}) {
        auto const original = empty("/tmp", "m", mode);
        std::string const bytes = original->dump(false);
        Measurement const loaded(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size(), "", "", true);
        EXPECT_EQ(loaded.getFPS().has_value(), mode == OperatingMode::Internal);
        EXPECT_EQ(loaded.get_Mode_orig(), CaptureMode::Preview);
    }
}

TEST(measurement_file, fragmented_saving_writes_tiff_side_files_that_load_back) {
    auto const folder = scratch_folder();
    auto const original = full(folder.string(), "m1");
    // Two arrays under one key must not share one side file.
    original->addDataElement("pan", {array<uint16_t>(4, 6, 1), array<uint16_t>(2, 2, 1)});
    original->save(true, false);

    for (std::string const side :
         {"m1_cube.tiff", "m1_raw_u16.tiff", "m1_raw_f32.tiff", "m1_pan.tiff", "m1_pan_1.tiff"})
        EXPECT_TRUE(fs::exists(folder / side)) << side;
    // Forced unfragmented arrays stay inside the file.
    EXPECT_FALSE(fs::exists(folder / "m1_DISTANCE_DATA.tiff"));

    Measurement const loaded((folder / "m1.vx3").string(), true);
    expect_same_measurement(*original, loaded);

    // Readers fall back to ".tif".
    fs::rename(folder / "m1_cube.tiff", folder / "m1_cube.tif");
    Measurement const from_tif((folder / "m1.vx3").string(), true);
    expect_same_item(*original->getData().at("cube").front(), *from_tif.getData().at("cube").front());
}

TEST(measurement_file, side_files_open_in_tiffinfo_with_their_shape_and_sample_format) {
    // The shell reports a nonzero status when the tool is absent, and the test is then skipped
    // rather than failed.
    if (std::system("command -v tiffinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "tiffinfo is not installed";
    auto const folder = scratch_folder();
    full(folder.string(), "m1")->save(true, false);
    struct expectation {
        std::string file;
        std::vector<std::string> lines;
    };
    // Each text is searched for as a part of the tool's report. Width stands for columns and
    // length for rows, so the cube with 3 rows and 4 columns reads as width 4, length 3.
    std::vector<expectation> const expected = {
        {"m1_cube.tiff", {"Image Width: 4 Image Length: 3", "Samples/Pixel: 2", "Sample Format: IEEE floating point"}},
        {"m1_raw_u16.tiff", {"Image Width: 3 Image Length: 2", "Samples/Pixel: 3", "Bits/Sample: 16"}},
        {"m1_raw_i16.tiff", {"Image Width: 2 Image Length: 2", "Samples/Pixel: 1", "Sample Format: signed integer"}},
        {"m1_raw_f64.tiff",
         {"Image Width: 3 Image Length: 1", "Bits/Sample: 64", "Sample Format: IEEE floating point"}},
    };
    for (auto const& [file, lines] : expected) {
        auto const report = folder / (file + ".txt");
        // Quotes keep a path with spaces in one piece, and the report includes error output so
        // that a failure message can show it.
        std::string const command = "tiffinfo '" + (folder / file).string() + "' > '" + report.string() + "' 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << file;
        std::ifstream stream(report);
        std::string const text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
        for (auto const& line : lines)
            EXPECT_NE(text.find(line), std::string::npos) << file << " lacks " << line << "\n" << text;
    }
}

TEST(measurement_file, saving_over_an_existing_file_needs_overwrite_and_reports_the_refusal) {
    auto const folder = scratch_folder() / "deeper" / "still";
    auto const first = empty(folder.string(), "m1");
    first->save(false, false);  // creates the folder with its parents
    // The bytes are kept to show that a refused save leaves the existing file exactly as it was.
    auto const before = file_bytes(folder / "m1.vx3");

    auto const second = empty(folder.string(), "m1");
    second->setComment("changed");
    // Capturing starts after the first save, so the count below covers the refused save and
    // nothing earlier.
    hspex_test::scoped_capture const log;
    EXPECT_THROW(second->save(false, false), common::exception_filesystem);
    EXPECT_EQ(file_bytes(folder / "m1.vx3"), before);
    EXPECT_EQ(logged(log, "but that file already exists. The current measurement is not stored."), 1u);

    second->save(false, true);
    EXPECT_EQ(Measurement((folder / "m1.vx3").string(), true).getComment(), "changed");
}

TEST(measurement_file, refuses_names_and_keys_that_would_leave_the_folder) {
    auto const folder = scratch_folder();
    // Such names are accepted when the record is made and refused only by save. The empty name
    // belongs here as well, since it would leave a file without a stem.
    for (std::string const name : {"../escape", "a/b", "a\\b", ""}) {
        auto const measurement = empty(folder.string(), name);
        EXPECT_THROW(measurement->save(false, false), common::exception_filesystem) << name;
    }
    auto const measurement = empty(folder.string(), "m1");
    measurement->addDataElement("../../x", {array<uint8_t>(1, 1, 1)});
    // With side files switched on, the key becomes part of a file name, so a key with path parts
    // must be refused.
    EXPECT_THROW(measurement->save(true, false), common::exception_invalid_argument);
    // The refusal has to come before the main file is written, or a record lacking its side files
    // would stay behind.
    EXPECT_FALSE(fs::exists(folder / "m1.vx3"));
    EXPECT_NO_THROW(measurement->save(false, false));  // inside the file the key names no path
}

TEST(measurement_file, a_folder_that_is_a_file_is_reported) {
    auto const folder = scratch_folder();
    // A regular file takes the place where the folder is needed, so creating the directory must
    // fail.
    write_file(folder / "occupied", {1});
    hspex_test::scoped_capture const log;
    EXPECT_THROW(empty((folder / "occupied").string(), "m1")->save(false, false), common::exception_filesystem);
    EXPECT_EQ(logged(log, "but the directory could not be created. Measurement is not stored."), 1u);
}

// Plain bytes of a measurement whose only entry is rewritten by `change`.
template <class Change>
std::vector<uint8_t> patched_plain(Change change) {
    // The bytes are edited in place as a flatbuffer, which works only while they are uncompressed.
    // The scope therefore has to cover the dump below.
    compression_scope const compression(false);
    auto measurement = empty("/tmp", "m");
    measurement->addDataElement("gps", {item<GPSData>(1.0, 2.0, 3.0, shot_time)});
    auto bytes = bytes_of(measurement->dump(false));
    change(bytes);
    return bytes;
}

// Rewrites the union type code of the first element of the first entry in place.
void set_union_code(std::vector<uint8_t>& bytes, uint8_t code) {
    auto const* element = fb::GetMeasurement(bytes.data())->data()->Get(0)->values()->Get(0);
    // The generated accessors return const pointers, but the bytes belong to a writable vector, so
    // casting the const away for this edit is allowed.
    auto* table = const_cast<flatbuffers::Table*>(reinterpret_cast<flatbuffers::Table const*>(element));
    // SetField overwrites a stored value without changing the buffer's size. It returns false if a
    // new code has no stored field to go to, and the assertion then stops a test from running on
    // unchanged bytes.
    ASSERT_TRUE(table->SetField<uint8_t>(fb::DataVectorElement::VT_DATA_TYPE, code, 0));
}

// Pairs damaged bytes with the log text that tells at which stage they were turned down.
struct corrupt_case {
    std::string label;
    std::vector<uint8_t> bytes;
    std::string debug_text;
};

TEST(measurement_file, corrupt_bytes_fail_with_the_documented_messages) {
    std::vector<uint8_t> changed_identifier = patched_plain([](auto&) {});
    // Byte 7 is the last letter of the identifier, so VX3E becomes VX3X while the rest stays
    // intact.
    changed_identifier[7] = 'X';
    std::vector<uint8_t> failing_verification = patched_plain([](auto&) {});
    // Half of the buffer still has the identifier at its start, so the failure must come from
    // checking the contents.
    failing_verification.resize(failing_verification.size() / 2);
    // A snappy length varint claiming about 4 GiB in front of a few bytes.
    std::vector<uint8_t> huge_claim = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x01, 0x02};
    // The fifth byte adds 16 * 2^28 = 2^32, one more than 32 bits can hold, so snappy can't even
    // read the length. In the case above the length is readable but far too large.
    std::vector<uint8_t> bad_varint = {0x80, 0x80, 0x80, 0x80, 0x10, 0x00};
    std::vector<uint8_t> union_code_9 = patched_plain([](auto& bytes) { set_union_code(bytes, 9); });
    std::vector<corrupt_case> const cases = {
        {"changed identifier", changed_identifier, "binary data integrity check failed"},
        {"failing verification", failing_verification, "binary data integrity check failed"},
        {"snappy length of gigabytes", huge_claim, "binary data integrity check failed"},
        {"unreadable snappy length", bad_varint, "cannot uncompress binary data"},
        {"union code 9", union_code_9, "binary data integrity check failed"},
        {"nothing", {}, "cannot uncompress binary data"},
    };
    for (auto const& [label, bytes, debug_text] : cases) {
        hspex_test::scoped_capture const log;
        try {
            // For the empty case the vector's pointer may be null, so the constructor has to
            // manage with a size of 0 alone.
            Measurement const loaded(bytes.data(), bytes.size(), "", "", true);
            ADD_FAILURE() << label << " was accepted";
        } catch (common::exception_corrupted_data const& error) {
            // The message is the same for each case; only the log count below tells the stages
            // apart.
            EXPECT_EQ(get_msgid(error.message), "Invalid measurement binary data.") << label;
        }
        EXPECT_EQ(logged(log, debug_text), 1u) << label;
    }
}

TEST(measurement_file, union_code_zero_fails_the_entry_or_is_rescued) {
    // Code 0 gets past the integrity check that code 9 fails. The error therefore appears later,
    // while the entry is read, and with another exception type.
    auto const bytes = patched_plain([](auto& data) { set_union_code(data, 0); });
    {
        // The inner block ends this capture before the rescued loads begin, so their messages
        // don't mix with this count.
        hspex_test::scoped_capture const log;
        try {
            Measurement const loaded(bytes.data(), bytes.size(), "", "", true);
            ADD_FAILURE() << "code 0 was accepted";
        } catch (common::exception_enum_not_handled const& error) {
            EXPECT_EQ(get_msgid(error.message), "Unkown data type.");
        }
        EXPECT_EQ(logged(log, "Measurement data is corrupted."), 1u);
    }
    // From here to the end of the test a broken entry no longer throws. It is replaced by a text
    // entry whose key is missing_ plus the old key and whose text is the old key.
    rescue_scope const rescue;
    Measurement const rescued(bytes.data(), bytes.size(), "", "", true);
    EXPECT_FALSE(rescued.has_tag("gps"));
    ASSERT_TRUE(rescued.has_tag("missing_gps"));
    EXPECT_EQ(std::dynamic_pointer_cast<StringData const>(rescued.getData().at("missing_gps").front())->get_text(),
              "gps");

    // Loading the rescued record again reports the corruption once.
    std::string const again = rescued.dump(false);
    hspex_test::scoped_capture const log;
    Measurement const reloaded(reinterpret_cast<uint8_t const*>(again.data()), again.size(), "", "", true);
    EXPECT_EQ(logged(log, "Measurement data is corrupted."), 1u);
}

TEST(measurement_file, side_file_names_from_a_file_never_leave_the_folder) {
    auto const folder = scratch_folder();
    auto const measurement = empty(folder.string(), "m1");
    measurement->addDataElement("abc", {array<uint8_t>(1, 1, 1)});
    // The stored suffix can be found and patched only in uncompressed bytes, so compression is off
    // before saving.
    compression_scope const compression(false);
    measurement->save(true, false);
    auto bytes = file_bytes(folder / "m1.vx3");
    // The stored string "_abc" (length 4 in front) becomes "_/..": the same length, now a path out of the folder.
    std::vector<uint8_t> const stored = {4, 0, 0, 0, '_', 'a', 'b', 'c', 0};
    auto const at = std::search(bytes.begin(), bytes.end(), stored.begin(), stored.end());
    // Without a match the copy below would write past the end of the vector.
    ASSERT_NE(at, bytes.end());
    // Five bytes are skipped, four for the length and one for the underscore, so exactly the three
    // letters abc are replaced and the length stays true.
    std::copy_n("/..", 3, at + 5);
    // The folder and name are passed as for a real file, because loading puts the side file's path
    // together from them and the stored suffix.
    EXPECT_THROW(Measurement(bytes.data(), bytes.size(), folder.string(), "m1", true),
                 common::exception_corrupted_data);
}

TEST(measurement_file, a_missing_file_is_reported) {
    hspex_test::scoped_capture const log;
    EXPECT_THROW(Measurement("/nonexistent/nowhere.vx3", true), common::exception_file_not_found);
    EXPECT_EQ(logged(log, "Failed to locate file measurement '/nonexistent/nowhere.vx3'."), 1u);
}

TEST(measurement_file, a_name_shorter_than_the_extension_is_refused) {
    auto const folder = scratch_folder();
    // The name has two characters while the extension .vx3 has four, so cutting the extension off
    // without a check would reach before the start of the name.
    write_file(folder / "ab", {0});
    EXPECT_THROW(Measurement((folder / "ab").string(), true), common::exception_invalid_argument);
}

TEST(measurement_file, a_file_without_folder_reads_from_the_current_one) {
    auto const folder = scratch_folder();
    auto const previous = fs::current_path();
    // The file is both saved and loaded by bare name while this folder is current. The old one is
    // restored before the checks because the setting is process-wide.
    fs::current_path(folder);
    empty("", "a")->save(false, false);
    Measurement const loaded("a.vx3", true);
    fs::current_path(previous);
    EXPECT_EQ(loaded.getContainingFolderPath(), "./");
    EXPECT_EQ(loaded.getName(), "a");
}

// Lists the file name given on loading and the three values that must be derived from it.
struct derived_names {
    std::string name;
    uint32_t video;
    std::string session;
    uint32_t sequence;
};

TEST(measurement_file, derives_session_video_and_sequence_from_the_name) {
    auto measurement = empty("/tmp", "x");
    // With the session name emptied, loading has to work it out from the file name.
    measurement->set_sessionName("");
    std::string const bytes = measurement->dump(false);
    for (auto const& [name, video, session, sequence] : std::vector<derived_names>{
             {"v001_field_a_0003", 1, "field_a", 3}, {"scan_0007", 0, "scan", 7}, {"single", 0, "single.vx3", 0}}) {
        Measurement const loaded(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size(), "/tmp", name, true);
        EXPECT_EQ(loaded.get_videoNo(), video) << name;
        EXPECT_EQ(loaded.get_sessionName(), session) << name;
        EXPECT_EQ(loaded.get_sequenceNo(), sequence) << name;
    }
}

TEST(measurement_file, integration_time_is_recovered_from_camera_information) {
    auto measurement = empty("/tmp", "m");
    Measurement::data_map items;
    // Two camera entries offer 5.0 and 12.0, and the load is expected to choose 12.0.
    for (auto const& [key, time] : {std::pair{"a_info", 5.0}, std::pair{"b_info", 12.0}}) {
        auto info = std::make_shared<CamDataInfo>();
        info->integration_time = time;
        info->timestamp = shot_time;
        items[key] = {info};
    }
    measurement->set_Data(items);
    Measurement stored(*measurement);
    // The field constructor takes the integration time; a negative one is what a file without the field gives.
    stored = Measurement("/tmp", "m", -1.0, AssemblyData::currentAssemblyData(), std::make_shared<ProductData const>(),
                         shot_time, shot_time, "", nullptr, nullptr, nullptr, nullptr, "", "", "s", 0u, 0u, 1, 0, {},
                         false, OperatingMode::Software, std::nullopt);
    // The assignment above replaced the whole record, including its items, so they have to be set
    // again.
    stored.set_Data(items);
    std::string const bytes = stored.dump(false);
    EXPECT_EQ(
        Measurement(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size(), "", "", true).get_integrationTime(),
        12.0);
    // With no camera entry left there is nothing to recover from, and the -1.0 stays.
    stored.set_Data({});
    std::string const without = stored.dump(false);
    EXPECT_EQ(Measurement(reinterpret_cast<uint8_t const*>(without.data()), without.size(), "", "", true)
                  .get_integrationTime(),
              -1.0);
}

TEST(measurement_file, load_data_false_skips_arrays_and_cubes) {
    std::string const bytes = full()->dump(false);
    // The last argument turns off the loading of bulk data. The keys of arrays and cubes remain
    // with empty lists, while small items such as the GPS fix are still read.
    Measurement const loaded(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size(), "", "", false);
    EXPECT_TRUE(loaded.getData().at("raw_u8").empty());
    EXPECT_TRUE(loaded.getData().at("cube").empty());
    EXPECT_EQ(loaded.getData().at("GPS_data").size(), 1u);
}

TEST(measurement_file, a_record_without_assembly_data_is_refused) {
    // The null in fourth place is the assembly data. Constructing such a record works, and only
    // writing it is refused.
    Measurement const record("/tmp", "m", 1.0, nullptr, std::make_shared<ProductData const>(), shot_time, shot_time, "",
                             nullptr, nullptr, nullptr, nullptr, "", "", "", 0u, 0u, 1, 0, {}, false,
                             OperatingMode::Software, std::nullopt);
    EXPECT_THROW(record.dump(false), common::exception_invalid_state);
}

TEST(measurement_file, version_text) { EXPECT_EQ(measurement_version::get_string(), "measurement_3.3.0"); }

TEST(calibration_link, is_read_from_the_calibration_folder_beside_the_measurement) {
    auto const root = scratch_folder();
    fs::create_directories(root / "Calibration");
    // The measurement lies two levels below the root, so the search has to climb past run1 to meet
    // the Calibration folder.
    fs::create_directories(root / "run1" / "m1");
    write_file(root / "Calibration" / "init_factory_abc.daq", {'k', 'e', 'y'});
    auto const measurement = empty((root / "run1" / "m1").string(), "m1");
    measurement->setUniqueFactoryFilename("init_factory_abc.daq");
    measurement->read_calib_file();
    ASSERT_NE(measurement->getCalibFile(), nullptr);
    EXPECT_EQ(measurement->getCalibFile()->data, "key");
    // The id is the file name without its init_ prefix and .daq extension, so init_factory_abc.daq
    // becomes factory_abc.
    EXPECT_EQ(measurement->getCalibFile()->id, "factory_abc");
    EXPECT_FALSE(measurement->getCalibFile()->annotation.has_value());

    // An existing link is kept and no file is touched.
    auto const link = measurement->getCalibFile();
    // With the folder gone a second lookup would throw, so returning quietly shows that the
    // existing link was used.
    fs::remove_all(root / "Calibration");
    measurement->read_calib_file();
    EXPECT_EQ(measurement->getCalibFile(), link);
}

TEST(calibration_link, a_missing_file_is_reported) {
    auto const measurement = empty(scratch_folder().string(), "m1");
    measurement->setUniqueFactoryFilename("init_nowhere_to_be_found.daq");
    try {
        // The caller gets an exception for a missing file with a hint about the folder, not the
        // filesystem_error that the bare path lookup throws.
        measurement->read_calib_file();
        ADD_FAILURE();
    } catch (common::exception_file_not_found const& error) {
        EXPECT_EQ(get_msgid(error.message), "Factory context could not be located. Missing \"Calibration\" directory?");
    }
}

}  // namespace
}  // namespace vexlar::data
