/*
 * Pins the texts, defaults and masking of the settings keys, so that a renamed key or a changed
 * default shows up as a failure. The keys carry a name, a default value and a visibility, and
 * is_masked looks a key up by its name text, not by its C++ identifier.
 */
#include "vexlar/common/settings_keys.hpp"

#include <gtest/gtest.h>

using namespace vexlar::common;
namespace keys = vexlar::common::literals_settings_file;

TEST(SettingsKeys, TextsDifferFromIdentifiersWhereTheTableSaysSo) {
    // The left side is the text of the key, the right side what it must read: gsoap_port, for
    // instance, is spelled soap_port, so the text cannot be derived from the identifier.
    std::pair<std::string_view, std::string_view> const cases[] = {
        {keys::gsoap_port.name, "soap_port"},
        {keys::slow_fps.name, "view_fps"},
        {keys::global_worker_thread_count.name, "background_workers_thread_count"},
        {keys::overwrite_home.name, "measurement_dir"},
        {keys::device_thread_sched.name, "device_communication_thread_scheduler"},
        {keys::export_thread_prio.name, "exporter_thread_priority"},
        {keys::driver_thread_core_affinity.name, "camera_driver_thread_core_affinity"},
    };
    for (auto const& [text, expected] : cases) EXPECT_EQ(text, expected);
}

TEST(SettingsKeys, DefaultsOfTheThreadRoles) {
    EXPECT_EQ(keys::driver_thread_prio.default_value, 5);
    EXPECT_EQ(keys::device_thread_prio.default_value, 1);
    EXPECT_EQ(keys::export_thread_sched.default_value, "SCHED_RR");
    EXPECT_EQ(keys::viewer_thread_sched.default_value, "SCHED_OTHER");
    EXPECT_EQ(keys::processing_thread_core_affinity.default_value, "");
    EXPECT_EQ(keys::processing_worker_thread_count.default_value, 8);
    EXPECT_EQ(keys::worker_mandatory_buffer_max_time_ms.default_value, 1000UL);
    EXPECT_FALSE(keys::enable_measurement_profiling.default_value);
    EXPECT_EQ(keys::enable_measurement_profiling.name, "enable_measurement_profiling");
}

TEST(SettingsKeys, OnlyTheOneTimeCodeSecretsAreMasked) {
    for (auto const& secret : keys::masked_keys) {
        EXPECT_EQ(secret.visibility, key_visibility::masked) << secret.name;
        EXPECT_TRUE(keys::is_masked(secret.name)) << secret.name;
    }
    EXPECT_TRUE(keys::is_masked("processing_force_otp_secret"));
    // generic_data_otp_secret_x contains otp_secret and must still not be masked, so a match on
    // that fragment would not do.
    for (auto const* plain : {"measurement_dir", "soap_port", "generic_data_otp_secret_x", ""})
        EXPECT_FALSE(keys::is_masked(plain)) << plain;
    EXPECT_EQ(keys::overwrite_home.visibility, key_visibility::shown);
}
