// The force option of acquisition contexts, switched by one-time codes of an installation's own secret.
#include "vexlar/acquisition/session_acquisition_context.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/common/oath.hpp"
#include "vexlar/common/settings_keys.hpp"

namespace vexlar::acquisition {

bool AcquisitionContextUnlocker::unlock_force(unsigned int code) {
    if (code == 0) return unlocked_.load();
    bool const accepted = common::check_configured_code(
        std::string(common::literals_settings_file::acquisition_force_otp_secret.name), code);
    unlocked_.store(accepted);
    if (accepted)
        log_warning(to_wmsg("AcquisitionContext force option enabled"), "hspex_libs");
    else
        log_error(to_wmsg("AcquisitionContext invalid command"), "hspex_libs");
    return accepted;
}

bool AcquisitionContextUnlocker::is_unlocked() { return unlocked_.load(); }

}  // namespace vexlar::acquisition
