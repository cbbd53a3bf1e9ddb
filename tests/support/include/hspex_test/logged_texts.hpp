#pragma once
// Whether, and how often, a capture saw a text logged.
#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

namespace hspex_test {

inline std::size_t times_logged(scoped_capture const& capture, std::string const& text) {
    return static_cast<std::size_t>(std::ranges::count(capture.texts(), text));
}

inline bool was_logged(scoped_capture const& capture, std::string const& text) {
    return times_logged(capture, text) > 0;
}

}  // namespace hspex_test
