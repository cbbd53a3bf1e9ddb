/*
 * Keeps CUDA events in circulation between callers and one worker thread. getEvent takes from the
 * free list or creates an event, releaseEvent queues it, and the worker waits for its completion
 * before putting it back on the free list. One mutex guards both lists, the counter and the stop
 * flag, and is never held during a device call in normal operation. The destructor lets the worker
 * drain the queue before it destroys the free events.
 */
#include "vexlar/cuda/data/CudaEventPool.h"

#include "settings_or_default.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/threads/thread.hpp"
#include "vexlar/common/settings_keys.hpp"
#include "vexlar/common/tools.hpp"
#include "vexlar/device/check.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vexlar::cuda::data {

struct CudaEventPool::impl {
    threads::mutex mutex;
    threads::condition_variable released_or_stopping;
    threads::condition_variable recycled;
    // Counts just the event the worker has taken off `released`, so it is 0 or 1. Waiting for
    // idleness has to check the queue as well.
    std::size_t in_recycling = 0;      // released events not yet free again
    std::deque<cudaEvent_t> released;  // waiting for the worker
    // Grows to the largest number of events in use at once; it is emptied for good only by the
    // destructor.
    std::vector<cudaEvent_t> free;
    bool stopping = false;
    threads::thread worker;

    static void set_up_thread() {
        using namespace common::literals_settings_file;
        common::setOwnThreadName("CUDAEventHandler");
        // Priority is a preference: when it cannot be set, the worker logs a warning and goes on,
        // since without it no event would ever become free.
        try {
            common::setThreadPriority(pthread_self(),
                                      static_cast<unsigned char>(settings_or_default(other_thread_prio)),
                                      settings_or_default(other_thread_sched));
        } catch (...) {
            common::exception_handler("CUDAEventHandler keeps the scheduling it inherited.", common::level::warning,
                                      false);
        }
    }

    void recycle() {
        set_up_thread();
        std::unique_lock lock(mutex);
        while (true) {
            released_or_stopping.wait(lock, [this] { return stopping || !released.empty(); });
            // The stop flag alone does not end the loop; events still queued are recycled first.
            if (released.empty()) return;  // stopping with nothing left
            cudaEvent_t const event = released.front();
            released.pop_front();
            // Counted before the lock is dropped, so wait_for_recycling cannot see an empty queue
            // and a zero count while this event is still pending.
            ++in_recycling;
            // The wait may last as long as the GPU work, and getEvent and releaseEvent must not
            // stall for that time.
            lock.unlock();
            bool const completed = device::event_synchronize(event) == device::success;
            lock.lock();
            if (completed) {
                free.push_back(event);
            } else {
                // An event whose wait failed is destroyed rather than reused. It still leaves the
                // count below, so waiters are not held up by it.
                device::get_last_error();
                device::event_destroy(event);
            }
            --in_recycling;
            if (released.empty() && in_recycling == 0) recycled.notify_all();
        }
    }
};

CudaEventPool& CudaEventPool::getInstance() {
    // Immortal: library threads use it while the process exits.
    static threads::immortal<CudaEventPool> pool;
    return *pool;
}

CudaEventPool::CudaEventPool() : state(std::make_unique<impl>()) {
    // Started last, when the mutex, the lists and the conditions it uses already exist.
    state->worker = threads::thread([this] { state->recycle(); });
}

CudaEventPool::~CudaEventPool() {
    {
        std::lock_guard lock(state->mutex);
        // Set under the mutex so that the worker cannot miss it between testing its condition and
        // going to sleep.
        state->stopping = true;
    }
    state->released_or_stopping.notify_all();
    // After the join no other thread of the pool touches the free list, and every recycled event
    // is in it.
    state->worker.join();
    // At exit the runtime may already be gone; errors have nowhere to go.
    for (cudaEvent_t const event : state->free)
        if (device::event_destroy(event) != device::success) device::get_last_error();
}

cudaEvent_t CudaEventPool::getEvent() {
    {
        std::lock_guard lock(state->mutex);
        if (!state->free.empty()) {
            cudaEvent_t const event = state->free.back();
            state->free.pop_back();
            return event;
        }
    }
    // Only a shortage of memory is worth waiting out; any other failure will not go away.
    constexpr int attempts = 1000;
    cudaEvent_t event = nullptr;
    device::status result = device::success;
    // Up to 1000 tries with a pause of at least 1 ms each, so a lasting shortage is reported after
    // a second or more. The mutex is not held, and other threads can go on releasing events.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        result = device::event_create(&event);
        if (result != device::error_memory_allocation) break;
        device::get_last_error();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // sleep: a retry until device memory is freed
    }
    HSPEX_CUDA_CHECK(result);
    return event;
}

void CudaEventPool::releaseEvent(cudaEvent_t event) {
    {
        std::lock_guard lock(state->mutex);
        state->released.push_back(event);
    }
    state->released_or_stopping.notify_one();
}

void CudaEventPool::wait_for_recycling() {
    std::unique_lock lock(state->mutex);
    // Events that other threads release in the meantime prolong the wait, because the whole queue
    // has to be empty.
    state->recycled.wait(lock, [this] { return state->released.empty() && state->in_recycling == 0; });
}

}  // namespace vexlar::cuda::data
