// The replay's preloader: reads the stored frames of the session file ahead of use, four at a time over four
// read handles on the processing pool, and keeps up to ten of them ready in file order, starting again at the
// first frame after the last.
#include "context_threads.hpp"
#include "session_replay.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/common/tools.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/threads/future.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <vector>

namespace vexlar::acquisition {

namespace {

using namespace std::chrono_literals;
using measurement_ptr = std::shared_ptr<data::Measurement>;

}  // namespace

void SessionAcquisitionContext::replay::loader() {
    thread_role::other().apply_to_own_thread();
    common::setOwnThreadName("SessionPreloader");
    try {
        preload_queue.set_limit(preload_queue_limit);
        if (frame_count == 0)
            log_warning(translate("The session file holds no stored frames; nothing is replayed."), "hspex_libs");
        // Slot s reads frames s, s + 4, ... and the slots are collected in turn, so frames arrive in file order.
        // A read holds its handle, not the replay: one still running when the preloader ends harms nothing.
        auto const pool = common::VexlarThreadPool::globalInstance();
        std::vector<std::future<measurement_ptr>> reads(read_handles.size());
        std::vector<std::size_t> frame_of(read_handles.size());
        std::size_t next = 0;
        auto const start_read = [&](std::size_t slot) {
            // Shared, as the task is copied; a task the pool drops at its shut-down breaks the promise.
            auto const result = std::make_shared<std::promise<measurement_ptr>>();
            reads[slot] = result->get_future();
            frame_of[slot] = next;
            common::runSingleOnThreadPool(
                [result, handle = read_handles[slot], frame = next] {
                    try {
                        result->set_value(handle->read(frame, data::SessionFile::ReadType::FramesWithoutGaps,
                                                       data::SessionFile::RefType::DontCare));
                    } catch (...) {
                        result->set_exception(std::current_exception());
                    }
                },
                pool, false);
            next = (next + 1) % frame_count;
        };
        if (frame_count != 0)
            for (std::size_t slot = 0; slot < reads.size(); ++slot) start_read(slot);
        std::size_t failures = 0;  // in a row: a round of them ends the preloading
        for (std::size_t slot = 0; frame_count != 0 && preload_queue.wait_for_room();
             slot = (slot + 1) % reads.size()) {
            auto const frame = frame_of[slot];
            measurement_ptr read;
            try {
                read = threads::get_result(reads[slot]);
            } catch (...) {
                common::exception_handler(translate("A frame of the session file cannot be read."),
                                          common::level::error, false, "hspex_libs");
            }
            if (read) {
                failures = 0;
                // Refused only by a closed queue: the loop ends at its next wait.
                if (!preload_queue.push(std::move(read))) continue;
            } else {
                log_warning(format_t(translate("Frame {1} of the session file is skipped.")) % frame, "hspex_libs");
                if (++failures >= frame_count) {
                    log_error(translate("No frame of the session file can be read; the replay stops preloading."),
                              "hspex_libs");
                    break;
                }
            }
            start_read(slot);
        }
    } catch (...) {
        common::exception_handler(translate("The session preloader ended with an error."), common::level::error, false,
                                  "hspex_libs");
    }
    // Waiters for a preloaded measurement give up at once.
    exhausted = true;
    preload_queue.close();
}

std::shared_ptr<data::Measurement> SessionAcquisitionContext::replay::take_preloaded(
    std::function<bool()> const& wanted) {
    while (true) {
        // The end of preloading closes the queue; a change of `wanted` is looked at every 100 ms.
        if (auto taken = preload_queue.pop_until(std::chrono::steady_clock::now() + 100ms)) return std::move(*taken);
        if (exhausted || !wanted()) return nullptr;
    }
}

}  // namespace vexlar::acquisition
