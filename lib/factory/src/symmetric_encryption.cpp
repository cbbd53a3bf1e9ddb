/*
 * Encrypts and decrypts text under keys derived from a master key, a salt and the deployment's
 * labels. The constructors only set the salt; the first encryption or decryption derives the keys
 * and runs the data through a chain of Crypto++ filters. Reading a stored blob or file first
 * replaces the salt with the one at the front of the input, then joins the same decryption path.
 * The free functions at the end wrap this in a new object with default arguments for each call.
 */
#include "symmetric_encryption.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/file_safety.hpp"
#include "vexlar/factory/annotation_file.hpp"
#include "calibration_keys.hpp"

#include <cryptopp/aes.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>

#include <memory>
#include <mutex>

namespace vexlar::factory {

namespace {

using key_block = SymmetricEncryption::key_block;
using mac = CryptoPP::HMAC<CryptoPP::SHA256>;

// The label follows the password directly: a 64-byte password and a 27-character label give 91
// bytes. An empty password leaves the label alone.
key_block concatenated(key_block const& password, std::string const& label) {
    key_block result(password.size() + label.size());
    std::copy(password.begin(), password.end(), result.begin());
    std::copy(label.begin(), label.end(), result.begin() + static_cast<std::ptrdiff_t>(password.size()));
    return result;
}

}  // namespace

// The outer constructors fill in the salt after this object is built, so nothing can be derived
// during construction. The two derived keys and the IV stay empty until derive_once() or
// decrypt_stored() runs.
struct SymmetricEncryption::pimpl {
    key_block master_key;
    key_block authentication_key;
    key_block encryption_key;
    std::size_t key_length;
    std::size_t iv_length;
    std::size_t salt_length;
    unsigned int iterations;
    // Derived from the salt like the keys, which is why the stored format carries no IV.
    key_block iv;
    key_block salt;
    // Taken at construction, so that a deployment without labels is refused there.
    std::shared_ptr<calibration_keys const> deployment;
    // Fired once the keys belong to the salt. They are derived at their first use: a reader whose salt the
    // stored input replaces pays for one derivation, not for a drawn salt as well.
    std::once_flag derived;

    pimpl(key_block const& master, EncryptionArgs const& args)
        : master_key(master),
          key_length(args.key_length),
          iv_length(args.iv_length),
          salt_length(args.salt_length),
          iterations(static_cast<unsigned int>(args.iterations)),
          deployment(calibration_keys::configured()) {}

    // Concurrent users wait for the one derivation.
    void derive_once() {
        std::call_once(derived, [this] { derive_key_and_iv(); });
    }

    // Works in two levels: the master key gives an intermediate block, and that block gives the
    // encryption key, the IV and the authentication key, kept apart by their labels. With the
    // default lengths the outputs are 64, 32, 16 and 32 bytes. Each fits in one SHA-512 block, so
    // a full derivation costs four times `iterations` rounds.
    void derive_key_and_iv() {
        auto const& labels = deployment->labels();
        key_block digest(CryptoPP::SHA512::DIGESTSIZE);
        // PBKDF2 gets the SHA-512 digest of the salt, not the salt itself. Files already written
        // can be read only while this step, the labels and the iteration count stay the same.
        CryptoPP::SHA512().CalculateDigest(digest.data(), salt.data(), salt.size());
        CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA512> const pbkdf2;
        auto const derive = [&](key_block& out, std::size_t length, key_block const& password,
                                std::string const& label) {
            key_block const input = concatenated(password, label);
            out.New(length);
            // The 0 is Crypto++'s purpose byte, which PBKDF2 does not use.
            pbkdf2.DeriveKey(out.data(), out.size(), 0, input.data(), input.size(), digest.data(), digest.size(),
                             iterations);
        };
        key_block intermediate;
        derive(intermediate, salt_length, master_key, labels.master_key);
        derive(encryption_key, key_length, intermediate, labels.encryption_key);
        derive(iv, iv_length, intermediate, labels.initialization_vector);
        derive(authentication_key, key_length, intermediate, labels.authentication_key);
    }

    std::string encrypt(std::string const& plaintext) {
        derive_once();
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(encryption_key.data(), encryption_key.size(), iv.data());
        mac authentication(authentication_key.data(), authentication_key.size());
        std::string result;
        // The hash filter sits behind the cipher, so the MAC covers the ciphertext; its `true`
        // passes the ciphertext on before the MAC is appended. Padding always adds 1 to 16 bytes:
        // 17 bytes of text become 32 of ciphertext, and 64 with the MAC.
        CryptoPP::StringSource(
            plaintext, true,
            new CryptoPP::StreamTransformationFilter(
                cipher, new CryptoPP::HashFilter(authentication, new CryptoPP::StringSink(result), true)));
        return result;
    }

    // The plaintext of what the source still holds (ciphertext, then the MAC); nothing unless the MAC matches.
    std::string decrypt(CryptoPP::Source& source) {
        derive_once();
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(encryption_key.data(), encryption_key.size(), iv.data());
        mac authentication(authentication_key.data(), authentication_key.size());
        std::string result;
        // The filter holds back the last 32 bytes as the MAC and passes the rest on to the cipher.
        // `result` therefore fills up before the MAC has been compared; a mismatch throws past the
        // return, and the caller gets none of it.
        source.Detach(new CryptoPP::HashVerificationFilter(
            authentication, new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(result)),
            CryptoPP::HashVerificationFilter::HASH_AT_END | CryptoPP::HashVerificationFilter::PUT_MESSAGE |
                CryptoPP::HashVerificationFilter::THROW_EXCEPTION));
        source.PumpAll();
        return result;
    }

    // The stored format: the salt first, then the keys derived from it decrypt the rest.
    std::string decrypt_stored(CryptoPP::Source& source) {
        // The sink writes straight into the salt's memory, so that must have its full size first.
        // Pump() then moves just salt_length bytes and leaves the source at the start of the
        // ciphertext.
        salt.CleanNew(salt_length);
        source.Detach(new CryptoPP::ArraySink(salt.data(), salt.size()));
        source.Pump(salt_length);
        bool first = false;
        // Firing the flag here turns the derive_once() inside decrypt() into a no-op. On a new
        // object the lambda derives and sets `first`; on a later read it is skipped and the line
        // below derives instead. Each read thus derives once.
        std::call_once(derived, [&] {
            derive_key_and_iv();
            first = true;
        });
        // Keys derived for an earlier salt are replaced; the caller has the object to itself.
        if (!first) derive_key_and_iv();
        return decrypt(source);
    }
};

namespace {

// Catches any exception type and rethrows the same object, so callers still see the original type.
// Actions that return nothing work too, as encrypt_file() needs.
template <class Action>
auto logging_failure(char const* message, Action&& action) {
    try {
        return action();
    } catch (...) {
        log_error(translate(message), "hspex_libs");
        throw;
    }
}

constexpr char const* read_failure = "Could not read Annotation File.";
constexpr char const* write_failure = "Could not write encrypted stream.";

}  // namespace

SymmetricEncryption::SymmetricEncryption(key_block const& master_key, EncryptionArgs const& args)
    : impl(std::make_unique<pimpl>(master_key, args)) {
    CryptoPP::AutoSeededRandomPool random;
    impl->salt.New(impl->salt_length);
    random.GenerateBlock(impl->salt.data(), impl->salt.size());
}

SymmetricEncryption::SymmetricEncryption(key_block const& master_key, key_block const& salt, EncryptionArgs const& args)
    : impl(std::make_unique<pimpl>(master_key, args)) {
    impl->salt = salt;
}

SymmetricEncryption::~SymmetricEncryption() = default;

SymmetricEncryption::key_block SymmetricEncryption::get_salt() const { return impl->salt; }

SymmetricEncryption::key_block SymmetricEncryption::from_string(std::string const& text) {
    return key_block(reinterpret_cast<unsigned char const*>(text.data()), text.size());
}

SymmetricEncryption::key_block SymmetricEncryption::from_xml(pugi::xml_node const& node, std::string const& attribute) {
    return from_string(common::pugixml::evaluate_attribute<std::string>(node.attribute(attribute.c_str())));
}

// The method is const, yet its first call may fill in the keys behind `impl`; derive_once() makes
// that happen once even when several threads encrypt together.
std::string SymmetricEncryption::encrypt(std::string const& plaintext) const {
    return logging_failure(write_failure, [&] { return impl->encrypt(plaintext); });
}

std::string SymmetricEncryption::decrypt(std::string const& ciphertext_and_mac) const {
    return logging_failure(read_failure, [&] {
        // With `false` nothing is pumped yet; the data must wait until the filters are attached.
        CryptoPP::StringSource source(ciphertext_and_mac, false);
        return impl->decrypt(source);
    });
}

std::string SymmetricEncryption::decrypt_blob(std::string const& stored) {
    return logging_failure(read_failure, [&] {
        CryptoPP::StringSource source(stored, false);
        return impl->decrypt_stored(source);
    });
}

std::string SymmetricEncryption::decrypt_file(std::filesystem::path const& path) {
    return logging_failure(read_failure, [&] {
        // Opened inside the action, so a file that cannot be opened is logged like any other read
        // failure.
        CryptoPP::FileSource source(path.c_str(), false);
        return impl->decrypt_stored(source);
    });
}

void SymmetricEncryption::encrypt_file(std::string const& plaintext, std::filesystem::path const& path) const {
    logging_failure(write_failure, [&] {
        // Written beside the target and renamed over it when complete: a failure leaves the target as it was.
        common::file_safety::temporary_file file(path, write_failure);
        file.write_all(std::string_view(reinterpret_cast<char const*>(impl->salt.data()), impl->salt.size()),
                       write_failure);
        // Calls the inner encrypt(), because the public one would log the same failure a second
        // time.
        file.write_all(impl->encrypt(plaintext), write_failure);
        file.sync_and_close(true, write_failure);
        file.publish(true, write_failure);
    });
}

std::string decrypt_annotation_file(std::filesystem::path const& path, std::string const& annotation_key) {
    // The file does not record the arguments, so reader and writer must agree on them. A file
    // written with another iteration count fails its MAC check here.
    SymmetricEncryption encryption(SymmetricEncryption::from_string(annotation_key), EncryptionArgs{});
    return encryption.decrypt_file(path);
}

std::string decrypt_annotation_blob(std::string const& stored, std::string const& annotation_key) {
    SymmetricEncryption encryption(SymmetricEncryption::from_string(annotation_key), EncryptionArgs{});
    return encryption.decrypt_blob(stored);
}

void encrypt_annotation_file(std::string const& plaintext, std::filesystem::path const& path,
                             std::string const& annotation_key) {
    // Each call draws a new salt, so writing the same text twice gives different files.
    SymmetricEncryption const encryption(SymmetricEncryption::from_string(annotation_key), EncryptionArgs{});
    encryption.encrypt_file(plaintext, path);
}

}  // namespace vexlar::factory
