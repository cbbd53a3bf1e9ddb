// Reading a session file: the positions, meta, hash and thumbnail records, the index, and the record lists
// that frames and references are read through.
#include "session_file_pimpl.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace vexlar::data {

namespace {

using common::exception_corrupted_data;
using common::exception_filesystem;
using common::exception_invalid_argument;
using common::exception_invalid_state;
using common::exception_parse_error;

}  // namespace

// Works out where the records begin and leaves the stream there. Each way out sets data_start,
// which scanDict later starts from and readDict uses as the lowest position an entry may have. A
// file whose first record is no positions record has its data right at byte 4, so the stream goes
// back there.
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
    // Layout serves as both version and size: below the oldest known value the fields cannot be
    // placed, so reading stops with an exception, while a merely older or newer record is still
    // read.
    if (layout < positions_layout_oldest) throw exception_corrupted_data(translate("SessionFile header corrupted"), 1);
    bool const older = layout < positions_layout;
    if (older)
        log_warning(translate("SessionFile's format is older, missing fields will be ignored"), "hspex_libs");
    else if (layout > positions_layout)
        log_warning(translate("SessionFile's format is newer, extra fields will be ignored"), "hspex_libs");
    // An older record lacks the last 8-byte position, so it ends 8 bytes sooner and the loop below
    // runs four times instead of five, leaving hash_position unset.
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
    std::array<std::optional<std::uint64_t>*, 5> positions = {&meta_position, &thumbnail_position, &dictionary_position,
                                                              &reserved_position, &hash_position};
    for (std::size_t i = 0; i < positions.size() - (older ? 1 : 0); ++i) {
        auto const value = read_long_long();
        // An offset outside the file is not followed; the scan finds such records again.
        if (value != 0 && value < file_size) *positions[i] = value;
    }
    // A zero start means the offset of the data was never filled in. The data is then taken to
    // follow the record directly: layout counts from byte 8, where its own field sits, so a layout
    // of 300 gives byte 308, capped at the file size.
    if (start == 0) {
        warn_recovery();
        stream.clear();
        stream.seekg(static_cast<std::streamoff>(std::min<std::uint64_t>(layout + 8, file_size)));
    } else {
        // A start equal to the file size passes: it describes a file without records.
        if (start > file_size) throw exception_corrupted_data(translate("SessionFile header corrupted"), 1);
        stream.seekg(static_cast<std::streamoff>(start));
    }
    data_start = static_cast<std::uint64_t>(stream.tellg());
}

// Takes the record at meta_position, which scanDict sets just before calling. The record has no
// length field, so exactly the mode byte and eight fps bytes are consumed, and the stream ends on
// the next record, where the scan goes on.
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
    // The double is stored lowest byte first, so assembling starts from the last byte on any host.
    // For 25.0 the bytes end in 39 40: 0x40 goes in first, then 0x39, giving 0x4039000000000000.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | bytes[static_cast<std::size_t>(i)];
    auto const fps = std::bit_cast<double>(bits);
    // write_header stores -1.0 when no rate is known; a negative value, or a NaN, which fails the
    // comparison too, becomes an empty optional.
    header = {static_cast<std::uint8_t>(mode_byte), fps >= 0 ? std::optional<double>(fps) : std::nullopt};
}

// A missing position, a wrong type or a bad length is logged and gives an empty string, so callers
// must take empty as "no hash".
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
    // The length includes the four bytes ahead of the text, so 5 to 68 is accepted and 36 means 32
    // characters. Rejecting 4 and below also keeps length - 4 from reaching zero or wrapping.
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

// On true the stream stands on the first pixel, which read_thumbnail relies on. scanDict calls it
// only for its checks and then seeks past the pixels itself.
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
    // Set only after the whole image has arrived, because a failed read can leave the matrix
    // partly overwritten.
    thumbnail_from_file = true;
}

// Returns false whenever the index cannot be used, so that the records can be found by scanning
// instead.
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
        // Each entry takes 16 bytes (type 4, position 8, length 4) and the count itself 4, so
        // three entries need a length of 52. The 64-bit count keeps the product from wrapping.
        if (16 * count + 4 != length) return corrupted();
        // Checked before the reserve, so a damaged count cannot ask for far more memory than the
        // file could fill.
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
        // Entries reach the record lists only once all of them have passed. A rejected index thus
        // leaves the lists untouched, and a following scan adds no duplicates.
        for (auto& entry : entries) push_back_element(std::move(entry));
        return true;
    } catch (common::exception_base const&) {
        return corrupted();  // cut short: the scan finds the records
    }
}

// ---- record lists and reading ---------------------------------------------------------------------------

std::vector<SessionFile::pimpl::stream_entry_t> const& SessionFile::pimpl::list_locked(ReadType type) const {
    // The result refers to the live list, which push_back_element can reallocate, so it must not
    // be kept across an append.
    switch (type) {
    case ReadType::FramesWithGaps: return frames_with_gaps;
    case ReadType::FramesWithoutGaps: return frames_without_gaps;
    case ReadType::References: return references;
    }
    throw exception_invalid_argument(translate("Unkown read type"), 1);
}

// Readers and the writer both add records here, which keeps the lists in step. A dropped frame
// enters only the list with gaps: after frame, dropped, frame, the last one is index 2 there but
// index 1 without gaps. For calibration records the latest one wins.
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
    // Comes before the allocation, as a frame cut by the end of the file is listed with its full
    // header length and has to fail here.
    check_in_file(entry.position, entry.length);
    std::string payload(entry.length, '\0');
    // The entry knows the record's type and length already: its header is skipped, not read again.
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(entry.position + record_header_size));
    // An empty record may end exactly at the end of the file, where there is nothing left to read.
    if (entry.length != 0) {
        check_readable_throws();
        read_exact(payload.data(), entry.length);
    }
    return payload;
}

// An index past the end and a dropped frame both give nullopt; any other record that is no frame
// throws, which is what asking through the reference list leads to.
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

std::optional<std::pair<std::size_t, SessionFile::RefType>> SessionFile::pimpl::find_ref_locked(unsigned long i,
                                                                                                RefType type) const {
    if (i >= references.size()) {
        log_warning(translate("Index exceeds number of references."), "hspex_libs");
        return std::nullopt;
    }
    // The dereference holds because push_back_element lists a reference only if ref_type_of yields
    // a type for it.
    if (type == RefType::DontCare) return std::pair{std::size_t{i}, *ref_type_of(references[i].type)};
    unsigned long counted = 0;
    for (std::size_t place = 0; place < references.size(); ++place) {
        if (ref_type_of(references[place].type) != type) continue;
        // Here i counts matches of the type, while the returned place indexes the whole reference
        // list. With types A, B, A, asking for i = 1 of A returns place 2.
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
    // Cached only after both reads succeeded, so a failed read is tried again on the next call.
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
        // The failed read may have overwritten part of an image loaded earlier, so the picture no
        // longer counts as coming from the file.
        thumbnail_from_file = false;
        throw;
    }
}

}  // namespace vexlar::data
