#pragma once
// The texts of the warnings a capture of the log took.
#include "hspex_test/capturing_sink.hpp"

#include <string>
#include <vector>

namespace vexlar::userplugin::test {

inline std::vector<std::string> warnings_of(hspex_test::scoped_capture const& capture) {
    std::vector<std::string> warnings;
    for (auto const& entry : capture.entries())
        if (entry.level == common::level::warning) warnings.push_back(entry.text);
    return warnings;
}

}  // namespace vexlar::userplugin::test
