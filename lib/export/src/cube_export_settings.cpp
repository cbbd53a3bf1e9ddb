/*
 * Holds the format options of a cube export, taking over each argument as given and without
 * checking ranges here; CubeExporter::pimpl tests the queue limits when it is built, if session
 * files are allowed.
 */
#include "vexlar/export/cube_export_settings.hpp"

#include "vexlar/common/log.hpp"

namespace vexlar::processing {

CubeExportSettings::CubeExportSettings(bool allow_fragmentation, bool allow_overwrite, bool allow_session_file,
                                       std::optional<data::SessionFileHeader> session_file_hdr, bool write_info_file,
                                       bool allow_drop, std::uint64_t soft_limit, std::uint64_t hard_limit,
                                       std::chrono::milliseconds max_queue_time, bool full_export)
    : allow_fragmentation(allow_fragmentation),
      allow_overwrite(allow_overwrite),
      allow_session_file(allow_session_file),
      write_info_file(write_info_file),
      allow_drop(allow_drop),
      soft_limit(soft_limit),
      hard_limit(hard_limit),
      max_queue_time(max_queue_time),
      session_file_hdr(session_file_hdr),
      full_export(full_export) {
    // Only logs: both flags keep their values, so code that reads the settings still sees
    // fragmentation switched on.
    if (allow_fragmentation && allow_session_file)
        log_debug("CubeExportSettings fragentation option will be ignored in session_info file export");
}

}  // namespace vexlar::processing
