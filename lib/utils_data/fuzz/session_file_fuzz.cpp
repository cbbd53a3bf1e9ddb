// Opens a session file made of the fuzzer's bytes and reads everything it offers.
#include "session_file_pimpl.hpp"

#include "hspex_test/fuzz_tolerate.hpp"

#include <fstream>
#include <unistd.h>

namespace {

using hspex_test::tolerate;
using vexlar::data::SessionFile;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // The process id in the name keeps fuzzers running side by side off each other's file; within
    // one process every input reuses the same path.
    static auto const path =
        std::filesystem::temp_directory_path() / ("hspex_session_fuzz_" + std::to_string(getpid()) + ".vx3s");
    {
        // Truncation drops the previous input's tail, and the enclosing block closes the stream so
        // that all bytes are written out before the file is opened.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    std::unique_ptr<SessionFile::pimpl> file;
    tolerate([&] {
        file = std::make_unique<SessionFile::pimpl>(path, SessionFile::IOmode::Read,
                                                    SessionFile::session_file_settings_t{});
    });
    if (!file) return 0;
    // Declared after `file`, so it unlocks before the object that owns the mutex is destroyed.
    std::lock_guard lock(file->file_mutex);
    for (auto type : {SessionFile::ReadType::FramesWithGaps, SessionFile::ReadType::FramesWithoutGaps}) {
        auto const count = file->list_locked(type).size();
        // Runs one past the end on purpose: with 3 frames it asks for 0 to 3, with none still for
        // 0.
        for (std::size_t i = 0; i <= count; ++i) tolerate([&] { file->read_frame_payload_locked(i, type); });
    }
    for (std::size_t i = 0; i <= file->references.size(); ++i) {
        tolerate([&] {
            // `found->first` is an index into `references`.
            if (auto const found = file->find_ref_locked(i, SessionFile::RefType::White))
                file->read_payload_locked(file->references[found->first]);
        });
    }
    tolerate([&] { file->read_calibration_locked(); });
    tolerate([&] { file->read_hash_locked(); });
    tolerate([&] { file->read_thumbnail_locked(); });
    return 0;
}
