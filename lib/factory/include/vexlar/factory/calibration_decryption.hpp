#pragma once
// Encrypted calibration files (".daq", and the same bytes stored in measurements and session files): a
// 384-byte RSA-OAEP header that carries a passphrase, then the calibration text encrypted with it. The private
// key is the deployment's (calibration_keys::configured()). Stateless; safe from any thread.
#include <filesystem>
#include <string>

namespace vexlar::factory {

// RSA-OAEP (SHA-1) decryption of the whole input. Raises CryptoPP::Exception for input that is no ciphertext of
// the key, and the settings' error when the deployment has no key.
std::string rsa_decrypt_string(std::string const& ciphertext);

// The calibration text of an encrypted file or of its bytes; empty, after logging why, when the input cannot
// be read or decrypted (also without a configured key, and for a calibration document as it stands, for which no
// key is looked up). Never part of a text: a damaged body gives nothing.
std::string decrypt_file(std::filesystem::path const& path);
std::string decrypt_string(std::string const& data);

}  // namespace vexlar::factory
