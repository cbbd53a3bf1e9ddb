/*
 * Checks how a calibration chunk, base64 text in a product document, becomes an OpenCV storage,
 * and which versions the lens, lattice and homography readers accept. The loader passes the
 * decoded bytes through a file in the temporary directory, so the fixture points TMPDIR at a
 * directory of its own, and many tests check that it is empty afterwards. Damaged bytes are
 * refused with an exception that names the chunk, whereas an unaccepted lens or lattice version is
 * logged as fatal and leaves the data empty. Homography distances depend on the version of their
 * chunk.
 */
#include "hspex_test/baltora_document.hpp"

#include "vexlar/baltora_common/file_storage_wrapper.hpp"
#include "vexlar/baltora_common/homography.hpp"
#include "vexlar/baltora_common/latticeCalib.hpp"
#include "vexlar/baltora_common/lensCalib.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

namespace vexlar::baltora_common {
namespace {

namespace fs = std::filesystem;
namespace gen = hspex_test::baltora;
using hspex_test::baltora::chunk_node;

// A temporary directory of the test's own, named in TMPDIR for the library's temporary files.
class own_temporary_directory : public ::testing::Test {
protected:
    // The order matters: the old TMPDIR is copied and the system's temporary path is taken before
    // the variable is changed. Process id and test name keep parallel runs apart, and remove_all
    // clears what an earlier process with the same id may have left.
    void SetUp() override {
        old_tmpdir = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
        directory = fs::temp_directory_path() / ("hspex_chunks_" + std::to_string(::getpid()) + "_" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        fs::create_directories(directory);
        ::setenv("TMPDIR", directory.c_str(), 1);
        previous_level = get_global_loglevel();
        set_global_loglevel(common::level::debug);
    }
    void TearDown() override {
        set_global_loglevel(previous_level);
        // An unset variable is kept apart from an empty one, so a TMPDIR that did not exist before
        // is removed again.
        if (old_tmpdir)
            ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        // A test may have stopped while the directory was read-only, and its files could not be
        // deleted then.
        fs::permissions(directory, fs::perms::owner_all);
        fs::remove_all(directory);
    }
    bool empty() const { return fs::is_empty(directory); }

    fs::path directory;
    std::optional<std::string> old_tmpdir;
    common::level previous_level{};
};

// The four channels form a 2x2 grid of 8x6 regions. A region starts at (10 * u, 8 * v), which
// leaves gaps of two pixels between neighbours.
void expect_b4_lens(lensCalib::data const& d) {
    EXPECT_EQ(d.u, (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(d.v, (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(d.roi, (std::vector<cv::Rect>{{0, 0, 8, 6}, {10, 0, 8, 6}, {0, 8, 8, 6}, {10, 8, 8, 6}}));
    EXPECT_EQ(d.angle, 0.0);
}

using Chunks = own_temporary_directory;

TEST_F(Chunks, WrappedAndOneLineAndUncompressedTextsReadTheSame) {
    gen::lens_model const lens = gen::b4().lens;
    std::string const wrapped = gen::lens_chunk(lens, "\t\t\t");
    // Without line breaks and tabs in the generated text, the one-line variant would equal the
    // wrapped one and the comparison would prove nothing.
    ASSERT_NE(wrapped.find("\r\n\t\t\t"), std::string::npos);
    std::string one_line = wrapped;
    for (char const blank : {'\r', '\n', '\t'}) std::erase(one_line, blank);
    for (std::string const& text : {wrapped, one_line, gen::lens_chunk(lens, "  ", false)}) {
        pugi::xml_document document;
        expect_b4_lens(lensCalib::data(chunk_node(document, text)));
        EXPECT_TRUE(empty());
    }
}

// `text` gzip-compressed `copies` times over, without holding the whole text.
std::string gzip(std::string const& text, std::size_t copies = 1) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string compressed;
    std::array<char, 1 << 16> buffer;
    for (std::size_t i = 0; i < copies; ++i) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream.avail_in = static_cast<uInt>(text.size());
        // Finishing at the last copy alone puts all copies into one gzip stream. `copies` has to
        // be at least 1, or the stream is not written.
        int const flush = i + 1 == copies ? Z_FINISH : Z_NO_FLUSH;
        int status;
        // A full output buffer means that more output may be waiting, so deflate is called again.
        // The last copy also has to go on until Z_STREAM_END, which is when the trailer is out.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            status = deflate(&stream, flush);
            compressed.append(buffer.data(), buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }
    deflateEnd(&stream);
    return compressed;
}

// A property of that id holding `bytes` base64-encoded.
pugi::xml_node named_chunk(pugi::xml_document& document, std::string const& id, std::string const& bytes) {
    // The id belongs to the parent of the chunk node, which is where the loader finds the name for
    // its messages.
    pugi::xml_node const node = chunk_node(document, gen::encode(bytes));
    node.parent().append_attribute("id") = id.c_str();
    return node;
}

// A cut chunk took the process down inside OpenCV's parser, which reads past the end of a text that stops
// inside the XML declaration; every chunk that is no intact storage is now refused before OpenCV sees it.
TEST_F(Chunks, ADamagedChunkIsRefusedByNameBeforeOpenCvParsesIt) {
    std::string const storage =
        "<?xml version=\"1.0\"?>\n<opencv_storage>\n<version>\"0.1.0\"</version>\n"
        "<u>0 1 2 3</u>\n</opencv_storage>\n";
    std::string const intact = gzip(storage);
    // A gzip stream ends with four bytes of checksum and four bytes of length. Flipping a bit 8
    // bytes from the end therefore damages the checksum, and 4 bytes from the end the length.
    auto const flipped = [&](std::size_t from_end) {
        std::string bytes = intact;
        bytes[bytes.size() - from_end] ^= 0x01;
        return bytes;
    };
    std::string const prefix = "The calibration chunk 'lensCalibration' is damaged: ";
    // Ten bytes are a bare gzip header. The garbage case gives its length because the zero byte
    // inside would otherwise end the string. Bytes that do not start like gzip are taken as plain
    // text and fail at the XML check. The last case is 257 blocks of 1048576 spaces, 269484032
    // bytes, one block above the limit of 268435456.
    struct {
        std::string bytes, reason;
    } const cases[] = {
        {intact.substr(0, intact.size() / 2), "its gzip stream ends early."},
        {intact.substr(0, 10), "its gzip stream ends early."},
        {flipped(8), "its gzip stream is invalid (incorrect data check)."},
        {flipped(4), "its gzip stream is invalid (incorrect length check)."},
        {intact + "x", "bytes follow its gzip stream."},
        {std::string("\x1f\x8b\x08\x00garbage", 12), "its gzip stream "},
        {gzip("<?xml version="), "its text is no XML document ("},
        {"<?xml version=", "its text is no XML document ("},
        {"", "its text is no XML document ("},
        {"not a storage", "its text is no XML document ("},
        {gzip(storage.substr(0, storage.size() / 2)), "its text is no XML document ("},
        {"<?xml version=\"1.0\"?><other/>", "its document is no OpenCV storage."},
        {gzip(std::string(1 << 20, ' '), 257), "it inflates to more than 268435456 bytes."},
    };
    for (auto const& c : cases) {
        pugi::xml_document document;
        try {
            load_encoded_via_file(named_chunk(document, "lensCalibration", c.bytes));
            ADD_FAILURE() << "taken: " << c.reason;
        } catch (common::exception_corrupted_calibration const& error) {
            // rfind with position 0 tests for a prefix. Some reasons stop early, because what
            // follows is detail from the parser or from zlib.
            EXPECT_EQ(get_msgid(error.message).rfind(prefix + c.reason, 0), 0u) << get_msgid(error.message);
        }
        EXPECT_TRUE(empty());
    }
    // The undamaged bytes load under the same id, so the refusals above come from the damage and
    // not from the way the chunk is built.
    pugi::xml_document document;
    EXPECT_EQ(read_version(*load_encoded_via_file(named_chunk(document, "lensCalibration", intact))), "0.1.0");
}

TEST_F(Chunks, AChunkWithoutAPropertyIdIsNamedUnnamed) {
    pugi::xml_document document;
    try {
        load_encoded_via_file(chunk_node(document, gen::encode("not a storage")));
        FAIL() << "taken";
    } catch (common::exception_corrupted_calibration const& error) {
        EXPECT_EQ(get_msgid(error.message).rfind("The calibration chunk 'unnamed' is damaged: ", 0), 0u);
    }
}

TEST_F(Chunks, EveryCallDrawsANewNineteenDigitName) {
    hspex_test::scoped_capture capture;
    pugi::xml_document document;
    pugi::xml_node const node = chunk_node(document, gen::lens_chunk(gen::b4().lens));
    load_encoded_via_file(node);
    load_encoded_via_file(node);
    std::vector<std::string> names;
    for (std::string const& text : capture.texts()) {
        // The message prefix is 17 characters long, and the path follows it. Both loads use the
        // same node, so equal content still gets different names. The 26 characters checked below
        // are 19 digits plus the 7 of ".xml.gz".
        if (text.starts_with("write cache file ")) names.push_back(fs::path(text.substr(17)).filename().string());
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0], names[1]);
    for (std::string const& name : names) {
        EXPECT_EQ(name.size(), 26u);
        EXPECT_EQ(name.find_first_not_of("0123456789"), 19u);
        EXPECT_TRUE(name.ends_with(".xml.gz"));
    }
    EXPECT_TRUE(empty());
}

TEST_F(Chunks, TwoThreadsLoadingAtOnceAllSucceed) {
    hspex_test::scoped_capture capture;
    std::string const text = gen::lens_chunk(gen::b4().lens);
    std::atomic<int> succeeded{0};
    auto const load = [&] {
        pugi::xml_document document;
        pugi::xml_node const node = chunk_node(document, text);
        // Each thread has its own document and shares just the text and the atomic counter. Two
        // threads with 50 loads make 100, and 100 different messages show that no file name was
        // used twice.
        for (int i = 0; i < 50; ++i) {
            if (lensCalib::data(node).u.size() == 4) ++succeeded;
        }
    };
    std::thread first(load), second(load);
    first.join();
    second.join();
    EXPECT_EQ(succeeded, 100);
    std::set<std::string> names;
    for (std::string const& text : capture.texts()) {
        if (text.starts_with("write cache file ")) names.insert(text);
    }
    EXPECT_EQ(names.size(), 100u);
    EXPECT_TRUE(empty());
}

TEST_F(Chunks, AnUnwritableTemporaryDirectoryFailsWithFileNotFound) {
    // Permission bits do not stop root from creating files, so the test would prove nothing there.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
    pugi::xml_document document;
    try {
        load_encoded_via_file(chunk_node(document, gen::lens_chunk(gen::b4().lens)));
        FAIL() << "no exception";
    } catch (common::exception_file_not_found const& error) {
        EXPECT_STREQ(error.what(), "file not found exception");
        EXPECT_EQ(error.code, 1u);
    }
    fs::permissions(directory, fs::perms::owner_all);
    EXPECT_TRUE(empty());
}

// Covers the failure in a way that permissions do not influence. The chunk has to be made before
// TMPDIR changes, or the generator would fail first; TearDown puts the variable back.
TEST_F(Chunks, AFileThatCannotBeCreatedFailsWithFileNotFoundAlsoForRoot) {
    // The generator writes its chunk through the temporary directory as well.
    std::string const chunk = gen::lens_chunk(gen::b4().lens);
    // Nobody creates files in /proc.
    ::setenv("TMPDIR", "/proc", 1);
    pugi::xml_document document;
    EXPECT_THROW(load_encoded_via_file(chunk_node(document, chunk)), common::exception_file_not_found);
}

TEST(LoadXml, ReadsTheVersionOfAnInlineStorage) {
    pugi::xml_document document;
    document.load_string(R"(<opencv_storage><version>"0.4.2"</version><u>1 2</u></opencv_storage>)");
    // Here the storage element stands in the document as plain XML, so it is passed directly,
    // without base64 or gzip. The quotes around the version are not part of the value read.
    auto const storage = load_xml(document.first_child());
    EXPECT_EQ(read_version(*storage), "0.4.2");
}

// One case per reader and version rule.
TEST(VersionRules, UnacceptedVersionsAreFatalAndReadNothing) {
    // A newer version and an empty one are treated alike: the constructor does not throw, the data
    // stay empty, and a fatal message names both versions. Callers therefore have to look at the
    // data or the log.
    struct {
        std::string version;
        std::string expected, found;
    } const lens_cases[] = {{"0.4.0", "0.3.0", "0.4.0"}, {"", "0.3.0", ""}};
    for (auto const& c : lens_cases) {
        hspex_test::scoped_capture capture;
        gen::lens_model lens = gen::b4().lens;
        lens.version = c.version;
        pugi::xml_document document;
        lensCalib::data const d(chunk_node(document, gen::lens_chunk(lens)));
        EXPECT_TRUE(d.u.empty() && d.roi.empty()) << c.version;
        // A lens model can still be made from the empty data and reports a size of zero in all
        // three dimensions.
        EXPECT_EQ(lensCalib(d).get_distortion_corrected_size(), (std::array<std::uint64_t, 3>{0, 0, 0}));
        auto const entries = capture.entries();
        EXPECT_TRUE(std::ranges::any_of(entries, [&](auto const& e) {
            return e.level == common::level::fatal && e.channel == "hspex_libs" &&
                   e.text ==
                       "Incompatible calibration data chunk. Expected: '" + c.expected + "' got '" + c.found + "'.";
        })) << c.version;
    }
    hspex_test::scoped_capture capture;
    gen::lattice_model lattice = *gen::b4_with_lattice().lattice;
    // A step in the last number is enough for the lattice reader to refuse the chunk.
    lattice.version = "0.1.1";
    pugi::xml_document document;
    EXPECT_TRUE(latticeCalib::data(chunk_node(document, gen::lattice_chunk(lattice))).channels.empty());
    EXPECT_TRUE(std::ranges::any_of(capture.entries(), [](auto const& e) {
        return e.level == common::level::fatal &&
               e.text == "Incompatible calibration data chunk. Expected: '0.1.0' got '0.1.1'.";
    }));
}

TEST(VersionRules, HomographyDistanceValuesFollowTheVersion) {
    gen::homography_model model = gen::b4().homography;
    // These numbers differ from the built-in ones, so the checks can tell whether a distance came
    // from the chunk. Under 0.3.0 the four are ignored in favour of 6450, 0.295, 0.00142 and 1570,
    // while square_size is still read.
    model.calib_distance = 11, model.chn_distance = 12, model.displacement_fact = 13, model.displacement_offset = 14;
    model.square_size = 3.5;
    model.version = "0.3.0";
    pugi::xml_document legacy_document;
    homography::data const legacy(chunk_node(legacy_document, gen::homography_chunk(model)));
    EXPECT_EQ(legacy.square_size, 3.5);
    for (auto const& [x, y] : {std::pair{legacy.calib_distance, legacy.calib_distanceY},
                               std::pair{legacy.chn_distance, legacy.chn_distanceY},
                               std::pair{legacy.displacement_fact, legacy.displacement_factY},
                               std::pair{legacy.displacement_offset, legacy.displacement_offsetY}}) {
        EXPECT_EQ(x, y);
    }
    EXPECT_EQ(legacy.calib_distance, 6450.0);
    EXPECT_EQ(legacy.chn_distance, 0.295);
    EXPECT_EQ(legacy.displacement_fact, 0.00142);
    EXPECT_EQ(legacy.displacement_offset, 1570.0);

    // From the same model, 0.4.0 takes the distances from the chunk and uses them for Y as well:
    // 11 gives calib_distance 11 and calib_distanceY 11.
    model.version = "0.4.0";
    pugi::xml_document symmetric_document;
    distance_params const symmetric =
        homography(homography::data(chunk_node(symmetric_document, gen::homography_chunk(model)))).getDistanceParams();
    EXPECT_EQ(symmetric.calib_distance, 11);
    EXPECT_EQ(symmetric.calib_distanceY, 11);
    EXPECT_EQ(symmetric.chn_distanceY, 12);
    EXPECT_EQ(symmetric.displacement_factY, 13);
    EXPECT_EQ(symmetric.displacement_offsetY, 14);

    // Under 0.2.0 the square size counts as absent even though the model has 3.5. Construction
    // succeeds and the getter throws, while the distances fall back to the built-in values.
    model.version = "0.2.0";
    pugi::xml_document oldest_document;
    homography const oldest(homography::data(chunk_node(oldest_document, gen::homography_chunk(model))));
    EXPECT_THROW(oldest.get_squreSize(), common::exception_invalid_value);
    EXPECT_EQ(oldest.getDistanceParams().calib_distanceY, 6450.0);
}

}  // namespace
}  // namespace vexlar::baltora_common
