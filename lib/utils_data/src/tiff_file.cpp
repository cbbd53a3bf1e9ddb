/*
 * Opens libtiff files behind owning handles and sends libtiff's errors and warnings to per-file
 * handlers instead of its global ones. The options passed to each open carry the address of the
 * caller's messages object, so that object must outlive the returned handle.
 */
#include "vexlar/data/tiff_file.hpp"

#include "vexlar/common/log.hpp"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>

namespace vexlar::data::tiff_file {
namespace {

std::string text_of(char const* module, char const* format, va_list arguments) {
    // vsnprintf bounds the write, so a longer message is cut to 511 characters.
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    return std::string(module ? module : "libtiff") + ": " + text;
}

int collect_error(TIFF*, void* user_data, char const* module, char const* format, va_list arguments) {
    auto& into = *static_cast<messages*>(user_data);
    into.last_error = text_of(module, format, arguments);
    log_debug(into.last_error);
    // A nonzero result keeps libtiff from calling its global handler as well.
    return 1;
}

int log_warning(TIFF*, void*, char const* module, char const* format, va_list arguments) {
    log_debug(text_of(module, format, arguments));
    return 1;
}

}  // namespace

void closer::operator()(TIFF* tiff) const { TIFFClose(tiff); }

void options_deleter::operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }

options collecting_options(messages& into) {
    options made(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(made.get(), &collect_error, &into);
    TIFFOpenOptionsSetWarningHandlerExtR(made.get(), &log_warning, nullptr);
    return made;
}

handle open(std::string const& path, char const* mode, messages& into) {
    // The options are freed when this statement ends, which works because libtiff copies the
    // handlers into the opened file.
    return handle(TIFFOpenExt(path.c_str(), mode, collecting_options(into).get()));
}

}  // namespace vexlar::data::tiff_file
