// The flush protocol of the cube exporter's session files: a frame is reported stored only once a flush has put
// it on disk.
#include "cube_exporter_pimpl.hpp"

#include "vexlar/common/log.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

namespace vexlar::processing {

void CubeExporter::pimpl::flush() {
    {
        lock_t lock(mutex);
        if (settings->get_allow_session_file() && session_file) {
            log_debug("Cube Exporter flushing current session");
            session_file->refuse_on_writer_thread();
            flushed.wait(lock, [&] { return !flushing; });
            if (session_file)
                if (auto const failure = flush_current_locked(lock)) std::rethrow_exception(failure);
        }
    }
    // Waited for without the lock: the finishing thread logs, and a log callback may query this exporter.
    finisher.wait_until_idle();
}

void CubeExporter::pimpl::wait_until_on_disk_locked(lock_t& lock, std::int64_t sequence,
                                                    std::shared_ptr<data::SessionFile>& file) {
    // Refused before the frame waits: on the writer's thread no flush could ever take it.
    file->refuse_on_writer_thread();
    if (file != session_file) {
        // Closed while the frame was queued: the frame waits for that file's flush itself.
        lock.unlock();
        file->flush();
        file.reset();
        return;
    }
    file.reset();  // the exporter holds it too
    unflushed.insert(sequence);
    auto const number = flushes + 1;  // the flush that will take the frame
    auto& outcome = outcomes[number];
    ++outcome.waiting;
    // The frame's turn to flush: the flush that takes it has not begun, and no other flush is under way.
    auto const to_begin = [&] { return !outcome.done && flushes < number && !flushing; };
    auto const longest = std::max(settings->get_max_queue_time(), std::chrono::milliseconds(0));
    flushed.wait_for(lock, longest, [&] { return outcome.done || (to_begin() && unflushed_run_on_locked()); });
    while (!outcome.done) {
        if (to_begin())
            flush_current_locked(lock);
        else
            flushed.wait(lock, [&] { return outcome.done || to_begin(); });
    }
    auto const failure = outcome.failure;
    if (--outcome.waiting == 0) outcomes.erase(number);
    if (failure) std::rethrow_exception(failure);
}

bool CubeExporter::pimpl::unflushed_run_on_locked() const {
    if (unflushed.empty()) return true;
    auto const first = *unflushed.begin();
    // A frame that came after later ones were written waits for nothing below it.
    bool const starts = !flushed_up_to || first <= *flushed_up_to + 1;
    return starts && *unflushed.rbegin() - first + 1 == static_cast<std::int64_t>(unflushed.size());
}

std::uint64_t CubeExporter::pimpl::begin_flush_locked() {
    unflushed.clear();
    return ++flushes;
}

void CubeExporter::pimpl::end_flush_locked(std::uint64_t number, std::exception_ptr failure, std::uint64_t file,
                                           std::optional<std::int64_t> last) {
    if (!failure && last && file == files_started) flushed_up_to = std::max(flushed_up_to.value_or(*last), *last);
    // Kept only for frames that wait for this flush.
    if (auto const waited = outcomes.find(number); waited != outcomes.end()) {
        waited->second.done = true;
        waited->second.failure = failure;
    }
    flushed.notify_all();
}

std::exception_ptr CubeExporter::pimpl::flush_current_locked(lock_t& lock) {
    std::optional<std::int64_t> last;
    if (!unflushed.empty()) last = *unflushed.rbegin();
    auto const number = begin_flush_locked();
    auto const file = files_started;
    auto flushing_file = session_file;
    flushing = true;
    lock.unlock();
    std::exception_ptr failure;
    try {
        if (flushing_file) flushing_file->flush();
    } catch (...) {
        failure = std::current_exception();
    }
    flushing_file.reset();  // not under the lock: the last share completes the file
    lock.lock();
    flushing = false;
    end_flush_locked(number, failure, file, last);
    return failure;
}

void CubeExporter::pimpl::close_session_file_locked() {
    log_debug("Closing previous session...");
    if (unflushed.empty()) {
        finisher.finish(std::move(session_file));
    } else {
        // Frames still waiting for a flush get it from the file they went to.
        auto const number = begin_flush_locked();
        finisher.finish(std::move(session_file), [this, number](std::exception_ptr failure) {
            lock_t lock(mutex);
            end_flush_locked(number, failure, 0, std::nullopt);
        });
    }
    session_file.reset();
}

}  // namespace vexlar::processing
