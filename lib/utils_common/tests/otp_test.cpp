/*
 * Checks one-time password codes against published vectors, then against input that has to be
 * refused. The tests share one key and pass the MAC function in as an argument, which lets the
 * last test swap in a broken one.
 */
#include "vexlar/common/cpptotp/otp.hpp"
#include "vexlar/common/cpptotp/sha1.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

using namespace CppTotp;

namespace {
Bytes::ByteString const rfc_key = [] {
    std::string const text = "12345678901234567890";
    return Bytes::ByteString(text.begin(), text.end());
}();
}  // namespace

// RFC 6238, appendix B (SHA-1), with the full eight digits.
TEST(Totp, GivesTheStandardCodes) {
    // Time 59 with 30-second steps is counter 1, and its eight digits 94287082 end in 287082, the
    // second code of the counter test below.
    std::pair<std::uint64_t, std::uint32_t> const vectors[] = {
        {59, 94287082},         {1111111109, 7081804},  {1111111111, 14050471},
        {1234567890, 89005924}, {2000000000, 69279037}, {20000000000, 65353130},
    };
    for (auto const& [time, code] : vectors) {
        EXPECT_EQ(totp(rfc_key, time, 0, 30, 8, hmacSha1_64), code) << time;
        EXPECT_EQ(totp(rfc_key, time, 0, 30, 6, hmacSha1_64), code % 1000000) << time;
    }
}

// RFC 4226, appendix D.
TEST(Hotp, GivesTheStandardCodes) {
    std::uint32_t const codes[] = {755224, 287082, 359152, 969429, 338314, 254676, 287922, 162583, 399871, 520489};
    for (std::uint64_t counter = 0; counter < 10; ++counter)
        EXPECT_EQ(hotp(rfc_key, counter, 6, hmacSha1_64), codes[counter]) << counter;
    // Zero digits leave a remainder modulo 1, so the code is 0.
    EXPECT_EQ(hotp(rfc_key, 0, 0, hmacSha1_64), 0u);
}

TEST(Hotp, RejectsWhatWouldGiveWrongCodes) {
    EXPECT_THROW(hotp(rfc_key, 0, 10, hmacSha1_64), std::invalid_argument);
    EXPECT_THROW(totp(rfc_key, 59, 0, 0, 6, hmacSha1_64), std::invalid_argument);
    // The low four bits of the last MAC byte choose where the code is read: 0x0f means offset 15,
    // past the end of this one-byte MAC.
    auto const short_mac = [](Bytes::ByteString const&, Bytes::ByteString const&) { return Bytes::ByteString{0x0f}; };
    EXPECT_THROW(hotp(rfc_key, 0, 6, short_mac), std::invalid_argument);
}
