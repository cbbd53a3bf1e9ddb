#pragma once
// The cube exporter's private state, shared by its session-file writer and its reference and legacy code.
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/export/cube_exporter.hpp"
#include "vexlar/processing/measurement_cache.hpp"
#include "session_finisher.hpp"

#include <atomic>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vexlar::processing {

using RefType = data::SessionFile::RefType;

// One kind of reference: the data element its links are stored under and its slot on the measurement.
struct ReferenceDetails {
    std::string name;
    std::function<std::shared_ptr<data::Measurement>(data::Measurement const*)> get;
    std::function<void(data::Measurement*, std::shared_ptr<data::Measurement>)> set;
};

// The five kinds in the order they are looked at.
std::map<RefType, ReferenceDetails> const& reference_kinds();

// What decides whether frames may share a session file: their reference links and attached references, and
// the camera settings they were taken with.
struct reference_state_t {
    std::map<RefType, std::string> ids;
    std::map<RefType, data::Measurement const*> pointers;
    std::map<std::string, double> camera_values_1;
    std::map<std::string, double> camera_values_2;
    std::map<std::string, std::uint8_t> camera_values_3;

    // Camera values within 0.00001 are equal; keys only one side has are ignored.
    bool operator==(reference_state_t const& other) const;
};

reference_state_t _getMesuReferenceFingerprint(data::Measurement const& measurement);

// Drops the items the export does not keep (persistence 1 only with `full_export`, 2 and above always).
void applyExportTrim(data::Measurement& flat, bool full_export);

struct CubeExporter::pimpl {
    using lock_t = threads::callback_safe_lock<threads::mutex, std::unique_lock>;

    pimpl(std::shared_ptr<CubeExportSettings const> const& given);
    // Waits until every frame handed over is on disk and every session file is complete.
    ~pimpl();
    pimpl(pimpl const&) = delete;
    pimpl& operator=(pimpl const&) = delete;

    // Whether the teardown waits for this thread: the finisher's, or the writer thread of a session file held.
    bool teardown_waits_for_this_thread();

    std::map<RefType, ReferenceDetails> const& references;
    std::atomic<bool> closing{false};
    std::shared_ptr<CubeExportSettings const> settings;
    std::shared_ptr<data::SessionFile> session_file;
    bool write_info;
    // The current session file's, shared with the calls that still write a line of one of its frames.
    std::shared_ptr<std::ofstream> info_file;
    MeasurementCache cache{RefType::DontCare};
    std::optional<reference_state_t> reference_state;
    std::uint32_t reference_index = 0;
    std::filesystem::path session_path;
    mutable threads::mutex mutex;
    std::optional<std::int64_t> first_sequence_no;
    std::int64_t last_sequence_no = 0;
    std::int64_t frames_per_session;
    std::atomic<bool> thumbnail_written{false};
    // A frame of a session file is reported stored only once a flush has put it on disk. The frames queued to
    // the current file since its last flush wait, for at most the queue time, until they run on without a gap
    // (so that the flush keeps the file's order); then one of them flushes for all, without the lock, while
    // the others wait for it. The frames of a file that is closed meanwhile get their flush from the finisher
    // (all guarded by `mutex`).
    struct flush_outcome {
        int waiting = 0;
        bool done = false;
        std::exception_ptr failure;
    };
    std::set<std::int64_t> unflushed;
    std::optional<std::int64_t> flushed_up_to;        // of the current file
    std::uint64_t flushes = 0;                        // begun since construction, each with its number
    bool flushing = false;                            // a flush of the current file is under way
    std::uint64_t files_started = 0;                  // so that a flush that ends knows its file is still current
    std::map<std::uint64_t, flush_outcome> outcomes;  // of the flushes frames wait for, by number
    threads::condition_variable flushed;

    // Declared last: joined first, before the members its files were made from go.
    session_finisher finisher;

    bool do_export(std::shared_ptr<data::Measurement> const& m, GeneralExportSettings const& general,
                   std::filesystem::path const& target);
    std::uint64_t get_queue_used() const;

    // A member named "..._locked" expects `mutex` held; one that also takes `lock` may release it for a while and
    // holds it again when it returns. The session-file, reference and thumbnail steps keep their own names: their
    // group comments say which of them run with `mutex` held.

    // The flush protocol (cube_export_flush.cpp).
    void flush();
    // Returns once the frame `sequence`, just queued to `file`, is on disk; raises the failure of the flush that
    // took it. Lets go of `file` with `lock` released when it is the last share.
    void wait_until_on_disk_locked(lock_t& lock, std::int64_t sequence, std::shared_ptr<data::SessionFile>& file);
    // Flushes the current session file for every frame queued to it since its last flush, with `lock` released
    // while the file is flushed, and tells their waiters; the failure of the flush, if any. No other flush of the
    // current file may be under way.
    std::exception_ptr flush_current_locked(lock_t& lock);
    // The number of the flush that takes the frames queued since the last one; they wait for it from now on.
    std::uint64_t begin_flush_locked();
    // Tells the waiters of flush `number` its outcome; a flush of file `file` (files_started when it began) that
    // went well and took frames up to `last` moves flushed_up_to while that file is current.
    void end_flush_locked(std::uint64_t number, std::exception_ptr failure, std::uint64_t file,
                          std::optional<std::int64_t> last);
    bool unflushed_run_on_locked() const;
    // Hands the current session file to the finisher; frames still waiting for a flush get it there.
    void close_session_file_locked();

    // Session files (all with `mutex` held). The frame itself is queued with `lock` released, since a full queue
    // makes it wait for the writer; `queued_to` is then the file it went to, unless that was a fragment (flushed
    // here) or it was not queued.
    bool write_session_file_format(lock_t& lock, std::shared_ptr<data::Measurement> const& m,
                                   GeneralExportSettings const& general, bool is_session,
                                   std::filesystem::path const& target, std::shared_ptr<data::SessionFile>& queued_to);
    bool _needToChangeSession(data::Measurement const& m, bool is_session, std::filesystem::path const& target);
    std::string _createSessionFileName(data::Measurement const& m, bool is_session,
                                       std::filesystem::path const& target);
    // False when the file exists and was skipped.
    bool _startNewSessionFile(data::Measurement const& m, GeneralExportSettings const& general, bool is_session,
                              std::filesystem::path const& target);
    void fillInInfoFileWithDropped(std::uint32_t first, std::uint32_t end);
    // Creates the info file of a new session file; exception_filesystem naming it when that fails.
    void open_info_file_locked(std::filesystem::path const& info_path);
    static void info_line(std::ofstream& info, std::string const& text);
    void calibration_step_locked(data::Measurement const& m, data::Measurement& flat, bool is_session);

    // References (with `mutex` held) and the legacy layout.
    void set_and_write_reference_cached(data::Measurement const& m, data::Measurement& flat, bool is_session,
                                        std::string const& path, std::string const& name, RefType kind, bool write,
                                        data::SessionFile* file);
    void add_ref(data::Measurement& flat, std::shared_ptr<data::Measurement> const& ref, std::string const& name,
                 bool to_session, RefType kind, data::SessionFile* file);
    // Thumbnails: the current session file's, from the first frame with a cube; `_notify_thumbnail` with `mutex`
    // held.
    void notify_thumbnail(std::shared_ptr<data::Measurement> const& m, std::filesystem::path const& directory);
    void _notify_thumbnail(std::shared_ptr<data::Measurement> const& m);

    bool write_legacy_measurement_format(std::shared_ptr<data::Measurement> const& m,
                                         GeneralExportSettings const& general, bool is_session,
                                         std::filesystem::path const& target);
};

// Names that become file names must stay inside their folder; others raise exception_invalid_argument.
void require_plain_name(std::string const& name, char const* what);

// The name of a frame copied out of the session file `session`: its stem, "_" and the frame's whole name.
std::string name_from_session(data::Measurement const& m, std::string const& frame_name);

// The calibration stored in the session file `session`, for a frame read from it that carries none; a file that
// stores none is reported, and the frame goes on without.
void calibration_from_session(data::Measurement const& m, data::Measurement& flat);

// Logs that the export of `m` carries no calibration.
void report_missing_calibration(data::Measurement const& m);

}  // namespace vexlar::processing
