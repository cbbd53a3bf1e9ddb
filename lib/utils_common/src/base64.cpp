/*
 * Decodes base64 text into bytes. The decoder turns each accepted character into its six-bit
 * value, collects four of them in a group and has a helper pack that group into up to three bytes.
 * White space is skipped, and the first other character outside the alphabet ends the data without
 * an error, so the result is what was decoded up to there.
 */
#include "vexlar/common/base64.hpp"

#include <string_view>

namespace vexlar::common {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Packs four six-bit values into three bytes and appends count - 1 of them, so count must be 2 to
// 4. "TWFu" gives the values 19, 22, 5, 46 and the bytes 77, 97, 110.
void append_group(std::vector<unsigned char>& bytes, unsigned char const (&values)[4], std::size_t count) {
    unsigned char const decoded[3] = {static_cast<unsigned char>((values[0] << 2) | (values[1] >> 4)),
                                      static_cast<unsigned char>((values[1] << 4) | (values[2] >> 2)),
                                      static_cast<unsigned char>((values[2] << 6) | values[3])};
    bytes.insert(bytes.end(), decoded, decoded + (count - 1));
}

}  // namespace

bool is_base64(unsigned char character) {
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
           (character >= '0' && character <= '9') || character == '+' || character == '/';
}

std::vector<unsigned char> base64_decode(std::string const& text) {
    static std::string_view const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> bytes;
    unsigned char group[4] = {};
    std::size_t filled = 0;
    for (char const c : text) {
        if (is_ascii_space(c)) continue;
        if (!is_base64(static_cast<unsigned char>(c))) break;  // "=" padding or foreign text ends the data
        // The position in the alphabet is the value; find succeeds because is_base64 accepts
        // exactly these 64 characters.
        group[filled++] = static_cast<unsigned char>(alphabet.find(c));
        if (filled == 4) {
            append_group(bytes, group, 4);
            filled = 0;
        }
    }
    // A last group of two or three characters gives one or two bytes. A single left-over character
    // holds only six bits, too few for a byte, and is dropped.
    if (filled > 1) {
        for (std::size_t i = filled; i < 4; ++i) group[i] = 0;
        append_group(bytes, group, filled);
    }
    return bytes;
}

}  // namespace vexlar::common
