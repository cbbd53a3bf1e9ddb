/*
 * Turns text into typed values, with an empty optional where the text cannot be read. Most number
 * types hand a standard reader such as std::stoi to read_number, which catches that reader's
 * exceptions; bool, unsigned short and unsigned int start from read_int and convert its result. A
 * date goes through strptime and then local_time_point, which turns local calendar time into a
 * system_clock point. No state is kept between calls.
 */
#include "vexlar/common/string_to.hpp"

#include <ctime>
#include <limits>
#include <stdexcept>

namespace vexlar::common {

std::optional<std::chrono::system_clock::time_point> local_time_point(std::tm date) {
    using clock = std::chrono::system_clock;
    // mktime normalises the tm it is given; date is a by-value copy, so the caller's stays
    // unchanged.
    std::time_t const seconds = std::mktime(&date);
    // In whole seconds, the clock's limits cannot overflow when compared.
    auto const latest = std::chrono::floor<std::chrono::seconds>(clock::duration::max()).count();
    auto const earliest = std::chrono::ceil<std::chrono::seconds>(clock::duration::min()).count();
    // A 64-bit nanosecond clock reaches about 9223372036 seconds either side of 1970, up to the
    // year 2262; a date in 2500 would overflow in the conversion below.
    if (seconds > latest || seconds < earliest) return std::nullopt;
    return clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace vexlar::common

namespace vexlar::common::zzz_impl_string_to {

namespace {

// The standard readers' two failures (no number, out of range) become an empty optional.
template <class T, class Read>
std::optional<T> read_number(std::string const& text, Read read) {
    try {
        // The readers stop at the first character that cannot belong to the number, so "12 px"
        // gives 12 with stoi; other exceptions than the two below pass through.
        return static_cast<T>(read(text));
    } catch (std::invalid_argument const&) {
    } catch (std::out_of_range const&) {}
    return std::nullopt;
}

std::optional<int> read_int(std::string const& text) {
    return read_number<int>(text, [](std::string const& t) { return std::stoi(t); });
}

}  // namespace

template <>
std::optional<std::string> string_to_optional<std::string>(std::string const& text) {
    return text;
}

template <>
std::optional<bool> string_to_optional<bool>(std::string const& text) {
    if (text == "true" || text == "yes" || text == "on") return true;
    if (text == "false" || text == "no" || text == "off") return false;
    // Text that is none of the words counts by its number: "0" is false, "-3" is true, while
    // "TRUE" gives nothing because case matters.
    if (auto const number = read_int(text)) return *number != 0;
    return std::nullopt;
}

template <>
std::optional<int> string_to_optional<int>(std::string const& text) {
    return read_int(text);
}

template <>
std::optional<long> string_to_optional<long>(std::string const& text) {
    return read_number<long>(text, [](std::string const& t) { return std::stol(t); });
}

template <>
std::optional<long long> string_to_optional<long long>(std::string const& text) {
    return read_number<long long>(text, [](std::string const& t) { return std::stoll(t); });
}

template <>
std::optional<unsigned short> string_to_optional<unsigned short>(std::string const& text) {
    // Read as a signed int so that "-1" is seen as negative and refused, not wrapped to a large
    // port-sized value.
    auto const number = read_int(text);
    if (!number || *number < 0 || *number >= std::numeric_limits<unsigned short>::max()) return std::nullopt;
    return static_cast<unsigned short>(*number);
}

template <>
std::optional<unsigned int> string_to_optional<unsigned int>(std::string const& text) {
    auto const number = read_int(text);
    if (!number) return std::nullopt;
    return static_cast<unsigned int>(*number);
}

template <>
std::optional<unsigned long> string_to_optional<unsigned long>(std::string const& text) {
    return read_number<unsigned long>(text, [](std::string const& t) { return std::stoul(t); });
}

template <>
std::optional<unsigned long long> string_to_optional<unsigned long long>(std::string const& text) {
    return read_number<unsigned long long>(text, [](std::string const& t) { return std::stoull(t); });
}

template <>
std::optional<float> string_to_optional<float>(std::string const& text) {
    return read_number<float>(text, [](std::string const& t) { return std::stof(t); });
}

template <>
std::optional<double> string_to_optional<double>(std::string const& text) {
    return read_number<double>(text, [](std::string const& t) { return std::stod(t); });
}

template <>
std::optional<std::chrono::system_clock::time_point> string_to_optional<std::chrono::system_clock::time_point>(
    std::string const& text) {
    // Zeroed because strptime fills in just the date fields; the time of day stays at midnight.
    std::tm date{};
    if (strptime(text.c_str(), "%Y-%m-%d", &date) == nullptr) return std::nullopt;
    date.tm_isdst = 0;
    return local_time_point(date);
}

}  // namespace vexlar::common::zzz_impl_string_to
