#pragma once
// The key material with which encrypted calibration files are read. It comes with the deployment, never
// with the library: an RSA private key file and four derivation labels, named by settings.
#include <filesystem>
#include <memory>
#include <string>

#include <cryptopp/rsa.h>

namespace vexlar::factory {

// The labels of the four key derivations of the symmetric decryption, in derivation order.
struct sym_literals {
    std::string master_key;
    std::string encryption_key;
    std::string initialization_vector;
    std::string authentication_key;
};

// Immutable once built; concurrent reads are safe, and configured() may be called from any thread. Nothing here ever
// logs the key or a label.
class calibration_keys {
public:
    // The RSA modulus with which calibration headers are encrypted.
    static constexpr unsigned int modulus_bits = 3072;

    // Reads the private key (PKCS#8 DER, RSA, 3072-bit modulus) and checks the labels (ASCII, 27 to 40
    // printable characters). Raises exception_file_not_found for an unreadable file, exception_corrupted_data
    // for a file that holds no such key, exception_invalid_value for a malformed label.
    calibration_keys(std::filesystem::path const& private_key_file, sym_literals labels);

    // The deployment's key material, named by the settings and read at the first call. Missing settings
    // raise exception_invalid_state; any failure is raised again and retried at the next call.
    static std::shared_ptr<calibration_keys const> configured();

    CryptoPP::RSA::PrivateKey const& private_key() const { return key; }
    sym_literals const& labels() const { return derivation_labels; }

private:
    CryptoPP::RSA::PrivateKey key;
    sym_literals derivation_labels;
};

}  // namespace vexlar::factory
