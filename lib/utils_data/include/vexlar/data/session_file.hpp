#pragma once
// The session file: a chunked container of measurements, their references and their calibration.
#include "vexlar/threads/immortal.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <opencv2/core/mat.hpp>

namespace vexlar::calibfile {
struct CalibFile;
}

namespace vexlar::data {

class Measurement;

// The session header, kept in the file's meta record.
struct SessionFileHeader {
    std::uint8_t operation_mode = 1;  // an OperatingMode value
    std::optional<double> fps;

    bool operator==(SessionFileHeader const&) const = default;
};

// One recording: frames in sequence order (with markers for frames that never came), references,
// calibration, header, thumbnail, a random identifier and an index. Opened for reading, or created for
// writing through an ordered writer that writes queued measurements in sequence order on a thread of its
// own. Reading operations are safe from any number of threads at once; the writing operations may be
// called from several threads, except `save_ref` and `has_reference`, which one thread must call.
class SessionFile {
public:
    enum class IOmode : std::uint8_t { Read = 0, Create = 2, Overwrite = 3 };
    // Which list a frame number counts in.
    enum class ReadType : std::uint8_t { FramesWithGaps = 0, FramesWithoutGaps = 1, References = 2 };
    // The reference slots of a session file.
    enum class RefType : std::uint8_t {
        Dark = 0,
        White = 1,
        WhiteDark = 2,
        SpectralRadiance = 3,
        Distance = 4,
        DontCare = 99
    };
    static threads::immortal<std::map<RefType, std::string>> const dict_reftype_to_str;

    struct session_file_settings_t {
        bool write_positions = true;  // a created file gets its positions record
        bool verify_index = false;    // check a stored index against a scan of every record
        bool use_index = true;        // read the stored index instead of scanning; write it at close
    };

    // Extensions (without the point) of session files holding recorded measurements or a calibration;
    // accepted in any letter case, written in lower case.
    static constexpr char extension_recording[] = "vx3s";
    static constexpr char extension_calibration[] = "vx3c";

    SessionFile(std::filesystem::path const& path, IOmode mode, session_file_settings_t settings);
    // A written file is finished first: everything queued is written, then thumbnail, index and positions.
    ~SessionFile();
    SessionFile(SessionFile const&) = delete;
    SessionFile& operator=(SessionFile const&) = delete;

    // Reading.
    std::size_t frames(ReadType type) const;
    // Null for a dropped frame or a number past the end; for References the i-th reference of `ref_type`.
    std::shared_ptr<Measurement> read(unsigned long i, ReadType type, RefType ref_type) const;
    std::shared_ptr<Measurement> read_ref(unsigned long i, RefType type) const;
    // The same with the type the reference is stored under (`type` when there is none).
    std::pair<std::shared_ptr<Measurement>, RefType> read_ref_typed(unsigned long i, RefType type) const;
    bool has_reference(RefType type) const;
    SessionFileHeader const* get_header() const;
    std::string get_hash();
    // 256 × 256, three 8-bit channels over the object's memory (valid until the next thumbnail operation);
    // empty when the file holds no readable thumbnail.
    cv::Mat get_thumbnail() const;
    // Cuts the largest centred square out of the image and scales it to 256 × 256 × 3 bytes (grey and
    // four-channel images are converted to BGR, deeper images scaled to 8 bits); written at close.
    void set_thumbnail(cv::Mat image);
    std::shared_ptr<calibfile::CalibFile> read_calib_file() const;
    bool has_calib_saved() const;
    std::filesystem::path const& get_path() const;
    IOmode get_iomode() const;
    std::size_t get_queue_used() const;

    // Writing.
    // Queues the measurement under its sequence number (its calibration is written first if the file has
    // none); false when the ordered writer refused it. Once a write to the file failed, every record is refused
    // with exception_filesystem naming the path and the system's reason, as flush raises it.
    [[nodiscard]] bool write(std::shared_ptr<Measurement> const& measurement);
    // Queues a reference once per measurement object; its index among the file's references, or -1 (refused by
    // the ordered writer; a file whose write failed raises as write does).
    [[nodiscard]] int save_ref(std::shared_ptr<Measurement> measurement, RefType const& type);
    void write(SessionFileHeader const* header);
    [[nodiscard]] bool write(std::shared_ptr<calibfile::CalibFile> const& calibration);
    // Refuses, with exception_invalid_argument, a limit that is not an accepted queue limit.
    void set_queue_performance(bool blocking, unsigned long soft_limit, unsigned long hard_limit,
                               std::chrono::milliseconds max_wait);
    // Limits arrive from signed settings: 0, and a negative one widened to unsigned, are no queue limit (a
    // widened -1 must not become "no limit").
    static bool is_queue_limit(unsigned long limit) { return static_cast<long>(limit) > 0; }
    // Writes everything queued and flushes the stream; raises a failure of a record written since the
    // last flush, and, once a write to the file failed, exception_filesystem with the path and the system's
    // reason at every call. On the file's writer thread (inside one of its callbacks) it raises
    // exception_invalid_state, as a write that would have to wait for room does.
    void flush();
    // Raises that refusal on the writer thread, for callers that would wait for this file's writer otherwise.
    void refuse_on_writer_thread() const;
    // The thread that writes the records; none for a file opened for reading.
    std::thread::id writer_thread() const;

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::data
