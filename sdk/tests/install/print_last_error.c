/* Prints the German text of a last error: the library reads it from the catalogues it finds beside itself. */
#include <hspex.h>

#include <stdio.h>

int main(void) {
    int state = 0;
    /* No asynchronous call has the handle 0. */
    if (hspex_async_call_status(0, &state) != status_error) return 1;
    if (hspex_set_last_error_locale("de_DE") != status_ok) return 2;
    printf("%ls\n", hspex_get_last_error_msg_localized());
    return hspex_shutdown() == status_ok ? 0 : 3;
}
