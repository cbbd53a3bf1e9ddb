#include "vexlar/common/shutdown.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/threads/callbacks.hpp"

namespace vexlar::common {

void end_library_threads() {
    VexlarThreadPool::closeGlobalInstance();
    VexlarThreadPool::joinAllThreadPools();
    // The pools' last application calls are queued by now; they reach the application before anything else ends.
    threads::stop_delivery();
}

void shutdown() {
    end_library_threads();
    get_logger().stop();
}

}  // namespace vexlar::common
