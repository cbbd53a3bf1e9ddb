#pragma once
// Typed values read from texts (settings values, XML attributes). Numbers are read as the standard library's
// sto* functions read them (leading blanks skipped, trailing text ignored); an unreadable or out-of-range
// text gives an empty optional. Types without a specialisation raise exception_implementation_error.
#include "vexlar/common/exceptions.hpp"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace vexlar::common {

// The broken-down local time (as mktime reads it) on the system clock; empty when it lies outside the clock's
// range (before 1678 or after 2261 for its nanoseconds).
std::optional<std::chrono::system_clock::time_point> local_time_point(std::tm date);

}  // namespace vexlar::common

namespace vexlar::common::zzz_impl_string_to {

// The text itself.
template <>
std::optional<std::string> string_to_optional<std::string>(std::string const& text);
// "true", "yes", "on" / "false", "no", "off" (exact), otherwise an int: non-zero is true.
template <>
std::optional<bool> string_to_optional<bool>(std::string const& text);
template <>
std::optional<int> string_to_optional<int>(std::string const& text);
template <>
std::optional<long> string_to_optional<long>(std::string const& text);
template <>
std::optional<long long> string_to_optional<long long>(std::string const& text);
// Read as int, then only 0 .. 65534.
template <>
std::optional<unsigned short> string_to_optional<unsigned short>(std::string const& text);
// Read as int and converted: "-1" gives 4294967295, 2147483648 and above are refused.
template <>
std::optional<unsigned int> string_to_optional<unsigned int>(std::string const& text);
// Read as stoul/stoull: a leading minus wraps modulo 2^64.
template <>
std::optional<unsigned long> string_to_optional<unsigned long>(std::string const& text);
template <>
std::optional<unsigned long long> string_to_optional<unsigned long long>(std::string const& text);
// Overflow and underflow are refused.
template <>
std::optional<float> string_to_optional<float>(std::string const& text);
template <>
std::optional<double> string_to_optional<double>(std::string const& text);
// A date "%Y-%m-%d" as local midnight (standard time); empty when the text holds no full date or the date
// lies outside the system clock's range.
template <>
std::optional<std::chrono::system_clock::time_point> string_to_optional<std::chrono::system_clock::time_point>(
    std::string const& text);

}  // namespace vexlar::common::zzz_impl_string_to
