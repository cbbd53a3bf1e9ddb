#pragma once
// Byte strings and the encodings that one-time codes need (big-endian integers, hexadecimal, base32).
// Routines that hold secrets clear their temporaries through clearByteString.
#include <cstdint>
#include <string>

namespace CppTotp::Bytes {

using ByteString = std::basic_string<unsigned char>;

// Overwrites every byte with 0 in a way the optimiser keeps; the length stays.
void clearByteString(ByteString* bytes);
// Clears the target, copies the source into it and clears the source.
void swizzleByteStrings(ByteString* target, ByteString* source);

// Two lower-case hexadecimal digits per byte.
std::string toHexString(ByteString const& bytes);
// Keeps only hexadecimal digits; std::invalid_argument for an odd number of them.
ByteString fromHexStringSkipUnknown(std::string const& text);

ByteString u32beToByteString(std::uint32_t value);
ByteString u64beToByteString(std::uint64_t value);

// One group of 1 to 5 bytes as 8 base32 characters, padded with "="; std::invalid_argument otherwise.
std::string bytesToB32Chunk(ByteString const& bytes);
std::string toBase32(ByteString const& bytes);
// Strict decoding of padded base32 text (RFC 4648 alphabet); std::invalid_argument on any fault.
ByteString fromBase32(std::string const& text);
// Pads the text to whole groups of 8 before decoding it strictly.
ByteString fromUnpaddedBase32(std::string const& text);

}  // namespace CppTotp::Bytes
