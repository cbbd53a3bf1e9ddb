/*
 * Collects small text helpers: case changes and comparisons, formatting of numbers, durations and
 * times, removal and detection of characters, and the matching of file extensions. They keep no
 * state between calls, and except for remove_chars_inplace they return new values and leave their
 * input alone. The case helpers share one mapping template, and the comparisons and the extension
 * check build on them.
 */
#include "vexlar/common/string.hpp"

#include "vexlar/common/translate.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <cwctype>
#include <iomanip>
#include <sstream>
#include <string_view>

namespace vexlar::common {

namespace {

// Takes the text by value, so the mapping overwrites a private copy.
template <class Text, class Map>
Text map_each(Text text, Map map) {
    std::ranges::transform(text, text.begin(), map);
    return text;
}

// Accepts ASCII letters and digits and the listed punctuation; a space or a hyphen already counts
// as special.
bool is_plain_name_char(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
           std::wstring_view(L"_./\\:()").find(c) != std::wstring_view::npos;
}

}  // namespace

std::string to_lower_case(std::string const& text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 127 can have.
    return map_each(text, [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
}

std::wstring to_lower_case(std::wstring const& text) {
    return map_each(text, [](wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); });
}

std::string to_upper_case(std::string const& text) {
    return map_each(text, [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
}

std::wstring to_upper_case(std::wstring const& text) {
    return map_each(text, [](wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))); });
}

bool compare_case_insensitive(std::string const& a, std::string const& b) {
    return to_upper_case(a) == to_upper_case(b);
}

bool compare_case_insensitive(std::wstring const& a, std::wstring const& b) {
    return to_upper_case(a) == to_upper_case(b);
}

std::string bool_to_true_false(bool value) { return value ? "true" : "false"; }
std::string bool_to_yes_no(bool value) { return value ? "yes" : "no"; }
std::string bool_to_on_off(bool value) { return value ? "on" : "off"; }

// Only these exact lower-case words are true. Everything else is false, including "TRUE", "1" and
// empty text.
bool to_bool(std::string const& text) { return text == "true" || text == "yes" || text == "on"; }

// The width counts digits and not the sign, and the fill goes between the two: -5 with width 3 and
// fill '0' becomes "-005". A number that is already wide enough is returned whole.
std::string pad(int value, int width, char fill) {
    std::string digits = std::to_string(value);
    bool const negative = value < 0;
    int const digit_count = static_cast<int>(digits.size()) - (negative ? 1 : 0);
    if (digit_count >= width) return digits;
    digits.insert(negative ? 1 : 0, static_cast<std::size_t>(width - digit_count), fill);
    return digits;
}

std::string pad(double value, int integer_digits, int decimals, char fill) {
    std::ostringstream out;
    // The width is made up of the integer digits, the decimal point and the decimals. The absolute
    // value is printed and the sign put in front, so the fill cannot come before it: -3.14159 with
    // 2 and 2 digits and fill '0' gives "-03.14".
    out << std::fixed << std::setprecision(decimals) << std::setw(integer_digits + decimals + 1) << std::setfill(fill)
        << std::abs(value);
    return (value < 0 ? "-" : "") + out.str();
}

std::string to_unit(std::chrono::seconds duration) { return std::to_string(duration.count()) + "s"; }
std::string to_unit(std::chrono::milliseconds duration) { return std::to_string(duration.count()) + "ms"; }
std::string to_unit(std::chrono::microseconds duration) { return std::to_string(duration.count()) + "\xC2\xB5s"; }

std::string timestamp_to_string(std::chrono::system_clock::time_point time) {
    auto const nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    std::time_t const seconds = nanoseconds / 1'000'000'000;
    std::tm broken_down{};
    gmtime_r(&seconds, &broken_down);  // per-call storage: camera threads format concurrently
    char date_time[64];
    std::strftime(date_time, sizeof date_time, "%F %T", &broken_down);
    // What is left after the whole seconds, cut off and not rounded: 1.234567 seconds after the
    // epoch gives 1234 - 1000 = 234.
    auto const milliseconds = static_cast<int>(nanoseconds / 1'000'000 - seconds * 1000);
    return std::string(date_time) + "." + pad(milliseconds, 3, '0') + " UTC";
}

void remove_chars_inplace(std::string& text, std::string const& characters) {
    // The view ends at the first null character of the list, and null characters inside the text
    // are always kept.
    std::string_view const removed(characters.c_str());
    std::erase_if(text, [removed](char c) { return c != '\0' && removed.find(c) != std::string_view::npos; });
}

std::string remove_chars(std::string const& text, std::string const& characters) {
    std::string copy = text;
    remove_chars_inplace(copy, characters);
    return copy;
}

bool contains_special_chars(std::string const& text) {
    // Going through unsigned char turns bytes above 127 into values of 128 to 255, outside the
    // plain ranges, so any non-ASCII text counts as special.
    return !std::ranges::all_of(text, [](char c) { return is_plain_name_char(static_cast<unsigned char>(c)); });
}

bool contains_special_chars(std::wstring const& text) { return !std::ranges::all_of(text, is_plain_name_char); }

std::filesystem::path to_path_secure(std::wstring const& text) { return std::filesystem::path(to_str_utf16(text)); }

std::wstring to_wstring_secure(std::filesystem::path const& path) { return to_valid_wstr(path.native()); }

// Compares without regard to case, and the wanted extension may be given with or without its dot:
// "so" and ".so" both match "lib.SO". Only the last part of a name counts, so "a.tar.gz" has the
// extension ".gz".
bool is_extension(std::filesystem::path const& path, std::string const& extension) {
    std::wstring wanted = to_wstr(extension);
    // An empty extension stays empty instead of turning into a lone dot, so that it can match a
    // file without any extension.
    if (!wanted.empty() && wanted.front() != L'.') wanted.insert(wanted.begin(), L'.');
    std::string const actual = path.extension().string();
    // An extension with special characters is turned down before the comparison, even if the
    // wanted one is the same.
    if (contains_special_chars(actual)) return false;
    return compare_case_insensitive(wanted, to_valid_wstr(actual));
}

std::string get_shared_lib_extension() { return ".so"; }
std::string get_static_lib_extension() { return ".a"; }
std::string get_executable_extension() { return ""; }

}  // namespace vexlar::common
