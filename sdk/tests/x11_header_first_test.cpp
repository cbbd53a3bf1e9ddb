// An application that includes X11's header before ours: there None is a macro, which X11 must keep and our
// compression enumeration must not trip over.
#if __has_include(<X11/Xlib.h>)
#include <X11/Xlib.h>
#else
#define None 0L  // what X11 defines
#endif

#include "hspex.h"

#include <gtest/gtest.h>

#ifndef None
#error "hspex.h took X11's None away"
#endif
static_assert(None == 0L, "X11's None is as X11 defines it");

#pragma push_macro("None")
#undef None
static_assert(None == 0 && LZW == 1, "the compression enumeration keeps its values");
constexpr hspex_export_tiff_settings_t uncompressed_pages{None, MultiPage};
#pragma pop_macro("None")

namespace {

TEST(X11HeaderFirst, TheCompressionEnumerationKeepsItsNamesAndValues) {
    EXPECT_EQ(static_cast<int>(uncompressed_pages.compression_format), 0);
    EXPECT_EQ(static_cast<int>(uncompressed_pages.format), 2);
    EXPECT_EQ(static_cast<int>(None), 0);
}

}  // namespace
