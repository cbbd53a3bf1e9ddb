#include "hspex.h"

#include "vexlar/common/version.hpp"

#include <cstring>
#include <string>

namespace {

// Copies a text into a caller's buffer of 256 chars: at most 255 bytes and a terminating zero.
void copy_to_buffer(std::string const& text, char* buffer) {
    std::size_t const length = std::min<std::size_t>(text.size(), 255);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

}  // namespace

extern "C" int hspex_version(char* buffer) {
    if (buffer == nullptr) return -1;
    try {
        using namespace vexlar::common;
        copy_to_buffer("VEXLAR SDK v. " + std::to_string(version::major) + "." + std::to_string(version::minor) +
                           "." + std::to_string(version::patch) + " build: " + version::build,
                       buffer);
        return 1;
    } catch (...) {
        return -1;
    }
}
