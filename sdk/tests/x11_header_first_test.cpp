#include <gtest/gtest.h>

extern "C" int hspex_test_x11_first_values(void);

namespace {

// Compiled after X11's header (x11_header_first.c): X11's None stays 0, the enumerators keep their names and
// values (None 0, LZW 1, MultiPage 2).
TEST(X11HeaderFirst, TheCompressionEnumerationKeepsItsNamesAndValues) { EXPECT_EQ(hspex_test_x11_first_values(), 12); }

}  // namespace
