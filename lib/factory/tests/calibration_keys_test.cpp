#include "calibration_keys.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/xml_validator.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <fstream>

#include <cryptopp/files.h>
#include <cryptopp/osrng.h>

#include <gtest/gtest.h>

using namespace vexlar::factory;
using vexlar::common::exception_corrupted_data;
using vexlar::common::exception_file_not_found;
using vexlar::common::exception_invalid_state;
using vexlar::common::exception_invalid_value;
namespace settings_keys = vexlar::common::literals_settings_file;

namespace {

// A throw-away key pair per test program.
CryptoPP::RSA::PrivateKey const& test_key(unsigned int bits = calibration_keys::modulus_bits) {
    static std::map<unsigned int, CryptoPP::RSA::PrivateKey> keys;
    if (!keys.contains(bits)) {
        CryptoPP::AutoSeededRandomPool rng;
        keys[bits].GenerateRandomWithKeySize(rng, bits);
    }
    return keys[bits];
}

class CalibrationKeys : public ::testing::Test {
protected:
    std::filesystem::path const dir =
        std::filesystem::temp_directory_path() / ("hspex_calibration_keys_" + std::to_string(::getpid()));
    sym_literals const labels{"master key label of the test deployment", "encryption key label of the tests",
                              "iv label of the test setups", "authentication key label of test setups"};

    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path write(std::string const& name, auto const& key_part) {
        auto const path = dir / name;
        CryptoPP::FileSink sink(path.c_str(), true);
        key_part.Save(sink);  // PKCS#8 for a private key, X.509 for a public one
        return path;
    }
    std::filesystem::path write_text(std::string const& name, std::string const& text) {
        auto const path = dir / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

}  // namespace

TEST_F(CalibrationKeys, ReadsAPkcs8KeyFileAndKeepsTheLabels) {
    auto const path = write("key.der", test_key());
    calibration_keys const keys(path, labels);
    EXPECT_EQ(keys.private_key().GetModulus(), test_key().GetModulus());
    EXPECT_EQ(keys.private_key().GetPrivateExponent(), test_key().GetPrivateExponent());
    EXPECT_EQ(keys.labels().initialization_vector, labels.initialization_vector);
    EXPECT_EQ(keys.labels().authentication_key, labels.authentication_key);
}

TEST_F(CalibrationKeys, RefusesFilesThatHoldNoUsableKey) {
    EXPECT_THROW(calibration_keys(dir / "missing.der", labels), exception_file_not_found);
    std::filesystem::path const unusable[] = {
        write_text("empty.der", ""),
        write_text("text.der", "-----BEGIN PRIVATE KEY-----\n"),
        write("public.der", CryptoPP::RSA::PublicKey(test_key())),
        write("short.der", test_key(1024)),
    };
    for (auto const& path : unusable) EXPECT_THROW(calibration_keys(path, labels), exception_corrupted_data) << path;

    std::ifstream full(write("key.der", test_key()), std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(full)), {});
    EXPECT_THROW(calibration_keys(write_text("trailing.der", der + "x"), labels), exception_corrupted_data);
    EXPECT_THROW(calibration_keys(write_text("cut.der", der.substr(0, der.size() - 1)), labels),
                 exception_corrupted_data);
}

TEST_F(CalibrationKeys, RefusesMalformedLabelsWithoutLoggingThem) {
    auto const path = write("key.der", test_key());
    std::string const too_short = "a label of 26 characters..";
    std::string const with_newline = "a label of enough characters\nwith a line feed";
    for (auto const& bad : {too_short.substr(0, 26), std::string(41, 'x'), with_newline, std::string()}) {
        hspex_test::scoped_capture capture;
        sym_literals broken = labels;
        broken.encryption_key = bad;
        EXPECT_THROW(calibration_keys(path, broken), exception_invalid_value) << bad;
        ASSERT_EQ(capture.texts().size(), 1u);
        EXPECT_EQ(capture.texts()[0], "The encryption_key label of encrypted calibrations is malformed.");
    }
    sym_literals shortest = labels;
    shortest.master_key = std::string(27, 'm');
    shortest.authentication_key = std::string(40, 'a');
    EXPECT_NO_THROW(calibration_keys(path, shortest));
}

namespace {

std::string property(std::string const& id, std::string const& value) {
    return "<property id=\"" + id + "\" value=\"" + value + "\"/>";
}

// The deployment configures the key file and two labels; the other two come later, as a fixed set-up would.
void expect_read_from_settings_once_complete(std::filesystem::path const& dir, std::filesystem::path const& key_file,
                                             sym_literals const& labels) {
    std::ofstream(dir / "core.settings", std::ios::binary)
        << "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings xmlns=\""
        << vexlar::common::library_namespace("/core/settings.xsd") << "\" version=\"3.3.1\">"
        << property(std::string(settings_keys::calibration_private_key_file.name), key_file.string())
        << property(std::string(settings_keys::calibration_master_key_label.name), labels.master_key)
        << property(std::string(settings_keys::calibration_encryption_key_label.name), labels.encryption_key)
        << "</settings>";
    auto& settings = vexlar::common::settings_file::instance(dir.string());

    hspex_test::scoped_capture capture;
    EXPECT_THROW(calibration_keys::configured(), exception_invalid_state);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{
                  "The setting 'calibration_initialization_vector_label' is missing; encrypted calibrations cannot "
                  "be read.",
                  "The setting 'calibration_authentication_key_label' is missing; encrypted calibrations cannot be "
                  "read."}));

    settings.force_property(std::string(settings_keys::calibration_initialization_vector_label.name),
                            labels.initialization_vector);
    settings.force_property(std::string(settings_keys::calibration_authentication_key_label.name),
                            labels.authentication_key);
    auto const keys = calibration_keys::configured();
    EXPECT_EQ(keys->private_key().GetModulus(), test_key().GetModulus());
    EXPECT_EQ(keys->labels().master_key, labels.master_key);
    EXPECT_EQ(keys->labels().authentication_key, labels.authentication_key);
    EXPECT_EQ(calibration_keys::configured(), keys);

    // Neither the log nor the printed settings show a label.
    std::string const printed = settings.to_string();
    for (auto const* label :
         {&labels.master_key, &labels.encryption_key, &labels.initialization_vector, &labels.authentication_key}) {
        EXPECT_EQ(printed.find(*label), std::string::npos) << *label;
        for (auto const& text : capture.texts()) EXPECT_EQ(text.find(*label), std::string::npos) << *label;
    }
}

}  // namespace

TEST_F(CalibrationKeys, ConfiguredKeysAreReadFromTheSettingsOnceTheyAreComplete) {
    auto const key_file = write("key.der", test_key());
    HSPEX_IN_FRESH_PROCESS({
        expect_read_from_settings_once_complete(dir, key_file, labels);
        std::filesystem::remove_all(dir);  // the fresh process skips TearDown
    });
}
