/*
 * Decides once per process whether user plug-ins compute with CUDA, and gives access to the thread
 * pool they share. Both answers rest on the settings file and live in function-local statics.
 */
#include "vexlar/userplugin/computation_target.hpp"

#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/process_pool.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/thread_role.hpp"
#include "vexlar/cuda/data/CudaSwitch.h"

#include <atomic>

namespace vexlar::userplugin {

namespace keys = common::literals_settings_file;

bool userpluginsUseCUDA() {
    // Initialised by the first call and constant from then on, so a later change of the setting
    // has no effect. The setting is read only if cudaUse returns true.
    static bool const use_cuda = common::cudaUse(false) && common::settings_file::instance("").get(
                                                               keys::userplugins_computation_target_device) == "cuda";
    // Logged after the decision, outside the initialisation guard, so that a log callback may ask again.
    static std::atomic_flag announced;
    if (!announced.test_and_set())
        log_info(std::string("Userplugins will use ") + (use_cuda ? "CUDA" : "CPU") + " implementation.");
    return use_cuda;
}

std::shared_ptr<common::VexlarThreadPool> getUserpluginThreadPool() {
    static threads::immortal<common::process_pool> pool([] {
        // Priority, scheduler and cores come from the viewer thread's settings; only the number of
        // workers has a setting of its own.
        auto role = common::thread_role::read(keys::viewer_thread_prio, keys::viewer_thread_sched,
                                              keys::viewer_thread_core_affinity);
        return common::VexlarThreadPool::createThreadPool(
            common::settings_file::instance("").get(keys::userplugin_worker_thread_count), role.priority,
            std::move(role.scheduler), std::move(role.cores), "Userplugin");
    });
    return pool->get();
}

}  // namespace vexlar::userplugin
