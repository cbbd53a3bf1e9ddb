/* An application that includes X11's header before ours: there None is a macro, which X11 must keep and our
 * compression enumeration must not trip over. A stand-in takes X11's place where its header is missing. */
#if __has_include(<X11/Xlib.h>)
#include <X11/Xlib.h>
#else
#define None 0L /* what X11 defines */
#endif

#include "hspex.h"

#ifndef None
#error "hspex.h took X11's None away"
#endif

/* X11's None and the enumerators None, LZW and MultiPage, packed as 1000 * X11's + 100 * None + 10 * LZW +
 * MultiPage. */
int hspex_test_x11_first_values(void) {
    long const x11_none = None;
#pragma push_macro("None")
#undef None
    hspex_export_tiff_settings_t const settings = {None, MultiPage};
    int const values = 100 * (int)settings.compression_format + 10 * (int)LZW + (int)settings.format;
#pragma pop_macro("None")
    return 1000 * (int)x11_none + values;
}
