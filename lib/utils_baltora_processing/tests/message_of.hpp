#pragma once
// What a call raised, as the untranslated message of the expected exception kind.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

#include <exception>
#include <functional>
#include <string>

namespace vexlar::baltora_processing::testing {

template <class Expected = common::exception_invalid_argument>
std::string message_of(std::function<void()> const& call) {
    try {
        call();
    } catch (Expected const& error) {
        return get_msgid(error.message);
    } catch (std::exception const& error) {
        return std::string("other exception: ") + error.what();
    }
    return "no exception";
}

}  // namespace vexlar::baltora_processing::testing
