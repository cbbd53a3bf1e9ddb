/*
 * Gives access to the "Processing" thread pool through one function-local static holder, so
 * concurrent first calls still construct a single holder. Its factory takes the worker count from
 * the settings when it runs.
 */
#include "vexlar/baltora_common/processing_thread_pool.hpp"

#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/process_pool.hpp"
#include "vexlar/common/settings_file.hpp"

namespace vexlar::baltora_common {

std::shared_ptr<common::VexlarThreadPool> getProcessingThreadPool() {
    static threads::immortal<common::process_pool> pool([] {
        return common::VexlarThreadPool::createConfiguredThreadPool(
            common::settings_file::instance("").get(common::literals_settings_file::processing_worker_thread_count),
            "Processing");
    });
    return pool->get();
}

}  // namespace vexlar::baltora_common
