#include "vexlar/device/device.hpp"

#include "vexlar/common/exceptions.hpp"

#include <gtest/gtest.h>

namespace vexlar::device {
namespace {

// Memory of one back end must never be released by the other, so the choice is not changed after first use.
TEST(backend_choice, the_host_back_end_is_refused_once_another_is_in_use) {
    backend const first = active_backend();
    ASSERT_NE(first, backend::host);
    try {
        use_host_backend();
        FAIL();
    } catch (common::exception_invalid_state const& error) {
        EXPECT_EQ(get_msgid(error.message),
                  "The host back end can no longer be chosen: another back end is already in use.");
    }
    EXPECT_EQ(active_backend(), first);
}

}  // namespace
}  // namespace vexlar::device
