#pragma once
// SHA-1 (FIPS 180-4) and HMAC-SHA-1 (RFC 2104), as the one-time codes of RFC 6238 use them.
#include "vexlar/common/cpptotp/bytes.hpp"

namespace CppTotp {

// The 20-byte digest.
Bytes::ByteString sha1(Bytes::ByteString const& message);
Bytes::ByteString hmacSha1(Bytes::ByteString const& key, Bytes::ByteString const& message, std::uint64_t blockSize);
// HMAC-SHA-1 with SHA-1's block size of 64 bytes.
Bytes::ByteString hmacSha1_64(Bytes::ByteString const& key, Bytes::ByteString const& message);

}  // namespace CppTotp
