#pragma once
#include <string>
#include <vector>

namespace vexlar::common {

// An ASCII letter or digit, "+" or "/".
bool is_base64(unsigned char character);

// Decodes base64 (RFC 4648 alphabet) up to the first "=" or other character outside the alphabet; ASCII
// white space (line wraps) is skipped. A final partial group gives the bytes it completely holds.
std::vector<unsigned char> base64_decode(std::string const& text);

}  // namespace vexlar::common
