#pragma once
// Small stateless text functions shared by the library: case, boolean words, padded numbers, durations and
// time stamps, character sets, wide texts and paths, file extensions. Safe to call from any thread.
#include <chrono>
#include <filesystem>
#include <string>

namespace vexlar::common {

// Character by character through the C library's tolower/toupper (narrow) or towlower/towupper (wide).
std::string to_lower_case(std::string const& text);
std::wstring to_lower_case(std::wstring const& text);
std::string to_upper_case(std::string const& text);
std::wstring to_upper_case(std::wstring const& text);
// Equality of the upper-case copies; gives no order.
bool compare_case_insensitive(std::string const& a, std::string const& b);
bool compare_case_insensitive(std::wstring const& a, std::wstring const& b);

std::string bool_to_true_false(bool value);
std::string bool_to_yes_no(bool value);
std::string bool_to_on_off(bool value);
// True only for the exact words "true", "yes" and "on".
bool to_bool(std::string const& text);

// The value with fill characters in front of its digits (after a minus sign) up to `width` digits.
std::string pad(int value, int width, char fill);
// The magnitude in fixed notation, filled on the left to integer_digits + decimals + 1 characters, with "-"
// in front of negative values.
std::string pad(double value, int integer_digits, int decimals, char fill);

// The count followed by the unit: "5s", "250ms", "40µs" (UTF-8).
std::string to_unit(std::chrono::seconds duration);
std::string to_unit(std::chrono::milliseconds duration);
std::string to_unit(std::chrono::microseconds duration);

// UTC with truncated milliseconds, e.g. "2024-05-01 13:45:07.042 UTC".
std::string timestamp_to_string(std::chrono::system_clock::time_point time);

// Removes every character of `characters` (read up to its first NUL) from the text.
void remove_chars_inplace(std::string& text, std::string const& characters);
std::string remove_chars(std::string const& text, std::string const& characters);

// True when a character is not an ASCII letter, digit or one of _ . / \ : ( )
bool contains_special_chars(std::string const& text);
bool contains_special_chars(std::wstring const& text);

// A path whose bytes are the UTF-8 form of the wide text, whatever the process locale.
std::filesystem::path to_path_secure(std::wstring const& text);
std::wstring to_wstring_secure(std::filesystem::path const& path);

// Whether the path's extension is `extension` (given with or without its dot) in any letter case; an
// extension holding special characters never matches, an empty one matches paths without extension.
bool is_extension(std::filesystem::path const& path, std::string const& extension);

// The platform's file extensions of shared libraries, static libraries and executables, with their dot.
std::string get_shared_lib_extension();
std::string get_static_lib_extension();
std::string get_executable_extension();

}  // namespace vexlar::common
