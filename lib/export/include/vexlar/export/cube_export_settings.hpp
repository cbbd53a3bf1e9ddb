#pragma once
// How the cube exporter stores measurements: session files (with info files and queue limits) or one
// measurement file each. Immutable once built; safe to read from any thread.
#include "vexlar/data/session_file.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace vexlar::processing {

class CubeExportSettings {
public:
    // No value is checked here; the exporter refuses queue limits it cannot use.
    CubeExportSettings(bool allow_fragmentation, bool allow_overwrite, bool allow_session_file,
                       std::optional<data::SessionFileHeader> session_file_hdr, bool write_info_file, bool allow_drop,
                       std::uint64_t soft_limit, std::uint64_t hard_limit, std::chrono::milliseconds max_queue_time,
                       bool full_export);

    bool get_allow_fragmentation() const { return allow_fragmentation; }
    bool get_allow_overwrite() const { return allow_overwrite; }
    bool get_allow_session_file() const { return allow_session_file; }
    std::optional<data::SessionFileHeader> get_session_file_hdr() const { return session_file_hdr; }
    bool get_write_info_file() const { return write_info_file; }
    bool get_allow_drop() const { return allow_drop; }
    std::uint64_t get_soft_limit() const { return soft_limit; }
    std::uint64_t get_hard_limit() const { return hard_limit; }
    std::chrono::milliseconds get_max_queue_time() const { return max_queue_time; }
    bool get_full_export() const { return full_export; }

private:
    bool allow_fragmentation;
    bool allow_overwrite;
    bool allow_session_file;
    bool write_info_file;
    bool allow_drop;
    std::uint64_t soft_limit;
    std::uint64_t hard_limit;
    std::chrono::milliseconds max_queue_time;
    std::optional<data::SessionFileHeader> session_file_hdr;
    bool full_export;
};

}  // namespace vexlar::processing
