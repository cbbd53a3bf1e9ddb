/*
 * Gives callers of the C interface zeroed heap storage for its structs, through an allocate and a
 * free function that one macro generates for each listed struct.
 */
#include "hspex.h"

#include <cstdlib>

namespace {

template <class Struct>
Struct* allocate_zeroed() noexcept {
    // Null when memory runs out; the exported function passes that on to the caller.
    return static_cast<Struct*>(std::calloc(1, sizeof(Struct)));
}

}  // namespace

// hspex_gps, for example, yields hspex_gps_allocate and hspex_gps_free. Freeing releases the
// struct alone, not what its pointers refer to; null is ignored.
#define HSPEX_STRUCT_STORAGE(name)                                                     \
    extern "C" name##_t* name##_allocate(void) { return allocate_zeroed<name##_t>(); } \
    extern "C" void name##_free(name##_t* value) { std::free(value); }

HSPEX_STRUCT_STORAGE(hspex_imbuffer)
HSPEX_STRUCT_STORAGE(hspex_session_info)
HSPEX_STRUCT_STORAGE(hspex_mesu_metadata)
HSPEX_STRUCT_STORAGE(hspex_save_args)
HSPEX_STRUCT_STORAGE(hspex_gps)
HSPEX_STRUCT_STORAGE(hspex_sensor_info)
HSPEX_STRUCT_STORAGE(hspex_proc_args)
HSPEX_STRUCT_STORAGE(hspex_export_general_settings)
HSPEX_STRUCT_STORAGE(hspex_export_cube_settings)
HSPEX_STRUCT_STORAGE(hspex_export_tiff_settings)
HSPEX_STRUCT_STORAGE(hspex_export_view_settings)
HSPEX_STRUCT_STORAGE(hspex_viewer_settings)
HSPEX_STRUCT_STORAGE(hspex_view_data)
HSPEX_STRUCT_STORAGE(hspex_component_info)
HSPEX_STRUCT_STORAGE(hspex_worker_settings)
HSPEX_STRUCT_STORAGE(hspex_worker_state)
HSPEX_STRUCT_STORAGE(hspex_calibration_info)

#undef HSPEX_STRUCT_STORAGE
