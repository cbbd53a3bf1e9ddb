/*
 * Converts byte strings to and from hexadecimal and base32 text, splits integers into big-endian
 * bytes and overwrites byte strings with zeros. Base32 works in groups of 5 bytes and 8
 * characters, both 40 bits: the whole-string functions cut their input into groups, and a helper
 * converts each one through a 64-bit integer. Text that cannot be decoded is answered with
 * std::invalid_argument, never with a partial result.
 */
#include "vexlar/common/cpptotp/bytes.hpp"

#include <stdexcept>

namespace CppTotp::Bytes {

namespace {

constexpr char base32_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char padding = '=';

// Values 0 to 25 are the upper-case letters and 26 to 31 the digits 2 to 7. Lower-case letters
// give -1, so callers must convert them beforehand.
int base32_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes that a group of 8 characters holds, by its number of padding characters (-1: no valid group).
int bytes_for_padding(std::size_t padding_count) {
    // A group of 1, 2, 3, 4 or 5 bytes fills 2, 4, 5, 7 or 8 characters, which leaves 6, 4, 3, 1
    // or 0 for padding. No whole number of bytes leaves 2, 5, 7 or 8.
    switch (padding_count) {
    case 0: return 5;
    case 1: return 4;
    case 3: return 3;
    case 4: return 2;
    case 6: return 1;
    default: return -1;
    }
}

// Decodes one group of 8 characters and appends its bytes. "MZXW6===" has three padding
// characters, so the top three of its five bytes are taken: 0x66, 0x6f, 0x6f. The checks come
// before the first push_back, so a refused group adds nothing to out.
void append_chunk(std::string const& chunk, ByteString& out) {
    if (chunk.size() != 8) throw std::invalid_argument("incorrect length of base32 chunk");
    std::uint64_t value = 0;
    std::size_t padding_count = 0;
    for (char c : chunk) {
        if (padding_count > 0 && c != padding)
            throw std::invalid_argument("padding character followed by non-padding character");
        int digit = 0;
        if (c == padding) {
            ++padding_count;
        } else {
            digit = base32_value(c);
            if (digit < 0) throw std::invalid_argument(std::string("not a base32 character: ") + c);
        }
        // Padding shifts in five zero bits as well, so the first byte ends up in bits 32 to 39
        // whatever the number of padding characters.
        value = (value << 5) | static_cast<std::uint64_t>(digit);
    }
    int const byte_count = bytes_for_padding(padding_count);
    if (byte_count < 0) throw std::invalid_argument("invalid number of padding characters");
    for (int i = 0; i < byte_count; ++i) out.push_back(static_cast<unsigned char>(value >> (32 - 8 * i)));
}

}  // namespace

void clearByteString(ByteString* bytes) {
    // Writing through volatile keeps the compiler from dropping the stores when the string is not
    // read again. The length stays as it was.
    volatile unsigned char* data = bytes->data();
    for (std::size_t i = 0; i < bytes->size(); ++i) data[i] = 0;
}

void swizzleByteStrings(ByteString* target, ByteString* source) {
    // The old content is zeroed before assign, which may move the target to new storage and
    // release the old one as it is. The source keeps its length but holds only zeros afterwards,
    // so the two must be different strings.
    clearByteString(target);
    target->assign(*source);
    clearByteString(source);
}

std::string toHexString(ByteString const& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

// Separators vanish before the digits are paired: "de:ad" gives 0xde, 0xad. The 0 of a "0x" prefix
// counts as a digit, so "0x1f" has three digits and throws.
ByteString fromHexStringSkipUnknown(std::string const& text) {
    std::string digits;
    for (char c : text)
        if (hex_value(c) >= 0) digits.push_back(c);
    if (digits.size() % 2 != 0)
        throw std::invalid_argument("hex string (unknown characters ignored) length not divisible by 2");
    ByteString bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(hex_value(digits[i]) << 4 | hex_value(digits[i + 1])));
    return bytes;
}

ByteString u32beToByteString(std::uint32_t value) {
    return {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

ByteString u64beToByteString(std::uint64_t value) {
    return u32beToByteString(static_cast<std::uint32_t>(value >> 32)) +
           u32beToByteString(static_cast<std::uint32_t>(value));
}

std::string bytesToB32Chunk(ByteString const& bytes) {
    if (bytes.empty() || bytes.size() > 5)
        throw std::invalid_argument("need a chunk of at least 1 and at most 5 bytes");
    std::uint64_t value = 0;
    // Missing bytes count as zero, so the first byte is at the top of the 40 bits for every
    // length. The single byte 0x66 gives the digits 12 and 24, hence "MY======".
    for (std::size_t i = 0; i < 5; ++i) value = (value << 8) | (i < bytes.size() ? bytes[i] : 0);
    // Characters that carry data for 1 to 5 bytes; the rest of the 8 are padding.
    static constexpr std::size_t data_characters[] = {0, 2, 4, 5, 7, 8};
    std::string chunk(8, padding);
    for (std::size_t i = 0; i < data_characters[bytes.size()]; ++i)
        chunk[i] = base32_alphabet[(value >> (35 - 5 * i)) & 0x1f];
    return chunk;
}

std::string toBase32(ByteString const& bytes) {
    std::string text;
    // Only the last group can be shorter than 5 bytes, so padding appears only at the end. Empty
    // input gives empty text.
    for (std::size_t offset = 0; offset < bytes.size(); offset += 5) text += bytesToB32Chunk(bytes.substr(offset, 5));
    return text;
}

ByteString fromBase32(std::string const& text) {
    if (text.size() % 8 != 0) throw std::invalid_argument("base32 string length not divisible by 8");
    ByteString bytes;
    for (std::size_t offset = 0; offset < text.size(); offset += 8) append_chunk(text.substr(offset, 8), bytes);
    return bytes;
}

ByteString fromUnpaddedBase32(std::string const& text) {
    std::string padded = text;
    // The outer remainder turns 8 into 0 when the length already fits: 5 characters get 3 padding
    // characters, 8 get none. Lengths that leave a remainder of 1, 3 or 6 get a padding count that
    // decoding refuses.
    padded.append((8 - padded.size() % 8) % 8, padding);
    return fromBase32(padded);
}

}  // namespace CppTotp::Bytes
