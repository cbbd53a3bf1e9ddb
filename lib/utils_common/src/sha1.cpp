/*
 * Computes SHA-1 digests and the HMAC built on them. A message is padded to whole blocks of 64
 * bytes, and compress works each block into a state of five words that becomes the digest. The
 * HMAC runs the hash twice, with the key mixed in differently each time. Working copies of keys
 * and messages are cleared before the functions return.
 */
#include "vexlar/common/cpptotp/sha1.hpp"

#include <array>
#include <bit>

namespace CppTotp {

using Bytes::ByteString;
using Bytes::clearByteString;
using Bytes::swizzleByteStrings;

namespace {

std::uint32_t read_u32be(unsigned char const* bytes) {
    // Each byte is widened before the shift, so a high first byte does not run into the sign bit
    // of an int.
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

void compress(std::array<std::uint32_t, 5>& state, unsigned char const* block) {
    std::array<std::uint32_t, 80> w;
    for (int t = 0; t < 16; ++t) w[t] = read_u32be(block + 4 * t);
    // Stretches the 16 words of the block to the 80 that the rounds use, each made from four
    // earlier ones.
    for (int t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    // These are copies; the old state has to survive the rounds because their result is added to
    // it below.
    auto [a, b, c, d, e] = state;
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        // Unsigned 32-bit sums wrap around, which is the modular addition that SHA-1 asks for.
        std::uint32_t const next = std::rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    w.fill(0);
}

}  // namespace

ByteString sha1(ByteString const& message) {
    ByteString padded = message;
    padded.push_back(0x80);
    // Fills with zeros until 8 bytes are left in the last block for the length. A message of 3
    // bytes has 4 after the marker and gets 52 zeros, ending at 64 in total; one of 60 bytes has
    // 61, gets 59 and ends at 128.
    padded.append((56 + 64 - padded.size() % 64) % 64, 0);
    // Counts the bits of the message itself, without the padding.
    padded += Bytes::u64beToByteString(static_cast<std::uint64_t>(message.size()) * 8);

    std::array<std::uint32_t, 5> state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    for (std::size_t offset = 0; offset < padded.size(); offset += 64) compress(state, padded.data() + offset);
    clearByteString(&padded);

    ByteString digest;
    for (std::uint32_t word : state) digest += Bytes::u32beToByteString(word);
    return digest;
}

ByteString hmacSha1(ByteString const& key, ByteString const& message, std::uint64_t blockSize) {
    ByteString block_key = key;
    // A key longer than a block is replaced by its 20-byte digest; after that, any key shorter
    // than a block is filled up with zeros.
    if (block_key.size() > blockSize) {
        ByteString digest = sha1(block_key);
        swizzleByteStrings(&block_key, &digest);
    }
    if (block_key.size() < blockSize) block_key.append(blockSize - block_key.size(), 0);

    ByteString inner_pad = block_key, outer_pad = block_key;
    for (auto& byte : inner_pad) byte ^= 0x36;
    for (auto& byte : outer_pad) byte ^= 0x5c;

    ByteString inner_input = inner_pad + message;
    ByteString inner_digest = sha1(inner_input);
    ByteString outer_input = outer_pad + inner_digest;
    ByteString mac = sha1(outer_input);

    // The mac is the only buffer left as it is, since it is the result.
    for (ByteString* temporary : {&block_key, &inner_pad, &outer_pad, &inner_input, &inner_digest, &outer_input})
        clearByteString(temporary);
    return mac;
}

// SHA-1 works on blocks of 64 bytes, the same size that compress reads.
ByteString hmacSha1_64(ByteString const& key, ByteString const& message) { return hmacSha1(key, message, 64); }

}  // namespace CppTotp
