#pragma once
// Texts handed out through char buffers of the C interface (char[256] fields, caller buffers of 256).
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace vexlar::sdk {

inline constexpr std::size_t text_field_size = 256;

// The longest start of `text` of at most `max_bytes` bytes that ends on a UTF-8 character boundary, so that
// a cut text never ends inside a multi-byte sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Writes `text` into `buffer` of `size` bytes (size > 0): at most size - 1 bytes cut at a character
// boundary, then zeros up to the end, as the char[256] fields of the interface's structs require.
void copy_text(std::string_view text, char* buffer, std::size_t size = text_field_size);

template <std::size_t N>
void copy_text(std::string_view text, char (&field)[N]) {
    copy_text(text, field, N);
}

// The text of a fixed-size field that the application filled: up to its first NUL byte, never beyond the
// field (a field without one gives all its bytes).
template <std::size_t N>
std::string field_text(char const (&field)[N]) {
    return std::string(field, ::strnlen(field, N));
}

}  // namespace vexlar::sdk
