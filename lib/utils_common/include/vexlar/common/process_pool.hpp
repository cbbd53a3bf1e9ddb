#pragma once
// A process-wide thread pool that a shut-down may join and a later initialisation needs again.
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/threads/mutex.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vexlar::common {

// Made on first use and made anew once a shut-down joined it. Keep it in a threads::immortal: library threads take it
// while the process exits. Making a pool logs, so the lock holds application callbacks until it is released; a
// failure leaves the pool unmade for the next call.
class process_pool {
public:
    explicit process_pool(std::function<std::shared_ptr<VexlarThreadPool>()> make) : make(std::move(make)) {}

    std::shared_ptr<VexlarThreadPool> get() {
        threads::callback_safe_lock<threads::mutex> const lock(mutex);
        if (!pool || pool->isJoined()) pool = make();
        return pool;
    }

private:
    std::function<std::shared_ptr<VexlarThreadPool>()> const make;
    threads::mutex mutex;
    std::shared_ptr<VexlarThreadPool> pool;
};

}  // namespace vexlar::common
