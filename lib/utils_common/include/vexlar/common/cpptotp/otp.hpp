#pragma once
// HOTP (RFC 4226) and TOTP (RFC 6238) codes.
#include "vexlar/common/cpptotp/bytes.hpp"

namespace CppTotp {

using HmacFunc = Bytes::ByteString (*)(Bytes::ByteString const& key, Bytes::ByteString const& message);

// The code of a counter with 0 to 9 digits; std::invalid_argument for more digits, whose modulus would not
// fit the code's 32 bits.
std::uint32_t hotp(Bytes::ByteString const& key, std::uint64_t counter, std::uint64_t digits, HmacFunc hmac);
// hotp of the counter (time - start) / step.
std::uint32_t totp(Bytes::ByteString const& key, std::uint64_t time, std::uint64_t start, std::uint64_t step,
                   std::uint64_t digits, HmacFunc hmac);

}  // namespace CppTotp
