#pragma once
// For fuzz targets: runs one call on an object made of the fuzzer's bytes. Refusing with the library's own
// errors is the expected outcome; any other exception, or a crash, is a finding.
#include "vexlar/common/exceptions.hpp"

namespace hspex_test {

template <class Action>
void tolerate(Action&& action) {
    try {
        action();
    } catch (vexlar::common::exception_base const&) {}
}

}  // namespace hspex_test
