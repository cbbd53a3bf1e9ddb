#include "worker_doubles.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/data/session_file.hpp"

#include "hspex_test/calling_sink.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/eventually.hpp"
#include "hspex_test/gate.hpp"
#include "hspex_test/process_threads.hpp"
#include "hspex_test/refusal.hpp"
#include "hspex_test/watchdog.hpp"
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/threads/thread.hpp"

#include <fstream>
#include <future>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;
using common::level;
using hspex_test::eventually;
using hspex_test::gate;
using hspex_test::scoped_calling_sink;
using hspex_test::scoped_capture;

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override { set_global_loglevel(level::debug); }
};

std::chrono::steady_clock::time_point in(std::chrono::milliseconds span) {
    return std::chrono::steady_clock::now() + span;
}

// A session file of `count` frames named "f0" ... at `path`.
std::shared_ptr<data::SessionFile> session_of(fs::path const& path, unsigned count) {
    {
        data::SessionFile written(path, data::SessionFile::IOmode::Create, {});
        for (unsigned i = 0; i < count; ++i) {
            auto shot = measurement("calib_A", "f" + std::to_string(i));
            shot->set_sequenceNo(i);
            EXPECT_TRUE(written.write(shot));
        }
    }
    return std::make_shared<data::SessionFile>(path, data::SessionFile::IOmode::Read,
                                               data::SessionFile::session_file_settings_t{});
}

TEST_F(WorkerTest, APausedWorkerKeepsItsInput) {
    Worker worker(worker_settings({2, 1, 1, 4, false, false, false}));
    EXPECT_TRUE(worker.ingestMeasurement(frame(1)));
    EXPECT_TRUE(worker.ingestMeasurement(frame(2)));
    EXPECT_FALSE(worker.ingestMeasurement(frame(3)));
    auto const state = worker.getState();
    EXPECT_EQ(state->measurementsInQueue, 2u);
    EXPECT_EQ(state->sessionFilesInQueue, 0u);
    EXPECT_EQ(state->framesInQueue, 2u);
    EXPECT_EQ(state->measurementsBeingProcessed, 0u);
    EXPECT_EQ(state->resultsInQueue, 0u);
    EXPECT_FALSE(state->hasAcquisitionContext);
    EXPECT_FALSE(state->isProcessing);
    EXPECT_EQ(worker.getSessionProgress(), -1.0);
    EXPECT_FALSE(worker.isProcessingMandatory());
    EXPECT_FALSE(worker.hasNextResult());
    EXPECT_EQ(worker.getCounts().ingests_refused, 1u);
}

TEST_F(WorkerTest, WithoutTasksMeasurementsComeOutInArrivalOrder) {
    Worker worker(worker_settings(roomy));
    std::vector<measurement_ptr> const shots{frame(1), frame(2), frame(3)};
    scoped_capture capture;
    worker.startProcessing();
    for (auto const& shot : shots) ASSERT_TRUE(worker.ingestMeasurement(shot));
    auto const results = take(worker, 3);
    EXPECT_EQ(ids_of(results), (std::vector<std::uint64_t>{0, 1, 2}));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i]->measurement, shots[i]);
        EXPECT_EQ(results[i]->status, 0);
        EXPECT_TRUE(results[i]->views.empty());
    }
    EXPECT_EQ(count_logged(capture.entries(), "Worker: Nothing to do - no tasks!"), 3u);
    EXPECT_TRUE(logged(capture.entries(), level::debug, "Worker: Returning result with item id: 2"));

    auto const deadline = in(200ms);
    hspex_test::expect_refused<common::exception_invalid_argument>([&] { (void)worker.getNextResult(deadline); },
                                                                   "No measurement ready - timeout hit");
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);

    ASSERT_TRUE(worker.ingestMeasurement(frame(4)));
    ASSERT_TRUE(eventually([&] { return worker.hasNextResult(); }));
    EXPECT_EQ(worker.getNextResult(in(-1s))->id, 3u) << "a waiting result is returned past the deadline";
}

TEST_F(WorkerTest, ASessionFileYieldsTheSelectedFrames) {
    auto const folder = scratch("worker_session");
    auto const session = session_of(folder / "ten.vx3s", 10);
    Worker worker(worker_settings(roomy));
    ASSERT_TRUE(worker.ingestSessionFile(session, "1,3,5"));
    auto const state = worker.getState();
    EXPECT_EQ(state->sessionFilesInQueue, 1u);
    EXPECT_EQ(state->framesInQueue, 3u);
    EXPECT_EQ(worker.getSessionProgress(), 0.0);

    hspex_test::expect_refused<common::exception_invalid_argument>(
        [&] { (void)worker.ingestSessionFile(session, "x"); }, "can't parse range selection string");
    EXPECT_EQ(worker.getState()->sessionFilesInQueue, 1u) << "the input stays as it was";
    ASSERT_TRUE(worker.ingestSessionFile(session, "")) << "an empty selection is accepted";

    worker.startProcessing();
    auto const results = take(worker, 3);
    std::vector<std::uint32_t> frames;
    for (auto const& result : results) frames.push_back(result->measurement->get_sequenceNo());
    EXPECT_EQ(frames, (std::vector<std::uint32_t>{1, 3, 5}));
    EXPECT_TRUE(eventually([&] { return worker.getState()->sessionFilesInQueue == 0; }));
    EXPECT_EQ(worker.getSessionProgress(), -1.0);
    EXPECT_FALSE(worker.hasNextResult()) << "the empty selection yields nothing";
}

TEST_F(WorkerTest, RefusesBoundsThatCouldWaitForEver) {
    struct case_t {
        WorkerSettings settings;
        std::string setting;
    };
    for (case_t const& refused : {case_t{{1, 0, 1, 1, false, false, false}, "mandatory_queue_size"},
                                  case_t{{1, 1, 0, 1, false, false, false}, "supplementary_queue_size"},
                                  case_t{{1, 1, 1, 0, false, false, false}, "output_queue_size"}}) {
        hspex_test::expect_refused<common::exception_invalid_argument>(
            [&] { Worker{worker_settings(refused.settings)}; },
            "The worker setting " + refused.setting + " is 0 while nothing may be skipped there.");
    }
    EXPECT_THROW(Worker{nullptr}, common::exception_invalid_argument);
}

// Regression: 2^31 and 2^32 became a negative or no slot count, and the pool was cut to its limit silently.
TEST_F(WorkerTest, RefusesStagesLargerThanAPool) {
    std::uint64_t const limit = common::VexlarThreadPool::max_thread_count;
    struct case_t {
        WorkerSettings settings;
        std::string text;
    };
    auto const above = [&](char const* setting, std::uint64_t size) {
        return "The worker setting " + std::string(setting) + " is " + std::to_string(size) + ", above the limit of " +
               std::to_string(limit) + " threads.";
    };
    for (case_t const& refused :
         {case_t{{1, limit + 1, 1, 1, false, false, false}, above("mandatory_queue_size", limit + 1)},
          case_t{{1, 1ull << 31, 1, 1, true, true, true}, above("mandatory_queue_size", 1ull << 31)},
          case_t{{1, 1, 1ull << 32, 1, true, true, true}, above("supplementary_queue_size", 1ull << 32)}}) {
        hspex_test::expect_refused<common::exception_invalid_argument>(
            [&] { Worker{worker_settings(refused.settings)}; }, refused.text);
    }
    Worker const largest(worker_settings({1, limit, 1, 1, false, false, false}));
    EXPECT_EQ(largest.getSettings()->mandatory_queue_size, limit);
}

// Deadlines of results run on the steady clock, which no change of the wall clock moves.
static_assert(std::is_invocable_v<decltype(&Worker::getNextResult), Worker&, std::chrono::steady_clock::time_point>);
static_assert(!std::is_invocable_v<decltype(&Worker::getNextResult), Worker&, std::chrono::system_clock::time_point>);

TEST_F(WorkerTest, AStageWithoutSlotsSkipsEveryMeasurement) {
    Worker worker(worker_settings({4, 0, 1, 4, true, false, false}));
    auto const exporter = std::make_shared<exporter_double>();
    worker.setExporter(exporter);
    worker.startProcessing();
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(worker.ingestMeasurement(frame(i)));
    for (auto const& result : take(worker, 3)) EXPECT_EQ(result->status, 4);
    EXPECT_EQ(exporter->calls.load(), 0);
    EXPECT_EQ(worker.getCounts().first_stage_skipped, 3u);
}

// An exporter whose export of one frame waits at `release`.
struct blocking_export {
    gate release, started;
    std::shared_ptr<exporter_double> exporter = std::make_shared<exporter_double>();

    explicit blocking_export(std::uint64_t blocked_frame) {
        exporter->behaviour = [this, blocked_frame](data::Measurement const& shot) {
            if (shot.getFrameID() == blocked_frame) {
                started.open();
                release.pass();
            }
            return true;
        };
    }
};

// Frame 0 is exported until `release` opens, and the coordinator waits for a slot for frame 1 (id 1).
struct waiting_for_a_slot : blocking_export {
    explicit waiting_for_a_slot(Worker& worker) : blocking_export(0) {
        worker.setExporter(exporter);
        worker.startProcessing();
        EXPECT_TRUE(worker.ingestMeasurement(frame(0)));
        started.pass();
        EXPECT_TRUE(worker.ingestMeasurement(frame(1)));
        EXPECT_TRUE(eventually([&] { return worker.getCounts().numbered == 2; }));
    }
};

// Regression: the coordinator held the input lock while it waited for a slot, so ingests waited with it.
TEST_F(WorkerTest, IngestsAnswerWhileTheCoordinatorWaitsForASlot) {
    Worker worker(worker_settings({2, 1, 1, 4, false, false, false}));
    waiting_for_a_slot waiting(worker);
    auto const answers = hspex_test::within_watchdog<std::vector<bool>>([&] {
        return std::vector<bool>{worker.ingestMeasurement(frame(2)), worker.ingestMeasurement(frame(3)),
                                 worker.ingestMeasurement(frame(4))};
    });
    EXPECT_EQ(answers, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(worker.getState()->measurementsInQueue, 2u);
    EXPECT_EQ(worker.getSessionProgress(), -1.0);
    waiting.release.open();
    EXPECT_EQ(ids_of(take(worker, 4)), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// A drop ends the coordinator's wait for a slot, discards id 1 and counts it, then waits for id 0.
TEST_F(WorkerTest, ADropAccountsForTheMeasurementOfTheCycleUnderWay) {
    Worker worker(worker_settings({2, 1, 1, 4, false, false, false}));
    waiting_for_a_slot waiting(worker);
    auto dropped = std::async(std::launch::async, [&] { worker.dropAllQueued(); });
    EXPECT_TRUE(eventually([&] { return worker.getCounts().results_discarded == 1; })) << "id 1 gave up its wait";
    EXPECT_EQ(dropped.wait_for(0s), std::future_status::timeout) << "the drop waits for id 0";
    waiting.release.open();
    dropped.get();
    EXPECT_EQ(worker.getCounts().results_discarded, 2u);
    EXPECT_EQ(waiting.exporter->calls.load(), 1) << "id 1 never ran";
    EXPECT_FALSE(worker.hasNextResult());
    ASSERT_TRUE(worker.ingestMeasurement(frame(2)));
    EXPECT_EQ(worker.getNextResult(in(5s))->id, 2u);
}

TEST_F(WorkerTest, AFullFirstStageSkipsTheArrivingMeasurement) {
    Worker worker(worker_settings({4, 1, 1, 4, true, false, false}));
    blocking_export blocking(10);
    worker.setExporter(blocking.exporter);
    scoped_capture capture;
    worker.startProcessing();
    ASSERT_TRUE(worker.ingestMeasurement(frame(10)));
    blocking.started.pass();
    ASSERT_TRUE(worker.ingestMeasurement(frame(11)));
    ASSERT_TRUE(eventually([&] { return worker.getCounts().first_stage_skipped == 1; }));
    blocking.release.open();
    auto const results = take(worker, 2);
    EXPECT_EQ(ids_of(results), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(results[0]->status, 0);
    EXPECT_EQ(results[1]->status, 4);
    EXPECT_TRUE(logged(capture.entries(), level::warning, "Worker dropped frame 11! Processing queue full!"));
}

// A second stage of processing whose cube waits at `release` for frame 0.
struct slow_second_stage {
    hooked_processing processing;
    gate release, started;

    slow_second_stage() {
        processing.product->cubalize_raw_hook = [this](measurement_ptr& shot, auto) {
            if (shot->getFrameID() == 0) {
                started.open();
                release.pass();
            }
        };
    }
};

TEST_F(WorkerTest, AFullSecondStageAtDispatchSkipsWithStatus4) {
    slow_second_stage slow;
    Worker worker(worker_settings({4, 1, 1, 4, false, true, false}));
    worker.setProcessingContext(slow.processing.context);
    scoped_capture capture;
    worker.startProcessing();
    ASSERT_TRUE(worker.ingestMeasurement(frame(0)));
    slow.started.pass();
    ASSERT_TRUE(worker.ingestMeasurement(frame(1)));
    ASSERT_TRUE(eventually([&] { return worker.getOutQueueUsed() == 1; }));
    EXPECT_FALSE(worker.hasNextResult()) << "id 0 is still on its stage";
    slow.release.open();
    auto const results = take(worker, 2);
    EXPECT_EQ(ids_of(results), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(results[1]->status, 4);
    EXPECT_EQ(worker.getCounts().second_stage_skipped_at_dispatch, 1u);
    EXPECT_TRUE(logged(capture.entries(), level::warning, "Worker dropped frame 1! Processing queue full!"));
}

// The first stage exports (a cube exporter without full export), the second processes.
struct two_stages {
    slow_second_stage slow;
    std::shared_ptr<cube_exporter_double> exporter = std::make_shared<cube_exporter_double>(false);

    void set_on(Worker& worker) {
        worker.setProcessingContext(slow.processing.context);
        worker.setExporter(exporter);
    }
};

// The same skip reads the same at dispatch and at hand-over.
TEST_F(WorkerTest, AFullSecondStageAtHandOverSkipsWithStatus4) {
    two_stages stages;
    Worker worker(worker_settings({4, 1, 1, 4, false, true, false}));
    stages.set_on(worker);
    scoped_capture capture;
    worker.startProcessing();
    ASSERT_TRUE(worker.ingestMeasurement(frame(0)));
    stages.slow.started.pass();
    ASSERT_TRUE(worker.ingestMeasurement(frame(1)));
    ASSERT_TRUE(eventually([&] { return worker.getOutQueueUsed() == 1; }));
    EXPECT_FALSE(worker.hasNextResult());
    stages.slow.release.open();
    auto const results = take(worker, 2);
    EXPECT_EQ(ids_of(results), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(results[0]->status, 0);
    EXPECT_EQ(results[1]->status, 4);
    EXPECT_TRUE(logged(capture.entries(), level::debug, "Worker skipping supplementary tasks for work item 1"));
    EXPECT_EQ(worker.getCounts().second_stage_skipped_at_handover, 1u);
}

// Regression: id 0 finishing its second stage while id 1 fills an output of one waited for room that only its
// own hand-out could make.
TEST_F(WorkerTest, TheResultDueNextNeverWaitsForRoom) {
    two_stages stages;
    auto worker = std::make_unique<Worker>(worker_settings({4, 1, 1, 1, false, true, false}));
    stages.set_on(*worker);
    worker->startProcessing();
    ASSERT_TRUE(worker->ingestMeasurement(frame(0)));
    stages.slow.started.pass();
    ASSERT_TRUE(worker->ingestMeasurement(frame(1)));
    ASSERT_TRUE(eventually([&] { return worker->getOutQueueUsed() == 1; }));
    stages.slow.release.open();
    ASSERT_TRUE(eventually([&] { return worker->getOutQueueUsed() == 2; })) << "id 0 enters the full output";
    EXPECT_EQ(ids_of(take(*worker, 2, 2s)), (std::vector<std::uint64_t>{0, 1}));
    auto const started = std::chrono::steady_clock::now();
    hspex_test::within_watchdog<int>([&] {
        worker.reset();
        return 0;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(WorkerTest, AFullOutputDropsTheArrivingResult) {
    Worker worker(worker_settings({4, 1, 1, 1, false, false, true}));
    scoped_capture capture;
    worker.startProcessing();
    ASSERT_TRUE(worker.ingestMeasurement(frame(20)));
    ASSERT_TRUE(worker.ingestMeasurement(frame(21)));
    ASSERT_TRUE(eventually([&] { return worker.getCounts().results_dropped_at_output == 1; }));
    EXPECT_EQ(worker.getOutQueueUsed(), 1u);
    EXPECT_TRUE(logged(capture.entries(), level::warning, "Worker dropped measurement 21 - output queue is full!"));
    EXPECT_EQ(worker.getNextResult(in(1s))->id, 0u);
    ASSERT_TRUE(worker.ingestMeasurement(frame(22)));
    EXPECT_EQ(worker.getNextResult(in(5s))->id, 2u);
    EXPECT_EQ(worker.getCounts().results_dropped_at_output, 1u);
}

TEST_F(WorkerTest, ErrorsOnTheWayAreLoggedAndTheWorkGoesOn) {
    auto const acquisition = std::make_shared<acquisition_double>();
    acquisition->fail_next(2);
    auto const exporter = std::make_shared<exporter_double>();
    exporter->behaviour = [](data::Measurement const& shot) -> bool {
        if (shot.getFrameID() == 2) throw std::runtime_error("disk gone");
        return true;
    };
    Worker worker(worker_settings({0, 1, 1, 4, false, false, false}));
    worker.setAcquisitionContext(acquisition);
    worker.setExporter(exporter);
    scoped_capture capture;
    worker.startProcessing();
    for (std::uint64_t i = 1; i <= 3; ++i) acquisition->deliver(frame(i));
    auto const results = take(worker, 3);
    EXPECT_EQ(results[0]->status, 0);
    EXPECT_EQ(results[1]->status, 2);
    EXPECT_EQ(results[2]->status, 0);
    EXPECT_TRUE(
        logged(capture.entries(), level::error, "Worker: Error occured while exporting measurement: disk gone"));
    EXPECT_TRUE(std::ranges::any_of(capture.entries(), [](auto const& entry) {
        return entry.level == level::error &&
               entry.text.starts_with("Worker: could not take a measurement from the acquisition context.");
    }));
}

TEST_F(WorkerTest, AnUnreadableFrameCountsAsTaken) {
    auto const folder = scratch("worker_damaged");
    auto const path = folder / "three.vx3s";
    session_of(path, 3);
    {
        // Garbage over the second frame's measurement record (each begins with its identifier "VX3E").
        std::fstream bytes(path, std::ios::in | std::ios::out | std::ios::binary);
        std::string const content((std::istreambuf_iterator<char>(bytes)), std::istreambuf_iterator<char>());
        auto const second = content.find("VX3E", content.find("VX3E") + 1);
        ASSERT_NE(second, std::string::npos);
        bytes.seekp(static_cast<std::streamoff>(second));
        bytes << std::string(64, 'x');
    }
    auto const session = std::make_shared<data::SessionFile>(path, data::SessionFile::IOmode::Read,
                                                             data::SessionFile::session_file_settings_t{});
    Worker worker(worker_settings(roomy));
    scoped_capture capture;
    ASSERT_TRUE(worker.ingestSessionFile(session, "all"));
    ASSERT_TRUE(worker.ingestMeasurement(frame(7)));
    worker.startProcessing();
    auto const results = take(worker, 3);
    EXPECT_EQ(results[0]->measurement->get_sequenceNo(), 0u);
    EXPECT_EQ(results[1]->measurement->get_sequenceNo(), 2u);
    EXPECT_EQ(results[2]->measurement->getFrameID(), 7u) << "the entry behind the file still comes";
    EXPECT_EQ(ids_of(results), (std::vector<std::uint64_t>{0, 1, 2})) << "an unread frame gets no id";
    EXPECT_TRUE(logged(capture.entries(), level::error, "Worker: could not read frame 1 of a session file."));
}

// After stopProcessing at most the measurement of the cycle under way is still taken; the acquired and the
// ingested ones wait, and after the start the ids go on where they were.
TEST_F(WorkerTest, APauseHoldsTheInputAndKeepsTheResults) {
    auto const acquisition = std::make_shared<acquisition_double>();
    Worker worker(worker_settings(roomy));
    worker.setAcquisitionContext(acquisition);
    worker.startProcessing();
    ASSERT_TRUE(worker.ingestMeasurement(frame(1)));
    acquisition->deliver(frame(2));
    ASSERT_TRUE(eventually([&] { return worker.getOutQueueUsed() == 2; }));
    worker.stopProcessing();
    ASSERT_TRUE(worker.ingestMeasurement(frame(3)));
    acquisition->deliver(frame(4));
    acquisition->deliver(frame(5));
    EXPECT_EQ(ids_of(take(worker, 2)), (std::vector<std::uint64_t>{0, 1})) << "waiting results are still handed out";
    std::vector<item_ptr> results;
    try {
        for (;;) results.push_back(worker.getNextResult(in(300ms)));
    } catch (common::exception_invalid_argument const&) {}
    EXPECT_LE(results.size(), 1u) << "only the cycle under way may take one";
    EXPECT_EQ(worker.getCounts().numbered, 2 + results.size());
    EXPECT_EQ(worker.getState()->measurementsInQueue, 1u);
    EXPECT_EQ(acquisition->waiting(), 2 - results.size());
    worker.startProcessing();
    for (auto const& result : take(worker, 3 - results.size())) results.push_back(result);
    EXPECT_EQ(ids_of(results), (std::vector<std::uint64_t>{2, 3, 4}));
}

TEST_F(WorkerTest, ASwapDropsWhatIsQueuedAndGoesOnNumbering) {
    Worker worker(worker_settings(roomy));
    worker.setExporter(std::make_shared<exporter_double>());
    worker.startProcessing();
    ASSERT_TRUE(worker.ingestMeasurement(frame(1)));
    ASSERT_TRUE(worker.ingestMeasurement(frame(2)));
    ASSERT_TRUE(eventually([&] { return worker.getOutQueueUsed() == 2; }));
    worker.setExporter(nullptr);
    EXPECT_TRUE(worker.isProcessing());
    auto const state = worker.getState();
    EXPECT_EQ(state->resultsInQueue, 0u);
    EXPECT_EQ(state->measurementsInQueue, 0u);
    EXPECT_FALSE(worker.isProcessingMandatory());
    ASSERT_TRUE(worker.ingestMeasurement(frame(3)));
    EXPECT_EQ(worker.getNextResult(in(5s))->id, 2u);
    EXPECT_EQ(worker.getCounts().results_discarded, 2u);
}

TEST_F(WorkerTest, AnAcquisitionContextFeedsAWorkerThatTakesNoInput) {
    auto const acquisition = std::make_shared<acquisition_double>();
    hooked_processing processing;
    gate release, started;
    processing.product->cubalize_raw_hook = [&](measurement_ptr& shot, auto) {
        if (shot->getFrameID() == 4) {
            started.open();
            release.pass();
        }
    };
    Worker worker(worker_settings({0, 1, 1, 4, false, false, false}));
    worker.setAcquisitionContext(acquisition);
    worker.setProcessingContext(processing.context);
    EXPECT_TRUE(worker.hasAcquisitionContext());
    EXPECT_FALSE(worker.ingestMeasurement(frame(9)));
    worker.startProcessing();
    for (std::uint64_t i = 1; i <= 3; ++i) acquisition->deliver(frame(i));
    auto const results = take(worker, 3);
    EXPECT_EQ(ids_of(results), (std::vector<std::uint64_t>{0, 1, 2}));
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(results[i]->measurement->getFrameID(), i + 1);

    acquisition->deliver(frame(4));
    started.pass();
    auto dropped = std::async(std::launch::async, [&] { worker.dropAllQueued(); });
    EXPECT_EQ(dropped.wait_for(100ms), std::future_status::timeout) << "the drop waits for the running task";
    release.open();
    dropped.get();
    EXPECT_EQ(worker.getState()->measurementsBeingProcessed, 0u);
    EXPECT_EQ(worker.getOutQueueUsed(), 0u);
    EXPECT_TRUE(worker.isProcessing());
}

// A log line on the coordinator (no tasks) and one on a first-stage thread (an exporter) call back into the
// worker: a drop, a setter and an ingest from inside the callback all return.
TEST_F(WorkerTest, LogCallbacksOnTheWorkersThreadsMayCallBackIntoIt) {
    for (bool const on_stage : {false, true}) {
        Worker worker(worker_settings(roomy));
        if (on_stage) worker.setExporter(std::make_shared<exporter_double>());
        std::promise<bool> called;
        std::atomic<bool> once{false};
        scoped_calling_sink const sink(on_stage ? "Worker: apply exporter to 0" : "Worker: Nothing to do - no tasks!",
                                       [&] {
                                           if (once.exchange(true)) return;
                                           worker.dropAllQueued();
                                           worker.setViewer(nullptr);
                                           called.set_value(worker.ingestMeasurement(frame(9)));
                                       });
        worker.startProcessing();
        ASSERT_TRUE(worker.ingestMeasurement(frame(0)));
        auto answer = called.get_future();
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(answer.get()) << on_stage;
        EXPECT_TRUE(worker.isProcessing());
        EXPECT_EQ(worker.getNextResult(in(5s))->measurement->getFrameID(), 9u) << "the ingest from the callback";
    }
}

// The application drops its last share of the worker in a log callback of a line made on the coordinator or on a
// stage's thread, which the delivery thread runs: the worker is torn down and none of its threads is left.
TEST_F(WorkerTest, ALastShareDroppedOnTheWorkersOwnThreadTearsItDown) {
    common::VexlarThreadPool::globalInstance();  // lives on, like the processing context's pool
    {
        // So does the delivery thread, once a library thread has handed it a call.
        std::promise<void> delivered;
        vexlar::threads::thread([&] { vexlar::threads::call_when_unlocked([&] { delivered.set_value(); }); }).join();
        delivered.get_future().wait();
    }
    for (bool const on_stage : {false, true}) {
        auto const threads_before = hspex_test::threads_of_process();
        auto const exporter = std::make_shared<exporter_double>();
        auto worker = std::make_shared<Worker>(worker_settings(roomy));
        if (on_stage) worker->setExporter(exporter);
        gate ingested;
        std::promise<void> dropped;
        std::atomic<bool> once{false};
        {
            scoped_calling_sink const sink(
                on_stage ? "Worker: apply exporter to 0" : "Worker: Nothing to do - no tasks!", [&] {
                    if (once.exchange(true)) return;
                    ingested.pass();  // the test's own call has left the worker
                    worker.reset();
                    dropped.set_value();
                });
            worker->startProcessing();
            EXPECT_TRUE(worker->ingestMeasurement(frame(0)));
            ingested.open();
            ASSERT_EQ(dropped.get_future().wait_for(5s), std::future_status::ready) << on_stage;
        }
        EXPECT_TRUE(eventually([&] { return exporter.use_count() == 1; }, 5s)) << "the worker let go of its contexts";
        EXPECT_TRUE(eventually([&] { return hspex_test::threads_of_process() <= threads_before; }, 5s))
            << "no thread of the worker is left";
    }
}

// Destroys the worker under a watchdog; true when it took less than `limit`.
bool destroyed_within(std::unique_ptr<Worker>& worker, std::chrono::milliseconds limit) {
    auto const started = std::chrono::steady_clock::now();
    hspex_test::within_watchdog<int>([&] {
        worker.reset();
        return 0;
    });
    return std::chrono::steady_clock::now() - started < limit;
}

// An item on the second stage, one waiting there for a slot while it holds the first stage, one for which
// the coordinator waits for a first-stage slot, and input behind them; the running task ends meanwhile.
TEST_F(WorkerTest, DestructionEndsTheWaitsForSlots) {
    common::VexlarThreadPool::globalInstance();  // the processing context's pool lives on
    for (int round = 0; round < 5; ++round) {
        auto const threads_before = hspex_test::threads_of_process();
        two_stages stages;
        auto worker = std::make_unique<Worker>(worker_settings({8, 1, 1, 1, false, false, false}));
        stages.set_on(*worker);
        worker->startProcessing();
        for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(worker->ingestMeasurement(frame(i)));
        stages.slow.started.pass();
        ASSERT_TRUE(eventually([&] { return stages.exporter->calls == 2; }));
        std::thread opener([&] { stages.slow.release.open(); });
        EXPECT_TRUE(destroyed_within(worker, 1500ms));
        opener.join();
        EXPECT_EQ(stages.exporter.use_count(), 1) << "nothing of the worker can call the exporter any more";
        EXPECT_TRUE(eventually([&] { return hspex_test::threads_of_process() <= threads_before; }, 5s));
    }
}

// Results that nobody takes: one in the output, the coordinator waiting for room for the next.
TEST_F(WorkerTest, DestructionEndsTheWaitForRoom) {
    for (int round = 0; round < 5; ++round) {
        auto worker = std::make_unique<Worker>(worker_settings({8, 1, 1, 1, false, false, false}));
        worker->startProcessing();
        for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(worker->ingestMeasurement(frame(i)));
        ASSERT_TRUE(eventually([&] { return worker->getOutQueueUsed() == 1 && worker->getCounts().numbered == 2; }));
        EXPECT_TRUE(destroyed_within(worker, 1s));
    }
}

}  // namespace
}  // namespace vexlar::processing
