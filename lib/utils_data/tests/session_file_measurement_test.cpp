/*
 * Writes three references and three frames to a session file, closes it and reads it back. It
 * checks that the frames return with links to the right references and with the calibration, and
 * that a skipped sequence number counts as a gap.
 */
#include "vexlar/data/session_file.hpp"

#include "measurement_samples.hpp"
#include "vexlar/data/calib_file.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <gtest/gtest.h>

using vexlar::data::Measurement;
using vexlar::data::SessionFile;
using vexlar::data::SessionRefData;
namespace samples = vexlar::data::samples;

namespace {

// The comment tells the records apart when they are read back, as the references all have sequence
// number 0.
std::shared_ptr<Measurement> shot(std::uint32_t sequence, std::string const& comment) {
    auto measurement = samples::empty("/tmp/m", "shot");
    measurement->set_sequenceNo(sequence);
    measurement->addDataElement("raw_u16", {samples::array<std::uint16_t>(2, 3, 1)});
    measurement->setComment(comment);
    return measurement;
}

// A missing name or an item of another type throws, which fails the test.
std::int64_t linked_index(Measurement const& measurement, std::string const& name) {
    auto const& items = measurement.getData().at(name);
    return dynamic_cast<SessionRefData const&>(*items.front()).get_index();
}

}  // namespace

TEST(SessionFileMeasurements, FramesComeBackWithTheirReferencesAndCalibration) {
    auto const path = std::filesystem::temp_directory_path() / "hspex_session_measurements.vx3s";
    std::filesystem::remove(path);
    {
        SessionFile file(path, SessionFile::IOmode::Create, {});
        // The returned index counts dark and white references together.
        EXPECT_EQ(file.save_ref(shot(0, "dark"), SessionFile::RefType::Dark), 0);
        EXPECT_EQ(file.save_ref(shot(0, "white"), SessionFile::RefType::White), 1);
        EXPECT_EQ(file.save_ref(shot(0, "white 2"), SessionFile::RefType::White), 2);
        EXPECT_TRUE(file.has_reference(SessionFile::RefType::White));
        auto first = shot(10, "frame 10");
        // Only this frame carries the calibration, yet frame 13 returns it below.
        first->setCalibFile(std::make_shared<vexlar::calibfile::CalibFile>(
            vexlar::calibfile::CalibFile{"encrypted", "id", std::string("delta")}));
        EXPECT_TRUE(file.write(first));
        EXPECT_TRUE(file.has_calib_saved());
        EXPECT_TRUE(file.write(shot(11, "frame 11")));
        // Skipping 12 leaves a gap: with gaps the list is 10, 11, nothing, 13, so position 2 reads
        // as null; without gaps position 2 is frame 13.
        EXPECT_TRUE(file.write(shot(13, "frame 13")));
        EXPECT_FALSE(file.write(std::make_shared<vexlar::calibfile::CalibFile>()));
    }
    SessionFile const file(path, SessionFile::IOmode::Read, {});
    EXPECT_EQ(file.frames(SessionFile::ReadType::FramesWithGaps), 4u);
    EXPECT_EQ(file.frames(SessionFile::ReadType::FramesWithoutGaps), 3u);
    EXPECT_EQ(file.frames(SessionFile::ReadType::References), 3u);
    EXPECT_EQ(file.read(2, SessionFile::ReadType::FramesWithGaps, SessionFile::RefType::DontCare), nullptr);
    auto const frame = file.read(2, SessionFile::ReadType::FramesWithoutGaps, SessionFile::RefType::DontCare);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->getName(), "0002");
    EXPECT_EQ(frame->getComment(), "frame 13");
    EXPECT_EQ(linked_index(*frame, "dark_ref"), 0);
    // The link goes to the latest white reference, not the first.
    EXPECT_EQ(linked_index(*frame, "white_ref"), 2);
    ASSERT_NE(frame->getCalibFile(), nullptr);
    EXPECT_EQ(frame->getCalibFile()->data, "encrypted");
    EXPECT_EQ(frame->getCalibFile()->annotation, std::optional<std::string>("delta"));
    // Here the index counts white references only: 1 is the one saved at 2 overall, and 2 is past
    // the end.
    EXPECT_EQ(file.read_ref(1, SessionFile::RefType::White)->getComment(), "white 2");
    EXPECT_EQ(file.read_ref(2, SessionFile::RefType::White), nullptr);
}
