/*
 * Writes session recordings into a temporary directory, closes them and reads them back, checking
 * both the raw bytes on disk and the state a reader rebuilds from them. Most tests drive the pimpl
 * directly, because record lists, positions and the file lock are visible there; the last two go
 * through the public SessionFile. The usual path is to queue frames or references, flush or
 * destroy the writer so that they reach the disk, then open a reader and compare. Destroying the
 * writer completes the file with its index, so a test that damages a closed file lets the writer
 * go first. The damage is done by editing the bytes or cutting the file, after which the reader
 * has to refuse the file, warn, or recover by scanning.
 */
#include "session_file_pimpl.hpp"

#include "vexlar/common/exceptions.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "vexlar/threads/callbacks.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

using vexlar::data::SessionFile;
using pimpl = SessionFile::pimpl;
using RefType = SessionFile::RefType;
using ReadType = SessionFile::ReadType;
using IOmode = SessionFile::IOmode;

namespace {

// Reads through to the end of the stream in binary mode, so no byte is translated; a file that
// can't be opened gives an empty string rather than an error. While a writer is still open, this
// sees just what has already reached the file.
std::string file_bytes(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a big-endian number by shifting in one byte at a time: 00 00 01 00 gives 256. The cast to
// unsigned char stops bytes of 0x80 and above from being sign-extended over the higher bits. There
// is no bounds check, so offset + width must lie within the string, and width can be at most 8.
std::uint64_t be(std::string const& bytes, std::size_t offset, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

// Compares whole texts, not substrings, so a changed word or full stop in a log message makes this
// false.
bool logged(hspex_test::scoped_capture const& capture, std::string const& text) {
    auto const texts = capture.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Gives the types in the order of all_records. The hash and thumbnail records don't appear there:
// a closed file without frames has both and still lists nothing.
std::vector<std::string> record_types(pimpl const& file) {
    std::vector<std::string> types;
    for (auto const& entry : file.all_records) types.push_back(entry.type);
    return types;
}

// A payload made by the caller, and one made by a serialiser.
std::shared_ptr<std::string const> payload(std::string text) {
    return std::make_shared<std::string const>(std::move(text));
}

// The text is moved into the closure, which can therefore run later and on another thread, after
// the caller's string has gone.
pimpl::serialise_t serialised(std::string text) {
    return [text = std::move(text)](pimpl::record_buffer& buffer) { buffer.payload = text; };
}

// Gives each test a directory of its own and one recording path in it. A test changes settings
// before it calls create() or open(), because they are passed on at construction.
class SessionFileRecords : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the directory, so two different tests don't share files.
        // Clearing it first matters after an aborted run: a leftover rec.vx3s would make
        // IOmode::Create throw.
        directory = std::filesystem::temp_directory_path() /
                    ("hspex_session_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        path = directory / "rec.vx3s";
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    // Destroying the returned object closes the recording, so create().reset() is the short way to
    // a complete, empty file. Calling this twice without deleting the file throws.
    std::unique_ptr<pimpl> create() { return std::make_unique<pimpl>(path, IOmode::Create, settings); }
    std::unique_ptr<pimpl> open() { return std::make_unique<pimpl>(path, IOmode::Read, settings); }

    std::filesystem::path directory;
    std::filesystem::path path;
    SessionFile::session_file_settings_t settings;
};

}  // namespace

// The numeric values are pinned as well as the names, so reordering the enumerators or inserting
// one before Distance fails here.
TEST(SessionFile, NamesTheSixReferenceSlots) {
    static_assert(sizeof(RefType) == 1);
    std::map<RefType, std::string> const expected = {
        {RefType::Dark, "Dark"},           {RefType::White, "White"},
        {RefType::WhiteDark, "WhiteDark"}, {RefType::SpectralRadiance, "SpectralRadiance"},
        {RefType::Distance, "Distance"},   {RefType::DontCare, "DontCare"},
    };
    EXPECT_EQ(*SessionFile::dict_reftype_to_str, expected);
    EXPECT_EQ(static_cast<int>(RefType::DontCare), 99);
    EXPECT_EQ(static_cast<int>(RefType::Distance), 4);
}

// The set drops duplicates, so a size of 16 proves that no two ids are equal. The length matters
// because a record starts with exactly four characters of type, directly followed by its length.
TEST(SessionFile, TheSixteenChunkIdsAreDistinctFourCharacterTexts) {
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
}

// A foreign or missing extension is replaced or added, while vx3c is kept as a second accepted one
// and merely lowered. The directory part stays as given.
TEST(SessionFile, PathsGetTheSessionExtensionInLowerCase) {
    std::pair<char const*, char const*> const cases[] = {
        {"a/rec.VX3S", "a/rec.vx3s"}, {"rec.dat", "rec.vx3s"},      {"rec", "rec.vx3s"},
        {"setup.vx3c", "setup.vx3c"}, {"setup.Vx3C", "setup.vx3c"},
    };
    for (auto const& [given, expected] : cases) EXPECT_EQ(pimpl::normalise(given), expected) << given;
}

// Verifying the stored index against the records: a record the index lists but the data no longer holds
// (here the last frame's type overwritten with the passed-over "d1ct") fails the check as an extra one does.
TEST_F(SessionFileRecords, VerifyingTheIndexRefusesRecordsItListsButTheDataLacks) {
    {
        auto const file = create();
        for (std::uint32_t sequence : {1u, 2u, 3u}) EXPECT_TRUE(file->queue_measurement(sequence, payload("x")));
    }
    settings.verify_index = true;
    // The temporary reader is gone at the end of this statement, so the file is no longer open
    // when its bytes are changed below. The position is copied out of it and is the offset of the
    // record's four-character type.
    auto const last_frame = open()->frames_without_gaps.back().position;
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // Four characters replace four, so lengths and offsets in the file stay the same and the
        // index still points to this place; just the type found there differs.
        file.seekp(static_cast<std::streamoff>(last_frame));
        file.write(pimpl::dictionary_type_id, 4);
    }
    try {
        open();
        ADD_FAILURE() << "the index was accepted";
    } catch (vexlar::common::exception_corrupted_data const& error) {
        EXPECT_EQ(vexlar::get_msgid(error.message), "Integrity check failed. Index does not match actual elements.");
    }
}

// Pins the byte offsets of the format: 8 bytes of magic and type, a 4-byte length field and 260
// bytes of positions end at 272. The hash record takes 8 + 21 bytes and ends at 301, where the
// thumbnail starts. Changing a field's size moves what follows it and breaks compatibility with
// existing recordings.
TEST_F(SessionFileRecords, AnEmptyClosedFileHasTheExactLayout) {
    create().reset();
    auto const bytes = file_bytes(path);
    // 8 bytes of type and length come before 256 * 256 * 3 = 196608 bytes of pixels, so the
    // thumbnail ends at 196917. The empty index adds type, length and a zero count, 12 bytes in
    // all, for a file of 196929.
    std::uint64_t const thumbnail_end = 301 + 8 + 196608;
    ASSERT_EQ(bytes.size(), thumbnail_end + 12);
    EXPECT_EQ(bytes.substr(0, 8), "VX3Spos1");
    EXPECT_EQ(be(bytes, 8, 4), 256u);  // the layout version, although 260 bytes follow
    EXPECT_EQ(be(bytes, 212, 4), 3u);
    EXPECT_EQ(be(bytes, 216, 4), 3u);
    EXPECT_EQ(be(bytes, 220, 4), 1u);
    EXPECT_EQ(be(bytes, 224, 8), 272u);           // data start
    EXPECT_EQ(be(bytes, 232, 8), 0u);             // no meta record
    EXPECT_EQ(be(bytes, 240, 8), 301u);           // thumbnail
    EXPECT_EQ(be(bytes, 248, 8), thumbnail_end);  // index
    EXPECT_EQ(be(bytes, 256, 8), 0u);             // reserved
    EXPECT_EQ(be(bytes, 264, 8), 272u);           // hash
    EXPECT_EQ(bytes.substr(272, 4), "hshr");
    // 21 bytes are four zero bytes, sixteen hexadecimal digits and a closing zero byte: 4 + 16 +
    // 1.
    EXPECT_EQ(be(bytes, 276, 4), 21u);
    EXPECT_EQ(be(bytes, 280, 4), 0u);
    auto const hash = bytes.substr(284, 16);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Sixteen digits with a first digit from 1 to 7 are a number that needs no leading zero and
    // still fits a signed 64-bit integer.
    EXPECT_TRUE(hash[0] >= '1' && hash[0] <= '7') << hash;
    EXPECT_EQ(bytes[300], '\0');
    EXPECT_EQ(bytes.substr(301, 4), "thnl");
    EXPECT_EQ(be(bytes, 305, 4), 196608u);
    EXPECT_TRUE(std::all_of(bytes.begin() + 309, bytes.begin() + thumbnail_end, [](char c) { return c == 0; }));
    EXPECT_EQ(bytes.substr(thumbnail_end, 4), "d1ct");
    EXPECT_EQ(be(bytes, thumbnail_end + 4, 4), 4u);
    EXPECT_EQ(be(bytes, thumbnail_end + 8, 4), 0u);

    // The capture starts after the writer has closed, so the check for the recovery warning below
    // concerns the reader alone.
    hspex_test::scoped_capture capture;
    auto const file = open();
    EXPECT_EQ(file->read_hash_locked(), hash);
    EXPECT_TRUE(file->all_records.empty());
    EXPECT_FALSE(logged(capture, "The session file is corrupted. Trying to recover file content."));
}

TEST_F(SessionFileRecords, CreateRefusesAnExistingFileAndOverwriteReplacesIt) {
    create().reset();
    auto const before = file_bytes(path);
    try {
        create();
        FAIL() << "an existing file was accepted";
    } catch (vexlar::common::exception_filesystem const& error) {
        EXPECT_EQ(vexlar::get_msgid(error.message), "SessionFile file already exists.");
    }
    // The refused attempt must not have touched the file, which a truncating open before the check
    // would have done.
    EXPECT_EQ(file_bytes(path), before);
    std::make_unique<pimpl>(path, IOmode::Overwrite, settings).reset();
    EXPECT_NE(file_bytes(path).substr(284, 16), before.substr(284, 16));  // a new hash
}

// Frames 5, 6 and 8 leave 7 missing, which becomes one "drop" record. Counting with gaps gives 5,
// 6, drop, 8, so frame 8 has index 3; counting without gaps gives 5, 6, 8, so it has index 2.
TEST_F(SessionFileRecords, GapsInTheSequenceBecomeDropRecords) {
    {
        auto const file = create();
        for (std::uint32_t sequence : {5u, 6u, 8u})
            EXPECT_TRUE(file->queue_measurement(sequence, payload(std::to_string(sequence))));
        file->flush();
        // The first sequence number becomes the offset, so a recording need not start at 0 and
        // gets no drop records for 0 to 4.
        EXPECT_EQ(file->sequence_offset, 5u);
    }
    hspex_test::scoped_capture capture;
    auto const file = open();
    EXPECT_EQ(record_types(*file), (std::vector<std::string>{"vx3m", "vx3m", "drop", "vx3m"}));
    EXPECT_EQ(file->frames_with_gaps.size(), 4u);
    EXPECT_EQ(file->frames_without_gaps.size(), 3u);
    // A dropped frame and an index past the end both give an empty result instead of an exception;
    // the log text is what tells them apart.
    EXPECT_FALSE(file->read_frame_payload_locked(2, ReadType::FramesWithGaps));
    EXPECT_TRUE(logged(capture, "requested frame is dropped"));
    EXPECT_EQ(file->read_frame_payload_locked(2, ReadType::FramesWithoutGaps), "8");
    EXPECT_EQ(file->read_frame_payload_locked(3, ReadType::FramesWithGaps), "8");
    EXPECT_FALSE(file->read_frame_payload_locked(4, ReadType::FramesWithGaps));
    EXPECT_TRUE(logged(capture, "Index exceeds number of frames."));
}

// Frame 6 comes after 8, when its drop record has already been written. It is appended as an
// ordinary frame, the drop record stays, and frame 9 still counts as the successor of 8, so no
// further drop record appears.
TEST_F(SessionFileRecords, ALateFrameIsWrittenAtTheEndWithoutShiftingLaterDropMarkers) {
    hspex_test::scoped_capture capture;
    {
        auto const file = create();
        // The flush after this loop matters: it puts the drop record for 6 into the file before
        // the late frame 6 is queued.
        for (std::uint32_t sequence : {5u, 7u, 8u}) EXPECT_TRUE(file->queue_measurement(sequence, payload("")));
        file->flush();
        EXPECT_TRUE(file->queue_measurement(6, payload("late")));
        file->flush();
        EXPECT_TRUE(logged(capture, "SessionFile sequence malfunction. Ignoring."));
        EXPECT_TRUE(file->queue_measurement(9, payload("")));
        // Numbers 10 to 100010 are missing, 100,001 frames. The gap is logged instead of being
        // filled with drop records, and the frame itself is still written, as the last of the
        // seven records.
        EXPECT_TRUE(file->queue_measurement(100000 + 11, payload("")));  // a jump of 100,001
        file->flush();
    }
    auto const file = open();
    EXPECT_EQ(record_types(*file), (std::vector<std::string>{"vx3m", "drop", "vx3m", "vx3m", "vx3m", "vx3m", "vx3m"}));
    // Without gaps the order in the file counts, not the sequence number: 5, 7, 8 and then the
    // late 6, at index 3.
    EXPECT_EQ(file->read_frame_payload_locked(3, ReadType::FramesWithoutGaps), "late");
    EXPECT_TRUE(logged(capture, "SessionFile sequence malfunction. Too many missing frames, no drop records written."));
}

TEST_F(SessionFileRecords, ReferencesGetTheirIndicesAndAreWrittenBeforeTheMeasurementsHeldWithThem) {
    auto const dark = std::make_shared<int>(0);
    auto const white = std::make_shared<int>(1);
    auto const white_again = std::make_shared<int>(2);
    {
        auto const file = create();
        file->set_queue_performance(true, 20, 40, std::chrono::hours(1));
        EXPECT_EQ(file->queue_reference(dark, RefType::Dark, serialised("dark")), 0);
        EXPECT_EQ(file->queue_reference(white, RefType::White, serialised("white")), 1);
        // The same object is recognised even under another type: it keeps its index 0, and the new
        // type and serialiser are dropped. If it were stored again, white_again below would get 3
        // instead of 2.
        EXPECT_EQ(file->queue_reference(dark, RefType::White, serialised("ignored")), 0);
        EXPECT_EQ(file->queue_reference(white_again, RefType::White, serialised("white2")), 2);
        EXPECT_TRUE(file->has_registered_reference(RefType::White));
        EXPECT_FALSE(file->has_registered_reference(RefType::Distance));
        // Indices 3 to 9 fill the table up to ten references; the next one is refused with -1 and
        // leaves no record, so the file holds ten references and one frame.
        for (int i = 3; i < 10; ++i)
            EXPECT_EQ(file->queue_reference(std::make_shared<int>(i), RefType::Distance, serialised("d")), i);
        EXPECT_EQ(file->queue_reference(std::make_shared<int>(10), RefType::Distance, serialised("d")), -1);
        EXPECT_TRUE(file->queue_measurement(1, payload("m1")));
    }
    hspex_test::scoped_capture capture;
    auto const file = open();
    auto const types = record_types(*file);
    ASSERT_EQ(types.size(), 11u);
    EXPECT_EQ((std::vector<std::string>(types.begin(), types.begin() + 3)),
              (std::vector<std::string>{"dark", "w1t3", "w1t3"}));
    EXPECT_EQ(types.back(), "vx3m");  // held at the same time as the references, written after them
    EXPECT_EQ(file->references.size(), 10u);
    // The first argument counts within the type, from zero: the second White reference is number 2
    // among all of them, after dark at 0 and white at 1. The pair returned holds that overall
    // index.
    EXPECT_EQ(file->find_ref_locked(1, RefType::White), (std::pair<std::size_t, RefType>{2, RefType::White}));
    EXPECT_EQ(file->read_payload_locked(file->references[2]), "white2");
    // There are just two White references, so number 2 finds nothing. It is still below the total
    // of ten and therefore isn't logged, while 10 reaches the total and is.
    EXPECT_FALSE(file->find_ref_locked(2, RefType::White));
    EXPECT_FALSE(logged(capture, "Index exceeds number of references."));
    EXPECT_FALSE(file->find_ref_locked(10, RefType::White));
    EXPECT_TRUE(logged(capture, "Index exceeds number of references."));
}

TEST_F(SessionFileRecords, ReferenceTypesOutsideTheFiveAreRefused) {
    auto const file = create();
    // Both values raise the same exception type but by different paths, so the message has to be
    // compared: DontCare is a named slot that can't be stored, while 7 names no slot.
    std::pair<RefType, std::string> const cases[] = {
        {RefType::DontCare, "enum conversion exception"},
        {static_cast<RefType>(7), "Unknown reference type in SessionFile."}};
    for (auto const& [type, text] : cases) {
        try {
            static_cast<void>(file->queue_reference(std::make_shared<int>(0), type, serialised("")));  // raises
            ADD_FAILURE() << text;
        } catch (vexlar::common::exception_enum_conversion_failure const& error) {
            EXPECT_EQ(vexlar::get_msgid(error.message), text);
        }
    }
}

TEST_F(SessionFileRecords, CalibrationRecordsPrecedeTheFirstMeasurementAndAreWrittenOnce) {
    {
        auto const file = create();
        {
            // Methods ending in _locked expect the caller to hold file_mutex. The block releases
            // it before the frame is queued, because the writer needs the same lock to write.
            std::lock_guard lock(file->file_mutex);
            EXPECT_TRUE(file->write_calibration_locked("encrypted", std::string("delta")));
            // The second call is refused and changes nothing: the first text and its annotation
            // "delta" are what the reader finds below.
            EXPECT_FALSE(file->write_calibration_locked("other", std::nullopt));
        }
        EXPECT_TRUE(file->queue_measurement(0, payload("m")));
    }
    auto const file = open();
    EXPECT_EQ(record_types(*file), (std::vector<std::string>{"cali", "caan", "vx3m"}));
    EXPECT_EQ(file->read_calibration_locked(),
              (std::pair<std::string, std::optional<std::string>>{"encrypted", "delta"}));
}

// Both header records stay in the file, and the positions record names the later one, so a reader
// gets {3, no value}.
TEST_F(SessionFileRecords, TheLastHeaderWrittenIsTheOneThePositionsRecordNames) {
    {
        auto const file = create();
        file->write_header({2, 25.0});
        file->write_header({3, std::nullopt});
    }
    auto const bytes = file_bytes(path);
    // The first header record follows the thumbnail at 301 + 8 + 196608 = 196917 and is 13 bytes
    // long, so the second one starts at 196930.
    EXPECT_EQ(be(bytes, 232, 8), 301u + 8 + 196608 + 13);
    auto const file = open();
    EXPECT_EQ(file->header, (vexlar::data::SessionFileHeader{3, std::nullopt}));
}

TEST_F(SessionFileRecords, ReadingRefusesAFileOfAnotherKind) {
    { std::ofstream(path, std::ios::binary) << "ABCDEFGH"; }
    hspex_test::scoped_capture capture;
    try {
        open();
        FAIL();
    } catch (vexlar::common::exception_corrupted_data const& error) {
        EXPECT_EQ(vexlar::get_msgid(error.message), "Session File format unkown.");
    }
    EXPECT_TRUE(logged(capture, "Failed to open SessionFile."));
}

TEST_F(SessionFileRecords, APositionsRecordOfAnotherLayoutIsReadWithAWarning) {
    create().reset();
    auto const original = file_bytes(path);
    struct layout_case {
        std::uint32_t length;
        std::string warning;
        bool hash_read;
    };
    layout_case const cases[] = {{250, "SessionFile's format is older, missing fields will be ignored", false},
                                 {300, "SessionFile's format is newer, extra fields will be ignored", true}};
    for (auto const& [length, warning, hash_read] : cases) {
        auto bytes = original;
        // The length field is big-endian in bytes 8 to 11, and its upper two bytes are already
        // zero. 300 is written as 1 and 44 (256 + 44), 250 as 0 and 250.
        bytes[10] = static_cast<char>(length >> 8);
        bytes[11] = static_cast<char>(length & 0xff);
        { std::ofstream(path, std::ios::binary) << bytes; }
        hspex_test::scoped_capture capture;
        auto const file = open();
        EXPECT_TRUE(logged(capture, warning));
        // Under the older length the hash position stays unset even though its bytes are still in
        // the file; a reader must not assume that it is there.
        EXPECT_EQ(file->hash_position.has_value(), hash_read);
    }
    // 200 is too short to be accepted as an older layout, so opening throws instead of warning.
    auto bytes = original;
    bytes[10] = 0;
    bytes[11] = static_cast<char>(200);
    { std::ofstream(path, std::ios::binary) << bytes; }
    EXPECT_THROW(open(), vexlar::common::exception_corrupted_data);
}

// The frames are intact in all three cases, so the scan must give the same result as a good index:
// 1, 2, a drop record for 3, and 4.
TEST_F(SessionFileRecords, ADamagedIndexFallsBackToTheScan) {
    {
        auto const file = create();
        for (std::uint32_t sequence : {1u, 2u, 4u}) EXPECT_TRUE(file->queue_measurement(sequence, payload("p")));
    }
    auto const original = file_bytes(path);
    auto const index = be(original, 248, 8);
    // The index starts with type and length, so its count is at index + 8 and its first entry at
    // index + 12. Each case is built from the undamaged bytes, so the damages don't add up. The
    // explicit length 4 is needed because the literal starts with a zero byte and would otherwise
    // give an empty string.
    std::vector<std::pair<std::string, std::string>> damages = {
        {"count not matching",
         original.substr(0, index + 8) + std::string("\0\0\0\x07", 4) + original.substr(index + 12)},
        {"cut short", original.substr(0, original.size() - 5)},
        {"entry past the end", original.substr(0, index + 16) + std::string(8, '\x7f') + original.substr(index + 24)},
    };
    for (auto const& [name, bytes] : damages) {
        { std::ofstream(path, std::ios::binary) << bytes; }
        hspex_test::scoped_capture capture;
        auto const file = open();
        EXPECT_TRUE(logged(capture, "Corrupted index, force to scan data payload")) << name;
        EXPECT_EQ(file->frames_with_gaps.size(), 4u) << name;
        EXPECT_EQ(file->read_frame_payload_locked(3, ReadType::FramesWithGaps), "p") << name;
    }
}

TEST_F(SessionFileRecords, AThumbnailIsRewrittenInPlaceAtClose) {
    {
        auto const file = create();
        // Filling the matrix queues nothing; the pixels are written when the file closes. The
        // thumbnail has a fixed size, so it can replace the zero one at 301 without moving the
        // records behind it.
        file->thumbnail.setTo(cv::Scalar(1, 2, 3));
    }
    auto const file = open();
    file->read_thumbnail_locked();
    ASSERT_TRUE(file->thumbnail_from_file);
    EXPECT_EQ(file->thumbnail.at<cv::Vec3b>(255, 255), cv::Vec3b(1, 2, 3));
    EXPECT_EQ(file->thumbnail_position, 301u);
}

TEST_F(SessionFileRecords, TheScanFindsTheThumbnailButLeavesItsPixelsUntilAskedFor) {
    {
        auto const file = create();
        file->thumbnail.setTo(cv::Scalar(4, 5, 6));
        EXPECT_TRUE(file->queue_measurement(1, payload("m")));
    }
    // Without the index the reader has to walk through the records from the start of the data. It
    // notes where the thumbnail is and passes over its pixels, which read_thumbnail_locked loads
    // later and marks with thumbnail_from_file.
    settings.use_index = false;
    auto const file = open();
    EXPECT_EQ(file->thumbnail_position, 301u);
    EXPECT_FALSE(file->thumbnail_from_file);
    EXPECT_EQ(record_types(*file), (std::vector<std::string>{"vx3m"}));
    file->read_thumbnail_locked();
    ASSERT_TRUE(file->thumbnail_from_file);
    EXPECT_EQ(file->thumbnail.at<cv::Vec3b>(0, 0), cv::Vec3b(4, 5, 6));
}

TEST_F(SessionFileRecords, AFailingSerialisationIsReportedByTheNextFlushAndLeavesTheFileWritable) {
    auto const file = create();
    // Queueing still returns true, because the serialiser runs later. Its exception is kept for
    // the next flush, raised there once and then cleared, which is why the second flush passes.
    EXPECT_TRUE(file->queue_measurement(1, [](pimpl::record_buffer&) {
        throw vexlar::common::exception_invalid_value(vexlar::translate("broken"), 1);
    }));
    EXPECT_THROW(file->flush(), vexlar::common::exception_invalid_value);
    EXPECT_NO_THROW(file->flush());
    EXPECT_TRUE(file->queue_measurement(2, payload("ok")));
    file->flush();
    // The failed frame leaves neither a partial record nor a drop record behind.
    EXPECT_EQ(record_types(*file), (std::vector<std::string>{"vx3m"}));
}

// The writer stalls (the file lock is held) while forty records wait: the serialisers stop at the look-ahead
// instead of serialising everything queued, and every record is made in one of a few recycled buffers.
TEST_F(SessionFileRecords, SerialisingRunsAheadOfAStalledWriterOnlyAsFarAsTheLookAhead) {
    auto file = create();
    // Both limits lie above the forty records queued below, so the queue's own bounds can't be
    // what stops the serialisers; the look-ahead must be.
    file->set_queue_performance(true, 50, 50, std::chrono::milliseconds(1000));
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t made = 0;
    std::set<pimpl::record_buffer const*> buffers;
    // The sequence number is captured by value because the serialiser runs after the loop has
    // moved on; the counters are captured by reference and changed under the mutex, as several
    // threads may serialise at once.
    auto const counted = [&](std::uint32_t sequence) {
        return [&, sequence](pimpl::record_buffer& buffer) {
            std::string const text = "frame " + std::to_string(sequence);
            char* const room = buffer.memory.room_for(text.size());
            std::copy(text.begin(), text.end(), room);
            buffer.payload = {room, text.size()};
            std::lock_guard lock(mutex);
            ++made;
            // Addresses are collected, so a buffer that is used again counts once and the size of
            // the set shows how many buffers were in use.
            buffers.insert(&buffer);
            changed.notify_all();
        };
    };
    constexpr std::uint32_t count = 40;
    {
        // This thread holds the writer's lock as the library would: its log lines wait until it is released.
        vexlar::threads::callback_safe_lock<vexlar::threads::mutex, std::unique_lock> stall(file->file_mutex);
        for (std::uint32_t sequence = 0; sequence < count; ++sequence)
            ASSERT_TRUE(file->queue_measurement(sequence, counted(sequence)));
        std::unique_lock lock(mutex);
        // The writer made the first record itself or a serialiser did; either way the rest stop at the bound.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return made >= pimpl::serialised_ahead; }));
        // That nothing more happens can be shown just by waiting: the predicate must still be
        // false after 200 ms. The extra one allows for a record the writer makes itself before it
        // stalls on the lock.
        EXPECT_FALSE(
            changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return made > pimpl::serialised_ahead + 1; }));
    }
    // The stalling lock has to be released before this, since the flush waits for a writer that
    // needs it.
    file->flush();
    EXPECT_EQ(made, count);
    EXPECT_LE(buffers.size(), pimpl::serialised_ahead + 1);  // the writer's own buffer besides the lent ones
    ASSERT_EQ(file->frames_without_gaps.size(), count);
    file.reset();
    auto const written = open();
    // Recycled buffers could mix up contents if one were filled again before it was written, so
    // each frame's text is compared and not just the count.
    for (std::uint32_t sequence = 0; sequence < count; ++sequence)
        EXPECT_EQ(written->read_frame_payload_locked(sequence, ReadType::FramesWithoutGaps),
                  "frame " + std::to_string(sequence));
}

// A file copied while its writer is open, then cut at every byte: each cut opens with the recovery warning
// and gives back every record that lies complete before the cut; a frame cut after its header is listed last and
// fails when it is read. A record compressed as it is written gets its length after its payload: the file as it is
// meanwhile (that record last, its length all ones) is cut at every byte of that record too, and gives back the
// records before it.
TEST_F(SessionFileRecords, EveryCutOfAnOpenRecordingRecoversTheCompleteRecordsBeforeIt) {
    auto const copy = directory / "copy.vx3s";
    // The empty payload covers a record that is complete with its eight header bytes. The sequence
    // numbers 3, 4 and 6 below also put a drop record among the frames.
    std::vector<std::string> payloads = {"first frame", "", "third frame payload"};
    std::string hash;
    {
        auto const file = create();
        file->write_header({2, 12.5});
        EXPECT_EQ(file->queue_reference(std::make_shared<int>(0), RefType::Dark, serialised("dark")), 0);
        EXPECT_TRUE(file->queue_measurement(3, payload(payloads[0])));
        EXPECT_TRUE(file->queue_measurement(4, payload(payloads[1])));
        EXPECT_TRUE(file->queue_measurement(6, payload(payloads[2])));
        file->flush();
        // Copied after the flush and before the close, so the copy has its records but lacks the
        // completed positions and index, as after a crash.
        std::filesystem::copy_file(path, copy);
        hash = file_bytes(path).substr(284, 16);
    }
    auto const full = file_bytes(copy);
    // Closing adds the index behind the records without moving them, so the positions read here
    // also hold for the copy.
    auto const complete = open();  // the closed original, read through its index
    auto const frames = complete->frames_without_gaps;
    ASSERT_EQ(frames.size(), 3u);
    auto const meta_end = *complete->meta_position + 13;

    // Counted per thread: the cuts are checked by several threads, each truncating a copy of its own.
    static thread_local std::size_t warnings = 0;
    // A local class can't use its function's automatic variables, which is a second reason for the
    // counter to be static. The increment lands in the counter of the thread that logs, here the
    // one opening the file.
    struct counting_sink : vexlar::common::sink {
        std::string get_name() const override { return "recovery_count"; }
        void log(std::string const&, vexlar::common::level) override {}
        void log(vexlar::format_t const&, vexlar::common::level, std::string const&) override {}
        void log(vexlar::message_t const& message, vexlar::common::level level, std::string const&) override {
            if (level == vexlar::common::level::warning &&
                vexlar::get_msgid(message) == "The session file is corrupted. Trying to recover file content.")
                ++warnings;
        }
    };
    vexlar::get_logger().add_sink(std::make_unique<counting_sink>());

    // Checks the cuts of `source` from `high` down to `low` on a copy of its own; frame `unfinished`, if any,
    // has no length yet.
    auto check_cuts = [&](std::filesystem::path const& source, std::filesystem::path const& own_copy,
                          std::uint64_t high, std::uint64_t low, std::size_t unfinished) {
        // Overwriting is needed because the loop over unfinished frames uses the same copy name
        // again for each frame.
        std::filesystem::copy_file(source, own_copy, std::filesystem::copy_options::overwrite_existing);
        // Going downwards lets one copy serve the whole range, as each step cuts off one more
        // byte. The counter is unsigned, so low must be above 0: with 0 the condition would stay
        // true and cut would wrap round.
        for (std::uint64_t cut = high; cut >= low; --cut) {
            std::filesystem::resize_file(own_copy, cut);
            auto const before = warnings;
            pimpl file(own_copy, IOmode::Read, settings);
            // A failed ASSERT leaves this lambda and not the test: it ends one range of cuts while
            // the other threads carry on.
            ASSERT_EQ(warnings, before + 1) << cut;
            std::size_t expected = 0;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                // A frame is complete once its 8 header bytes and its payload lie before the cut:
                // "first frame" has 11 bytes, so it counts from position + 19 on. Later frames lie
                // further back, so the first incomplete one ends the count.
                if (i == unfinished || frames[i].position + 8 + frames[i].length > cut) break;
                ++expected;
                ASSERT_EQ(file.read_frame_payload_locked(i, ReadType::FramesWithoutGaps), payloads[i]) << cut;
            }
            // The frame the cut falls in after its header is listed too: reading it fails.
            bool const cut_frame_listed = expected < frames.size() && cut >= frames[expected].position + 8;
            ASSERT_EQ(file.frames_without_gaps.size(), expected + (cut_frame_listed ? 1 : 0)) << cut;
            if (cut_frame_listed) {
                ASSERT_THROW(file.read_frame_payload_locked(expected, ReadType::FramesWithoutGaps),
                             vexlar::common::exception_filesystem)
                    << cut;
            }
            // The hash record ends at byte 301, so from there on it must be readable, even while
            // the thumbnail behind it is cut.
            if (cut >= 301) {
                ASSERT_EQ(file.read_hash_locked(), hash) << cut;
            }
            if (cut >= meta_end) {
                ASSERT_EQ(file.header, (vexlar::data::SessionFileHeader{2, 12.5})) << cut;
            }
        }
    };
    // Every cut from the full length down to byte 4, in one contiguous range per thread.
    std::uint64_t const first = 4, count = full.size() - first + 1;
    // hardware_concurrency may return 0 when the number is unknown; the lower bound of two avoids
    // a division by zero below.
    std::uint64_t const workers = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (std::uint64_t w = 0; w < workers; ++w) {
        // Each range ends one byte before the next begins, so no cut is missed or done twice. With
        // a count of 10 and 3 workers the ranges are 4 to 6, 7 to 9 and 10 to 13. More workers
        // than cuts would give some empty ranges, which the next line skips.
        std::uint64_t const low = first + count * w / workers, high = first + count * (w + 1) / workers - 1;
        if (high < low) continue;
        // frames.size() is no valid frame index, so no frame is treated as unfinished. The lambda
        // refers to locals of this test, so the threads must be joined before those go.
        threads.emplace_back(check_cuts, copy, directory / ("copy_" + std::to_string(w) + ".vx3s"), high, low,
                             frames.size());
    }
    for (auto& thread : threads) thread.join();
    // Each frame record as the last one while it is written: every cut from its end down to its start.
    for (std::size_t k = 0; k < frames.size(); ++k) {
        auto const unfinished = directory / ("unfinished_" + std::to_string(k) + ".vx3s");
        // Ends the file right behind frame k, as if it were the record being written.
        std::string bytes = full.substr(0, frames[k].position + 8 + frames[k].length);
        auto const unknown = pimpl::length_not_yet_known;
        char const length[4] = {static_cast<char>(unknown >> 24), static_cast<char>(unknown >> 16),
                                static_cast<char>(unknown >> 8), static_cast<char>(unknown)};
        // The length follows the four type characters, hence position + 4; it is big-endian like
        // the other numbers in the file.
        bytes.replace(frames[k].position + 4, 4, length, 4);
        std::ofstream(unfinished, std::ios::binary) << bytes;
        check_cuts(unfinished, directory / "unfinished_copy.vx3s", bytes.size(), frames[k].position, k);
    }
    // The logger owns the sink and outlives this test, so it is taken out again under the name
    // get_name returns. The threads have been joined by then, so none of them still needs it.
    vexlar::get_logger().remove_sink("recovery_count");
}

TEST_F(SessionFileRecords, TheThumbnailIsTheCentredSquareScaledToEightBitBgr) {
    // The writer is destroyed in its own block first, because the thumbnail reaches the file at
    // close. The reader is a temporary, so clone() gives the result pixels of its own.
    auto const thumbnail_of = [&](cv::Mat const& image) {
        { SessionFile(path, IOmode::Overwrite, settings).set_thumbnail(image); }
        return SessionFile(path, IOmode::Read, settings).get_thumbnail().clone();
    };
    // 50 rows by 100 columns: the centred square covers columns 25 to 74, which are set to 200.
    // The random values on both sides would show up in the corners if the crop were off or the
    // whole image were squeezed.
    cv::Mat grey(50, 100, CV_8UC1);
    cv::randu(grey, 0, 255);
    grey.colRange(25, 75).setTo(cv::Scalar(200));
    auto const square = thumbnail_of(grey);
    ASSERT_EQ(square.size(), cv::Size(256, 256));
    ASSERT_EQ(square.type(), CV_8UC3);
    EXPECT_EQ(square.at<cv::Vec3b>(0, 0), cv::Vec3b(200, 200, 200));
    EXPECT_EQ(square.at<cv::Vec3b>(255, 255), cv::Vec3b(200, 200, 200));

    // Full scale goes from 65535 to 255, a factor of 257, so 257 * 10 = 2570 becomes 10. The
    // fourth channel is dropped and the order of the other three is kept.
    cv::Mat const deep(40, 40, CV_16UC4, cv::Scalar(257 * 10, 257 * 20, 257 * 30, 65535));
    EXPECT_EQ(thumbnail_of(deep).at<cv::Vec3b>(128, 128), cv::Vec3b(10, 20, 30));

    SessionFile file(path, IOmode::Overwrite, settings);
    EXPECT_THROW(file.set_thumbnail(cv::Mat(8, 8, CV_8UC2)), vexlar::common::exception_invalid_argument);
    EXPECT_THROW(file.set_thumbnail(cv::Mat(8, 8, CV_32FC3)), vexlar::common::exception_invalid_argument);
}

TEST_F(SessionFileRecords, QueueSettingsAndWritingAreCheckedAgainstTheMode) {
    {
        // While writing, the limits are checked at once; -1 turns into the largest unsigned value,
        // so testing for zero alone would let it through.
        SessionFile file(path, IOmode::Create, settings);
        // Zero, and a negative limit widened from a signed setting, are refused alike.
        for (auto const& [soft, hard] :
             {std::pair<unsigned long, unsigned long>{0, 40}, {20, static_cast<unsigned long>(std::int64_t{-1})}}) {
            try {
                file.set_queue_performance(false, soft, hard, std::chrono::milliseconds(1000));
                ADD_FAILURE() << soft << " " << hard;
            } catch (vexlar::common::exception_invalid_argument const& error) {
                EXPECT_EQ(vexlar::get_msgid(error.message), "Can't set buffers sizes with zero or smaller");
            }
        }
        try {
            file.frames(static_cast<ReadType>(5));
            ADD_FAILURE();
        } catch (vexlar::common::exception_invalid_argument const& error) {
            EXPECT_EQ(vexlar::get_msgid(error.message), "Unkown read type");
        }
        EXPECT_THROW(file.get_hash(), vexlar::common::exception_filesystem);  // not readable while written
    }
    // The block above has closed the writer, so the path now holds a complete file. The zero
    // limits refused while writing are accepted here, as reading has no queue to limit.
    SessionFile file(path, IOmode::Read, settings);
    file.set_queue_performance(false, 0, 0, std::chrono::milliseconds(0));  // nothing to tune
    EXPECT_EQ(file.get_queue_used(), 0u);
    vexlar::data::SessionFileHeader const header;
    try {
        file.write(&header);
        ADD_FAILURE();
    } catch (vexlar::common::exception_filesystem const& error) {
        EXPECT_EQ(vexlar::get_msgid(error.message), "Cannot write file. File is opened for reading.");
    }
    EXPECT_FALSE(file.has_calib_saved());
    EXPECT_FALSE(file.get_thumbnail().empty());  // the zero thumbnail of a closed file
}
