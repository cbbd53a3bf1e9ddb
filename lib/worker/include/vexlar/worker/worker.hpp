#pragma once
// A pipeline in the background: measurements from an acquisition context, from the application or from the
// frames of session files are numbered in arrival order, processed, exported and viewed on two bounded
// stages ("MandatoryWorkers" and "SupplementaryWorkers") and handed back strictly in that order.
// Every operation may be called from any thread at any time; results can be taken while a context is swapped.
#include "vexlar/common/translate.hpp"
#include "vexlar/userplugin/output.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace vexlar::data {
class Measurement;
class SessionFile;
}  // namespace vexlar::data
namespace vexlar::acquisition {
class GenericAcquisitionContext;
}

namespace vexlar::processing {

class ProcessingContext;
class SingleExporter;
class Viewer;

// The bounds of a worker and where it may drop work. A stage or output size of 0 needs its drop flag.
struct WorkerSettings {
    std::uint64_t input_queue_size = 0;          // entries the input list may hold; a further ingest is refused
    std::uint64_t mandatory_queue_size = 0;      // threads and slots of the first stage
    std::uint64_t supplementary_queue_size = 0;  // threads and slots of the second stage
    std::uint64_t output_queue_size = 0;         // results that may wait for the application
    bool can_skip_measurements = false;          // a full first stage skips the measurement's first-stage tasks
    bool can_skip_supplementary = false;         // a full second stage skips the second-stage tasks
    bool can_drop_results = false;               // a full output drops the arriving result
};

class Worker {
public:
    // One measurement on its way, and the result handed out.
    struct workerItem {
        std::uint64_t id = 0;  // arrival number, from 0, never reset
        std::shared_ptr<data::Measurement> measurement;
        std::vector<userplugin::output_t> views;
        // 0 ok, 1 processing failed, 2 export failed, 3 view failed, 4 a full stage skipped its tasks: the
        // first or second stage at dispatch, or the second when the first stage hands the item over (a
        // failure of the first stage keeps its own status then).
        int status = 0;
        // The text of the failure that set the status, when it raised one (naming the file and the reason).
        std::optional<message_t> reason;
    };

    // A snapshot; each count is read under its own lock, so they need not agree with each other.
    struct workerState {
        std::uint64_t measurementsInQueue = 0;
        std::uint64_t sessionFilesInQueue = 0;
        std::uint64_t framesInQueue = 0;  // measurements plus the whole frame lists of the session files
        std::uint64_t measurementsBeingProcessed = 0;
        std::uint64_t resultsInQueue = 0;
        bool hasAcquisitionContext = false;
        bool isProcessing = false;
    };

    // What became of the work since construction, by cause. Every numbered measurement ends exactly once:
    // handed out, dropped at the output, discarded by a drop, a swap or a give-up, or given up at destruction.
    struct workerCounts {
        std::uint64_t ingests_refused = 0;
        std::uint64_t first_stage_skipped = 0;
        std::uint64_t second_stage_skipped_at_dispatch = 0;
        std::uint64_t second_stage_skipped_at_handover = 0;
        std::uint64_t results_dropped_at_output = 0;
        std::uint64_t input_entries_discarded = 0;
        std::uint64_t results_discarded = 0;
        std::uint64_t items_given_up = 0;
        std::uint64_t numbered = 0;
        std::uint64_t handed_out = 0;
    };

    using statistics_clock = std::function<std::chrono::system_clock::time_point()>;

    // Paused, without contexts. Refuses with exception_invalid_argument a null settings pointer, a stage size of
    // 0 without its skip flag, a stage size above VexlarThreadPool::max_thread_count and an output size of 0
    // without can_drop_results. The threads of the stages and the coordinator take the thread settings as
    // they are now. The statistics read
    // `clock` (the system clock when empty).
    explicit Worker(std::shared_ptr<WorkerSettings const> settings, statistics_clock clock = {});
    // Drops everything queued and returns when no thread of the worker runs any more. Called on one of the
    // worker's own threads (an application callback dropping the last share), it returns at once and a helper
    // thread completes the teardown once that thread has left the worker.
    ~Worker();
    Worker(Worker const&) = delete;
    Worker& operator=(Worker const&) = delete;

    std::shared_ptr<WorkerSettings const> getSettings() const;
    std::uint64_t getOutQueueSize() const;
    std::uint64_t getOutQueueUsed() const;
    std::shared_ptr<workerState> getState() const;
    workerCounts getCounts() const;
    bool isProcessing() const;
    bool isProcessingMandatory() const;
    bool hasAcquisitionContext() const;
    // Of the session file at the head of the input list: the share of its frames taken; -1.0 when none heads it.
    double getSessionProgress() const;

    void startProcessing();
    // Pauses; nothing queued is dropped.
    void stopProcessing();

    // False (the input list unchanged) when the input list is full.
    [[nodiscard]] bool ingestMeasurement(std::shared_ptr<data::Measurement> measurement);
    // `selection` is a range selection of frame numbers ("all" for every frame); its parse errors raise
    // before anything is queued.
    [[nodiscard]] bool ingestSessionFile(std::shared_ptr<data::SessionFile> session_file, std::string selection);

    bool hasNextResult() const;
    // Raises exception_invalid_argument when the deadline passes first or the worker stops meanwhile.
    std::shared_ptr<workerItem> getNextResult(std::chrono::steady_clock::time_point deadline);
    // Drops the input list, waits for the stages and drops the results; the processing switch stays.
    void dropAllQueued();

    // Each pauses, drops everything queued, replaces the context, rebuilds the task lists and restores the switch.
    void setAcquisitionContext(std::shared_ptr<acquisition::GenericAcquisitionContext> context);
    void setProcessingContext(std::shared_ptr<ProcessingContext> context);
    void setExporter(std::shared_ptr<SingleExporter> exporter);
    void setViewer(std::shared_ptr<Viewer> viewer);

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::processing
