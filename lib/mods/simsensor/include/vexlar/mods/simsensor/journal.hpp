#pragma once
// What a simulated camera was told, in order, so that tests can check the order of a driver's writes: node
// writes as "<node>=<value>", commands as "<node>()", other calls as "<name>(<arguments>)". Not locked: the
// owner guards it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexlar::mods::simsensor {

// Values as the journal writes them: integers in decimal, reals in their shortest round-trip form,
// booleans "true" / "false".
std::string integer_text(std::int64_t value);
std::string real_text(double value);
std::string boolean_text(bool value);

class journal {
public:
    void write(std::string_view node, std::string_view value);
    void command(std::string_view node);
    // A call the camera was told, "<name>(<arguments>)".
    void call(std::string_view name, std::string_view arguments);
    std::vector<std::string> const& entries() const { return lines; }

private:
    std::vector<std::string> lines;
};

}  // namespace vexlar::mods::simsensor
