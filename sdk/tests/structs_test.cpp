/*
 * Checks the structs of the C interface: storage from each listed allocate function is all zeros,
 * and the buffer's free function accepts null and releases the struct alone. The layout check is
 * reached through a function with C linkage.
 */
#include "abi_layout.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

// The linkage has to match the definition, or the linker would look for a mangled name.
extern "C" int hspex_test_layout_checked_as_c(void);

namespace {

// Compares the whole storage, padding included, so setting the fields one by one would not be
// enough to pass.
template <class Struct>
bool all_zero(Struct const* value) {
    std::vector<unsigned char> zeros(sizeof(Struct), 0);
    return std::memcmp(value, zeros.data(), sizeof(Struct)) == 0;
}

// Struct is deduced from both pointers, so an allocate function paired with another struct's free
// function does not compile.
template <class Struct>
void expect_zeroed_pair(Struct* (*allocate)(), void (*release)(Struct*)) {
    Struct* value = allocate();
    // On null this leaves only the helper; the caller goes on with its next pair.
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(all_zero(value)) << typeid(Struct).name();
    release(value);
}

}  // namespace

TEST(Structs, LayoutIsCheckedAsCAndCxx) { EXPECT_EQ(hspex_test_layout_checked_as_c(), 1); }

TEST(Structs, AllocateReturnsZeroedStorage) {
    expect_zeroed_pair(hspex_imbuffer_allocate, hspex_imbuffer_free);
    expect_zeroed_pair(hspex_session_info_allocate, hspex_session_info_free);
    expect_zeroed_pair(hspex_mesu_metadata_allocate, hspex_mesu_metadata_free);
    expect_zeroed_pair(hspex_save_args_allocate, hspex_save_args_free);
    expect_zeroed_pair(hspex_gps_allocate, hspex_gps_free);
    expect_zeroed_pair(hspex_sensor_info_allocate, hspex_sensor_info_free);
    expect_zeroed_pair(hspex_proc_args_allocate, hspex_proc_args_free);
    expect_zeroed_pair(hspex_export_general_settings_allocate, hspex_export_general_settings_free);
    expect_zeroed_pair(hspex_export_cube_settings_allocate, hspex_export_cube_settings_free);
    expect_zeroed_pair(hspex_export_tiff_settings_allocate, hspex_export_tiff_settings_free);
    expect_zeroed_pair(hspex_export_view_settings_allocate, hspex_export_view_settings_free);
    expect_zeroed_pair(hspex_viewer_settings_allocate, hspex_viewer_settings_free);
    expect_zeroed_pair(hspex_view_data_allocate, hspex_view_data_free);
    expect_zeroed_pair(hspex_component_info_allocate, hspex_component_info_free);
    expect_zeroed_pair(hspex_worker_settings_allocate, hspex_worker_settings_free);
    expect_zeroed_pair(hspex_worker_state_allocate, hspex_worker_state_free);
    expect_zeroed_pair(hspex_calibration_info_allocate, hspex_calibration_info_free);
}

TEST(Structs, FreeIgnoresNullAndLeavesPointeesAlone) {
    hspex_imbuffer_free(nullptr);
    uint8_t pixels[4] = {1, 2, 3, 4};
    hspex_imbuffer_t* buffer = hspex_imbuffer_allocate();
    // The pixels lie on the stack, so a free function that also released `data` would fail here.
    buffer->data = pixels;
    hspex_imbuffer_free(buffer);
    EXPECT_EQ(pixels[3], 4);
}
