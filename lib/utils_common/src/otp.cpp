/*
 * Computes one-time codes: totp turns a time into a step counter, and hotp computes the MAC of
 * that counter and cuts it down to the wanted number of decimal digits.
 */
#include "vexlar/common/cpptotp/otp.hpp"

#include <stdexcept>

namespace CppTotp {

using Bytes::ByteString;
using Bytes::clearByteString;

std::uint32_t hotp(ByteString const& key, std::uint64_t counter, std::uint64_t digits, HmacFunc hmac) {
    // The modulus for 9 digits, 1000000000, fits in 32 bits; for 10 digits it would overflow.
    if (digits > 9) throw std::invalid_argument("a one-time code has at most 9 digits");
    std::uint32_t modulus = 1;
    for (std::uint64_t i = 0; i < digits; ++i) modulus *= 10;

    ByteString message = Bytes::u64beToByteString(counter);
    ByteString mac = hmac(key, message);
    // Dynamic truncation: 4 bytes from the offset that the MAC's last nibble names.
    std::size_t const offset = mac.empty() ? 0 : mac.back() & 0x0f;
    // The offset is at most 15, so a 20-byte SHA-1 MAC always suffices; shorter MACs may not.
    if (mac.size() < offset + 4) throw std::invalid_argument("the MAC is too short for a one-time code");
    ByteString slice = mac.substr(offset, 4);
    std::uint32_t const code =
        (std::uint32_t{slice[0]} << 24 | std::uint32_t{slice[1]} << 16 | std::uint32_t{slice[2]} << 8 | slice[3]) &
        0x7fffffff;

    clearByteString(&message);
    clearByteString(&mac);
    clearByteString(&slice);
    // For 6 digits, 1234567890 becomes 567890. Leading zeros are lost, so display code must pad.
    return code % modulus;
}

std::uint32_t totp(ByteString const& key, std::uint64_t time, std::uint64_t start, std::uint64_t step,
                   std::uint64_t digits, HmacFunc hmac) {
    if (step == 0) throw std::invalid_argument("the time step of a one-time code must not be 0");
    // With start 0 and step 30, times 90 to 119 share counter 3.
    return hotp(key, (time - start) / step, digits, hmac);
}

}  // namespace CppTotp
