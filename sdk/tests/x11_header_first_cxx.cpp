// The C++ side of x11_header_first.c: an application that includes X11's header before ours writes X11's None
// (0L) where C++ takes no integer for an enumeration, in the settings' braces and in assignments.
#if __has_include(<X11/Xlib.h>)
#include <X11/Xlib.h>
#else
#define None 0L  // what X11 defines
#endif

#include "hspex.h"

#include <type_traits>

#ifndef None
#error "hspex.h took X11's None away"
#endif

// Laid out and passed by value as the C struct is.
static_assert(std::is_trivially_copyable_v<hspex_export_tiff_settings_t> &&
              std::is_standard_layout_v<hspex_export_tiff_settings_t> &&
              std::is_aggregate_v<hspex_export_tiff_settings_t>);
static_assert(sizeof(hspex_export_tiff_settings_t) == 8 && alignof(hspex_export_tiff_settings_t) == 4);

// X11's None, then the compression as set in braces, assigned and read back as the enumeration, and the format,
// packed as 10000 * X11's + 1000 * braced + 100 * assigned + 10 * read + format.
extern "C" int hspex_test_x11_first_values_cxx(void) {
    long const x11_none = None;
    hspex_export_tiff_settings_t braced = {None, MultiPage};
    hspex_export_tiff_settings_t assigned{LZW, Single};
    assigned.compression_format = None;
    hspex_tiff_compression_format_t const read = assigned.compression_format;
    bool const compares = braced.compression_format == LZW || assigned.compression_format != read;
    if (compares) return -1;
    return 10000 * static_cast<int>(x11_none) + 1000 * braced.compression_format + 100 * assigned.compression_format +
           10 * read + braced.format;
}
