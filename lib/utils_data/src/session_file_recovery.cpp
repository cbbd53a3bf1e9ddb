// The recovery scan: rebuilds the record lists of a session file whose index is missing or damaged by
// walking its records from the start of the data.
#include "session_file_pimpl.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/log.hpp"

#include <atomic>

namespace vexlar::data {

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
            // A record cut by the end of the file is the last one. Most are left out: reading any frame reads
            // every reference, so one listed that cannot be read would leave no frame readable.
            std::uint64_t const left = file_size - position;
            auto const cut = [&](std::uint64_t record_size) {
                if (left >= record_size) return false;
                log_warning(format_t(translate(
                                "The session file ends inside the record at byte {1}; that record is left out.")) %
                                position,
                            "hspex_libs");
                return true;
            };
            if (cut(record_header_size)) break;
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
                if (cut(meta_record_size)) break;
                meta_position = position;
                readMeta();
                continue;
            }
            if (type == thumbnail_type_id) {
                // Checked and passed over; its pixels are read when they are asked for.
                if (cut(record_header_size + thumbnail_bytes)) break;
                thumbnail_position = position;
                if (seek_thumbnail_pixels())
                    stream.seekg(static_cast<std::streamoff>(position + record_header_size + thumbnail_bytes));
                continue;
            }
            std::uint64_t const length = read_long();
            // A cut frame, though, is listed with the length its header gives, as such files have always been
            // read: it fails alone when it is read, and counts among the frames a caller finds in the file.
            bool const cut_frame = type == mesu_type_id && left - record_header_size < length;
            if (!cut_frame && cut(record_header_size + length)) break;
            if (type == hash_random_type_id) hash_position = position;  // read on demand, skipped here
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
            if (cut_frame) break;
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

}  // namespace vexlar::data
