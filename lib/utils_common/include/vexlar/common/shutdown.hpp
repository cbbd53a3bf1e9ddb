#pragma once

namespace vexlar::common {

// Ends the library's background work: closes the global pool (no later task starts it again), joins every
// registered thread pool, delivers the application calls still queued and ends the delivery thread, then stops
// the logger, so that messages of the pools' last tasks are still logged.
void shutdown();

}  // namespace vexlar::common
