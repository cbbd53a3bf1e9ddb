// Session files cut in the middle of a record, as a full disk or a copy cut short leaves them: every record that
// lies complete before the cut reads back intact. A cut frame is listed and fails alone when it is read; any other
// cut record is left out with a warning.
#include "session_file_pimpl.hpp"

#include "measurement_samples.hpp"

#include "vexlar/common/exceptions.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/file_size_limit.hpp"

#include <functional>

#include <gtest/gtest.h>

using vexlar::data::Measurement;
using vexlar::data::SessionFile;
using pimpl = SessionFile::pimpl;
using ReadType = SessionFile::ReadType;
using RefType = SessionFile::RefType;
namespace samples = vexlar::data::samples;

namespace {

// About 8 kB of noise that does not compress: each record passes the stream's buffer by.
std::shared_ptr<Measurement> frame(std::uint32_t sequence) {
    auto made = samples::empty();
    made->set_sequenceNo(sequence);
    made->addDataElement("raw", {samples::noise(40, 100, 2463534242u + sequence)});
    return made;
}

// The recording: header, a dark reference, frames 1, 2 and 4 (a drop record for 3), a white reference taken
// after them, frame 5, a later header. Flushed after each record, so the records lie in this order. With
// `room_up_to` the disk is full at that length: the write that fails there ends the recording, and the room comes
// back before the file is closed.
vexlar::data::SessionFileHeader const first_header{2, 12.5};
vexlar::data::SessionFileHeader const later_header{2, 25.0};

void record(std::filesystem::path const& path, std::optional<std::uint64_t> room_up_to) {
    SessionFile file(path, SessionFile::IOmode::Create, {});
    file.write(&first_header);
    std::optional<hspex_test::file_size_limit> full;
    if (room_up_to) full.emplace(*room_up_to);
    std::vector<std::function<bool()>> const steps = {
        [&] { return file.save_ref(frame(100), RefType::Dark) == 0; },
        [&] { return file.write(frame(1)); },
        [&] { return file.write(frame(2)); },
        [&] { return file.write(frame(4)); },
        [&] { return file.save_ref(frame(200), RefType::White) == 1; },
        [&] { return file.write(frame(5)); },
        [&] {
            file.write(&later_header);
            return true;
        },
    };
    try {
        for (auto const& step : steps) {
            if (!step()) return;
            file.flush();
        }
    } catch (vexlar::common::exception_filesystem const&) {
        ASSERT_TRUE(room_up_to) << "a write failed with room enough";
    }
}

std::uint64_t end_of(pimpl::stream_entry_t const& entry) {
    return entry.position + pimpl::record_header_size + entry.length;
}

bool logged(hspex_test::scoped_capture const& capture, std::string const& text) {
    auto const texts = capture.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool logged_starting(hspex_test::scoped_capture const& capture, std::string const& start) {
    auto const texts = capture.texts();
    return std::any_of(texts.begin(), texts.end(), [&](std::string const& text) { return text.starts_with(start); });
}

// Where a cut falls, and what becomes of the record it falls in.
enum class cut_in { no_record, record_left_out, frame_listed };

struct cut_case {
    std::string name;
    bool disk_full;  // else a closed file truncated
    std::uint64_t cut;
    std::size_t frames;      // frames without gaps listed, a cut one among them
    std::size_t references;  // references before the cut
    cut_in where;
    bool later_header = false;
};

class SessionFileCuts : public ::testing::Test {
protected:
    void SetUp() override {
        directory = samples::scratch_folder() / "session_file_cuts";
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    std::filesystem::path directory;
};

}  // namespace

TEST_F(SessionFileCuts, EveryRecordCompleteBeforeTheCutReadsBackACutFrameFailsAloneAndAnyOtherIsLeftOut) {
    auto const complete_path = directory / "complete.vx3s";
    record(complete_path, std::nullopt);
    pimpl complete(complete_path, SessionFile::IOmode::Read, {});
    auto const& frames = complete.frames_without_gaps;
    auto const& references = complete.references;
    ASSERT_EQ(frames.size(), 4u);
    ASSERT_EQ(references.size(), 2u);
    ASSERT_EQ(end_of(frames[2]), references[1].position) << "the white reference follows frame 4";
    auto const file_size = std::filesystem::file_size(complete_path);
    auto const index = *complete.dictionary_position;
    auto const later = *complete.meta_position;
    ASSERT_EQ(later + 13, index);  // type, mode byte and rate

    // Where the records lie: those the index lists, the later header and the index itself.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans = {{later, index}, {index, file_size}};
    for (auto const& entry : complete.all_records) spans.emplace_back(entry.position, end_of(entry));

    auto const last = frames.back();
    auto const white = references[1];
    auto const in_payload = [](pimpl::stream_entry_t const& entry) { return entry.position + 8 + entry.length / 2; };
    auto const dark = references[0];
    using enum cut_in;
    std::vector<cut_case> const cases = {
        {"closed, whole", false, file_size, 4, 2, no_record, true},
        {"closed, inside the index", false, index + 10, 4, 2, record_left_out, true},
        {"closed, index missing", false, index, 4, 2, no_record, true},
        {"closed, inside the later header", false, later + 6, 4, 2, record_left_out},
        {"closed, right before the later header", false, later, 4, 2, no_record},
        {"closed, last frame one byte short", false, end_of(last) - 1, 4, 2, frame_listed},
        {"closed, inside the last frame's payload", false, in_payload(last), 4, 2, frame_listed},
        {"closed, inside the last frame's length", false, last.position + 6, 3, 2, record_left_out},
        {"closed, inside the last frame's type", false, last.position + 2, 3, 2, record_left_out},
        {"closed, right after the white reference", false, end_of(white), 3, 2, no_record},
        {"closed, white reference one byte short", false, end_of(white) - 1, 3, 1, record_left_out},
        {"closed, inside the white reference", false, white.position + 100, 3, 1, record_left_out},
        {"closed, inside the dark reference", false, dark.position + 100, 0, 0, record_left_out},
        {"disk full inside the last frame's payload", true, in_payload(last), 4, 2, frame_listed},
        {"disk full inside the last frame's length", true, last.position + 5, 3, 2, record_left_out},
        {"disk full inside the last frame's type", true, last.position + 3, 3, 2, record_left_out},
        {"disk full right after the white reference", true, end_of(white), 3, 2, no_record},
        {"disk full inside the white reference", true, white.position + 100, 3, 1, record_left_out},
        {"disk full inside frame 2", true, frames[1].position + 1000, 2, 1, frame_listed},
    };
    // Each case on its own: a failed assertion ends only its case.
    auto const check = [&](cut_case const& c) {
        auto const cut = c.cut;
        auto const path = directory / "cut.vx3s";
        std::filesystem::remove(path);
        if (c.disk_full) {
            record(path, cut);
            EXPECT_EQ(std::filesystem::file_size(path), cut) << "the disk filled elsewhere";
        } else {
            std::filesystem::copy_file(complete_path, path);
            std::filesystem::resize_file(path, cut);
        }
        hspex_test::scoped_capture capture;
        std::unique_ptr<SessionFile> file;
        ASSERT_NO_THROW(file = std::make_unique<SessionFile>(path, SessionFile::IOmode::Read,
                                                             SessionFile::session_file_settings_t{}));
        EXPECT_EQ(file->frames(ReadType::FramesWithoutGaps), c.frames);
        EXPECT_EQ(file->frames(ReadType::References), c.references);
        EXPECT_EQ(*file->get_header(), c.later_header ? later_header : first_header);
        // The frames that lie complete before the cut; a cut one, listed last, fails when it is read.
        std::size_t const complete_frames = c.where == frame_listed ? c.frames - 1 : c.frames;
        std::vector<std::uint32_t> sequences;
        for (std::size_t i = 0; i < complete_frames; ++i) {
            std::shared_ptr<Measurement> read;
            EXPECT_NO_THROW(read = file->read(i, ReadType::FramesWithoutGaps, RefType::DontCare)) << i;
            sequences.push_back(read ? read->get_sequenceNo() : 0);
        }
        std::vector<std::uint32_t> const all = {1, 2, 4, 5};
        EXPECT_EQ(sequences, std::vector<std::uint32_t>(all.begin(), all.begin() + static_cast<long>(complete_frames)));
        if (c.where == frame_listed) {
            EXPECT_THROW(file->read(complete_frames, ReadType::FramesWithoutGaps, RefType::DontCare),
                         vexlar::common::exception_base);
        }
        for (std::size_t i = 0; i < file->frames(ReadType::References); ++i)
            EXPECT_NO_THROW(EXPECT_NE(file->read_ref(i, RefType::DontCare), nullptr)) << i;
        auto const cut_one = std::find_if(spans.begin(), spans.end(),
                                          [&](auto const& span) { return span.first < cut && cut < span.second; });
        ASSERT_EQ(cut_one != spans.end(), c.where != no_record);
        if (c.where == record_left_out)
            EXPECT_TRUE(logged(capture, "The session file ends inside the record at byte " +
                                            std::to_string(cut_one->first) + "; that record is left out."));
        else
            EXPECT_FALSE(logged_starting(capture, "The session file ends inside the record"));
        file.reset();

        // The records read back are the complete file's, byte for byte; a cut frame is listed where the complete
        // file has it.
        pimpl records(path, SessionFile::IOmode::Read, {});
        ASSERT_EQ(records.frames_without_gaps.size(), c.frames);
        for (std::size_t i = 0; i < complete_frames; ++i)
            EXPECT_NO_THROW(EXPECT_EQ(records.read_frame_payload_locked(i, ReadType::FramesWithoutGaps),
                                      complete.read_frame_payload_locked(i, ReadType::FramesWithoutGaps)))
                << i;
        if (c.where == frame_listed) {
            // Its length as its header gives it: all ones when the disk filled before the length was written.
            EXPECT_EQ(records.frames_without_gaps.back().position, frames[complete_frames].position);
            EXPECT_THROW(records.read_frame_payload_locked(complete_frames, ReadType::FramesWithoutGaps),
                         vexlar::common::exception_filesystem);
        }
        ASSERT_EQ(records.references.size(), c.references);
        for (std::size_t i = 0; i < c.references; ++i)
            EXPECT_NO_THROW(EXPECT_EQ(records.read_payload_locked(records.references[i]),
                                      complete.read_payload_locked(references[i])))
                << i;
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}
