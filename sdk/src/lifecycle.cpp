/*
 * Starts and ends the library for a C application and hands out two version texts, with each body
 * run through sdk::call.
 */
#include "call_frame.hpp"
#include "log_callbacks.hpp"
#include "stores.hpp"
#include "text_field.hpp"

#include "hspex.h"

#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/shutdown.hpp"
#include "vexlar/common/version.hpp"
#include "vexlar/userplugin/engine_version.hpp"

#include <string>

using namespace vexlar;

extern "C" int hspex_init(char const* settings_path, int log_level) {
    return sdk::call("hspex_init", [&] {
        // Set before the settings are loaded, so the level already applies to what loading logs;
        // it also stays set when the null path below raises.
        set_global_loglevel(common::level_from_numeric(log_level));
        if (settings_path == nullptr) throw sdk::missing_argument("settings_path", "hspex_init");
        auto const& settings = common::settings_file::instance(settings_path);
        // Until this line is reached, the callback mode keeps its earlier value, at first the
        // setting's built-in default.
        sdk::use_safe_log_callbacks(settings.get(common::literals_settings_file::sdk_safe_log_callbacks));
    });
}

extern "C" int hspex_shutdown(void) {
    return sdk::call("hspex_shutdown", [] {
        // Logged first, while registered callbacks can still receive it; their sinks are gone
        // after common::shutdown().
        log_info(translate("Hspex is shutting down..."), "hspex_libs");
        sdk::release_stores_at_shutdown();
        common::shutdown();
        // The logger holds no callback sink any more; wait for safe-mode callbacks still inside the application
        // and end their threads.
        sdk::stop_callback_tasks();
    });
}

extern "C" int hspex_version(char* buffer) {
    return sdk::call("hspex_version", {{buffer, "buffer"}}, [&] {
        using namespace common;
        // The signature carries no size, so the caller must provide room for all that copy_text
        // writes.
        sdk::copy_text("VEXLAR SDK v. " + version::number_text() + " build: " + version::build, buffer);
    });
}

extern "C" int hspex_get_userplugin_engine_version(char* buffer) {
    return sdk::call("hspex_get_userplugin_engine_version", {{buffer, "buffer"}},
                     [&] { sdk::copy_text(userplugin::engine_version::text(), buffer); });
}
