#include <gtest/gtest.h>

extern "C" int hspex_test_x11_first_values(void);
extern "C" int hspex_test_x11_first_values_cxx(void);

namespace {

// Compiled after X11's header (x11_header_first.c): X11's None stays 0, the enumerators keep their names and
// values (None 0, LZW 1, MultiPage 2).
TEST(X11HeaderFirst, TheCompressionEnumerationKeepsItsNamesAndValues) { EXPECT_EQ(hspex_test_x11_first_values(), 12); }

// The same in C++ (x11_header_first_cxx.cpp), where X11's None (0L) sets the compression in braces and in an
// assignment: every compression is None (0), the format MultiPage (2).
TEST(X11HeaderFirst, CxxTakesXElevensNoneForTheCompression) { EXPECT_EQ(hspex_test_x11_first_values_cxx(), 2); }

}  // namespace
