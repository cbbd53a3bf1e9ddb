#include "vexlar/factory/calibration_keys.hpp"

#include "vexlar/common/exceptions.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <fstream>

#include <cryptopp/files.h>
#include <cryptopp/osrng.h>

#include <gtest/gtest.h>

using namespace vexlar::factory;
using vexlar::common::exception_corrupted_data;
using vexlar::common::exception_file_not_found;
using vexlar::common::exception_invalid_value;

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
