/*
 * Puts a Worker under random load and checks that every measurement is accounted for, that results
 * keep their order and that memory stays bounded. soak() feeds numbered frames from a producer
 * thread while the calling thread takes results, until the worker's own counts add up; it then
 * destroys the worker and returns ids, counts and memory figures for the tests to judge. The
 * fixture adds a log sink whose totals are held against those counts. The last test leaves soak()
 * aside and calls one worker from four threads at once. Pauses are random, so no two runs
 * interleave alike.
 */
#include "worker_doubles.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

#include "hspex_test/eventually.hpp"
#include "hspex_test/watchdog.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;

// Counts the drop warnings without keeping the log, so that a long run does not grow with it.
class drop_counter : public common::sink {
public:
    // Static because the logger owns the sink object and the tests keep no pointer to it. The
    // totals therefore outlive the sink and run on from test to test, and they are atomic since
    // several threads may log.
    static std::atomic<std::uint64_t> frames_dropped;
    static std::atomic<std::uint64_t> results_dropped;

    // TearDown removes the sink by this name, so the two strings must agree.
    std::string get_name() const override { return "soak_drops"; }
    void log(std::string const&, common::level) override {}
    void log(format_t const& format, common::level, std::string const&) override {
        // Only the start of the message id is compared, so what follows the prefix does not
        // matter. The prefixes must match the worker's wording, or the totals stay at zero.
        auto const text = get_msgid(format);
        if (text.starts_with("Worker dropped frame ")) ++frames_dropped;
        if (text.starts_with("Worker dropped measurement ")) ++results_dropped;
    }
    void log(message_t const&, common::level, std::string const&) override {}
};
std::atomic<std::uint64_t> drop_counter::frames_dropped{0};
std::atomic<std::uint64_t> drop_counter::results_dropped{0};

long resident_kilobytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    // The second number in statm is the resident size in pages. With pages of 4096 bytes, 5000
    // pages give 5000 * 4 = 20000 kB.
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// AddressSanitizer keeps freed blocks resident in its quarantine: there, resident memory tells nothing of leaks
// (which it reports itself).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool resident_memory_tells = false;
#elif defined(__has_feature)
// Clang tells of the sanitizer through __has_feature, GCC through the macro tested above.
constexpr bool resident_memory_tells = !__has_feature(address_sanitizer);
#else
constexpr bool resident_memory_tells = true;
#endif

// A short random pause: the work of a task, the pace of the producer or of the consumer.
void work_for(std::uint32_t most_microseconds) {
    // One generator a thread: the pauses need no lock and the threads do not share a sequence.
    thread_local std::minstd_rand random(std::random_device{}());
    // Adding one makes the upper bound reachable and keeps the divisor from being zero: 100 gives
    // 0 to 100 microseconds, 0 gives no pause.
    auto const pause = std::chrono::microseconds(random() % (most_microseconds + 1));
    std::this_thread::sleep_for(pause);  // sleep: load generator: random work and pace
}

struct soak_outcome {
    std::vector<std::uint64_t> ids;
    std::vector<std::uint64_t> frames;
    Worker::workerCounts counts;
    long live_most = 0;
    long resident_growth_kb = 0;
};

// `count` measurements through a cube exporter (first stage) and processing (second stage), produced faster
// than they are taken.
soak_outcome soak(WorkerSettings const& settings, std::uint64_t count) {
    // Shared with the deleter of each measurement, so the counter stays alive for as long as a
    // measurement does.
    auto live = std::make_shared<std::atomic<long>>(0);
    soak_outcome outcome;
    std::atomic<long> live_most{0};
    auto const note_live = [&] {
        auto const now = live->load();
        auto most = live_most.load();
        // Raises the maximum without a lock, as producer and consumer both call this. A failed
        // exchange reloads the other thread's value, and the loop ends once that is as high as
        // ours.
        while (now > most && !live_most.compare_exchange_weak(most, now)) {}
    };
    hooked_processing processing;
    processing.product->cubalize_raw_hook = [](measurement_ptr&, auto) { work_for(100); };
    auto const exporter = std::make_shared<cube_exporter_double>(false);
    exporter->behaviour = [](data::Measurement const&) {
        work_for(100);
        return true;
    };
    // Held by pointer so that the worker can be destroyed before the live measurements are
    // counted.
    auto worker = std::make_unique<Worker>(worker_settings(settings));
    worker->setProcessingContext(processing.context);
    worker->setExporter(exporter);
    worker->startProcessing();

    // A single producer offers the same shot again until it is accepted, so frame i is numbered i
    // and the ids can be compared with the frame ids.
    std::thread producer([&] {
        for (std::uint64_t i = 0; i < count; ++i) {
            auto const made = frame(i);
            // Counted before the shot exists, so its deleter can never bring the counter below
            // zero.
            ++*live;
            // Counted until the measurement object is released, wherever that happens.
            std::shared_ptr<data::Measurement> shot(made.get(), [live, keep = made](data::Measurement*) { --*live; });
            while (!worker->ingestMeasurement(shot)) work_for(50);
            note_live();
            work_for(60);
        }
    });
    long resident_after_warm_up = 0;
    // An id leaves the worker in one of four ways, and the run ends when they add up to count: 940
    // handed out and 60 dropped at the output end a run of 1000. Waiting for count results would
    // never end once something is dropped.
    auto const ended = [&] {
        auto const counts = worker->getCounts();
        return counts.numbered == count && counts.handed_out + counts.results_dropped_at_output +
                                                   counts.results_discarded + counts.items_given_up ==
                                               count;
    };
    while (!ended()) {
        try {
            // The short deadline lets the loop look at ended() again when the last ids were
            // dropped and no further result will come.
            auto const result = worker->getNextResult(std::chrono::steady_clock::now() + 20ms);
            outcome.ids.push_back(result->id);
            outcome.frames.push_back(result->measurement->getFrameID());
            note_live();
        } catch (common::exception_invalid_argument const&) {
            continue;  // nothing ready yet
        }
        // The baseline is taken once, after a fifth of the run (200 of 1000), so that start-up
        // allocations do not pass for growth.
        if (resident_after_warm_up == 0 && worker->getCounts().numbered >= count / 5)
            resident_after_warm_up = resident_kilobytes();
        // The consumer pauses for 75 microseconds on average against the producer's 30, which
        // fills the queues and brings out the limits or the drops.
        work_for(150);
    }
    producer.join();
    // The counts are read here because the worker is destroyed just below; that must come before
    // the live check, since it may still hold measurements.
    outcome.counts = worker->getCounts();
    outcome.live_most = live_most;
    outcome.resident_growth_kb = resident_kilobytes() - resident_after_warm_up;
    worker.reset();
    EXPECT_EQ(live->load(), 0) << "every measurement released";
    ::testing::Test::RecordProperty("live_most", std::to_string(outcome.live_most));
    ::testing::Test::RecordProperty("resident_growth_kb", std::to_string(outcome.resident_growth_kb));
    return outcome;
}

std::uint64_t soak_count(std::uint64_t suite_count) {
    // The variable replaces the count of every test that asks, including each of the 16 runs in
    // EveryCombinationEnds, so one value lengthens them all.
    char const* given = std::getenv("HSPEX_WORKER_SOAK_COUNT");
    return given ? std::strtoull(given, nullptr, 10) : suite_count;
}

class WorkerSoak : public ::testing::Test {
protected:
    void SetUp() override {
        // Warnings must pass the log level, or the sink would see no drops.
        set_global_loglevel(common::level::warning);
        get_logger().add_sink(std::make_unique<drop_counter>());
    }
    void TearDown() override { get_logger().remove_sink("soak_drops"); }
};

TEST_F(WorkerSoak, WithoutDropsEveryMeasurementComesOutInOrder) {
    WorkerSettings const settings{2, 2, 2, 2, false, false, false};
    auto const count = soak_count(1000);
    auto const outcome = hspex_test::within_watchdog<soak_outcome>([&] { return soak(settings, count); }, 120s);
    std::vector<std::uint64_t> expected(count);
    std::iota(expected.begin(), expected.end(), 0);
    // Equality with 0 to count - 1 checks loss, repetition and order in one step.
    EXPECT_EQ(outcome.ids, expected);
    EXPECT_EQ(outcome.frames, expected);
    EXPECT_EQ(outcome.counts.handed_out, count);
    // The bounds, one result above the output's while the result due next enters it, one measurement in the
    // coordinator's hands, and the two the test holds (the producer's and the consumer's).
    EXPECT_LE(outcome.live_most, 2 + 2 + 2 + 2 + 1 + 1 + 2);
    if (resident_memory_tells) {
        // 16 MB of growth since the baseline is allowed, whatever the length of the run, so a
        // steady leak shows up in a longer one.
        EXPECT_LT(outcome.resident_growth_kb, 16 * 1024);
    }
}

TEST_F(WorkerSoak, WithEveryDropResultsComeInOrderAndEveryDropIsCounted) {
    WorkerSettings const settings{2, 1, 1, 2, true, true, true};
    auto const count = soak_count(1000);
    auto const outcome = hspex_test::within_watchdog<soak_outcome>([&] { return soak(settings, count); }, 120s);
    EXPECT_TRUE(std::ranges::is_sorted(outcome.ids));
    // Sorted order lets equal neighbours pass, so repeats are looked for separately; in a sorted
    // list they stand side by side.
    EXPECT_EQ(std::ranges::adjacent_find(outcome.ids), outcome.ids.end()) << "each id at most once";
    auto const& counts = outcome.counts;
    EXPECT_EQ(counts.numbered, count);
    EXPECT_EQ(counts.handed_out, outcome.ids.size());
    // soak() ended on the sum of four counts, so reaching count with these two means that nothing
    // was discarded or given up. A frame that skipped a stage still ends up in one of them.
    EXPECT_EQ(counts.handed_out + counts.results_dropped_at_output, count);
    EXPECT_EQ(drop_counter::results_dropped.load(), counts.results_dropped_at_output);
    EXPECT_EQ(drop_counter::frames_dropped.load(),
              counts.first_stage_skipped + counts.second_stage_skipped_at_dispatch);
    EXPECT_LE(outcome.live_most, 2 + 1 + 1 + 2 + 1 + 1 + 2);
    if (resident_memory_tells) {
        EXPECT_LT(outcome.resident_growth_kb, 16 * 1024);
    }
}

// Every combination of the three flags with stages and output of one and of two places ends.
TEST_F(WorkerSoak, EveryCombinationEnds) {
    auto const count = soak_count(100);
    for (std::uint64_t size : {1u, 2u})
        for (int flags = 0; flags < 8; ++flags) {
            // Each bit of flags is one switch: 5 is binary 101 and turns on the first and the
            // third. Two sizes with eight values make 16 runs.
            WorkerSettings const settings{size, size, size, size, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0};
            auto const outcome = hspex_test::within_watchdog<soak_outcome>([&] { return soak(settings, count); }, 120s);
            EXPECT_EQ(outcome.counts.numbered, count) << size << " " << flags;
            EXPECT_TRUE(std::ranges::is_sorted(outcome.ids)) << size << " " << flags;
        }
}

// Every public operation from four threads at once on a worker fed by an acquisition context and by ingests.
TEST_F(WorkerSoak, ConcurrentCallsLeaveEveryIdAccounted) {
    auto const acquisition = std::make_shared<acquisition_double>();
    hooked_processing processing;
    processing.product->cubalize_raw_hook = [](measurement_ptr&, auto) { work_for(200); };
    auto const exporter = std::make_shared<cube_exporter_double>(false);
    exporter->behaviour = [](data::Measurement const&) {
        work_for(100);
        return true;
    };
    auto worker = std::make_unique<Worker>(worker_settings({2, 1, 1, 2, false, false, false}));
    worker->setAcquisitionContext(acquisition);
    worker->setProcessingContext(processing.context);
    // The callers use this flag to stop, and it is atomic because four threads read it while the
    // test thread writes it.
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> taken{0};
    std::vector<std::thread> callers;
    callers.emplace_back([&] {
        while (running) {
            worker->startProcessing();
            work_for(3000);
            worker->stopProcessing();
            work_for(500);
        }
    });
    callers.emplace_back([&] {
        // Even frame ids go in directly and odd ones through the acquisition context. An ingest
        // may be refused here, which is why the test compares with counts.numbered and not with
        // the frames made.
        for (std::uint64_t i = 0; running; i += 2) {
            (void)worker->ingestMeasurement(frame(i));
            acquisition->deliver(frame(i + 1));
            work_for(400);
        }
    });
    callers.emplace_back([&] {
        while (running) {
            try {
                (void)worker->getNextResult(std::chrono::steady_clock::now() + 5ms);
                // Reached only when a result was returned, since a timeout throws; taken must
                // equal handed_out at the end.
                ++taken;
            } catch (common::exception_invalid_argument const&) {}
            (void)worker->getState();
            (void)worker->hasNextResult();
        }
    });
    callers.emplace_back([&] {
        for (int i = 0; running; ++i) {
            // Turns go round in threes: set the exporter, remove it, drop what is queued.
            if (i % 3 == 2)
                worker->dropAllQueued();
            else
                worker->setExporter(i % 3 == 0 ? exporter : nullptr);
            work_for(20000);
        }
    });
    std::this_thread::sleep_for(3s);  // sleep: load generator: the length of the run
    running = false;
    // All callers are joined before the final stop, as the first of them could otherwise start the
    // worker again.
    for (auto& caller : callers) caller.join();
    worker->stopProcessing();
    // What still waits is moved into the counts, so that the sum can close without a consumer.
    worker->dropAllQueued();
    auto const accounted = [&] {
        auto const counts = worker->getCounts();
        return counts.numbered ==
               counts.handed_out + counts.results_dropped_at_output + counts.results_discarded + counts.items_given_up;
    };
    // Polled, because work under way at the stop may take a moment to be counted.
    EXPECT_TRUE(hspex_test::eventually(accounted, 5s));
    EXPECT_EQ(worker->getCounts().handed_out, taken.load());
    // Without this the equality above would also hold for a run in which nothing came out.
    EXPECT_GT(taken.load(), 0u);
    hspex_test::within_watchdog<int>([&] {
        worker.reset();
        return 0;
    });
}

}  // namespace
}  // namespace vexlar::processing
