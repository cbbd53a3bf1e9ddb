/* Compiles the layout checks as C. */
#include "abi_layout.h"

int hspex_test_layout_checked_as_c(void) { return 1; }
