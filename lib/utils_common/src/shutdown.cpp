#include "vexlar/common/shutdown.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/threads/callbacks.hpp"

namespace vexlar::common {

void shutdown() {
    VexlarThreadPool::closeGlobalInstance();
    VexlarThreadPool::joinAllThreadPools();
    // The pools' last application calls are queued by now; they reach the application before the logger stops.
    threads::stop_delivery();
    get_logger().stop();
}

}  // namespace vexlar::common
