#pragma once
// The cube exporter's finishing thread: it completes the session files the exporter has closed.
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/common/thread_role.hpp"
#include "vexlar/data/session_file.hpp"
#include "vexlar/threads/thread.hpp"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vexlar::processing {

// Completes closed session files one after the other on one thread of its own ("SessionWriter", set up with
// `role`), started with the first file and joined when this goes. Safe to use from any thread.
class session_finisher {
public:
    // Told the outcome of the flush of a file before the file is completed.
    using flushed_t = std::function<void(std::exception_ptr failure)>;

    explicit session_finisher(common::thread_role role);
    ~session_finisher();
    session_finisher(session_finisher const&) = delete;
    session_finisher& operator=(session_finisher const&) = delete;

    // Queues the file; its last share is dropped on the finishing thread once it is written.
    void finish(std::shared_ptr<data::SessionFile> file, flushed_t flushed = {});
    // Returns when every file handed over is complete. On the finishing thread, or the writer thread of a file it
    // completes (inside an application callback), it raises exception_invalid_state: the completion could never
    // end.
    void wait_until_idle();
    // Whether `thread` is one that completing the files waits for: the finishing thread, or the writer thread of
    // a file handed over.
    bool waits_for(std::thread::id thread);

private:
    struct queued_file {
        std::shared_ptr<data::SessionFile> file;
        flushed_t flushed;
    };

    void run();
    bool waits_for_locked(std::thread::id thread) const;

    common::thread_role const role;
    threads::mutex mutex;
    threads::condition_variable changed;
    std::deque<queued_file> files;      // guarded by `mutex`
    bool busy = false;                  // a file is being completed; guarded by `mutex`
    std::thread::id completing_writer;  // that file's writer thread; guarded by `mutex`
    bool stopping = false;              // guarded by `mutex`
    threads::thread thread;             // started under `mutex`
};

}  // namespace vexlar::processing
