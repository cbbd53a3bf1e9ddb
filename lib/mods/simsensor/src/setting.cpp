/*
 * Holds one value of a fixed kind together with the limits or entries that apply to it. The
 * factories set the kind and the bounds; afterwards a take() overload stores a new value only if
 * the kind matches and the value is allowed, and otherwise returns false and leaves the setting as
 * it was. Numbers out of range are thus clamped at creation but refused later. value_text() writes
 * the current value with the journal's text helpers.
 */
#include "vexlar/mods/simsensor/setting.hpp"

#include "vexlar/mods/simsensor/journal.hpp"

#include <algorithm>

namespace vexlar::mods::simsensor {

setting setting::command() { return setting{}; }

setting setting::integer_in(std::int64_t value, std::int64_t minimum, std::int64_t maximum) {
    setting made;
    made.kind = setting_kind::integer;
    // std::clamp requires minimum <= maximum. A value of 12 with the range 0 to 10 is stored as
    // 10.
    made.integer = std::clamp(value, minimum, maximum);
    made.integer_min = minimum;
    made.integer_max = maximum;
    return made;
}

setting setting::real_in(double value, double minimum, double maximum) {
    setting made;
    made.kind = setting_kind::real;
    made.real = std::clamp(value, minimum, maximum);
    made.real_min = minimum;
    made.real_max = maximum;
    return made;
}

setting setting::enumeration_of(std::vector<std::string> entries, std::string value) {
    setting made;
    made.kind = setting_kind::enumeration;
    made.entries = std::move(entries);
    // The starting value is stored as given and not compared with the entries, so choosing a
    // listed one is up to the caller.
    made.text = std::move(value);
    return made;
}

setting setting::boolean_of(bool value) {
    setting made;
    made.kind = setting_kind::boolean;
    made.flag = value;
    return made;
}

setting setting::text_of(std::string value) {
    setting made;
    made.kind = setting_kind::text;
    made.text = std::move(value);
    return made;
}

std::optional<std::string> setting::value_text() const {
    switch (kind) {
    case setting_kind::integer: return integer_text(integer);
    case setting_kind::real: return real_text(real);
    case setting_kind::enumeration:
    case setting_kind::text: return text;
    case setting_kind::boolean: return boolean_text(flag);
    // The empty optional tells a command apart from a text setting whose value is an empty string.
    case setting_kind::command: return std::nullopt;
    }
    return std::nullopt;
}

// The argument's type picks the overload and nothing is converted between kinds: an integer
// offered to a real setting is refused.
bool setting::take(std::int64_t value) {
    if (kind != setting_kind::integer || value < integer_min || value > integer_max) return false;
    integer = value;
    return true;
}

bool setting::take(double value) {
    // The range test is negated as a whole so that NaN, for which both comparisons are false, is
    // refused too.
    if (kind != setting_kind::real || !(value >= real_min && value <= real_max)) return false;
    real = value;
    return true;
}

bool setting::take(bool value) {
    if (kind != setting_kind::boolean) return false;
    flag = value;
    return true;
}

bool setting::take(std::string const& value) {
    if (kind == setting_kind::text) {
        text = value;
        return true;
    }
    // An enumeration takes only an exact match of one of its entries, including upper and lower
    // case.
    if (kind != setting_kind::enumeration || std::find(entries.begin(), entries.end(), value) == entries.end())
        return false;
    text = value;
    return true;
}

}  // namespace vexlar::mods::simsensor
