/*
 * Finds the program's name and directory through the /proc/self/exe link, and the library's own
 * directory through the dynamic loader. A lookup that fails gives an empty result.
 */
#include "vexlar/common/process.hpp"

#include <dlfcn.h>
#include <unistd.h>

namespace vexlar::tools {
namespace {

std::filesystem::path executable() {
    char buffer[1024];
    // readlink adds no terminating null, so the returned length alone tells where the path ends.
    ssize_t const length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) return {};
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(length)));
}

}  // namespace

std::string process_name() { return executable().stem().string(); }

std::filesystem::path process_path() { return executable().parent_path(); }

std::filesystem::path library_path() {
    // Asking for the address of this very function yields whichever binary it was linked into.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&library_path), &info) == 0 || info.dli_fname == nullptr) return {};
    std::error_code error;
    std::filesystem::path const file = std::filesystem::canonical(info.dli_fname, error);
    return error ? std::filesystem::path() : file.parent_path();
}

}  // namespace vexlar::tools
