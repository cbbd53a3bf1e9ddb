/*
 * Completes closed session files in order on a background thread. finish queues a file and starts
 * the thread at need; run takes one file at a time, flushes it, reports the outcome and drops it.
 * The queue, busy and stopping share one mutex and one condition variable, which wakes both the
 * thread and those in wait_until_idle.
 */
#include "session_finisher.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/threads/thread.hpp"

#include <algorithm>

namespace vexlar::processing {

session_finisher::session_finisher(common::thread_role role) : role(std::move(role)) {}

session_finisher::~session_finisher() {
    {
        // Set under the mutex, so run cannot miss it between testing its condition and going to
        // sleep. The join comes after the unlock, because run needs the mutex to end.
        std::lock_guard const lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
}

void session_finisher::finish(std::shared_ptr<data::SessionFile> file, flushed_t flushed) {
    {
        std::lock_guard const lock(mutex);
        files.push_back({std::move(file), std::move(flushed)});
        // Under the mutex, so two callers cannot both start a thread.
        if (!thread.joinable()) thread = threads::thread([this] { run(); });
    }
    changed.notify_all();
}

bool session_finisher::waits_for(std::thread::id const thread_id) {
    std::lock_guard const lock(mutex);
    return waits_for_locked(thread_id);
}

bool session_finisher::waits_for_locked(std::thread::id const thread_id) const {
    // The file being completed has left the queue, so its writer is remembered separately.
    return thread_id == thread.get_id() || (busy && thread_id == completing_writer) ||
           std::any_of(files.begin(), files.end(),
                       [&](auto const& queued) { return queued.file->writer_thread() == thread_id; });
}

void session_finisher::wait_until_idle() {
    std::unique_lock lock(mutex);
    // On this thread, or on the writer thread of a file it completes, the completion could never end.
    if (waits_for_locked(std::this_thread::get_id()))
        throw common::exception_invalid_state(
            translate("The exporter cannot wait for its session files on the thread that completes them."), 1);
    // busy counts too: the queue is already empty while the last file is being completed.
    changed.wait(lock, [&] { return files.empty() && !busy; });
}

void session_finisher::run() {
    role.apply_to_own_thread("SessionWriter");
    std::unique_lock lock(mutex);
    while (true) {
        // Files still queued when the exporter goes are completed before the thread ends.
        changed.wait(lock, [&] { return stopping || !files.empty(); });
        // The wait ended with an empty queue, so stopping is set.
        if (files.empty()) return;
        auto [file, flushed] = std::move(files.front());
        files.pop_front();
        // Set under the same lock as the removal, so a waiter never sees the file neither queued
        // nor busy.
        busy = true;
        completing_writer = file->writer_thread();
        lock.unlock();
        std::exception_ptr failure;
        try {
            file->flush();
        } catch (...) {
            // Kept for the callback, which gets null when the flush succeeded.
            failure = std::current_exception();
            common::exception_handler(translate("Could not finish the session file."), common::level::error, false,
                                      "hspex_libs");
        }
        if (flushed) flushed(failure);
        // The last share: the file is completed here, on this thread.
        file.reset();
        lock.lock();
        busy = false;
        completing_writer = {};
        changed.notify_all();
    }
}

}  // namespace vexlar::processing
