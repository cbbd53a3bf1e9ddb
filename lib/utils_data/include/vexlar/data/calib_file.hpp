#pragma once
// The stored calibration file that measurements and session files carry along: the bytes as they were
// read, and where to find such a file beside a measurement. Decrypting and parsing are the calibration's
// business; this record only holds and passes on bytes.
#include <filesystem>
#include <optional>
#include <string>

namespace vexlar::calibfile {

// Immutable once shared; safe to read from any thread.
struct CalibFile {
    std::string data;                       // the calibration file's bytes; empty when not read from an encrypted file
    std::string id;                         // the calibration's unique id
    std::optional<std::string> annotation;  // the delta (annotation) file's bytes, when the record carries one
};

}  // namespace vexlar::calibfile

namespace vexlar::data {

// The path of the calibration file `file_name`: the first of directory/Calibration/name, directory/name, then
// the same in each parent up to the root, and last "./" + name (the working directory). Raises
// std::filesystem::filesystem_error "File not found" (with the name and the directory) when none holds it,
// and refuses a name that is not a single plain file name the same way.
std::filesystem::path find_calib_file_path(std::string const& file_name, std::filesystem::path const& directory);

}  // namespace vexlar::data
