#include "session_file_pimpl.hpp"

#include "vexlar/common/file_safety.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/process.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/settings_keys.hpp"
#include "vexlar/common/version.hpp"
#include "vexlar/threads/callbacks.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>

namespace vexlar::data {

namespace {

using common::exception_corrupted_data;
using common::exception_enum_conversion_failure;
using common::exception_file_not_found;
using common::exception_filesystem;
using common::exception_invalid_argument;
using common::exception_invalid_state;

// A random 64-bit value from 2^60 to 2^63 - 1 in 16 lower-case hexadecimal digits.
std::string draw_hash() {
    std::random_device device("default");
    std::array<std::uint32_t, 8> words;
    for (auto& word : words) word = device();
    std::seed_seq seed(words.begin(), words.end());
    std::mt19937 engine(seed);
    std::uniform_int_distribution<std::uint64_t> distribution;
    std::int64_t value;
    do {
        value = static_cast<std::int64_t>(distribution(engine));
    } while (value < (std::int64_t{1} << 60));
    return fmt::format("{:x}", value);
}

struct queue_settings {
    unsigned long soft_limit;
    unsigned long hard_limit;
    unsigned long max_wait_ms;
};

// Read once per process, at the first session file.
queue_settings const& default_queue_settings() {
    static queue_settings const values = [] {
        auto const& settings = common::settings_file::instance("");
        return queue_settings{settings.get(common::literals_settings_file::worker_mandatory_buffer_size),
                              settings.get(common::literals_settings_file::worker_mandatory_cache_size),
                              settings.get(common::literals_settings_file::worker_mandatory_buffer_max_time_ms)};
    }();
    return values;
}

std::string version_text() {
    std::string text = common::version::number_text() + " build: " + common::version::build + " flags: ";
#ifdef NDEBUG
    text += "RELEASE ";
#endif
#ifdef HSPEX_HAVE_CUDA
    text += "GPU_CUDA ";
#endif
    return text;
}

}  // namespace

SessionFile::pimpl::pimpl(std::filesystem::path const& given, IOmode mode, session_file_settings_t settings)
    : path(normalise(given)), mode(mode), settings(settings) {
    try {
        if (mode == IOmode::Read) {
            path = reading_path(given);
            open_for_reading();
            return;
        }
        if (mode != IOmode::Create && mode != IOmode::Overwrite)
            throw exception_invalid_argument(translate("Unkown session file mode."), 1);
        create_file();
        auto const& queue = default_queue_settings();
        writer = std::make_unique<writer_t>([this](auto&& element) { element_writer(std::move(element)); });
        writer->set_soft_limit(queue.soft_limit);
        writer->set_hard_limit(queue.hard_limit);
        writer->set_max_wait(std::chrono::milliseconds(queue.max_wait_ms));
    } catch (...) {
        common::exception_handler(translate("Failed to open SessionFile."), common::level::error, false, "hspex_libs");
        throw;
    }
}

SessionFile::pimpl::~pimpl() {
    log_debug("closing session file");
    if (writing()) {
        auto const step = [](char const* text, auto&& action) {
            log_debug(text);
            try {
                action();
                return true;
            } catch (...) {
                common::exception_handler(translate("Could not finish the session file."), common::level::error, false,
                                          "hspex_libs");
                return false;
            }
        };
        // A failed flush still lets the later steps try to leave a readable file.
        step("closing session file - flush", [&] { flush(); });
        if (step("closing session file - write thumbnail", [&] { write_thumbnail(); }) && settings.write_positions) {
            step("closing session file - write index and positions", [&] {
                if (settings.use_index) writeDict();
                writePositions();
                flush();
            });
        }
        log_debug("session file finalized");
    }
    writer.reset();
    try {
        stream.close();
    } catch (...) {}
    if (writing()) cut_back_to_failure();
}

void SessionFile::pimpl::cut_back_to_failure() {
    std::optional<std::uint64_t> length;
    {
        std::lock_guard lock(failure_mutex);
        length = length_at_failure;
    }
    if (!length) return;
    // A disk that has room again by the time the file is closed takes the rest of a failed write at the file's
    // end: a record header that promises a payload that never comes, behind the cut.
    std::error_code error;
    auto const now = std::filesystem::file_size(path, error);
    if (error || now <= *length) return;
    std::filesystem::resize_file(path, *length, error);
    if (error)
        log_error(common::file_safety::with_reason("The session file could not be cut back to its last written byte.",
                                                   path, error.message()),
                  "hspex_libs");
}

std::filesystem::path SessionFile::pimpl::normalise(std::filesystem::path const& given) {
    auto extension = given.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto result = given;
    if (extension == extension_recording || extension == extension_calibration)
        result.replace_extension(extension);
    else
        result.replace_extension(extension_recording);
    return result;
}

std::string SessionFile::pimpl::ref_type_id(RefType type) {
    switch (type) {
    case RefType::Dark: return dark_ref_type_id;
    case RefType::White: return white_ref_type_id;
    case RefType::WhiteDark: return white_dark_ref_type_id;
    case RefType::SpectralRadiance: return sprad_ref_type_id;
    case RefType::Distance: return distance_ref_type_id;
    case RefType::DontCare:
        log_debug("'Don't Care Reference Type' not supported on write");
        throw exception_enum_conversion_failure(translate("enum conversion exception"), 1);
    }
    throw exception_enum_conversion_failure(translate("Unknown reference type in SessionFile."), 1);
}

std::optional<SessionFile::RefType> SessionFile::pimpl::ref_type_of(std::string const& type_id) {
    for (auto type : {RefType::Dark, RefType::White, RefType::WhiteDark, RefType::SpectralRadiance, RefType::Distance})
        if (ref_type_id(type) == type_id) return type;
    return std::nullopt;
}

// ---- opening --------------------------------------------------------------------------------------------

std::filesystem::path SessionFile::pimpl::reading_path(std::filesystem::path const& given) {
    // An existing file is read under the name it has (data.VX3S); the normalised name is for what is not there.
    std::error_code error;
    auto const status = common::file_safety::status_of(given, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) return given;
    return normalise(given);
}

void SessionFile::pimpl::open_for_reading() {
    using common::file_safety::with_reason;
    // A file that cannot be read at all is reported with its path and the reason.
    std::error_code error;
    auto const status = common::file_safety::status_of(path, error);
    if (error) throw exception_filesystem(with_reason(cannot_read, path, error.message()), 1);
    if (!std::filesystem::exists(status))
        throw exception_file_not_found(
            with_reason("SessionFile file does not exists.", path,
                        common::file_safety::reason_of(std::errc::no_such_file_or_directory)),
            1);
    if (std::filesystem::is_directory(status))
        throw exception_filesystem(
            with_reason(cannot_read, path, common::file_safety::reason_of(std::errc::is_a_directory)), 1);
    file_size = std::filesystem::file_size(path, error);
    errno = 0;
    stream.open(path, std::ios::in | std::ios::binary);
    if (!stream.is_open())
        throw exception_filesystem(
            with_reason(cannot_read, path, common::file_safety::errno_reason(errno, "the file could not be opened")),
            1);
    if (file_size < std::string_view(file_start_id).size())
        throw exception_filesystem(
            with_reason(cannot_read, path, file_size == 0 ? "the file is empty" : "the file ends in its type id"), 1);
    stream.seekg(0);
    if (readTypeId() != file_start_id) throw exception_corrupted_data(translate("Session File format unkown."), 1);
    readPositions();
    // A meta record cut by the end of the file is left to the scan, which leaves it out.
    if (meta_position && file_size - *meta_position < meta_record_size) meta_position.reset();
    if (meta_position) readMeta();
    if (settings.use_index && readDict()) {
        if (settings.verify_index && !scanDict(true))
            throw exception_corrupted_data(translate("Integrity check failed. Index does not match actual elements."),
                                           1);
    } else {
        scanDict(false);
    }
}

void SessionFile::pimpl::create_file() {
    using common::file_safety::with_reason;
    std::error_code error;
    auto const status = common::file_safety::status_of(path, error);
    if (error) throw exception_filesystem(with_reason(cannot_write, path, error.message()), 1);
    auto const already_exists = [] { return exception_filesystem(translate("SessionFile file already exists."), 1); };
    if (std::filesystem::exists(status) && mode == IOmode::Create) throw already_exists();
    // The file start is written under a temporary name beside the file, which it takes only once the bytes are
    // with the operating system: a failed creation leaves no file behind (the temporary's destructor removes
    // it), and a file being replaced stays as it was until then.
    common::file_safety::temporary_file temporary(path, cannot_write);
    temporary.close_descriptor();
    stream_buffer.resize(stream_buffer_size);
    stream.rdbuf()->pubsetbuf(stream_buffer.data(), static_cast<std::streamsize>(stream_buffer.size()));
    errno = 0;
    stream.open(temporary.path(), std::ios::out | std::ios::in | std::ios::binary);
    if (!stream.is_open())
        throw exception_filesystem(
            with_reason(cannot_write, path, common::file_safety::errno_reason(errno, "the file could not be opened")),
            1);
    log_info(format_t(translate("Create Session file: \"{1}\"")) % to_valid_wstr(path.string()), "hspex_libs");
    auto const not_written = [&](int error) {
        return exception_filesystem(with_reason(cannot_write, path, common::file_safety::errno_reason(error)), 1);
    };
    errno = 0;
    try {
        create_file_start();
    } catch (exception_filesystem const&) {
        throw not_written(errno);  // the stream failed: errno holds the failed write's reason
    }
    stream.flush();
    if (!stream.good()) throw not_written(errno);
    // Create: the name is taken only when it is free, also against a file that appeared meanwhile.
    if (int const failure = temporary.try_publish(mode == IOmode::Overwrite); failure != 0) {
        if (failure == EEXIST && mode == IOmode::Create) throw already_exists();
        throw exception_filesystem(with_reason(cannot_write, path, common::file_safety::errno_reason(failure)), 1);
    }
}

void SessionFile::pimpl::create_file_start() {
    writeHeader();
    data_start = 0;  // reserved: a positions record with a data start of 0 marks an unfinished file
    if (settings.write_positions) writePositions();
    data_start = static_cast<std::uint64_t>(stream.tellp());
    // The hash record: four zero bytes, then the text with its NUL.
    std::string const hash = std::string(4, '\0') + draw_hash() + '\0';
    hash_position = writeDataEntry(hash_random_type_id, hash.data(), static_cast<std::uint32_t>(hash.size())).position;
    log_debug("write thumbnail / reserve");
    write_thumbnail();
}

// ---- low-level bytes ------------------------------------------------------------------------------------

void SessionFile::pimpl::write_be32(std::uint32_t value) {
    char const bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    stream.write(bytes, 4);
}

void SessionFile::pimpl::write_be64(std::uint64_t value) {
    write_be32(static_cast<std::uint32_t>(value >> 32));
    write_be32(static_cast<std::uint32_t>(value));
}

void SessionFile::pimpl::check_readable_throws() const {
    if (writing() || !stream.good() || stream.peek() == std::char_traits<char>::eof())
        throw exception_filesystem(translate(cannot_read), 1);
}

void SessionFile::pimpl::check_writable_throws() {
    int const error = errno;  // of the write just done, if it failed
    if (!writing()) throw exception_filesystem(translate(cannot_write), 1);
    note_stream_failure_locked(error);
    raise_stream_failure();
    if (!stream.good()) throw exception_filesystem(translate(cannot_write), 1);
}

void SessionFile::pimpl::note_stream_failure_locked(int error) {
    // A failed write sets badbit, or only failbit when a seek or a position query meets it (they first hand the
    // system what the stream holds); a file being written is never read.
    if (!stream.fail()) return;
    std::lock_guard lock(failure_mutex);
    if (!stream_failure.empty()) return;
    stream_failure = common::file_safety::errno_reason(error);
    // The file is at its path once the writer runs (before, it is a temporary whose creation failed, and whose
    // caller reads errno).
    if (!writer) return;
    int const kept = errno;
    std::error_code unknown;
    if (auto const length = std::filesystem::file_size(path, unknown); !unknown) length_at_failure = length;
    errno = kept;
}

void SessionFile::pimpl::raise_stream_failure() {
    std::string reason;
    {
        std::lock_guard lock(failure_mutex);
        reason = stream_failure;
    }
    if (!reason.empty()) throw exception_filesystem(common::file_safety::with_reason(cannot_write, path, reason), 1);
}

void SessionFile::pimpl::check_write_mode_throws() const {
    if (!writing()) throw exception_invalid_state(translate(opened_for_reading), 1);
}

void SessionFile::pimpl::read_exact(char* data, std::uint64_t length) {
    stream.read(data, static_cast<std::streamsize>(length));
    if (static_cast<std::uint64_t>(stream.gcount()) != length) throw exception_filesystem(translate(cannot_read), 1);
}

// A record of `length` payload bytes at `position` must lie inside the file before anything is allocated.
void SessionFile::pimpl::check_in_file(std::uint64_t position, std::uint64_t length) const {
    if (position > file_size || file_size - position < record_header_size ||
        file_size - position - record_header_size < length)
        throw exception_filesystem(translate(cannot_read), 1);
}

std::string SessionFile::pimpl::readTypeId() {
    check_readable_throws();
    char type[4];
    read_exact(type, 4);
    return text_of(type, 4);
}

std::uint32_t SessionFile::pimpl::read_long() {
    check_readable_throws();
    unsigned char bytes[4];
    read_exact(reinterpret_cast<char*>(bytes), 4);
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           bytes[3];
}

std::uint64_t SessionFile::pimpl::read_long_long() {
    std::uint64_t const high = read_long();
    return (high << 32) | read_long();
}

void SessionFile::pimpl::warn_recovery() {
    if (recovery_warned) return;
    recovery_warned = true;
    log_warning(translate("The session file is corrupted. Trying to recover file content."), "hspex_libs");
}

// ---- record writers -------------------------------------------------------------------------------------

void SessionFile::pimpl::writeHeader() {
    stream.seekp(0);
    check_writable_throws();
    stream.write(file_start_id, 4);
}

void SessionFile::pimpl::writePositions() {
    threads::callback_safe_lock<threads::mutex> lock(file_mutex);
    check_writable_throws();
    stream.seekp(4);
    stream.write(positions_type_id, 4);
    write_be32(positions_layout);
    for (auto const& text : {tools::process_name(), version_text()}) {
        std::array<char, 100> field{};
        std::memcpy(field.data(), text.data(), std::min(text.size(), field.size()));
        stream.write(field.data(), field.size());
    }
    write_be32(common::version::major);
    write_be32(common::version::minor);
    write_be32(common::version::patch);
    write_be64(data_start);
    for (auto const& position :
         {meta_position, thumbnail_position, dictionary_position, reserved_position, hash_position})
        write_be64(position.value_or(0));
    check_writable_throws();
}

// Writes an entry's type and length at the end of the file; its position.
std::uint64_t SessionFile::pimpl::begin_entry(std::string const& type, std::uint32_t length) {
    check_writable_throws();
    stream.seekp(0, std::ios::end);
    auto const position = static_cast<std::uint64_t>(stream.tellp());
    check_writable_throws();
    errno = 0;
    stream.write(type.data(), 4);
    write_be32(length);
    return position;
}

SessionFile::pimpl::stream_entry_t SessionFile::pimpl::writeDataEntry(std::string const& type, char const* data,
                                                                      std::uint32_t length) {
    auto const position = begin_entry(type, length);
    if (length != 0) stream.write(data, length);
    check_writable_throws();
    return {position, type, length};
}

// The payload is written as it is compressed, so its length is known only after it: the header goes first with
// the length field all ones, the payload after it, and the length is written into the header last. Why a file
// cut anywhere meanwhile (a crash, a copy taken while the recording runs) reads back as before: a cut file is a
// prefix of what was written, and nothing follows a record before its length is in place. Cut before the
// length is in place, the record is the last one of the file and its length field reaches past the end (all
// ones is more than the payload written so far, and nothing follows it; the recovery scan takes such a record
// as cut and stops there), so the records before it come back whole and this one is known as cut, as a record
// cut inside its payload always was. Cut after, the file is as if the record had been written in one go. A length
// caught half written (its bytes partly all ones) is at least the real one and, nothing following the record yet,
// either right or past the end. A reader of the index never meets such a record: the index is written at
// closing, after every length.
SessionFile::pimpl::stream_entry_t SessionFile::pimpl::write_compressing_entry(std::string const& type,
                                                                               dump_memory& memory) {
    auto const position = begin_entry(type, length_not_yet_known);
    std::size_t const length = memory.compress_deferred(
        [this](std::string_view piece) { stream.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
    check_writable_throws();
    stream.seekp(static_cast<std::streamoff>(position + 4));
    write_be32(static_cast<std::uint32_t>(length));
    stream.seekp(0, std::ios::end);
    check_writable_throws();
    return {position, type, length};
}

void SessionFile::pimpl::write_thumbnail() {
    threads::callback_safe_lock<threads::mutex> lock(file_mutex);
    if (!writing()) throw exception_filesystem(translate(opened_for_reading), 1);
    if (thumbnail_position) {
        log_debug("thumbnail ID pos (exisiting) = " + std::to_string(*thumbnail_position));
        stream.seekp(static_cast<std::streamoff>(*thumbnail_position));
    } else {
        stream.seekp(0, std::ios::end);
        thumbnail_position = static_cast<std::uint64_t>(stream.tellp());
    }
    log_debug("thumbnail ID pos = " + std::to_string(*thumbnail_position));
    check_writable_throws();
    make_thumbnail();
    stream.write(thumbnail_type_id, 4);
    write_be32(thumbnail_bytes);
    stream.write(reinterpret_cast<char const*>(thumbnail.data), thumbnail_bytes);
    check_writable_throws();
}

void SessionFile::pimpl::writeDict() {
    threads::callback_safe_lock<threads::mutex> lock(file_mutex);
    check_writable_throws();
    if (dictionary_position) throw exception_invalid_state(translate("Session File Index was already written"), 1);
    stream.seekp(0, std::ios::end);
    dictionary_position = static_cast<std::uint64_t>(stream.tellp());
    stream.write(dictionary_type_id, 4);
    write_be32(static_cast<std::uint32_t>(16 * all_records.size() + 4));
    write_be32(static_cast<std::uint32_t>(all_records.size()));
    for (auto const& entry : all_records) {
        check_writable_throws();
        std::array<char, 4> type{};
        std::memcpy(type.data(), entry.type.data(), std::min<std::size_t>(entry.type.size(), 4));
        stream.write(type.data(), 4);
        write_be64(entry.position);
        write_be32(static_cast<std::uint32_t>(entry.length));
    }
    check_writable_throws();
}

}  // namespace vexlar::data
