#pragma once
// The process-wide "Processing" pool that runs the CPU-heavy processing work of the Baltora family.
#include "vexlar/common/thread_pool.hpp"

#include <memory>

namespace vexlar::baltora_common {

// The current "Processing" pool, never empty; made from the settings ("processing_thread_count" and the
// processing thread keys) at the first call and again after it was joined. Safe from any thread. Callers
// keep the share only while they queue and wait for their work, and never join it; work on the pool may
// queue work on it and wait for that.
std::shared_ptr<common::VexlarThreadPool> getProcessingThreadPool();

}  // namespace vexlar::baltora_common
