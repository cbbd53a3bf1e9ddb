#include "vexlar/baltora_common/processing_thread_pool.hpp"

#include "vexlar/common/callback_safe_lock.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"

#include <mutex>

namespace vexlar::baltora_common {

std::shared_ptr<common::VexlarThreadPool> getProcessingThreadPool() {
    get_logger();  // outlives the pool kept below, whose workers may log until it is joined at exit
    static std::mutex mutex;
    static std::shared_ptr<common::VexlarThreadPool> pool;
    common::callback_safe_lock<std::mutex> lock(mutex);  // starting the pool logs
    if (!pool || pool->isJoined())
        pool = common::VexlarThreadPool::createConfiguredThreadPool(
            common::settings_file::instance("").get(common::literals_settings_file::processing_worker_thread_count),
            "Processing");
    return pool;
}

}  // namespace vexlar::baltora_common
