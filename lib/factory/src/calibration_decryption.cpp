#include "vexlar/factory/calibration_decryption.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "calibration_keys.hpp"

#include <fstream>
#include <iterator>
#include <string_view>

#include <cryptopp/default.h>
#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <pugixml.hpp>

namespace vexlar::factory {

namespace {

constexpr std::size_t header_size = calibration_keys::modulus_bits / 8;

// The body's format: Crypto++'s legacy password-based encryption with MAC (DES-EDE2, SHA-1).
using body_decryptor = CryptoPP::DataDecryptorWithMAC<CryptoPP::LegacyBlockCipher, CryptoPP::LegacyHashModule,
                                                      CryptoPP::LegacyMAC, CryptoPP::LegacyParametersInfo>;

// A calibration document as it stands: the plain form, which a session file stores as it stores the encrypted one.
// No key turns it into anything, so the key material is not looked up for it: that would only report its
// settings missing on every read of a plain calibration.
bool is_plain_calibration(std::string const& data) {
    pugi::xml_document document;
    return document.load_buffer(data.data(), data.size()) &&
           std::string_view(document.document_element().name()) == "configuration";
}

std::string decrypt_bytes(std::string const& data) {
    if (is_plain_calibration(data)) {
        log_debug("The calibration is plain XML, not encrypted.");
    } else {
        try {
            // The passphrase ends at its first zero byte: the body's decryptor takes it as a C string.
            std::string const passphrase = rsa_decrypt_string(data.substr(0, header_size));
            std::string text;
            std::string const body = data.size() > header_size ? data.substr(header_size) : std::string();
            CryptoPP::StringSource(body, true,
                                   new body_decryptor(passphrase.c_str(), new CryptoPP::StringSink(text), true));
            return text;
        } catch (CryptoPP::Exception const& error) {
            log_debug(error.what());
        } catch (common::exception_base const& error) {  // no key material configured
            log_debug(error.what());
        }
    }
    log_error(translate("Could not read Factory File."), "hspex_libs");
    return {};
}

}  // namespace

std::string rsa_decrypt_string(std::string const& ciphertext) {
    auto const keys = calibration_keys::configured();
    CryptoPP::AutoSeededRandomPool random;  // blinds the private-key operation
    CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Decryptor const decryptor(keys->private_key());
    std::string plaintext;
    CryptoPP::StringSource(ciphertext, true,
                           new CryptoPP::PK_DecryptorFilter(random, decryptor, new CryptoPP::StringSink(plaintext)));
    return plaintext;
}

std::string decrypt_file(std::filesystem::path const& path) {
    std::ifstream stream(path, std::ios::binary);  // a file that cannot be opened reads as empty
    return decrypt_bytes(std::string(std::istreambuf_iterator<char>(stream), {}));
}

std::string decrypt_string(std::string const& data) { return decrypt_bytes(data); }

}  // namespace vexlar::factory
