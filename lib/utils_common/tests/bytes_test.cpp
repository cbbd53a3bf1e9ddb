/*
 * Tests the byte string helpers: Base32 in padded and unpadded form, hexadecimal text, big-endian
 * integers, and the clearing and moving of contents. Plain text is turned into bytes by bytes_of,
 * and error_of turns an expected exception into its message, so that malformed inputs are checked
 * for the exact reason and not merely for failing.
 */
#include "vexlar/common/cpptotp/bytes.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

using namespace CppTotp::Bytes;

namespace {

ByteString bytes_of(std::string const& text) { return {text.begin(), text.end()}; }

// A call that does not throw yields "no error", which then shows up as a mismatch. Exceptions of
// other types escape and fail the test.
std::string error_of(auto&& call) {
    try {
        call();
    } catch (std::invalid_argument const& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace

// RFC 4648, section 10.
TEST(Base32, EncodesAndDecodesTheStandardVectors) {
    std::pair<std::string, std::string> const vectors[] = {
        {"", ""},
        {"f", "MY======"},
        {"fo", "MZXQ===="},
        {"foo", "MZXW6==="},
        {"foob", "MZXW6YQ="},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI======"},
    };
    for (auto const& [plain, encoded] : vectors) {
        EXPECT_EQ(toBase32(bytes_of(plain)), encoded) << plain;
        EXPECT_EQ(fromBase32(encoded), bytes_of(plain)) << encoded;
        // Without '=' find gives npos and substr keeps the whole text, as for "MZXW6YTB".
        std::string unpadded = encoded.substr(0, encoded.find('='));
        EXPECT_EQ(fromUnpaddedBase32(unpadded), bytes_of(plain)) << unpadded;
    }
}

TEST(Base32, RoundTripsEveryByteValue) {
    ByteString all;
    for (int value = 0; value < 256; ++value) all.push_back(static_cast<unsigned char>(value));
    // The lengths 0, 37, 74 up to 222 leave remainders 0, 2, 4, 1 and 3 when divided by 5, so
    // every size of last chunk occurs.
    for (std::size_t length = 0; length <= all.size(); length += 37)
        EXPECT_EQ(fromBase32(toBase32(all.substr(0, length))), all.substr(0, length)) << length;
}

TEST(Base32, RejectsMalformedTextWithItsReason) {
    struct malformed {
        std::string text;
        std::string reason;
    };
    // All but the first text have eight characters and so get past the length check. A character
    // carries 5 bits: the six of "MZXWYT==" hold 30, which is three bytes and 6 bits over, more
    // than an encoder leaves.
    malformed const cases[] = {
        {"MZXW6YT", "base32 string length not divisible by 8"},
        {"mzxw6ytb", "not a base32 character: m"},
        {"MZXW6YT1", "not a base32 character: 1"},
        {"MZXW\t6YT", "not a base32 character: \t"},
        {"MZ=XW6YT", "padding character followed by non-padding character"},
        {"MZXWYT==", "invalid number of padding characters"},
        {"MZX=====", "invalid number of padding characters"},
        {"M=======", "invalid number of padding characters"},
        {"========", "invalid number of padding characters"},
    };
    for (malformed const& item : cases) EXPECT_EQ(error_of([&] { fromBase32(item.text); }), item.reason) << item.text;
}

TEST(Base32, UnpaddedTextNeedsAWholeNumberOfBytes) {
    // Last groups of 2, 4, 5 and 7 characters carry 1, 2, 3 and 4 bytes. The ten-character text is
    // a full group plus 2; the rejected texts end in groups of 1, 3, 6 and 1.
    for (std::string const accepted : {"MY", "MZXQ", "MZXW6", "MZXW6YQ", "MZXW6YTBOI"})
        EXPECT_NO_THROW(fromUnpaddedBase32(accepted)) << accepted;
    for (std::string const rejected : {"M", "MZX", "MZXW6Y", "MZXW6YTBO"})
        EXPECT_EQ(error_of([&] { fromUnpaddedBase32(rejected); }), "invalid number of padding characters") << rejected;
}

TEST(Base32, ChunksHoldOneToFiveBytes) {
    EXPECT_EQ(bytesToB32Chunk(bytes_of("fooba")), "MZXW6YTB");
    EXPECT_EQ(bytesToB32Chunk(bytes_of("f")), "MY======");
    // Zero and six bytes, just outside the permitted range on either side.
    for (std::string const size : {"", "foobar"})
        EXPECT_EQ(error_of([&] { bytesToB32Chunk(bytes_of(size)); }), "need a chunk of at least 1 and at most 5 bytes");
}

TEST(Hex, WritesLowerCaseAndReadsOnlyHexDigits) {
    EXPECT_EQ(toHexString(ByteString{0xab, 0x01, 0xf0}), "ab01f0");
    EXPECT_EQ(toHexString(bytes_of("foobar")), "666f6f626172");
    EXPECT_EQ(fromHexStringSkipUnknown("1F"), ByteString{0x1f});
    EXPECT_EQ(fromHexStringSkipUnknown("de:AD be-ef"), (ByteString{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(fromHexStringSkipUnknown(""), ByteString{});
    // The 'x' is skipped but the leading 0 is a digit, so 0, 1 and F remain: an odd count.
    EXPECT_EQ(error_of([] { fromHexStringSkipUnknown("0x1F"); }),
              "hex string (unknown characters ignored) length not divisible by 2");
}

TEST(BigEndian, MostSignificantByteFirst) {
    EXPECT_EQ(u32beToByteString(0x01020304u), (ByteString{1, 2, 3, 4}));
    EXPECT_EQ(u64beToByteString(0x0102030405060708ul), (ByteString{1, 2, 3, 4, 5, 6, 7, 8}));
    // Small values are filled with leading zeros to the full eight bytes.
    EXPECT_EQ(u64beToByteString(1), (ByteString{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(ByteStrings, ClearingKeepsTheLengthAndSwizzlingMovesTheContent) {
    ByteString target = bytes_of("old content"), source = bytes_of("secret");
    swizzleByteStrings(&target, &source);
    EXPECT_EQ(target, bytes_of("secret"));
    // The source is zeroed at its own length, the six bytes of "secret", and not emptied. The
    // target takes on the new length instead of its former eleven.
    EXPECT_EQ(source, ByteString(6, 0));
    clearByteString(&target);
    EXPECT_EQ(target, ByteString(6, 0));
}
