# Turns INPUT into OUTPUT, a C++ unit with the file's exact bytes and two accessors named after the file
# (dots become underscores): get_embedded_ressource__<name>() and get_embedded_ressource__<name>_len().
# @VARIABLES@ given as -D on the command line are substituted first.
configure_file(${INPUT} ${OUTPUT}.configured @ONLY)
file(READ ${OUTPUT}.configured hex HEX)
file(REMOVE ${OUTPUT}.configured)
string(LENGTH "${hex}" hex_length)
math(EXPR length "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(file_name ${INPUT} NAME)
string(REPLACE "." "_" name ${file_name})
file(WRITE ${OUTPUT}.tmp "// Generated from ${file_name} at build time.
#include <cstdint>

namespace vexlar::common {
namespace {
unsigned char const ${name}_bytes[] = {${bytes}};
}
char const* get_embedded_ressource__${name}() { return reinterpret_cast<char const*>(${name}_bytes); }
std::uint64_t get_embedded_ressource__${name}_len() { return ${length}; }
}  // namespace vexlar::common
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
