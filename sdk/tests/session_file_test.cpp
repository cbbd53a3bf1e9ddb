/*
 * Checks the session file functions of the C interface against small recordings written with the
 * C++ SessionFile class. Before each fixture test two files are written, one with a header and a
 * thumbnail and one without, and the first is opened. Frame 2 is left out of both, so that
 * counting with and without gaps gives different answers. Each shot carries a comment that
 * identifies it when it is read back through its metadata. Where a call should leave the last
 * error alone, the tests mark it beforehand and expect the marker afterwards.
 */
#include "error_handler.hpp"
#include "last_error.hpp"

#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"

#include "hspex.h"

#include "hspex_test/capturing_sink.hpp"

#include <cctype>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

using namespace vexlar;
using namespace vexlar::data;
using namespace std::chrono_literals;

namespace {

// Only the sequence number and the comment differ between shots; the creation time is fixed rather
// than taken from the clock.
std::shared_ptr<Measurement> shot(uint32_t sequence, std::string const& comment) {
    auto measurement = std::make_shared<Measurement>(
        "/data/shots", "shot", 12.5, AssemblyData::currentAssemblyData(),
        std::make_shared<ProductData const>(ProductData{"Baltora1", "SN-0042"}),
        time_point{1'700'000'000'000'000'000ns}, time_point{}, "init_factory_abc", nullptr, nullptr, nullptr, nullptr,
        "", comment, "field_a", sequence, 1u, 1, sequence, Measurement::capability_set{}, true, OperatingMode::Internal,
        std::nullopt);
    measurement->addDataElement("raw", {GenericData<uint16_t>::create(2, 3, 1, MemoryFactory::FactoryArgs{})});
    return measurement;
}

// A recording of the frames 0, 1 and 3 with a dark and a white reference; with a header and a picture for
// the thumbnail only when asked.
std::filesystem::path record_session(std::string const& name, bool with_header) {
    auto const path = std::filesystem::temp_directory_path() / (name + ".vx3s");
    // A file left by an aborted run would otherwise be in the way of creating a new one.
    std::filesystem::remove(path);
    SessionFile file(path, SessionFile::IOmode::Create, {});
    // The returned index runs across the reference types, so the white one gets 1. Reading back
    // counts within a type, where the same reference is number 0.
    EXPECT_EQ(file.save_ref(shot(0, "dark"), SessionFile::RefType::Dark), 0);
    EXPECT_EQ(file.save_ref(shot(0, "white"), SessionFile::RefType::White), 1);
    for (uint32_t const sequence : {0u, 1u, 3u})
        EXPECT_TRUE(file.write(shot(sequence, "frame " + std::to_string(sequence))));
    if (with_header) {
        // Operation mode 2 and 12.5 frames per second, which the header test reads back.
        SessionFileHeader const header{2, 12.5};
        file.write(&header);
        file.set_thumbnail(cv::Mat(300, 400, CV_8UC3, cv::Scalar(10, 20, 30)));
    }
    // The writer is destroyed on return, so the recording is no longer open for writing when a
    // test loads it.
    return path;
}

class SessionFileFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        recorded = record_session("hspex_sdk_session", true);
        bare = record_session("hspex_sdk_session_bare", false);
        ASSERT_EQ(hspex_session_file_load(recorded.c_str(), &session), status_ok) << last_error();
    }
    // The session is freed before the file behind it is removed.
    void TearDown() override {
        hspex_session_file_free(&session);
        std::filesystem::remove(recorded);
        std::filesystem::remove(bare);
    }

    std::filesystem::path recorded, bare;
    int session = 0;
};

std::string comment_of(int mesu) {
    hspex_mesu_metadata_t metadata{};
    EXPECT_EQ(hspex_measurement_get_metadata(mesu, &metadata), status_ok);
    return metadata.comment;
}

}  // namespace

TEST_F(SessionFileFunctions, SizesAreCountedByItemType) {
    struct size_case {
        int type;
        int size;
    };
    // With gaps the count is the highest sequence number plus one, 3 + 1 = 4; without gaps it is
    // the three frames written. The dark and the white reference make 2.
    for (auto const& each :
         {size_case{session_item_frames, 4}, {session_item_frames_no_gaps, 3}, {session_item_references, 2}}) {
        int size = -1;
        EXPECT_EQ(hspex_session_file_get_size(session, each.type, &size), status_ok);
        EXPECT_EQ(size, each.size) << each.type;
    }
    int size = -1;
    EXPECT_EQ(hspex_session_file_get_size(session, 3, &size), status_error);
    EXPECT_EQ(last_error(), "Unkown read type");
    // The refused call still wrote its output: the -1 set above has become 0.
    EXPECT_EQ(size, 0);
}

TEST_F(SessionFileFunctions, FramesAreReadByNumberWithDroppedFramesAndTheEndReported) {
    struct frame_case {
        int number;
        int type;
        int status;
        std::string comment_or_error;  // the comment read, or the last error afterwards
    };
    // Number 2 is the dropped frame when gaps count, but the third written frame, sequence 3, when
    // they do not. A dropped frame and the end of the gapless count (3) give status_no_measurement
    // and leave the marker in place; 4 and -1 are errors with a message.
    frame_case const cases[] = {
        {1, session_item_frames, status_ok, "frame 1"},
        {2, session_item_frames_no_gaps, status_ok, "frame 3"},
        {2, session_item_frames, status_no_measurement, "marker"},
        {3, session_item_frames_no_gaps, status_no_measurement, "marker"},
        {4, session_item_frames, status_error, "Index exceeds number of frames."},
        {-1, session_item_frames, status_error, "Index exceeds number of frames."},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(std::to_string(each.number) + "/" + std::to_string(each.type));
        hspex_test::scoped_capture capture;
        mark_last_error();
        // Starts as a nonzero number so that the check for 0 below proves the failing call reset
        // it.
        int mesu = 9;
        EXPECT_EQ(hspex_session_file_get_mesu(session, each.number, each.type, &mesu), each.status);
        if (each.status == status_ok) {
            EXPECT_EQ(comment_of(mesu), each.comment_or_error);
            EXPECT_EQ(hspex_measurement_free(&mesu), status_ok);
        } else {
            EXPECT_EQ(mesu, 0);
            EXPECT_EQ(last_error(), each.comment_or_error);
        }
    }
}

TEST_F(SessionFileFunctions, ReferencesAreCountedWithinTheirType) {
    int mesu = 0;
    ASSERT_EQ(hspex_session_file_get_reference_mesu(session, 0, reference_white, &mesu), status_ok);
    EXPECT_EQ(comment_of(mesu), "white");
    // The variable is reused below, so the handle has to be freed before it is overwritten.
    hspex_measurement_free(&mesu);

    hspex_test::scoped_capture capture;
    mark_last_error();
    // An index equal to the count of its type means no measurement: 1 for the single white
    // reference, 0 for the absent distance ones. Index 2 with a single dark reference lies beyond
    // that and is an error.
    EXPECT_EQ(hspex_session_file_get_reference_mesu(session, 1, reference_white, &mesu), status_no_measurement);
    EXPECT_EQ(last_error(), "marker");
    EXPECT_EQ(hspex_session_file_get_reference_mesu(session, 0, reference_distance, &mesu), status_no_measurement);
    EXPECT_EQ(hspex_session_file_get_reference_mesu(session, 2, reference_dark, &mesu), status_error);
    EXPECT_EQ(last_error(), "Index exceeds number of references.");
}

TEST_F(SessionFileFunctions, HeaderHashAndThumbnailAreRead) {
    double fps = 0;
    EXPECT_EQ(hspex_session_file_get_fps(session, &fps), status_ok);
    EXPECT_EQ(fps, 12.5);
    int mode = 0;
    EXPECT_EQ(hspex_session_file_get_operation_mode(session, &mode), status_ok);
    EXPECT_EQ(mode, 2);
    // The function is given no buffer size, so the buffer must be large enough beforehand; 16
    // digits and the terminator are expected.
    char hash[256];
    EXPECT_EQ(hspex_session_file_get_hash(session, hash), status_ok);
    std::string const text = hash;
    EXPECT_EQ(text.size(), 16u);
    // The cast matters because isxdigit is undefined for negative char values.
    for (char const digit : text) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(digit)) && !std::isupper(digit));

    hspex_imbuffer_t thumbnail{};
    EXPECT_EQ(hspex_session_file_get_thumbnail(session, &thumbnail), status_ok);
    EXPECT_NE(thumbnail.data, nullptr);
    // The picture was stored with 300 rows and 400 columns and comes back as a 256 by 256 square.
    EXPECT_EQ(thumbnail.width, 256u);
    EXPECT_EQ(thumbnail.height, 256u);
    EXPECT_EQ(thumbnail.channels, 3);
    // The length counts pixels, 256 * 256 = 65536, without the factor of 3 for the channels.
    EXPECT_EQ(thumbnail.length, 65536u);
    EXPECT_EQ(thumbnail.bytes, 1u);
    EXPECT_EQ(thumbnail.format, imbuffer_format_uint8);
    EXPECT_EQ(thumbnail.wavelength, nullptr);
}

TEST_F(SessionFileFunctions, AFileWithoutHeaderHasNoFrameRateAndTheSoftwareMode) {
    int without_header = 0;
    // Leaves off the .vx3s extension, so loading must find the file without it.
    auto const no_extension = bare.parent_path() / bare.stem();
    ASSERT_EQ(hspex_session_file_load(no_extension.c_str(), &without_header), status_ok) << last_error();
    mark_last_error();
    // A value the file does not contain: status_not_available must leave the output untouched,
    // unlike the size above, which is reset to 0.
    double fps = 3.0;
    EXPECT_EQ(hspex_session_file_get_fps(without_header, &fps), status_not_available);
    EXPECT_EQ(fps, 3.0);
    EXPECT_EQ(last_error(), "marker");
    int mode = 0;
    EXPECT_EQ(hspex_session_file_get_operation_mode(without_header, &mode), status_ok);
    EXPECT_EQ(mode, 1);

    EXPECT_EQ(hspex_session_file_free(&without_header), status_ok);
    EXPECT_EQ(without_header, 0);
    // The first call set the handle to 0, and freeing that again succeeds.
    EXPECT_EQ(hspex_session_file_free(&without_header), status_ok);
}

// A handle of 0 is reported as a missing argument by name, whereas 12345, which was not handed out
// here, is reported as an element that does not exist. Failed loads leave the session at 0 instead
// of the 4 it started with.
TEST(SessionFileArguments, MissingPathsAndHandlesAreNamed) {
    int session = 4;
    EXPECT_EQ(hspex_session_file_load(nullptr, &session), status_error);
    EXPECT_EQ(last_error(), "input 'i_path' cannot be NULL in function: hspex_session_file_load");
    int size = 0;
    EXPECT_EQ(hspex_session_file_get_size(0, 0, &size), status_error);
    EXPECT_EQ(last_error(), "input 'i_sess' cannot be NULL in function: hspex_session_file_get_size");
    EXPECT_EQ(hspex_session_file_get_size(12345, 0, &size), status_error);
    EXPECT_EQ(last_error(), "Element does not exist.");
    {
        hspex_test::scoped_capture capture;
        EXPECT_EQ(hspex_session_file_load("/nonexistent/file.vx3s", &session), status_error);
    }
    EXPECT_EQ(session, 0);
}
