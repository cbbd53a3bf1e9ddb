#include "vexlar/factory/calibration_decryption.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/factory/annotation_file.hpp"

#include "calibration_files.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <gtest/gtest.h>

using namespace vexlar::factory;
using namespace vexlar::factory::test;
using vexlar::common::level;

namespace {

std::string const calibration_text =
    R"(<configuration><product plugin="SIMPRODUCT" displayName="S"><property id="serialNumber" value="1"/></product></configuration>)";

// An input that cannot be read: one debug line with the reason, one error line, nothing returned.
void expect_unreadable(std::function<std::string()> const& decrypt, std::string const& what) {
    hspex_test::scoped_capture capture;
    EXPECT_EQ(decrypt(), "") << what;
    auto const entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u) << what;
    EXPECT_EQ(entries[0].level, level::debug) << what;
    EXPECT_EQ(entries[1],
              (hspex_test::capturing_sink::entry{level::error, "Could not read Factory File.", "hspex_libs"}))
        << what;
}

}  // namespace

TEST(CalibrationDecryption, AnEncryptedFileAndItsBytesGiveTheCalibrationText) {
    std::string const bytes = encrypted_calibration(calibration_text);
    write_file(scratch_folder() / "init.daq", bytes);
    hspex_test::scoped_capture capture;
    EXPECT_EQ(decrypt_file(scratch_folder() / "init.daq"), calibration_text);
    EXPECT_EQ(decrypt_string(bytes), calibration_text);
    EXPECT_TRUE(capture.texts().empty());
}

TEST(CalibrationDecryption, InputThatCannotBeDecryptedGivesNothingAfterOneErrorLine) {
    std::string const bytes = encrypted_calibration(calibration_text);
    CryptoPP::AutoSeededRandomPool random;
    CryptoPP::RSA::PrivateKey other;
    other.GenerateRandomWithKeySize(random, calibration_keys::modulus_bits);

    std::vector<std::pair<std::string, std::string>> const cases = {
        {"empty", ""},
        {"plain XML", calibration_text},
        {"header only", bytes.substr(0, 384)},
        {"cut by one byte", bytes.substr(0, bytes.size() - 1)},
        {"made for another key",
         encrypted_calibration(calibration_text, "a passphrase", "a passphrase", CryptoPP::RSA::PublicKey(other))},
        {"body under another passphrase",
         encrypted_calibration(calibration_text, "a passphrase", "another", CryptoPP::RSA::PublicKey(deployment()))},
    };
    for (auto const& [what, input] : cases) {
        write_file(scratch_folder() / "case.daq", input);
        expect_unreadable([&] { return decrypt_file(scratch_folder() / "case.daq"); }, what + " file");
        // A named capture: clang 14 cannot capture structured bindings.
        expect_unreadable([&input = input] { return decrypt_string(input); }, what + " bytes");
    }
    expect_unreadable([] { return decrypt_file(scratch_folder() / "missing.daq"); }, "missing file");

    // One byte changed anywhere: in the header, at the start, middle and end of the body.
    for (std::size_t const at : {std::size_t{0}, std::size_t{200}, std::size_t{383}, std::size_t{384},
                                 std::size_t{384} + (bytes.size() - 384) / 2, bytes.size() - 1}) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        expect_unreadable([&] { return decrypt_string(changed); }, "byte " + std::to_string(at) + " changed");
    }
}

TEST(CalibrationDecryption, ThePassphraseEndsAtItsFirstZeroByte) {
    std::string const bytes = encrypted_calibration(calibration_text, std::string("pw\0junk", 7), "pw",
                                                    CryptoPP::RSA::PublicKey(deployment()));
    EXPECT_EQ(decrypt_string(bytes), calibration_text);
}

TEST(CalibrationDecryption, RsaDecryptionOfNoCiphertextThrowsAndLogsNothing) {
    deployment();
    hspex_test::scoped_capture capture;
    EXPECT_THROW(rsa_decrypt_string("abc"), CryptoPP::Exception);
    EXPECT_TRUE(capture.texts().empty());
}

TEST(CalibrationDecryption, WithoutKeySettingsNothingDecryptsAndTheSettingsSayWhy) {
    HSPEX_IN_FRESH_PROCESS({
        std::filesystem::path const empty = scratch_folder() / "no_keys";
        std::filesystem::create_directories(empty);
        vexlar::common::settings_file::instance(empty.string());
        // A plain calibration needs no key: its read does not ask for the settings, which would report them missing.
        expect_unreadable([] { return decrypt_string(calibration_text); }, "plain XML without key settings");
        hspex_test::scoped_capture capture;
        EXPECT_EQ(decrypt_string(std::string(400, 'x')), "");
        auto const texts = capture.texts();
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(texts.front(),
                  "The setting 'calibration_private_key_file' is missing; encrypted calibrations cannot be read.");
        EXPECT_EQ(texts.back(), "Could not read Factory File.");
        EXPECT_THROW(rsa_decrypt_string("abc"), vexlar::common::exception_invalid_state);
        EXPECT_THROW(decrypt_annotation_blob(std::string(112, 'x'), "k"), vexlar::common::exception_invalid_state);
        std::filesystem::remove_all(scratch_folder());  // the fresh process skips the exit handlers
    });
}
