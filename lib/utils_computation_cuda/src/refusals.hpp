#pragma once
// The two refusals of the pixel operations: a type they do not take, and an argument out of their range.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

namespace vexlar::cuda::computation {

[[noreturn]] inline void refuse_type(char const* text) {
    throw common::exception_cast_error_dynamic(translate(text), 1);
}
[[noreturn]] inline void refuse(char const* text) { throw common::exception_invalid_argument(translate(text), 1); }

}  // namespace vexlar::cuda::computation
