/*
 * Turns the deployment's settings into the key material for encrypted calibrations and shares one
 * copy across the process. configured() holds a lock while read_configured() collects a file path
 * and four labels from the settings; the constructor then checks the labels and loads the key
 * file. A check that fails here first logs an error line naming a setting, a role or a file, and
 * then throws.
 */
#include "calibration_keys.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/threads/mutex.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include <cryptopp/queue.h>

namespace vexlar::factory {

namespace {

// Both ends of each range are included: 27 characters pass and 26 do not, a space passes and a tab
// does not. A byte from 0x80 up is refused whether char is signed or not.
bool is_label(std::string const& text) {
    return text.size() >= 27 && text.size() <= 40 &&
           std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

CryptoPP::RSA::PrivateKey read_private_key(std::filesystem::path const& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        log_error(format_t(translate("Cannot open the private key file '{1}' of encrypted calibrations.")) %
                      to_valid_wstr(file.string()),
                  "hspex_libs");
        throw common::exception_file_not_found(
            translate("Encrypted calibrations cannot be read: the private key file cannot be opened."), 1);
    }
    CryptoPP::ByteQueue der;
    for (std::istreambuf_iterator<char> it(stream), end; it != end; ++it) der.Put(static_cast<CryptoPP::byte>(*it));

    CryptoPP::RSA::PrivateKey key;
    bool well_formed = true;
    try {
        key.Load(der);  // PKCS#8 PrivateKeyInfo, algorithm rsaEncryption
        // Load() takes only the bytes of the key from the queue, so anything left over is trailing
        // data and the file is refused. A 2048-bit key parses without error and is stopped by the
        // bit count.
        well_formed = der.IsEmpty() && key.GetModulus().BitCount() == calibration_keys::modulus_bits;
    } catch (CryptoPP::Exception const&) {
        well_formed = false;
    }
    if (!well_formed) {
        log_error(format_t(translate("The private key file '{1}' holds no 3072-bit RSA key in PKCS#8 DER form.")) %
                      to_valid_wstr(file.string()),
                  "hspex_libs");
        throw common::exception_corrupted_data(
            translate("Encrypted calibrations cannot be read: the private key file holds no usable key."), 1);
    }
    return key;
}

calibration_keys read_configured() {
    namespace keys = common::literals_settings_file;
    auto const& settings = common::settings_file::instance("");
    bool complete = true;
    // An empty value counts as missing. It is noted in `complete` instead of thrown, so one
    // attempt reports all gaps: two empty labels give two log lines, then a single exception once
    // the last setting has been read.
    auto const setting = [&](common::key<std::string_view> const& key) {
        auto value = common::pugixml::evaluate_property<std::string>(settings.get_property(std::string(key.name)), "");
        if (value.empty()) {
            log_error(format_t(translate("The setting '{1}' is missing; encrypted calibrations cannot be read.")) %
                          to_wstr(std::string(key.name)),
                      "hspex_libs");
            complete = false;
        }
        return value;
    };
    std::string const private_key_file = setting(keys::calibration_private_key_file);
    // All four labels are plain strings, so their order must match the members of sym_literals; a
    // swap would compile and derive different keys.
    sym_literals labels{setting(keys::calibration_master_key_label), setting(keys::calibration_encryption_key_label),
                        setting(keys::calibration_initialization_vector_label),
                        setting(keys::calibration_authentication_key_label)};
    if (!complete)
        throw common::exception_invalid_state(
            translate("Encrypted calibrations cannot be read: the settings of their key material are missing."), 1);
    return calibration_keys(private_key_file, std::move(labels));
}

}  // namespace

std::shared_ptr<calibration_keys const> calibration_keys::configured() {
    static threads::mutex mutex;
    static threads::immortal<std::shared_ptr<calibration_keys const>> keys;  // read while the process exits
    threads::callback_safe_lock<threads::mutex> const lock(mutex);           // reading the keys logs failures
    // The pointer is assigned only after the object is complete. If reading throws, it stays empty
    // and the lock is released, so the next caller starts over.
    if (!*keys) *keys = std::make_shared<calibration_keys const>(read_configured());
    return *keys;
}

calibration_keys::calibration_keys(std::filesystem::path const& private_key_file, sym_literals labels)
    : derivation_labels(std::move(labels)) {
    std::pair<char const*, std::string const*> const roles[] = {
        {"master_key", &derivation_labels.master_key},
        {"encryption_key", &derivation_labels.encryption_key},
        {"initialization_vector", &derivation_labels.initialization_vector},
        {"authentication_key", &derivation_labels.authentication_key},
    };
    for (auto const& [role, label] : roles)
        if (!is_label(*label)) {
            // The role only: a label is part of the key material.
            log_error(format_t(translate("The {1} label of encrypted calibrations is malformed.")) % to_wstr(role),
                      "hspex_libs");
            throw common::exception_invalid_value(
                translate("Encrypted calibrations cannot be read: a key label is not a text of 27 to 40 printable "
                          "ASCII characters."),
                1);
        }
    // Read last, so a malformed label is refused without opening the key file.
    key = read_private_key(private_key_file);
}

}  // namespace vexlar::factory
