#pragma once
#include <filesystem>
#include <string>

namespace vexlar::tools {

// The running executable's file name without its last extension; empty when it cannot be read.
std::string process_name();

// The directory that holds the running executable; empty when it cannot be read.
std::filesystem::path process_path();

// The directory that holds the binary this code is linked into: libhspex.so's, or the executable's when the
// modules are linked statically; empty when it cannot be found.
std::filesystem::path library_path();

}  // namespace vexlar::tools
