// A small application of the library through its public C interface only: it initialises the library,
// receives its log through a callback, reports the version and shows the last error of a failing call.
#include "hspex.h"

#include <cstdio>

namespace {

void print_log(char const* text, int level) { std::printf("[log %d] %s\n", level, text); }

}  // namespace

int main() {
    if (hspex_register_log_callback(print_log, loglevel_info) != status_ok)
        std::printf("no log callback: %s\n", hspex_get_last_error_msg());
    // An empty path: the settings of the user's settings directory.
    if (hspex_init("", loglevel_info) != status_ok) std::printf("init failed: %s\n", hspex_get_last_error_msg());

    char version[256];
    if (hspex_version(version) == status_ok) std::printf("%s\n", version);

    // A handle that was never issued fails, and the last error says why.
    int state = 0;
    int const status = hspex_async_call_status(42, &state);
    std::printf("hspex_async_call_status(42) returned %d: %s\n", status, hspex_get_last_error_msg());

    return hspex_shutdown() == status_ok ? 0 : 1;
}
