#include "session_file_pimpl.hpp"

#include "file_safety.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/process.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/settings_keys.hpp"
#include "vexlar/common/version.hpp"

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
using common::exception_parse_error;

std::string const cannot_read = "Cannot read from file, Data Stream is closed or inaccessible";
std::string const cannot_write = "Cannot write to file, Data Stream is closed or inaccessible";
std::string const opened_for_reading = "Cannot write file. File is opened for reading.";

// The text of a fixed-size field up to its first NUL.
std::string text_of(char const* data, std::size_t size) { return std::string(data, strnlen(data, size)); }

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
        common::exception_handler(translate("Failed to open SessionFile."), common::level::error, false,
                                  "hspex_libs");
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
                common::exception_handler(translate("Could not finish the session file."), common::level::error,
                                          false, "hspex_libs");
                return false;
            }
        };
        // A failed flush still lets the later steps try to leave a readable file.
        step("closing session file - flush", [&] { flush(); });
        if (step("closing session file - write thumbnail", [&] { write_thumbnail(); }) &&
            settings.write_positions) {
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
    } catch (...) {
    }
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
    for (auto type : {RefType::Dark, RefType::White, RefType::WhiteDark, RefType::SpectralRadiance,
                      RefType::Distance})
        if (ref_type_id(type) == type_id) return type;
    return std::nullopt;
}

// ---- opening --------------------------------------------------------------------------------------------

std::filesystem::path SessionFile::pimpl::reading_path(std::filesystem::path const& given) {
    // An existing file is read under the name it has (data.VX3S); the normalised name is for what is not there.
    std::error_code error;
    auto const status = file_safety::status_of(given, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) return given;
    return normalise(given);
}

void SessionFile::pimpl::open_for_reading() {
    using file_safety::with_reason;
    // A file that cannot be read at all is reported with its path and the reason.
    std::error_code error;
    auto const status = file_safety::status_of(path, error);
    if (error) throw exception_filesystem(with_reason(cannot_read, path, error.message()), 1);
    if (!std::filesystem::exists(status))
        throw exception_file_not_found(with_reason("SessionFile file does not exists.", path,
                                                   file_safety::reason_of(std::errc::no_such_file_or_directory)),
                                       1);
    if (std::filesystem::is_directory(status))
        throw exception_filesystem(with_reason(cannot_read, path, file_safety::reason_of(std::errc::is_a_directory)),
                                   1);
    file_size = std::filesystem::file_size(path, error);
    errno = 0;
    stream.open(path, std::ios::in | std::ios::binary);
    if (!stream.is_open())
        throw exception_filesystem(
            with_reason(cannot_read, path, file_safety::errno_reason(errno, "the file could not be opened")), 1);
    if (file_size < file_start_id.size())
        throw exception_filesystem(
            with_reason(cannot_read, path, file_size == 0 ? "the file is empty" : "the file ends in its type id"), 1);
    stream.seekg(0);
    if (readTypeId() != file_start_id) throw exception_corrupted_data(translate("Session File format unkown."), 1);
    readPositions();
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
    using file_safety::with_reason;
    std::error_code error;
    auto const status = file_safety::status_of(path, error);
    if (error) throw exception_filesystem(with_reason(cannot_write, path, error.message()), 1);
    auto const already_exists = [] { return exception_filesystem(translate("SessionFile file already exists."), 1); };
    if (std::filesystem::exists(status) && mode == IOmode::Create) throw already_exists();
    // The file start is written under a temporary name beside the file, which it takes only once the bytes are
    // with the operating system: a failed creation leaves no file behind (the temporary's destructor removes
    // it), and a file being replaced stays as it was until then.
    file_safety::temporary_file temporary(path, cannot_write);
    temporary.close_descriptor();
    stream_buffer.resize(stream_buffer_size);
    stream.rdbuf()->pubsetbuf(stream_buffer.data(), static_cast<std::streamsize>(stream_buffer.size()));
    errno = 0;
    stream.open(temporary.path(), std::ios::out | std::ios::in | std::ios::binary);
    if (!stream.is_open())
        throw exception_filesystem(
            with_reason(cannot_write, path, file_safety::errno_reason(errno, "the file could not be opened")), 1);
    log_info(format_t(translate("Create Session file: \"{1}\"")) % to_wstr(path.string()), "hspex_libs");
    auto const not_written = [&](int error) {
        return exception_filesystem(with_reason(cannot_write, path, file_safety::errno_reason(error)), 1);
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
        throw exception_filesystem(with_reason(cannot_write, path, file_safety::errno_reason(failure)), 1);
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

void SessionFile::pimpl::check_writable_throws() const {
    if (!writing() || !stream.good()) throw exception_filesystem(translate(cannot_write), 1);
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
    stream.write(file_start_id.data(), 4);
}

void SessionFile::pimpl::writePositions() {
    check_writable_throws();
    common::callback_safe_lock<std::mutex> lock(file_mutex);
    stream.seekp(4);
    stream.write(positions_type_id.data(), 4);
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

SessionFile::pimpl::stream_entry_t SessionFile::pimpl::writeDataEntry(std::string const& type, char const* data,
                                                                      std::uint32_t length) {
    check_writable_throws();
    stream.seekp(0, std::ios::end);
    auto const position = static_cast<std::uint64_t>(stream.tellp());
    check_writable_throws();
    stream.write(type.data(), 4);
    write_be32(length);
    if (length != 0) stream.write(data, length);
    check_writable_throws();
    return {position, type, length};
}

void SessionFile::pimpl::write_thumbnail() {
    common::callback_safe_lock<std::mutex> lock(file_mutex);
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
    stream.write(thumbnail_type_id.data(), 4);
    write_be32(thumbnail_bytes);
    stream.write(reinterpret_cast<char const*>(thumbnail.data), thumbnail_bytes);
    check_writable_throws();
}

void SessionFile::pimpl::writeDict() {
    common::callback_safe_lock<std::mutex> lock(file_mutex);
    check_writable_throws();
    if (dictionary_position)
        throw exception_invalid_state(translate("Session File Index was already written"), 1);
    stream.seekp(0, std::ios::end);
    dictionary_position = static_cast<std::uint64_t>(stream.tellp());
    stream.write(dictionary_type_id.data(), 4);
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

// ---- record readers -------------------------------------------------------------------------------------

void SessionFile::pimpl::readPositions() {
    stream.clear();
    stream.seekg(4);
    data_start = 4;
    if (file_size < 4 + record_header_size) {
        // Cut before a record could begin: nothing to recover.
        warn_recovery();
        data_start = file_size;
        return;
    }
    if (readTypeId() != positions_type_id) {
        stream.seekg(4);
        return;
    }
    auto const layout = read_long();
    if (layout < positions_layout_oldest)
        throw exception_corrupted_data(translate("SessionFile header corrupted"), 1);
    bool const older = layout < positions_layout;
    if (older)
        log_warning(translate("SessionFile's format is older, missing fields will be ignored"), "hspex_libs");
    else if (layout > positions_layout)
        log_warning(translate("SessionFile's format is newer, extra fields will be ignored"), "hspex_libs");
    std::uint64_t const record_end = 4 + positions_record_size - (older ? 8 : 0);
    if (file_size < record_end) {
        // A file copied while its positions record was reserved and cut inside it.
        warn_recovery();
        data_start = file_size;
        return;
    }
    char name[100];
    char version[100];
    read_exact(name, 100);
    read_exact(version, 100);
    log_debug("SessionFile creation assembly " + text_of(name, 100) + "version:" + text_of(version, 100));
    for (int i = 0; i < 3; ++i) read_long();
    std::uint64_t const start = read_long_long();
    std::array<std::optional<std::uint64_t>*, 5> positions = {&meta_position, &thumbnail_position,
                                                              &dictionary_position, &reserved_position,
                                                              &hash_position};
    for (std::size_t i = 0; i < positions.size() - (older ? 1 : 0); ++i) {
        auto const value = read_long_long();
        // An offset outside the file is not followed; the scan finds such records again.
        if (value != 0 && value < file_size) *positions[i] = value;
    }
    if (start == 0) {
        warn_recovery();
        stream.clear();
        stream.seekg(static_cast<std::streamoff>(std::min<std::uint64_t>(layout + 8, file_size)));
    } else {
        if (start > file_size) throw exception_corrupted_data(translate("SessionFile header corrupted"), 1);
        stream.seekg(static_cast<std::streamoff>(start));
    }
    data_start = static_cast<std::uint64_t>(stream.tellg());
}

void SessionFile::pimpl::readMeta() {
    if (!meta_position)
        throw exception_invalid_state(translate("Trying to read meta-information, but index is invalid"), 1);
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(*meta_position));
    if (readTypeId() != meta_type_id) throw exception_parse_error(translate("Unkown meta-information type"), 1);
    check_readable_throws();
    char mode_byte;
    read_exact(&mode_byte, 1);
    std::array<unsigned char, 8> bytes;
    read_exact(reinterpret_cast<char*>(bytes.data()), 8);
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | bytes[static_cast<std::size_t>(i)];
    auto const fps = std::bit_cast<double>(bits);
    header = {static_cast<std::uint8_t>(mode_byte), fps >= 0 ? std::optional<double>(fps) : std::nullopt};
}

std::string SessionFile::pimpl::read_hash() {
    constexpr std::uint32_t longest_text = 64;
    if (!hash_position) {
        log_error(translate("Trying to read hash, but index is invalid"), "hspex_libs");
        return {};
    }
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(*hash_position));
    if (readTypeId() != hash_random_type_id) {
        log_error(translate("Unkown hash type"), "hspex_libs");
        return {};
    }
    auto const length = read_long();
    if (length <= 4 || length > longest_text + 4) {
        log_error(translate("Invalid hash field size"), "hspex_libs");
        return {};
    }
    char zeros[4];
    read_exact(zeros, 4);
    std::string text(length - 4, '\0');
    read_exact(text.data(), text.size());
    return text_of(text.data(), text.size());
}

bool SessionFile::pimpl::seek_thumbnail_pixels() {
    if (!thumbnail_position) {
        log_error(translate("Thumbnail not avaialbe"), "hspex_libs");
        return false;
    }
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(*thumbnail_position));
    if (readTypeId() != thumbnail_type_id) {
        log_error(translate("Unkown thumbnail type"), "hspex_libs");
        return false;
    }
    if (read_long() != thumbnail_bytes) throw exception_corrupted_data(translate("Thumbnail unkown size"), 1);
    check_in_file(*thumbnail_position, thumbnail_bytes);
    return true;
}

void SessionFile::pimpl::make_thumbnail() {
    if (thumbnail.empty()) thumbnail = cv::Mat::zeros(thumbnail_side, thumbnail_side, CV_8UC3);
}

void SessionFile::pimpl::read_thumbnail() {
    if (!seek_thumbnail_pixels()) return;
    make_thumbnail();
    read_exact(reinterpret_cast<char*>(thumbnail.data), thumbnail_bytes);
    thumbnail_from_file = true;
}

bool SessionFile::pimpl::readDict() {
    if (!dictionary_position) {
        log_debug("Index is not set");
        return false;
    }
    auto const corrupted = [&] {
        log_error(translate("Corrupted index, force to scan data payload"), "hspex_libs");
        return false;
    };
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(*dictionary_position));
    try {
        if (readTypeId() != dictionary_type_id) return false;
        auto const length = read_long();
        if (length == 0) {
            log_debug("Index is corrupted");
            return false;
        }
        std::uint64_t const count = read_long();
        if (16 * count + 4 != length) return corrupted();
        check_in_file(*dictionary_position, length);
        std::vector<stream_entry_t> entries;
        entries.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            stream_entry_t entry;
            entry.type = readTypeId();
            entry.position = read_long_long();
            entry.length = read_long();
            // An entry that points outside the file or into the file start cannot be a record of it.
            if (entry.position < data_start || entry.position > file_size ||
                file_size - entry.position < record_header_size + entry.length)
                return corrupted();
            entries.push_back(std::move(entry));
        }
        for (auto& entry : entries) push_back_element(std::move(entry));
        return true;
    } catch (common::exception_base const&) {
        return corrupted();  // cut short: the scan finds the records
    }
}

bool SessionFile::pimpl::scanDict(bool verify) {
    static std::atomic<std::uint64_t> largest_gib_logged{0};
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(data_start));
    std::size_t index = 0;
    int empty_run = 0;
    bool mismatch = false;
    bool result = true;
    auto const verified = all_records;
    try {
        while (stream.peek() != std::char_traits<char>::eof()) {
            auto const position = static_cast<std::uint64_t>(stream.tellg());
            if (position < data_start) {
                log_error(translate("Corrupted Entry "), "hspex_libs");
                log_debug("position going backwards");
                result = false;
                break;
            }
            auto const gib = position >> 30;
            if (gib > largest_gib_logged.load()) {
                largest_gib_logged.store(gib);
                log_info(format_t(translate("Scanning Session File - read {1} GiB")) % gib, "hspex_libs");
            }
            auto const type = readTypeId();
            if (type.empty()) {
                if (++empty_run > 100) {
                    log_error(translate("Too many invalid entries in a row, giving up."), "hspex_libs");
                    result = false;
                    break;
                }
            } else {
                empty_run = 0;
            }
            if (type == meta_type_id) {
                meta_position = position;
                readMeta();
                continue;
            }
            if (type == hash_random_type_id) hash_position = position;  // read on demand, skipped here
            if (type == thumbnail_type_id) {
                // Checked and passed over; its pixels are read when they are asked for.
                thumbnail_position = position;
                if (seek_thumbnail_pixels())
                    stream.seekg(static_cast<std::streamoff>(position + record_header_size + thumbnail_bytes));
                continue;
            }
            std::uint64_t const length = read_long();
            stream.seekg(static_cast<std::streamoff>(position + record_header_size + length));
            if (type == dictionary_type_id || type == hash_random_type_id) continue;
            stream_entry_t entry{position, type, length};
            if (verify) {
                if (index >= verified.size()) {
                    log_error(translate("Actual element count exceeds saved index."), "hspex_libs");
                    result = false;
                    break;
                }
                if (!(verified[index] == entry)) {
                    log_error(translate("Corrupted Entry "), "hspex_libs");
                    mismatch = true;
                }
            } else {
                push_back_element(entry);
            }
            ++index;
            // A record cut by the end of the file is the last one.
            if (file_size - position - record_header_size < length) break;
        }
    } catch (...) {
        common::exception_handler("unpecpected error reading session file", common::level::debug, false);
        log_error(translate("Corrupted Entry "), "hspex_libs");
        result = false;
    }
    // An index that lists records the data no longer holds does not match it either.
    if (verify && result && index < verified.size()) {
        log_error(translate("Corrupted Entry "), "hspex_libs");
        mismatch = true;
    }
    stream.clear();
    stream.seekg(0);
    return result && !mismatch;
}

// ---- record lists and reading ---------------------------------------------------------------------------

std::vector<SessionFile::pimpl::stream_entry_t> const& SessionFile::pimpl::list_locked(ReadType type) const {
    switch (type) {
    case ReadType::FramesWithGaps: return frames_with_gaps;
    case ReadType::FramesWithoutGaps: return frames_without_gaps;
    case ReadType::References: return references;
    }
    throw exception_invalid_argument(translate("Unkown read type"), 1);
}

void SessionFile::pimpl::push_back_element(stream_entry_t entry) {
    all_records.push_back(entry);
    if (ref_type_of(entry.type)) references.push_back(entry);
    if (entry.type == calibration_type_id) calibration_entry = entry;
    if (entry.type == calib_annotation_type_id) calibration_delta_entry = entry;
    if (entry.type == mesu_type_id || entry.type == mesu_missing_type_id) frames_with_gaps.push_back(entry);
    if (entry.type == mesu_type_id) frames_without_gaps.push_back(entry);
}

std::string SessionFile::pimpl::read_payload_locked(stream_entry_t const& entry) {
    if (writing()) throw exception_filesystem(translate(cannot_read), 1);
    check_in_file(entry.position, entry.length);
    std::string payload(entry.length, '\0');
    // The entry knows the record's type and length already: its header is skipped, not read again.
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(entry.position + record_header_size));
    if (entry.length != 0) {
        check_readable_throws();
        read_exact(payload.data(), entry.length);
    }
    return payload;
}

std::optional<std::string> SessionFile::pimpl::read_frame_payload_locked(unsigned long i, ReadType type) {
    auto const& list = list_locked(type);
    if (i >= list.size()) {
        log_warning(translate("Index exceeds number of frames."), "hspex_libs");
        return std::nullopt;
    }
    auto const& entry = list[i];
    if (entry.type == mesu_missing_type_id) {
        log_debug("requested frame is dropped");
        return std::nullopt;
    }
    if (entry.type != mesu_type_id) throw common::exception_invalid_value(translate("Unkown data type."), 1);
    return read_payload_locked(entry);
}

std::optional<std::pair<std::size_t, SessionFile::RefType>> SessionFile::pimpl::find_ref_locked(
    unsigned long i, RefType type) const {
    if (i >= references.size()) {
        log_warning(translate("Index exceeds number of references."), "hspex_libs");
        return std::nullopt;
    }
    if (type == RefType::DontCare) return std::pair{std::size_t{i}, *ref_type_of(references[i].type)};
    unsigned long counted = 0;
    for (std::size_t place = 0; place < references.size(); ++place) {
        if (ref_type_of(references[place].type) != type) continue;
        if (counted++ == i) return std::pair{place, type};
    }
    return std::nullopt;
}

std::pair<std::string, std::optional<std::string>> SessionFile::pimpl::read_calibration_locked() {
    std::string const missing = "Haven't saved calibration file.";
    if (!calibration_entry) throw exception_invalid_argument(translate(missing), 1);
    if (calibration) return *calibration;
    auto stored = read_payload_locked(*calibration_entry);
    if (stored.empty()) throw exception_invalid_argument(translate(missing), 1);
    std::optional<std::string> delta;
    if (calibration_delta_entry) delta = read_payload_locked(*calibration_delta_entry);
    calibration.emplace(std::move(stored), std::move(delta));
    return *calibration;
}

std::string SessionFile::pimpl::read_hash_locked() {
    if (writing()) throw exception_filesystem(translate(cannot_read), 1);
    return read_hash();
}

void SessionFile::pimpl::read_thumbnail_locked() {
    if (writing()) throw exception_filesystem(translate(cannot_read), 1);
    try {
        read_thumbnail();
    } catch (common::exception_base const&) {
        thumbnail_from_file = false;
        throw;
    }
}

// ---- writing --------------------------------------------------------------------------------------------

struct SessionFile::pimpl::serialiser_state {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::weak_ptr<pending_record>> waiting;  // oldest first; dropped records leave by themselves
    std::vector<std::unique_ptr<record_buffer>> free_buffers;
    std::size_t buffers_lent = 0;
    record_buffer writer_buffer;  // used on the writer's thread only
    bool stopping = false;

    void give_back(std::unique_ptr<record_buffer> buffer) {
        {
            std::lock_guard lock(mutex);
            free_buffers.push_back(std::move(buffer));
            --buffers_lent;
        }
        changed.notify_all();
    }

    std::shared_ptr<pending_record> oldest_waiting_locked() {
        while (!waiting.empty()) {
            auto record = waiting.front().lock();
            if (record && record->progress == pending_record::stage::waiting) return record;
            waiting.pop_front();
        }
        return nullptr;
    }

    // One task of the pool: serialises the oldest record nobody has begun, once a buffer is free.
    void serialise_next(std::shared_ptr<serialiser_state> const& self) {
        std::shared_ptr<pending_record> record;
        std::unique_ptr<record_buffer> buffer;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] {
                return stopping || !oldest_waiting_locked() || buffers_lent < serialised_ahead;
            });
            record = stopping ? nullptr : oldest_waiting_locked();
            if (!record) return;
            // Allocated before the record is claimed: a failure leaves it to the writer.
            if (free_buffers.empty()) {
                buffer = std::make_unique<record_buffer>();
            } else {
                buffer = std::move(free_buffers.back());
                free_buffers.pop_back();
            }
            record->progress = pending_record::stage::serialising;
            waiting.pop_front();
            ++buffers_lent;
        }
        std::exception_ptr failure;
        try {
            record->serialise(*buffer);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            record->buffer = std::move(buffer);
            record->lender = self;
            record->failure = std::move(failure);
            record->progress = pending_record::stage::done;
        }
        changed.notify_all();
    }
};

SessionFile::pimpl::pending_record::~pending_record() {
    if (!buffer) return;
    if (auto const state = lender.lock()) state->give_back(std::move(buffer));
}

SessionFile::pimpl::record_serialisers::record_serialisers() : state(std::make_shared<serialiser_state>()) {}

SessionFile::pimpl::record_serialisers::~record_serialisers() {
    {
        std::lock_guard lock(state->mutex);
        state->stopping = true;
    }
    state->changed.notify_all();
    if (pool) pool->join();
}

void SessionFile::pimpl::record_serialisers::submit(std::shared_ptr<pending_record> const& record) {
    std::call_once(pool_started, [&] {
        pool = std::make_shared<common::VexlarThreadPool>(serialising_threads, 0, "SCHED_OTHER",
                                                          std::vector<unsigned int>{}, "vx3s_serialise");
    });
    {
        std::lock_guard lock(state->mutex);
        state->waiting.push_back(record);
    }
    common::runSingleOnThreadPool([state = state] { state->serialise_next(state); }, pool, false);
}

std::string const& SessionFile::pimpl::record_serialisers::payload(pending_record& record) {
    if (record.ready) return *record.ready;
    bool own_turn = false;
    {
        std::unique_lock lock(state->mutex);
        if (record.progress == pending_record::stage::waiting) {
            record.progress = pending_record::stage::serialising;
            own_turn = true;
        } else {
            state->changed.wait(lock, [&] { return record.progress == pending_record::stage::done; });
        }
    }
    if (own_turn) {
        // Serialisers are busy or wait for buffers held by later records: this one is made here.
        std::exception_ptr failure;
        try {
            record.serialise(state->writer_buffer);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(state->mutex);
        record.failure = failure;
        record.progress = pending_record::stage::done;
    }
    if (record.failure) std::rethrow_exception(record.failure);
    return record.buffer ? record.buffer->bytes : state->writer_buffer.bytes;
}

bool SessionFile::pimpl::queue_record(long key, std::shared_ptr<pending_record> record) {
    if (!writer->insert(key, record)) {
        log_debug("SessionFile could not write frame.");
        return false;
    }
    if (record->serialise) serialisers.submit(record);
    return true;
}

bool SessionFile::pimpl::queue_measurement(std::uint32_t sequence, serialise_t serialise) {
    check_write_mode_throws();
    return queue_record(static_cast<long>(sequence),
                        std::make_shared<pending_record>(mesu_type_id, std::move(serialise), nullptr));
}

bool SessionFile::pimpl::queue_measurement(std::uint32_t sequence, std::shared_ptr<std::string const> payload) {
    check_write_mode_throws();
    return queue_record(static_cast<long>(sequence),
                        std::make_shared<pending_record>(mesu_type_id, nullptr, std::move(payload)));
}

int SessionFile::pimpl::queue_reference(std::shared_ptr<void const> const& identity, RefType type,
                                        serialise_t serialise) {
    if (auto const known = reference_registry.find(identity); known != reference_registry.end())
        return static_cast<int>(known->second.first);
    auto const type_id = ref_type_id(type);
    check_write_mode_throws();
    auto const index = reference_registry.size();
    if (index >= max_references) {
        log_error(translate("A session file holds at most ten references."), "hspex_libs");
        return -1;
    }
    if (!queue_record(static_cast<long>(index) - static_cast<long>(max_references),
                      std::make_shared<pending_record>(type_id, std::move(serialise), nullptr)))
        return -1;
    reference_registry.emplace(identity, std::pair{index, type});
    return static_cast<int>(index);
}

bool SessionFile::pimpl::has_registered_reference(RefType type) const {
    return std::any_of(reference_registry.begin(), reference_registry.end(),
                       [&](auto const& entry) { return entry.second.second == type; });
}

bool SessionFile::pimpl::write_calibration_locked(std::string const& stored,
                                                  std::optional<std::string> const& delta) {
    check_write_mode_throws();
    if (calibration_entry) return false;
    auto const write_one = [&](std::string const& type, std::string const& bytes) {
        if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
            throw exception_invalid_argument(translate("A session file record must be smaller than 4 GiB."), 1);
        push_back_element(writeDataEntry(type, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    };
    write_one(calibration_type_id, stored);
    if (delta) write_one(calib_annotation_type_id, *delta);
    return true;
}

void SessionFile::pimpl::write_header(SessionFileHeader const& new_header) {
    common::callback_safe_lock<std::mutex> lock(file_mutex);
    if (!writing()) throw exception_filesystem(translate(opened_for_reading), 1);
    header = new_header;
    stream.clear();
    stream.seekp(0, std::ios::end);
    auto const position = static_cast<std::uint64_t>(stream.tellp());
    check_writable_throws();
    stream.write(meta_type_id.data(), 4);
    char const mode_byte = static_cast<char>(header.operation_mode);
    stream.write(&mode_byte, 1);
    auto bits = std::bit_cast<std::uint64_t>(header.fps.value_or(-1.0));
    char bytes[8];
    for (auto& byte : bytes) {
        byte = static_cast<char>(bits & 0xff);
        bits >>= 8;
    }
    stream.write(bytes, 8);
    check_writable_throws();
    meta_position = position;
}

void SessionFile::pimpl::set_queue_performance(bool blocking, unsigned long soft_limit, unsigned long hard_limit,
                                               std::chrono::milliseconds max_wait) {
    if (!writer) return;
    // Limits arrive from signed settings; a negative one widened to unsigned must not become "no limit".
    auto const not_positive = [](unsigned long limit) { return static_cast<long>(limit) <= 0; };
    if (not_positive(soft_limit) || not_positive(hard_limit))
        throw exception_invalid_argument(translate("Can't set buffers sizes with zero or smaller"), 1);
    writer->set_blocking(blocking);
    writer->set_soft_limit(soft_limit);
    writer->set_hard_limit(hard_limit);
    writer->set_max_wait(max_wait);
}

void SessionFile::pimpl::raise_pending_failure() {
    std::exception_ptr failure;
    {
        std::lock_guard lock(failure_mutex);
        std::swap(failure, write_failure);
    }
    if (failure) std::rethrow_exception(failure);
}

void SessionFile::pimpl::flush() {
    if (writer) writer->flush().get();
    {
        common::callback_safe_lock<std::mutex> lock(file_mutex);
        stream.flush();
    }
    log_debug("SessionFile flushed!");
    raise_pending_failure();
}

void SessionFile::pimpl::mark_missing_locked(std::uint64_t sequence) {
    if (!highest_sequence) {
        sequence_offset = sequence;
        return;
    }
    auto const next = *highest_sequence + 1;
    if (sequence < next) {
        log_warning(translate("SessionFile sequence malfunction. Ignoring."), "hspex_libs");
        return;
    }
    if (sequence - next > max_missing_frames) {
        log_error(translate("SessionFile sequence malfunction. Too many missing frames, no drop records written."),
                  "hspex_libs");
        return;
    }
    for (auto missing = next; missing < sequence; ++missing) {
        push_back_element(writeDataEntry(mesu_missing_type_id, nullptr, 0));
        highest_sequence = missing;
        log_debug("marking dropped frame in SessionFile " + path.string());
    }
}

void SessionFile::pimpl::element_writer(std::pair<long, std::shared_ptr<pending_record>>&& element) {
    auto const key = element.first;
    auto& record = *element.second;
    log_debug("Session File write callback called (seq " + std::to_string(key) + ")");
    try {
        // Made before the file lock is taken: readers of the record lists need not wait for serialisation.
        std::string const* payload = nullptr;
        std::exception_ptr failure;
        try {
            payload = &serialisers.payload(record);
        } catch (...) {
            failure = std::current_exception();
        }
        common::callback_safe_lock<std::mutex> lock(file_mutex);
        check_write_mode_throws();
        if (key >= 0) mark_missing_locked(static_cast<std::uint64_t>(key));
        if (failure) std::rethrow_exception(failure);
        if (payload->size() > std::numeric_limits<std::uint32_t>::max())
            throw exception_invalid_argument(translate("A session file record must be smaller than 4 GiB."), 1);
        auto const entry =
            writeDataEntry(record.type, payload->data(), static_cast<std::uint32_t>(payload->size()));
        // The record leaves the process before the next one begins; a cut file keeps every complete record.
        stream.flush();
        check_writable_throws();
        push_back_element(entry);
        if (key >= 0) highest_sequence = std::max(highest_sequence.value_or(0), static_cast<std::uint64_t>(key));
    } catch (...) {
        {
            std::lock_guard lock(failure_mutex);
            if (!write_failure) write_failure = std::current_exception();
        }
        common::exception_handler(translate("A record could not be written to the session file."),
                                  common::level::error, false, "hspex_libs");
    }
}

}  // namespace vexlar::data
