// Service options switched by one-time codes, and image files handed to an acquisition context.
#include "call_frame.hpp"
#include "fragment_access.hpp"
#include "stores.hpp"

#include "vexlar/acquisition/generic_acquisition_context.hpp"
#include "vexlar/acquisition/session_acquisition_context.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/oath.hpp"
#include "vexlar/common/settings_keys.hpp"
#include "vexlar/common/tools.hpp"
#include "vexlar/processing/processing_context.hpp"

#include "hspex.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

using namespace vexlar;

std::atomic<bool> vexlar::sdk::_allowAccessFragmented{false};

namespace {

// A code as displayed (leading zeros, blanks or a sign allowed); anything unreadable is 0, which no check takes.
unsigned int one_time_code(std::string const& value) {
    return static_cast<unsigned int>(std::strtol(value.c_str(), nullptr, 10));
}

int invalid_argument() {
    sdk::ErrorHandler::getInst().set_message(to_wmsg("Invalid argument"));
    return status_error;
}

// The check of "af": the current step, two ahead and eleven behind.
bool fragment_access_code(unsigned int code) {
    return common::check_configured_code(std::string(common::literals_settings_file::special_settings_otp_secret.name),
                                         code, 10);
}

// "<context>;<name>;<path>[;<name>;<path>...]": the named files become one raw measurement of the context.
int inject_files(std::string const& value) {
    log_debug("fo: " + value);
    auto const items = common::split(value, ';');
    // A handle alone names nothing to inject.
    if (items.size() < 2) throw std::out_of_range("fo: no data item");
    int const handle = static_cast<int>(std::strtol(items[0].c_str(), nullptr, 10));
    auto const context = sdk::vault_get(sdk::_acqContVault, handle);
    std::map<std::string, std::filesystem::path> files;
    for (std::size_t n = 1; n + 1 < items.size(); n += 2) {
        log_debug(items[n] + " => " + items[n + 1]);
        files.emplace(items[n], items[n + 1]);  // of two pairs of one name the first counts
    }
    if (context->inject(1, std::move(files)) != 0) return status_ok;
    // Not the success text of whatever call came before.
    sdk::ErrorHandler::getInst().set_message(translate("The injected files gave no measurement."));
    return status_error;
}

}  // namespace

extern "C" int hspex_set_special(const char* i_text) {
    return sdk::call_keeping_message("hspex_set_special", {}, [&] {
        if (!i_text) throw std::logic_error("no text");  // reported by the function's name
        std::string const text(i_text);
        auto const separator = text.find(":=");
        if (separator == std::string::npos) return invalid_argument();
        std::string const key = text.substr(0, separator);
        std::string const value = text.substr(separator + 2);
        if (key == "pc")
            return processing::ProcessingContext::unlock_force(one_time_code(value)) ? status_ok : invalid_argument();
        if (key == "af") {
            // Any other value switches the access off again.
            bool const allowed = fragment_access_code(one_time_code(value));
            sdk::_allowAccessFragmented.store(allowed, std::memory_order_relaxed);
            return allowed ? status_ok : invalid_argument();
        }
        if (key == "ac")
            return acquisition::AcquisitionContextUnlocker::unlock_force(one_time_code(value)) ? status_ok
                                                                                               : invalid_argument();
        if (key == "fo") return inject_files(value);
        return invalid_argument();
    });
}
