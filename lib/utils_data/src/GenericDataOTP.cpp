#include "vexlar/data/GenericDataOTP.h"

#include "vexlar/common/oath.hpp"
#include "vexlar/common/settings_file.hpp"

#include <atomic>

namespace vexlar::data {
namespace {
std::atomic<bool> unlocked{false};
}  // namespace

bool GenericDataOTP::isUnlocked() { return unlocked.load(); }

bool GenericDataOTP::unlock(unsigned int code) {
    if (code == 0) return unlocked.load();
    // The secret belongs to the installation; none is built in, so without one nothing unlocks.
    using common::literals_settings_file::generic_data_otp_secret;
    std::string const secret = common::settings_file::instance("").get(
        common::key_default<std::string_view, std::string_view>(generic_data_otp_secret.name, ""));
    if (secret.empty()) return false;
    unlocked.store(common::oath(secret, 2880).check(code));
    return unlocked.load();
}

}  // namespace vexlar::data
