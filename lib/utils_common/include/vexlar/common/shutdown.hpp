#pragma once

namespace vexlar::common {

// Ends the library's threads: closes the global pool (no later task starts it again), joins every registered
// thread pool, then delivers the application calls still queued and ends the delivery thread. The logger stays
// on: the exit handler ends the threads this way too.
void end_library_threads();

// Ends the library's background work: its threads (end_library_threads), then the logger, so that messages of the
// pools' last tasks are still logged.
void shutdown();

}  // namespace vexlar::common
