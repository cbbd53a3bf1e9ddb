#include "vexlar/common/shutdown.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/common/thread_pool.hpp"

namespace vexlar::common {

void shutdown() {
    VexlarThreadPool::closeGlobalInstance();
    VexlarThreadPool::joinAllThreadPools();
    get_logger().stop();
}

}  // namespace vexlar::common
