#pragma once
// Annotation (delta) files of calibrations (".dac", and the same bytes stored in session files), encrypted
// with the calibration's annotation key. Each call derives its own keys; safe from any thread.
#include <filesystem>
#include <string>

namespace vexlar::factory {

// The delta text. A wrong key or damaged bytes raise CryptoPP::Exception after the error is logged; a
// deployment without key labels raises the settings' error.
std::string decrypt_annotation_file(std::filesystem::path const& path, std::string const& annotation_key);
std::string decrypt_annotation_blob(std::string const& stored, std::string const& annotation_key);
// Writes the encrypted text to `path`, replacing it only once the whole file is written.
void encrypt_annotation_file(std::string const& plaintext, std::filesystem::path const& path,
                             std::string const& annotation_key);

}  // namespace vexlar::factory
