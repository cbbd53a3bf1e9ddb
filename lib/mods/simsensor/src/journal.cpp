/*
 * Collects writes and calls as text lines in the order they are made: a write becomes name=value,
 * a call name(arguments). The text helpers turn typed values into the form that write() takes.
 */
#include "vexlar/mods/simsensor/journal.hpp"

#include <charconv>

namespace vexlar::mods::simsensor {

std::string integer_text(std::int64_t value) { return std::to_string(value); }

std::string real_text(double value) {
    char text[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 2500.0 becomes 2500. It adds no terminating null, so the string is built up to
    // result.ptr.
    auto const result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string boolean_text(bool value) { return value ? "true" : "false"; }

void journal::write(std::string_view node, std::string_view value) {
    lines.push_back(std::string(node) + "=" + std::string(value));
}

void journal::command(std::string_view node) { call(node, ""); }

void journal::call(std::string_view name, std::string_view arguments) {
    lines.push_back(std::string(name) + "(" + std::string(arguments) + ")");
}

}  // namespace vexlar::mods::simsensor
