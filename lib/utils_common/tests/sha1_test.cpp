/*
 * Checks sha1 and its keyed form hmacSha1 in three ways: against published digests, against
 * Crypto++ over a run of lengths, and against published MACs. Inputs are built as ByteString;
 * results are compared with the published values as lower-case hex text and with each other as raw
 * bytes.
 */
#include "vexlar/common/cpptotp/sha1.hpp"

#include <cryptopp/sha.h>

#include <gtest/gtest.h>

using namespace CppTotp;
using Bytes::ByteString;
using Bytes::toHexString;

namespace {
ByteString bytes_of(std::string const& text) { return {text.begin(), text.end()}; }
}  // namespace

TEST(Sha1, GivesTheStandardDigests) {
    std::pair<std::string, std::string> const vectors[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    // The size is printed on failure instead of the message, one of which is a million characters
    // long.
    for (auto const& [message, digest] : vectors)
        EXPECT_EQ(toHexString(sha1(bytes_of(message))), digest) << message.size();
}

// Every padding case around the 64-byte block edges, against an independent implementation.
TEST(Sha1, AgreesWithCryptoppForEveryLengthUpTo200) {
    ByteString message;
    // The byte is appended after the check, so the message holds exactly length bytes in each
    // round, starting from none. 55 bytes plus the 0x80 mark and the 8-byte length fill one block
    // of 64; 56 bytes already need a second.
    for (std::size_t length = 0; length <= 200; ++length) {
        ByteString expected(CryptoPP::SHA1::DIGESTSIZE, 0);
        CryptoPP::SHA1().CalculateDigest(expected.data(), message.data(), message.size());
        EXPECT_EQ(sha1(message), expected) << length;
        message.push_back(static_cast<unsigned char>(length * 7 + 3));
    }
}

// RFC 2202, section 3.
TEST(HmacSha1, GivesTheStandardMacs) {
    ByteString counting_key;
    for (unsigned char byte = 1; byte <= 25; ++byte) counting_key.push_back(byte);
    struct vector {
        ByteString key;
        ByteString message;
        std::string mac;
    } const vectors[] = {
        {ByteString(20, 0x0b), bytes_of("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {ByteString(20, 0xaa), ByteString(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {counting_key, ByteString(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {ByteString(20, 0x0c), bytes_of("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {ByteString(80, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {ByteString(80, 0xaa), bytes_of("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (auto const& v : vectors) {
        EXPECT_EQ(toHexString(hmacSha1_64(v.key, v.message)), v.mac) << v.mac;
        // hmacSha1_64 must equal the general function called with a block size of 64, the block of
        // SHA-1.
        EXPECT_EQ(hmacSha1(v.key, v.message, 64), hmacSha1_64(v.key, v.message));
    }
}
