/*
 * Exports measurements either into session files, with an optional text log beside each, or
 * through the legacy layout. For session files the mutex is held while the file is picked or
 * started, references and calibration are attached and a copy of the frame is trimmed. It is
 * released while the frame is queued and taken again to log the result, and a successful call
 * returns once the frame is on disk. Frame numbers, names and the reference fingerprint together
 * decide when the next file begins. Teardown first refuses new frames, then flushes the queued
 * ones.
 */
#include "cube_exporter_pimpl.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/file_type.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/settings_keys.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/common/thread_role.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/common/user_path.hpp"
#include "vexlar/common/file_safety.hpp"
#include "vexlar/export/export_preparation.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iomanip>
#include <sstream>
#include <thread>

namespace vexlar::processing {

namespace fs = std::filesystem;

namespace {

// The width is a minimum, not a limit: padded(7, 3) gives "007", while padded(1234, 3) keeps all
// four digits.
std::string padded(std::int64_t value, int width) {
    std::ostringstream text;
    text << std::setw(width) << std::setfill('0') << value;
    return text.str();
}

// std::to_string turns an unlisted mode into its number, so 7 is logged as "7"; streaming the
// std::uint8_t directly would print it as a character.
std::string operating_mode_name(std::uint8_t mode) {
    switch (mode) {
    case 1: return "Software";
    case 2: return "Internal";
    case 3: return "External";
    case 4: return "Changing";
    default: return std::to_string(mode);  // a mode the header does not name still goes on record
    }
}

// Never below 1: with 0, even the first frame of a session would count as past its end, because
// its distance of 0 is already >= 0. The pimpl reads this once at construction, so a later change
// of the setting does not reach an existing exporter.
std::int64_t read_frames_per_session() {
    int const span = common::settings_file::instance("").get(common::literals_settings_file::sequence_number_overflow);
    return std::max(span, 1);
}

}  // namespace

// Needs a non-null pointer, since it is dereferenced at once; the CubeExporter constructor sends
// it through required() for that reason. The settings are copied, so the exporter works on an
// object of its own. write_info is read from that copy, which relies on settings being declared
// before write_info.
CubeExporter::pimpl::pimpl(std::shared_ptr<CubeExportSettings const> const& given)
    : references(reference_kinds()),
      settings(std::make_shared<CubeExportSettings const>(*given)),
      write_info(settings->get_write_info_file()),
      frames_per_session(read_frames_per_session()),
      finisher(common::thread_role::read(common::literals_settings_file::export_thread_prio,
                                         common::literals_settings_file::export_thread_sched,
                                         common::literals_settings_file::export_thread_core_affinity)) {
    // Every new session file takes these limits; a file that refused them would already exist on disk, without
    // its header, and take the next frames.
    if (settings->get_allow_session_file() && (!data::SessionFile::is_queue_limit(settings->get_soft_limit()) ||
                                               !data::SessionFile::is_queue_limit(settings->get_hard_limit())))
        throw common::exception_invalid_argument(translate("Can't set buffers sizes with zero or smaller"), 1);
}

namespace {

std::shared_ptr<CubeExportSettings const> required(std::shared_ptr<CubeExportSettings const> const& settings) {
    if (!settings)
        throw common::exception_invalid_argument(std::string("The cube exporter needs its format settings."), 1);
    return settings;
}

}  // namespace

CubeExporter::CubeExporter(std::shared_ptr<GeneralExportSettings const> const& general,
                           std::shared_ptr<CubeExportSettings const> const& settings)
    : SingleExporter(general), impl(std::make_unique<pimpl>(required(settings))) {}

// Normally impl stays in place and its destructor does the waiting on this thread. In the other
// case ownership moves away and an empty pointer is left here.
CubeExporter::~CubeExporter() {
    // Dropped from an application callback on the thread that completes the session files, or on a file's writer
    // thread: the teardown waits for those, so it runs on a thread of its own once this one has left the exporter.
    if (impl->teardown_waits_for_this_thread()) common::destroy_on_separate_thread(std::move(impl));
}

CubeExporter::pimpl::~pimpl() {
    // Comes before the flush so that do_export, which reads the flag without the mutex, turns away
    // new measurements while the flush waits.
    closing = true;
    // An exception that escapes a destructor ends the program, so whatever flush raises is caught
    // and reported here.
    try {
        flush();
    } catch (...) {
        // The files still complete as the members go; a write that failed is reported here.
        common::exception_handler(translate("Could not finish the session file."), common::level::error, false,
                                  "hspex_libs");
    }
}

bool CubeExporter::pimpl::teardown_waits_for_this_thread() {
    auto const here = std::this_thread::get_id();
    {
        // session_file is read under the mutex because exports replace it; the block ends before
        // the finisher is asked, so the mutex is not held during that call.
        lock_t const lock(mutex);
        if (session_file && session_file->writer_thread() == here) return true;
    }
    return finisher.waits_for(here);
}

bool CubeExporter::apply(std::shared_ptr<data::Measurement> measurement) const {
    return impl->do_export(measurement, *get_general_settings(), target_directory());
}

bool CubeExporter::apply(std::shared_ptr<data::Measurement> measurement, std::filesystem::path path) const {
    return impl->do_export(measurement, *get_general_settings(), target_directory(path));
}

std::uint64_t CubeExporter::get_queue_used() const { return impl->get_queue_used(); }

void CubeExporter::flush() { impl->flush(); }

std::shared_ptr<CubeExportSettings const> CubeExporter::get_format_settings() const { return impl->settings; }

// For session files, true means that the frame is on disk, and false that it was refused, skipped
// or not queued; a failed write or flush comes out as an exception. The legacy branch is entered
// without the mutex.
bool CubeExporter::pimpl::do_export(std::shared_ptr<data::Measurement> const& m, GeneralExportSettings const& general,
                                    fs::path const& target) {
    if (!m) {
        log_warning(translate("Exporter got empty measurement! No export done."), "hspex_libs");
        return false;
    }
    if (closing) {
        log_warning(translate("Exporter closing! Skipping this measurement."), "hspex_libs");
        return false;
    }
    bool const is_session = common::is_session_file(fs::path(m->getContainingFolderPath()));
    if (settings->get_allow_session_file()) {
        std::shared_ptr<data::SessionFile> file;  // declared first: a last share goes once the lock is released
        lock_t lock(mutex);
        // Refused before anything is stored: on the current file's writer thread its frame could never be flushed.
        if (session_file && !settings->get_allow_fragmentation()) session_file->refuse_on_writer_thread();
        if (!write_session_file_format(lock, m, general, is_session, target, file)) return false;
        // A fragment's file was flushed when it was closed.
        if (file) wait_until_on_disk_locked(lock, static_cast<std::int64_t>(m->get_sequenceNo()), file);
        return true;
    }
    return write_legacy_measurement_format(m, general, is_session, target);
}

std::uint64_t CubeExporter::pimpl::get_queue_used() const {
    lock_t lock(mutex);
    // Gives 0 for the legacy layout and while no session file is current. A fragment that has been
    // taken out of session_file for writing no longer counts here.
    if (!settings->get_allow_session_file() || !session_file) return 0;
    return session_file->get_queue_used();
}

// --- session files ---------------------------------------------------------------------------------------

bool CubeExporter::pimpl::write_session_file_format(lock_t& lock, std::shared_ptr<data::Measurement> const& m,
                                                    GeneralExportSettings const& general, bool is_session,
                                                    fs::path const& target,
                                                    std::shared_ptr<data::SessionFile>& queued_to) {
    bool const fragmented = settings->get_allow_fragmentation();
    auto const attach_references = [&](data::Measurement& flat) {
        if (fragmented) return;
        for (auto const& [kind, details] : references)
            set_and_write_reference_cached(*m, flat, is_session, "", details.name, kind, false, session_file.get());
    };

    // Renaming, references, calibration and trimming are applied to this copy, while the const
    // original stays the source that the steps read from.
    auto const flat = m->makeFlatCopy(true);
    if (!session_file || _needToChangeSession(*m, is_session, target)) {
        if (!_startNewSessionFile(*m, general, is_session, target) && !session_file) return false;
        attach_references(*flat);
        calibration_step_locked(*m, *flat, is_session);
    } else {
        attach_references(*flat);
    }
    auto const session_folder = session_file->get_path().string();
    for (auto const& [kind, details] : references) {
        log_debug("Check reference " + details.name);
        set_and_write_reference_cached(*m, *flat, is_session, session_folder, details.name, kind, true,
                                       session_file.get());
    }
    // Has to run before a fragment is taken out of session_file below, as it returns without a
    // preview when there is no current file.
    _notify_thumbnail(m);
    log_debug("Trimming measurement...");
    applyExportTrim(*flat, settings->get_full_export());

    std::int64_t const seq = flat->get_sequenceNo();
    if (write_info) {
        // Lists the gap between the last frame and this one: after frame 4, frame 7 adds lines for
        // 5 and 6. A frame that follows directly adds none.
        if (last_sequence_no + 1 < seq)
            fillInInfoFileWithDropped(static_cast<std::uint32_t>(last_sequence_no + 1),
                                      static_cast<std::uint32_t>(seq));
        last_sequence_no = seq;
    }
    // Queued without the lock: a full queue waits for the writer, whose callbacks may call this exporter. The
    // frame's line goes to the info file of its session file, whichever is current by then.
    auto file = session_file;
    auto const info = info_file;
    // A fragment is this call's alone: it is reported stored only once on disk, and completed on the side.
    if (fragmented) session_file.reset();
    lock.unlock();
    bool queued = false;
    std::exception_ptr failure;
    // The exception is kept instead of passing straight through, so that the lock is taken again
    // and the frame gets its line in the info file before the caller sees the failure.
    try {
        queued = file->write(flat);
    } catch (...) {
        failure = std::current_exception();
    }
    std::exception_ptr fragment_failure;
    if (fragmented) {
        log_debug("Closing previous session...");
        // A failed flush is held back too, because the file must still go to the finisher. Only a
        // queued frame is flushed, so at most one of the two stored exceptions is set.
        try {
            if (queued) file->flush();
        } catch (...) {
            fragment_failure = std::current_exception();
        }
        finisher.finish(std::move(file));
    }
    // A fragment was moved to the finisher, which leaves nothing to pass on, and do_export then
    // skips its wait. Other files are handed back so that it can wait for the flush.
    queued_to = std::move(file);
    lock.lock();
    // A file whose write failed refuses the frame with its failure: the frame is listed as dropped all the same.
    if (write_info && info)
        info_line(*info,
                  "Frame #" + padded(seq, 4) + (queued ? ":  Name=" + flat->getName() : std::string(":  dropped")));
    if (failure) std::rethrow_exception(failure);
    if (fragment_failure) std::rethrow_exception(fragment_failure);
    if (!queued) log_debug("Export failed.");
    return queued;
}

// The number test is a distance from the first frame: with 100 frames per session and a first
// frame of 40, frame 140 starts a new file. The name test catches the rest, since a new session
// name, video number, target folder or reference fingerprint yields another path.
bool CubeExporter::pimpl::_needToChangeSession(data::Measurement const& m, bool is_session, fs::path const& target) {
    if (first_sequence_no && static_cast<std::int64_t>(m.get_sequenceNo()) - *first_sequence_no >= frames_per_session)
        return true;
    return fs::path(_createSessionFileName(m, is_session, target)) != session_path;
}

std::string CubeExporter::pimpl::_createSessionFileName(data::Measurement const& m, bool is_session,
                                                        fs::path const& target) {
    auto const& extension = data::SessionFile::extension_recording;
    if (settings->get_allow_fragmentation()) {
        auto const stem =
            is_session ? common::produce_clean_measurement_name(m.getContainingFolderPath(), m.getName()) : m.getName();
        // The check comes before the stem is joined to the target, because a name with path parts
        // in it could lead out of that folder.
        require_plain_name(stem, "session file");
        return (target / (stem + "." + extension)).string();
    }
    auto const session_name = m.get_sessionName() + "_" + padded(m.get_videoNo(), 3);
    require_plain_name(session_name, "session");
    auto const base = (target / session_name).string();
    // Takes the current path back to its base so that it can be compared: "run_003+01" plus
    // extension becomes "run_003". Before the first file session_path is empty, so nothing matches
    // and no suffix is added.
    auto current_path = session_path;
    current_path.replace_extension();
    auto current = current_path.string();
    if (current_path.filename().string().find('+') != std::string::npos) current.erase(current.rfind('+'));

    std::string suffix;
    if (base == current) {
        // A changed fingerprint is counted ahead: at index 0 the name becomes "run_003+01", which
        // differs from session_path and triggers the change. _startNewSessionFile then stores the
        // new fingerprint and raises the index to 1 before it asks again, and so arrives at the
        // same name.
        std::uint32_t n = reference_index;
        if (reference_state && !(*reference_state == _getMesuReferenceFingerprint(m))) ++n;
        if (n != 0) suffix = "+" + padded(n, 2);
    }
    return base + suffix + "." + extension;
}

bool CubeExporter::pimpl::_startNewSessionFile(data::Measurement const& m, GeneralExportSettings const& general,
                                               bool is_session, fs::path const& target) {
    std::int64_t const seq = m.get_sequenceNo();
    bool continues = false;
    // An earlier frame number than the session's first also restarts the count. last_sequence_no
    // is set along with it, so an export that begins at frame 100 does not list the numbers before
    // it as dropped.
    if (!first_sequence_no || seq < *first_sequence_no) {
        continues = first_sequence_no.has_value();
        first_sequence_no = seq;
        last_sequence_no = seq;
    } else if (seq - *first_sequence_no >= frames_per_session) {
        if (last_sequence_no + 1 < seq)
            fillInInfoFileWithDropped(static_cast<std::uint32_t>(last_sequence_no + 1),
                                      static_cast<std::uint32_t>(seq));
        log_info(translate("Starting new session file to limit filesize"), "hspex_libs");
        log_debug("Increment Reference Index to " + std::to_string(reference_index + 1) + " due to max frame count!");
        first_sequence_no = seq;
        continues = true;
    }
    auto fingerprint = _getMesuReferenceFingerprint(m);
    if (reference_state && !(*reference_state == fingerprint)) {
        log_debug("Increment Reference Index to " + std::to_string(reference_index + 1) +
                  " due to fingerprint change!");
        first_sequence_no = seq;
        continues = true;
    }
    // Both must be up to date before the name is built below. The index goes up once even when the
    // frame limit and the fingerprint call for a new file together.
    reference_state = std::move(fingerprint);
    if (continues) ++reference_index;
    log_debug("need to create new session file.");
    thumbnail_written = false;

    fs::path const path = _createSessionFileName(m, is_session, target);
    // After the name was found plain: a refused name leaves nothing behind.
    create_export_folder(target);
    auto info_path = path;
    info_path.replace_extension(".info");
    auto mode = data::SessionFile::IOmode::Create;
    // A link in the place of either file counts as a file there; it is replaced, never followed.
    auto const taken = [](fs::path const& file) {
        std::error_code error;
        return fs::exists(fs::symlink_status(file, error));
    };
    // Either name being taken blocks the pair, though the info file counts only if one will be
    // written. Permission to overwrite is looked at first, then the permissive setting, which
    // skips with false; otherwise the export fails with an exception.
    if (taken(path) || (write_info && taken(info_path))) {
        if (settings->get_allow_overwrite()) {
            log_warning(format_t(translate("Overwriting file {1}, as explicitly set.")) % to_valid_wstr(path.string()),
                        "hspex_libs");
            // The new file replaces the old one only once its start is written.
            mode = data::SessionFile::IOmode::Overwrite;
        } else if (general.is_permissive()) {
            log_warning(translate("Skipping file, because it already exists."), "hspex_libs");
            return false;
        } else {
            log_error("File already exists - aborting!");
            throw common::exception_filesystem(translate("File already exists."), 1);
        }
    }
    // Reached only once the new name is accepted, so a skipped or refused file leaves the current
    // one open.
    if (session_file) close_session_file_locked();
    ++files_started;
    flushed_up_to.reset();
    session_file = std::make_shared<data::SessionFile>(path, mode, data::SessionFile::session_file_settings_t{});
    // Assigned after the file was created: if that throws, session_path does not name a file that
    // was never opened.
    session_path = path;
    session_file->set_queue_performance(!settings->get_allow_drop(), settings->get_soft_limit(),
                                        settings->get_hard_limit(), settings->get_max_queue_time());
    log_debug("Writing session header...");
    data::SessionFileHeader header;
    header.operation_mode = static_cast<std::uint8_t>(m.getOperatingMode());
    // A missing or negative rate is not copied into the header; the info file gets its FPS line
    // only when the header holds a rate.
    if (auto const& fps = m.getFPS(); fps && *fps >= 0) header.fps = *fps;
    session_file->write(&header);

    if (write_info) {
        log_debug("Writing to info file...");
        open_info_file_locked(info_path);
        info_line(*info_file, "OperationMode: " + operating_mode_name(header.operation_mode));
        if (header.fps) {
            std::ostringstream rate;
            rate << *header.fps;
            info_line(*info_file, "FPS: " + rate.str());
        }
    }
    return true;
}

void CubeExporter::pimpl::open_info_file_locked(fs::path const& info_path) {
    std::string const failure = "Could not write the info file.";
    // Created new under a temporary name and given its name at once: the lines go to a file of this export
    // alone, whatever stood at its name before (with overwriting off, nothing may stand there).
    common::file_safety::temporary_file created(info_path, failure);
    created.close_descriptor();
    // The previous file's stream closes once the calls still writing its lines are done with it.
    info_file = std::make_shared<std::ofstream>();
    // Cleared so that the reason given below cannot stem from an earlier, unrelated call.
    errno = 0;
    info_file->open(created.path(), std::ios::out | std::ios::app);
    if (!*info_file)
        throw common::exception_filesystem(
            common::file_safety::with_reason(failure, info_path,
                                             common::file_safety::errno_reason(errno, "it could not be opened")),
            1);
    // The overwrite setting is applied again at the moment of naming, since a file may have
    // appeared after _startNewSessionFile looked. If that fails, the stream is closed before the
    // error goes on.
    try {
        created.publish(settings->get_allow_overwrite(), failure);
    } catch (...) {
        info_file->close();
        throw;
    }
}

// Flushing after each line lets the log be followed while the export runs, instead of leaving
// lines in the stream's buffer.
void CubeExporter::pimpl::info_line(std::ofstream& info, std::string const& text) {
    info << text << '\n' << std::flush;
}

// The range excludes its end: first 5 and end 7 write "Frame #0005:  dropped" and the same for
// 0006. An empty range writes nothing.
void CubeExporter::pimpl::fillInInfoFileWithDropped(std::uint32_t first, std::uint32_t end) {
    if (!write_info || !info_file) return;
    for (auto seq = first; seq < end; ++seq) info_line(*info_file, "Frame #" + padded(seq, 4) + ":  dropped");
}

void CubeExporter::pimpl::calibration_step_locked(data::Measurement const& m, data::Measurement& flat,
                                                  bool is_session) {
    // One calibration per session file is enough, so later calls stop here. A frame read from a
    // session file takes its calibration from there if it carries none; other frames read their
    // calibration file.
    if (session_file->has_calib_saved()) return;
    log_debug("Saving calib to session...");
    if (is_session) {
        flat.setName(name_from_session(m, flat.getName()));
        if (!flat.getCalibFile()) calibration_from_session(m, flat);
        return;
    }
    // Only a file that is not found is reported and passed over; other errors from reading the
    // calibration go on to the caller and end this export.
    try {
        flat.read_calib_file();
    } catch (common::exception_file_not_found const&) {
        report_missing_calibration(m);
    }
}

}  // namespace vexlar::processing
