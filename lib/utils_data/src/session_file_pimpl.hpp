#pragma once
// The record layer of a session file: the bytes of every record, opening with index or recovery scan, and
// the ordered writer. It knows payloads only as bytes; the facade turns them into measurements.
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/common/ordering_executer.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/data/dump_memory.hpp"
#include "vexlar/data/session_file.hpp"
#include "vexlar/threads/mutex.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace vexlar::data {

struct SessionFile::pimpl {
    // Texts of the failures of the record layer.
    static constexpr char cannot_read[] = "Cannot read from file, Data Stream is closed or inaccessible";
    static constexpr char cannot_write[] = "Cannot write to file, Data Stream is closed or inaccessible";
    static constexpr char opened_for_reading[] = "Cannot write file. File is opened for reading.";

    // The text of a fixed-size field up to its first NUL.
    static std::string text_of(char const* data, std::size_t size) { return std::string(data, strnlen(data, size)); }

    // Type ids of the chunks, four characters each; every file starts with file_start_id.
    static constexpr char file_start_id[] = "VX3S";
    static constexpr char mesu_type_id[] = "vx3m";
    static constexpr char meta_type_id[] = "mi01";
    static constexpr char positions_type_id[] = "pos1";
    static constexpr char dictionary_type_id[] = "d1ct";
    static constexpr char file_info_type_id[] = "1nfo";
    static constexpr char thumbnail_type_id[] = "thnl";
    static constexpr char mesu_missing_type_id[] = "drop";
    static constexpr char white_ref_type_id[] = "w1t3";
    static constexpr char white_dark_ref_type_id[] = "w1rk";
    static constexpr char dark_ref_type_id[] = "dark";
    static constexpr char sprad_ref_type_id[] = "spr0";
    static constexpr char distance_ref_type_id[] = "dist";
    static constexpr char calibration_type_id[] = "cali";
    static constexpr char hash_random_type_id[] = "hshr";
    static constexpr char calib_annotation_type_id[] = "caan";

    // The positions record's length field: its layout version, not its size.
    static constexpr std::uint32_t positions_layout = 256;
    static constexpr std::uint32_t positions_layout_oldest = 248;
    static constexpr std::uint64_t positions_record_size = 268;
    static constexpr int thumbnail_side = 256;
    static constexpr std::uint32_t thumbnail_bytes = thumbnail_side * thumbnail_side * 3;
    static constexpr std::uint64_t record_header_size = 8;  // type and length
    static constexpr std::uint64_t meta_record_size = 13;   // type, mode byte and rate; no length field
    // The length field of a record whose payload is still being written (write_compressing_entry).
    static constexpr std::uint32_t length_not_yet_known = 0xffffffff;
    // Collects record headers and index entries between flushes; payloads of a kilobyte or more pass it by
    // (the stream hands them to the system together with what it holds).
    static constexpr std::size_t stream_buffer_size = 64 * 1024;
    // At most this many references: their keys lie below every sequence number.
    static constexpr std::uint64_t max_references = 10;
    // A larger jump of the sequence number is a malfunction, not a run of dropped frames.
    static constexpr std::uint64_t max_missing_frames = 100000;

    struct stream_entry_t {
        std::uint64_t position = 0;
        std::string type;
        std::uint64_t length = 0;

        bool operator==(stream_entry_t const&) const = default;
    };

    // A few threads serialise records ahead of the writer, each record in a buffer of its own; no more records
    // are made ahead than there are threads to make them.
    static constexpr std::size_t serialising_threads = 3;
    static constexpr std::size_t serialised_ahead = serialising_threads;

    // A recycled buffer: the memory that makes a payload, kept from one record to the next, and the payload.
    struct record_buffer {
        dump_memory memory;
        std::string_view payload;  // into `memory`, or bytes the serialising function keeps
    };
    // A payload to write: its bytes, or a tree whose compression the writer streams into the file.
    struct made_payload {
        std::string_view bytes;
        dump_memory* compressing = nullptr;  // with dump_memory::deferred set
    };
    // Makes a payload in the buffer.
    using serialise_t = std::function<void(record_buffer&)>;

    // Shared by the serialisers, the tasks of their pool and the records holding their buffers.
    struct serialiser_state;

    // One record on its way to the file: a payload the caller made, or one a serialiser makes.
    struct pending_record {
        enum class stage : std::uint8_t { waiting, serialising, done };

        pending_record(std::string type, serialise_t serialise, std::shared_ptr<std::string const> ready)
            : type(std::move(type)), serialise(std::move(serialise)), ready(std::move(ready)) {}
        // Gives a lent buffer back.
        ~pending_record();
        pending_record(pending_record const&) = delete;
        pending_record& operator=(pending_record const&) = delete;

        std::string const type;
        serialise_t const serialise;                     // empty for a ready payload
        std::shared_ptr<std::string const> const ready;  // written from the caller's memory, never copied
        // Under the serialisers' mutex.
        stage progress = stage::waiting;
        std::exception_ptr failure;
        std::unique_ptr<record_buffer> buffer;  // lent by the serialisers
        std::weak_ptr<serialiser_state> lender;
    };

    // Serialises queued records ahead of the writer, oldest first, on a pool of its own started by the first
    // record. At most `serialised_ahead` records hold a buffer at once; a serialiser that finds none free
    // waits until the writer gives one back (the look-ahead blocks; nothing is dropped). The writer serialises
    // a record no serialiser has begun itself, in a free buffer, or, when records behind it hold them all, in
    // a buffer of its own, so it never waits for them. Safe from any number of producer threads and one writer
    // thread.
    class record_serialisers {
    public:
        record_serialisers();
        // Serialisers waiting for a buffer give up; the pool is joined.
        ~record_serialisers();
        record_serialisers(record_serialisers const&) = delete;
        record_serialisers& operator=(record_serialisers const&) = delete;

        void submit(std::shared_ptr<pending_record> const& record);
        // The payload, made by a serialiser or now on the writer's thread; raises what serialisation raised.
        // It stays valid while the record lives and until the next call.
        made_payload payload(std::shared_ptr<pending_record> const& record);
        // How many buffers were made so far, the writer's own among them.
        std::size_t buffers_made() const;

    private:
        std::shared_ptr<serialiser_state> state;
        std::once_flag pool_started;
        std::shared_ptr<common::VexlarThreadPool> pool;
    };

    using writer_t = common::ordering_executer<long, std::shared_ptr<pending_record>>;

    pimpl(std::filesystem::path const& path, IOmode mode, session_file_settings_t settings);
    // The close sequence of a written file; a failing step is reported and the release goes on.
    ~pimpl();

    // The path with the session extension in lower case; any other extension becomes "vx3s".
    static std::filesystem::path normalise(std::filesystem::path const& path);
    // The path a file is read from: the given one when a file is there, else the normalised one.
    static std::filesystem::path reading_path(std::filesystem::path const& given);
    static std::string ref_type_id(RefType type);
    static std::optional<RefType> ref_type_of(std::string const& type_id);

    bool writing() const { return mode != IOmode::Read; }

    // Record lists (under the file lock).
    std::vector<stream_entry_t> const& list_locked(ReadType type) const;
    void push_back_element(stream_entry_t entry);

    // Reading (the caller holds the file lock).
    // The payload of a frame; empty for a dropped frame or a number past the end (both logged).
    std::optional<std::string> read_frame_payload_locked(unsigned long i, ReadType type);
    // The place in the reference list of the i-th reference of `type`, with its type.
    std::optional<std::pair<std::size_t, RefType>> find_ref_locked(unsigned long i, RefType type) const;
    std::string read_payload_locked(stream_entry_t const& entry);
    // The stored calibration bytes and the delta, read once; exception_invalid_argument without them.
    std::pair<std::string, std::optional<std::string>> read_calibration_locked();
    std::string read_hash_locked();
    void read_thumbnail_locked();

    // Writing, on the caller's thread.
    // Queues under the sequence number, to be serialised ahead of the writer; false when refused.
    [[nodiscard]] bool queue_measurement(std::uint32_t sequence, serialise_t serialise);
    // Queues a ready payload under the sequence number; false when refused.
    [[nodiscard]] bool queue_measurement(std::uint32_t sequence, std::shared_ptr<std::string const> payload);
    // Queues a reference once per object; its index, or -1 when refused.
    [[nodiscard]] int queue_reference(std::shared_ptr<void const> const& identity, RefType type, serialise_t serialise);
    bool has_registered_reference(RefType type) const;
    // Writes "cali" (and "caan") unless the file has a calibration; false when it has one.
    [[nodiscard]] bool write_calibration_locked(std::string const& stored, std::optional<std::string> const& delta);
    void write_header(SessionFileHeader const& new_header);
    void set_queue_performance(bool blocking, unsigned long soft_limit, unsigned long hard_limit,
                               std::chrono::milliseconds max_wait);
    void flush();

    // Record writers and readers of the format.
    void writeHeader();
    void writePositions();
    stream_entry_t writeDataEntry(std::string const& type, char const* data, std::uint32_t length);
    std::uint64_t begin_entry(std::string const& type, std::uint32_t length);
    // A record whose payload is the compression of the deferred tree in `memory`, written as it is made.
    stream_entry_t write_compressing_entry(std::string const& type, dump_memory& memory);
    void write_thumbnail();
    void writeDict();
    void readPositions();
    void readMeta();
    std::string read_hash();
    // Checks the thumbnail record's header and leaves the stream at its pixels; false (logged) without one.
    bool seek_thumbnail_pixels();
    void read_thumbnail();
    // Makes the zero thumbnail image unless there is one.
    void make_thumbnail();
    bool readDict();
    std::string readTypeId();
    std::uint32_t read_long();
    std::uint64_t read_long_long();
    void check_readable_throws() const;
    // Raises exception_filesystem for a file that takes no writes: one opened for reading, a stream in a failed
    // state, and for good a file whose write failed once (with the path and the system's reason). The caller
    // holds the file lock.
    void check_writable_throws();
    // Keeps the system's reason (of `error`) the first time a write left the stream bad; the caller holds the
    // file lock.
    void note_stream_failure_locked(int error);
    // Once the file failed for good: exception_filesystem with the path and the system's reason.
    void raise_stream_failure();
    // Raises exception_invalid_state for a file opened for reading.
    void check_write_mode_throws() const;
    // Rebuilds the record lists from the records (verify false) or compares them with the index.
    bool scanDict(bool verify);

    std::filesystem::path path;
    IOmode mode;
    session_file_settings_t settings;
    std::uint64_t file_size = 0;  // of a file opened for reading

    std::uint64_t data_start = 4;
    std::optional<std::uint64_t> meta_position;
    std::optional<std::uint64_t> thumbnail_position;
    std::optional<std::uint64_t> dictionary_position;
    std::optional<std::uint64_t> reserved_position;
    std::optional<std::uint64_t> hash_position;

    std::vector<stream_entry_t> all_records;
    std::vector<stream_entry_t> frames_with_gaps;
    std::vector<stream_entry_t> frames_without_gaps;
    std::vector<stream_entry_t> references;
    std::optional<stream_entry_t> calibration_entry;
    std::optional<stream_entry_t> calibration_delta_entry;

    SessionFileHeader header;
    // 256 × 256 × 3 bytes, zero until read or set; made when first needed (opening for reading does not).
    cv::Mat thumbnail;
    bool thumbnail_from_file = false;
    std::optional<std::pair<std::string, std::optional<std::string>>> calibration;
    std::shared_ptr<calibfile::CalibFile> calib_file;  // the facade's record of `calibration`
    common::locked_type<std::map<std::size_t, std::shared_ptr<Measurement>>> reference_cache{
        new std::map<std::size_t, std::shared_ptr<Measurement>>()};

    std::vector<char> stream_buffer;
    mutable std::fstream stream;
    mutable threads::mutex file_mutex;
    bool recovery_warned = false;

    // Writing state.
    std::uint64_t sequence_offset = 0;
    std::optional<std::uint64_t> highest_sequence;  // the highest sequence number covered by the file
    std::map<std::shared_ptr<void const>, std::pair<std::uint64_t, RefType>> reference_registry;
    threads::mutex failure_mutex;
    std::exception_ptr write_failure;  // the first failure since the last flush
    // Why a write failed; a record behind a broken one could not be read back, so the file takes no more.
    std::string stream_failure;
    // How long the file was when its write failed: what the stream hands the system after that (at closing
    // too) is what it still holds of the failed write, and never belongs in the file.
    std::optional<std::uint64_t> length_at_failure;
    record_serialisers serialisers;
    std::unique_ptr<writer_t> writer;  // last: destroyed before the stream it writes to and its serialisers

private:
    void element_writer(std::pair<long, std::shared_ptr<pending_record>>&& element);
    void mark_missing_locked(std::uint64_t sequence);
    // A reference goes beyond the writer's limit rather than wait for room.
    bool queue_record(long key, std::shared_ptr<pending_record> record, bool reference = false);
    void create_file_start();
    // Creates the file (Create, Overwrite) and writes its start; nothing is left behind when that fails.
    void create_file();
    void open_for_reading();
    void check_in_file(std::uint64_t position, std::uint64_t length) const;
    void read_exact(char* data, std::uint64_t length);
    void write_be32(std::uint32_t value);
    void write_be64(std::uint64_t value);
    void warn_recovery();
    // Cuts a file whose write failed back to the length it had then; after the stream is closed.
    void cut_back_to_failure();
    void raise_pending_failure();
};

}  // namespace vexlar::data
