// The bytes of measurement records written through a session file, against digests of the bytes the writer
// produced before its buffers were reworked: the payloads must stay the same, bit for bit.
#include "session_file_pimpl.hpp"

#include "measurement_samples.hpp"
#include "vexlar/threads/callbacks.hpp"

#include <gtest/gtest.h>

using vexlar::data::Measurement;
using vexlar::data::SessionFile;
namespace samples = vexlar::data::samples;
using samples::noise;

namespace {

// FNV-1a, 64 bits.
std::uint64_t digest(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char const byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

// A measurement that does not depend on the build: fixed assembly data.
std::shared_ptr<Measurement> fixed(std::uint32_t sequence) {
    using namespace vexlar::data;
    time_point const dark_date = samples::shot_time - std::chrono::hours(24);
    return std::make_shared<Measurement>(
        "/tmp/m", "m1", 12.5, std::make_shared<AssemblyData const>(AssemblyData{"1.2.3 build:test", "x64", "linux"}),
        std::make_shared<ProductData const>(ProductData{"Baltora1", "SN-0042"}), samples::shot_time,
        samples::shot_time - std::chrono::hours(48), "init_factory_abc", nullptr, nullptr, &dark_date, nullptr,
        "pathff", "a comment", "field_a", sequence, 1u, 4, 77,
        Measurement::capability_set{OperatingModeCapabilities::PROCESSING_CUBE_REF}, true, OperatingMode::Internal,
        25.0);
}

// Record i of the file: every item kind; an odd-sized noise frame over several snappy blocks; a flat frame
// that compresses to almost nothing; an empty measurement; a noise frame beside a flat one.
std::vector<std::shared_ptr<Measurement>> recording() {
    std::vector<std::shared_ptr<Measurement>> made;
    auto every_kind = fixed(0);
    auto const sample = samples::full();
    for (auto const& [key, items] : sample->getData()) every_kind->addDataElement(key, items);
    made.push_back(every_kind);
    auto odd_noise = fixed(1);
    odd_noise->addDataElement("raw", {noise(301, 411, 2463534242u)});
    made.push_back(odd_noise);
    auto flat = fixed(2);
    auto flat_frame = vexlar::data::GenericData<std::uint16_t>::create(256, 256, 1, samples::host);
    std::fill_n(flat_frame->get_data(), flat_frame->length(), std::uint16_t{0x0707});
    flat->addDataElement("raw", {flat_frame->freeze()});
    made.push_back(flat);
    made.push_back(fixed(3));
    auto mixed = fixed(4);
    mixed->addDataElement("raw", {noise(64, 1024, 7u), samples::array<std::uint8_t>(33, 17, 3)});
    mixed->addDataElement(
        "cube",
        {samples::item<vexlar::data::ProcDataGen>(samples::cube(vexlar::data::CaptureMode::Cube_Reflectance, 30, 41))});
    made.push_back(mixed);
    return made;
}

struct expected_record {
    std::size_t size;
    std::uint64_t digest;
};

// Sizes and digests of the records of recording(), plain and compressed, as the writer made them before.
std::vector<expected_record> const plain_records{{2536, 0x5ec547084a3a58fcull},
                                                 {248032, 0xc5473a71f3b9e2c0ull},
                                                 {131680, 0xf5b01327c320de41ull},
                                                 {480, 0xa35913d9329ee517ull},
                                                 {143424, 0x0414cf8050cba8cdull}};
std::vector<expected_record> const compressed_records{{1686, 0x594c43f7ce5c4ae1ull},
                                                      {247999, 0xb402b9f133da4062ull},
                                                      {6687, 0xf83a85d7c76ff465ull},
                                                      {434, 0x53e2390e3c16b270ull},
                                                      {142032, 0xac15b6160e3b869full}};

class SessionFilePayloads : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override { Measurement::activateCompression(true); }
};

}  // namespace

// Plain (false) and compressed (true, the default) records.
TEST_P(SessionFilePayloads, RecordsKeepTheBytesTheWriterMadeBefore) {
    bool const compressed = GetParam();
    Measurement::activateCompression(compressed);
    auto const path = samples::scratch_folder() / "payloads.vx3s";
    auto const measurements = recording();
    {
        SessionFile file(path, SessionFile::IOmode::Create, {});
        for (auto const& measurement : measurements) ASSERT_TRUE(file.write(measurement));
    }
    SessionFile::pimpl file(path, SessionFile::IOmode::Read, {});
    ASSERT_EQ(file.frames_without_gaps.size(), measurements.size());
    ASSERT_EQ(plain_records.size(), measurements.size());
    for (std::size_t i = 0; i < measurements.size(); ++i) {
        auto const payload = file.read_frame_payload_locked(i, SessionFile::ReadType::FramesWithoutGaps);
        ASSERT_TRUE(payload);
        // The measurement's own bytes are the record's.
        EXPECT_EQ(*payload, measurements[i]->dump(false)) << i;
        auto const& expected = (compressed ? compressed_records : plain_records)[i];
        EXPECT_EQ(payload->size(), expected.size) << i;
        EXPECT_EQ(digest(*payload), expected.digest) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(CompressedAndPlain, SessionFilePayloads, ::testing::Bool());

// Records of many pieces (2 MiB frames, one compressed nearly to nothing), each compressed by the writer's relay
// as it is written: every record holds the bytes dump() gives.
TEST(SessionFilePayloadPieces, RecordsOfManyPiecesHoldTheDumpsBytes) {
    auto const path = samples::scratch_folder() / "pieces.vx3s";
    std::vector<std::shared_ptr<Measurement>> measurements;
    for (std::uint32_t sequence = 0; sequence < 6; ++sequence) {
        measurements.push_back(fixed(sequence));
        measurements.back()->addDataElement("raw", {noise(1024 + sequence, 1024, sequence + 11)});
    }
    auto flat_frame = vexlar::data::GenericData<std::uint16_t>::create(1024, 1024, 1, samples::host);
    std::fill_n(flat_frame->get_data(), flat_frame->length(), std::uint16_t{0x0707});
    measurements[3]->addDataElement("flat", {flat_frame->freeze()});
    {
        SessionFile file(path, SessionFile::IOmode::Create, {});
        for (auto const& measurement : measurements) ASSERT_TRUE(file.write(measurement));
    }
    SessionFile::pimpl file(path, SessionFile::IOmode::Read, {});
    ASSERT_EQ(file.frames_without_gaps.size(), measurements.size());
    for (std::size_t i = 0; i < measurements.size(); ++i) {
        auto const payload = file.read_frame_payload_locked(i, SessionFile::ReadType::FramesWithoutGaps);
        ASSERT_TRUE(payload) << i;
        EXPECT_GT(payload->size(), 4 * vexlar::data::dump_memory::piece_bytes) << i;
        EXPECT_TRUE(*payload == measurements[i]->dump(false)) << i;
    }
}

// Forty measurements queued at once: the writer's memory beyond the queue is at most one buffer per
// serialising thread, each holding one compressed payload, and the writer's own. The writer makes its own when it
// meets its next record unclaimed while every lent buffer is still held: by records that came before their
// predecessors, or, on a loaded machine, by written records whose serialiser has not yet let go of them.
TEST(SessionFileWriterMemory, AtMostOneBufferPerSerialisingThreadAndTheWritersOwn) {
    auto const path = samples::scratch_folder() / "memory.vx3s";
    SessionFile::pimpl file(path, SessionFile::IOmode::Create, {});
    file.set_queue_performance(true, 40, 40, std::chrono::milliseconds(1000));
    constexpr std::uint32_t count = 40;
    std::vector<std::shared_ptr<Measurement>> measurements;
    for (std::uint32_t sequence = 0; sequence < count; ++sequence) {
        measurements.push_back(fixed(sequence));
        measurements.back()->addDataElement("raw", {noise(256, 512, sequence + 1)});
    }
    {
        // Everything is queued before the writer writes the first record. This thread holds the writer's lock as the
        // library would: its log lines wait until it is released.
        vexlar::threads::callback_safe_lock<vexlar::threads::mutex, std::unique_lock> stall(file.file_mutex);
        for (auto const& measurement : measurements)
            ASSERT_TRUE(file.queue_measurement(measurement->get_sequenceNo(),
                                               [measurement](SessionFile::pimpl::record_buffer& buffer) {
                                                   buffer.payload = measurement->dump(false, buffer.memory);
                                               }));
    }
    file.flush();
    EXPECT_EQ(file.frames_without_gaps.size(), count);
    EXPECT_LE(file.serialisers.buffers_made(), SessionFile::pimpl::serialising_threads + 1);
}

// The writer compresses a record as it writes it, in pieces made in the buffer's room: joined, they are the bytes
// dump() gives, and the room holds one piece, not the payload.
TEST(SessionFilePayloadPieces, JoinedPiecesAreTheDumpAndTheRoomHoldsOnePiece) {
    auto measurements = recording();
    auto large = fixed(5);
    large->addDataElement("raw", {noise(1024, 1024, 99u)});
    measurements.push_back(large);
    vexlar::data::dump_memory memory;
    for (std::size_t i = 0; i < measurements.size(); ++i) {
        EXPECT_TRUE(measurements[i]->dump_deferred(false, memory).empty()) << i;
        ASSERT_TRUE(memory.deferred) << i;
        std::string joined;
        std::size_t largest = 0;
        std::size_t const length = memory.compress_deferred([&](std::string_view piece) {
            largest = std::max(largest, piece.size());
            joined += piece;
        });
        EXPECT_FALSE(memory.deferred) << i;
        EXPECT_EQ(length, joined.size()) << i;
        EXPECT_EQ(joined, measurements[i]->dump(false)) << i;
        EXPECT_LE(largest, vexlar::data::dump_memory::piece_bytes) << i;
    }
    EXPECT_EQ(memory.room_size, vexlar::data::dump_memory::piece_bytes);
}
