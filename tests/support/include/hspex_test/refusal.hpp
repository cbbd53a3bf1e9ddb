#pragma once
// Expecting a refusal: the library's exception of a kind, with its message and code.
#include "vexlar/common/translate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hspex_test {

// Expects `call` to raise Exception with the message `text` and, unless `code` is empty, that code.
template <class Exception, class Call>
void expect_refused(Call&& call, std::string const& text, std::optional<unsigned int> code = 1u) {
    try {
        call();
        ADD_FAILURE() << "not refused: " << text;
    } catch (Exception const& error) {
        EXPECT_EQ(vexlar::get_msgid(error.message), text);
        if (code) {
            EXPECT_EQ(error.code, *code) << text;
        }
    }
}

}  // namespace hspex_test
