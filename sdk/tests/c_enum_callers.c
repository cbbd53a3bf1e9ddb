/* Calls as a C application makes them: there an enumeration is an int and may hold any value, which the
 * refusal tests pass through these (in C++ a value outside the enumeration could not even be formed). */
#include "hspex.h"

int hspex_test_operation_mode_set(int context, int mode) { return hspex_acq_cont_operation_mode_set(context, mode); }

int hspex_test_proc_cont_set_args(int context, int mode) {
    hspex_proc_args_t args = {0};
    args.processing_mode = mode;
    return hspex_proc_cont_set_args(context, args);
}
