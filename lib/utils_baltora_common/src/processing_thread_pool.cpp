#include "vexlar/baltora_common/processing_thread_pool.hpp"

#include "vexlar/common/callback_safe_lock.hpp"
#include "vexlar/common/immortal.hpp"
#include "vexlar/common/settings_file.hpp"

#include <mutex>

namespace vexlar::baltora_common {

std::shared_ptr<common::VexlarThreadPool> getProcessingThreadPool() {
    static std::mutex mutex;
    static common::immortal<std::shared_ptr<common::VexlarThreadPool>> pool;  // read while the process exits
    common::callback_safe_lock<std::mutex> lock(mutex);                       // starting the pool logs
    if (!*pool || (*pool)->isJoined())
        *pool = common::VexlarThreadPool::createConfiguredThreadPool(
            common::settings_file::instance("").get(common::literals_settings_file::processing_worker_thread_count),
            "Processing");
    return *pool;
}

}  // namespace vexlar::baltora_common
