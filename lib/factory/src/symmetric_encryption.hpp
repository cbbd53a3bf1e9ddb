#pragma once
// Password-based authenticated encryption of annotation files: keys from PBKDF2-HMAC-SHA512 over the master key
// and the deployment's labels, AES-256-CBC, HMAC-SHA256 over the ciphertext. Stored as salt, ciphertext, MAC.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <cryptopp/secblock.h>
#include <pugixml.hpp>

namespace vexlar::factory {

struct EncryptionArgs {
    std::uint64_t key_length = 32;
    std::uint64_t iv_length = 16;
    std::uint64_t salt_length = 64;  // the SHA-512 digest length; no other is supported
    std::uint64_t iterations = 100000;
};

// Not safe for concurrent use: decrypt_blob and decrypt_file replace the salt and the keys. The keys are derived
// at their first use, so a reader whose salt the stored input replaces derives them once. Key material is
// wiped when released.
class SymmetricEncryption {
public:
    using key_block = CryptoPP::SecBlock<unsigned char, CryptoPP::AllocatorWithCleanup<unsigned char, false>>;

    // With a fresh random salt. Raises the settings' error when the deployment has no key labels.
    SymmetricEncryption(key_block const& master_key, EncryptionArgs const& args);
    // With a given salt of salt_length bytes.
    SymmetricEncryption(key_block const& master_key, key_block const& salt, EncryptionArgs const& args);
    ~SymmetricEncryption();
    SymmetricEncryption(SymmetricEncryption const&) = delete;
    SymmetricEncryption& operator=(SymmetricEncryption const&) = delete;

    key_block get_salt() const;
    static key_block from_string(std::string const& text);
    // Raises exception_xml_error for a missing or empty attribute.
    static key_block from_xml(pugi::xml_node const& node, std::string const& attribute);

    // Ciphertext then MAC, without the salt.
    std::string encrypt(std::string const& plaintext) const;
    std::string decrypt(std::string const& ciphertext_and_mac) const;
    // The stored format: takes the salt from the input (and keeps it, with the keys derived from it).
    std::string decrypt_blob(std::string const& stored);
    std::string decrypt_file(std::filesystem::path const& path);
    void encrypt_file(std::string const& plaintext, std::filesystem::path const& path) const;

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::factory
