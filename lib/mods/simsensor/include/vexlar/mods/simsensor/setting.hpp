#pragma once
// One named value of a simulated camera (a node or a feature) with its type, limits and access, and the
// checks a camera applies to a write. Not locked: the owner guards it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexlar::mods::simsensor {

enum class setting_kind { integer, real, enumeration, text, boolean, command };

struct setting {
    setting_kind kind = setting_kind::command;
    std::int64_t integer = 0;
    std::int64_t integer_min = 0;
    std::int64_t integer_max = 0;
    double real = 0;
    double real_min = 0;
    double real_max = 0;
    std::string text;  // the entry of an enumeration, the value of a text
    std::vector<std::string> entries;
    bool flag = false;
    bool writeable = true;

    static setting command();
    // Values start clamped into their limits.
    static setting integer_in(std::int64_t value, std::int64_t minimum, std::int64_t maximum);
    static setting real_in(double value, double minimum, double maximum);
    static setting enumeration_of(std::vector<std::string> entries, std::string value);
    static setting boolean_of(bool value);
    static setting text_of(std::string value);

    // The value as the journal writes it; none for a command.
    std::optional<std::string> value_text() const;

    // A write the camera takes: false, and nothing changed, for a value out of range (NaN included), a text
    // that is no entry of an enumeration, or a setting of another kind. Writeability is the caller's check.
    bool take(std::int64_t value);
    bool take(double value);
    bool take(bool value);
    bool take(std::string const& value);
};

}  // namespace vexlar::mods::simsensor
