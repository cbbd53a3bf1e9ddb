#pragma once
// The test deployment of encrypted calibrations, made once per test program run: a throw-away RSA key pair
// whose private key the settings name, four test labels, and writers of the two encrypted formats.
#include "vexlar/common/settings_file.hpp"
#include "calibration_keys.hpp"

#include "hspex_test/settings_directory.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <cryptopp/default.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

namespace vexlar::factory::test {

namespace fs = std::filesystem;

// A delta of a calibration's text: the product's serial number becomes 2.
inline std::string const delta_text =
    R"(<configuration><product><property id="serialNumber" value="2"/></product></configuration>)";

inline std::string read_file(fs::path const& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

inline void write_file(fs::path const& path, std::string const& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A folder of its own for this process, removed at exit.
inline fs::path const& scratch_folder() {
    static struct folder {
        fs::path path = fs::temp_directory_path() / ("hspex_calibration_files_" + std::to_string(::getpid()));
        folder() { fs::create_directories(path); }
        ~folder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } const made;
    return made.path;
}

inline sym_literals const test_labels{"master key label of the test deployment", "encryption key label of the tests",
                                      "iv label of the test setups", "authentication key label of test setups"};

// The key pair, written and named in the settings at the first call (each test runs in a process of its own).
inline CryptoPP::RSA::PrivateKey const& deployment() {
    static CryptoPP::RSA::PrivateKey const key = [] {
        CryptoPP::AutoSeededRandomPool random;
        CryptoPP::RSA::PrivateKey made;
        made.GenerateRandomWithKeySize(random, calibration_keys::modulus_bits);
        fs::path const key_file = scratch_folder() / "key.der";
        CryptoPP::FileSink sink(key_file.c_str(), true);
        made.Save(sink);  // PKCS#8 DER

        namespace keys = common::literals_settings_file;
        static hspex_test::settings_directory const settings(
            "calibration_files_" + std::to_string(::getpid()),
            {{std::string(keys::calibration_private_key_file.name), key_file.string()},
             {std::string(keys::calibration_master_key_label.name), test_labels.master_key},
             {std::string(keys::calibration_encryption_key_label.name), test_labels.encryption_key},
             {std::string(keys::calibration_initialization_vector_label.name), test_labels.initialization_vector},
             {std::string(keys::calibration_authentication_key_label.name), test_labels.authentication_key}});
        common::settings_file::instance(settings.path.string());
        return made;
    }();
    return key;
}

// The ".daq" format: `header_text` encrypted for `key` (384 bytes), then `xml` encrypted with `passphrase`.
inline std::string encrypted_calibration(std::string const& xml, std::string const& header_text,
                                         std::string const& passphrase, CryptoPP::RSA::PublicKey const& key) {
    using body_encryptor = CryptoPP::DataEncryptorWithMAC<CryptoPP::LegacyBlockCipher, CryptoPP::LegacyHashModule,
                                                          CryptoPP::LegacyMAC, CryptoPP::LegacyParametersInfo>;
    CryptoPP::AutoSeededRandomPool random;
    CryptoPP::RSAES_OAEP_SHA_Encryptor const encryptor(key);
    std::string bytes;
    CryptoPP::StringSource(header_text, true,
                           new CryptoPP::PK_EncryptorFilter(random, encryptor, new CryptoPP::StringSink(bytes)));
    CryptoPP::StringSource(xml, true, new body_encryptor(passphrase.c_str(), new CryptoPP::StringSink(bytes)));
    return bytes;
}

inline std::string encrypted_calibration(std::string const& xml) {
    return encrypted_calibration(xml, "a passphrase", "a passphrase", CryptoPP::RSA::PublicKey(deployment()));
}

}  // namespace vexlar::factory::test
