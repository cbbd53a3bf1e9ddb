#include "text_field.hpp"

#include <algorithm>
#include <cstring>

namespace vexlar::sdk {

namespace {
bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // Step back over the continuation bytes of the character that the cut would split; a character has at
    // most three, so ill-formed input cannot make the text much shorter.
    std::size_t end = max_bytes;
    while (end > 0 && max_bytes - end < 3 && is_continuation_byte(text[end])) --end;
    return text.substr(0, end);
}

void copy_text(std::string_view text, char* buffer, std::size_t size) {
    std::string_view const kept = utf8_prefix(text, size - 1);
    std::memcpy(buffer, kept.data(), kept.size());
    std::fill(buffer + kept.size(), buffer + size, '\0');
}

}  // namespace vexlar::sdk
