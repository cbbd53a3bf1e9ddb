#pragma once
// A secret for the force options' one-time codes, and a code that it never accepts.
#include "vexlar/common/oath.hpp"

#include <ctime>
#include <set>
#include <string>

namespace hspex_test {

inline std::string const test_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// A non-zero code that no step of the accepted window (2880 steps back, two ahead) gives.
inline unsigned int code_outside_window() {
    vexlar::common::oath const codes(test_secret, 2880);
    auto const now = static_cast<unsigned long>(std::time(nullptr));
    std::set<unsigned int> taken;
    for (long step = -4; step <= 2885; ++step) taken.insert(codes.get(now - 30 * step));
    unsigned int code = 1;
    while (taken.contains(code)) ++code;
    return code;
}

}  // namespace hspex_test
