// The replay's preloader: reads the stored frames of the session file ahead of use, four at a time over
// four read handles, and keeps up to ten of them ready in file order, starting again at the first frame
// after the last.
#include "context_threads.hpp"
#include "session_replay.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/tools.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"

#include <chrono>
#include <thread>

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
        if (frame_count == 0) {
            log_warning(translate("The session file holds no stored frames; nothing is replayed."), "hspex_libs");
            exhausted = true;
            return;
        }
        // Slot s reads frames s, s + 4, ... and the slots are collected in turn, so frames arrive in file order.
        std::vector<std::future<measurement_ptr>> reads(read_handles.size());
        std::vector<std::size_t> frame_of(read_handles.size());
        std::size_t next = 0;
        auto start_read = [&](std::size_t slot) {
            frame_of[slot] = next;
            reads[slot] = std::async(std::launch::async, [handle = read_handles[slot], frame = next] {
                return handle->read(frame, data::SessionFile::ReadType::FramesWithoutGaps,
                                    data::SessionFile::RefType::DontCare);
            });
            next = (next + 1) % frame_count;
        };
        for (std::size_t slot = 0; slot < reads.size(); ++slot) start_read(slot);
        std::size_t failures = 0;  // in a row
        std::size_t slot = 0;
        while (!stop_preloader) {
            if (preload_queue.size() >= preload_queue.limit()) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            measurement_ptr read;
            try {
                read = reads[slot].get();
            } catch (...) {
                common::exception_handler(translate("A frame of the session file cannot be read."),
                                          common::level::error, false, "hspex_libs");
            }
            if (read) {
                failures = 0;
                preload_queue.push(std::move(read));
            } else {
                log_warning(format_t(translate("Frame {1} of the session file is skipped.")) % frame_of[slot],
                            "hspex_libs");
                if (++failures >= frame_count) {
                    log_error(translate("No frame of the session file can be read; the replay stops preloading."),
                              "hspex_libs");
                    exhausted = true;
                    break;
                }
                // A short pause, so that a damaged file is not read in a tight loop.
                std::this_thread::sleep_for(10ms);
            }
            start_read(slot);
            slot = (slot + 1) % reads.size();
        }
        // The reads still in flight end with their futures; their measurements are discarded.
    } catch (...) {
        exhausted = true;
        common::exception_handler(translate("The session preloader ended with an error."), common::level::error,
                                  false, "hspex_libs");
    }
}

std::shared_ptr<data::Measurement> SessionAcquisitionContext::replay::take_preloaded(
    std::function<bool()> const& wanted) {
    while (true) {
        if (auto taken = preload_queue.pop_until(std::chrono::steady_clock::now() + 100ms)) return std::move(*taken);
        if (exhausted || !wanted()) return nullptr;
    }
}

}  // namespace vexlar::acquisition
