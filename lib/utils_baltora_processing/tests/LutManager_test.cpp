/*
 * Checks when the manager builds a table, which processor it chooses and how many cubalizations it
 * lets run at once. Most tests give a B4 manager a processor of their own through use_processor
 * and keep a plain pointer to it: the manager owns the processor, and the test reads its counters
 * while the manager lives. These processors count tables, prepared forms or calls inside them; the
 * gate also blocks each call until the test releases it. The choice of processor is read from the
 * log messages of the construction.
 */
#include "vexlar/baltora_processing/LutManager.hpp"

#include "vexlar/baltora_processing/CpuLutProcessor.hpp"
#include "vexlar/baltora_processing/lut_data.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"

#include "calibration_models.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace vexlar::baltora_processing {
namespace {

using baltora_common::cubalize_return_t;
using baltora_common::dispersion;
using baltora_common::ProcessingDataType;
using data::IGenericData;
using namespace testing;

// B4's models with a manager over them.
struct b4_manager {
    // Members initialise in the order of their declaration, so the models exist before the manager
    // that takes them. The manager builds its first table here, for the factory offsets. Type 1
    // selects the CPU processor.
    explicit b4_manager(LutProcessorType type = LutProcessorType{1})
        : source(gen::b4()),
          lens(source.lens),
          homo(source.homo),
          disp(source.disp, homo, lens, wavelengths({500, 525, 550, 650}), std::nullopt),
          manager(source.lens, source.homo, disp, factory_offsets(), type) {}

    cubalize_return_t cubalize(baltora_common::offsets const& offsets) {
        return manager.cubalize(raw, offsets, disp, ProcessingDataType::uint16, std::nullopt);
    }

    models source;
    baltora_common::lensCalib lens;
    baltora_common::homography homo;
    dispersion disp;
    LutManager manager;
    std::shared_ptr<IGenericData const> raw = array_of(gen::b4_raw_frame());
};

// Passes calls to the CPU processor and keeps every table it was given.
class recording_processor : public baltora_common::ILutProcessor {
public:
    cubalize_return_t processPrepared(std::shared_ptr<IGenericData const> raw,
                                      std::shared_ptr<IGenericData const> info_in,
                                      std::shared_ptr<IGenericData const> factors,
                                      std::shared_ptr<IGenericData const> lut, baltora_common::offsets const& offsets,
                                      ProcessingDataType type, std::optional<unsigned long> channel) override {
        {
            // The lock covers only the insertion, so concurrent cubalizations still overlap. The
            // set compares pointers, so a table seen again adds nothing.
            std::lock_guard const lock(mutex);
            tables.insert(lut);
        }
        return CpuLutProcessor().processPrepared(raw, info_in, factors, lut, offsets, type, channel);
    }
    std::size_t table_count() {
        std::lock_guard const lock(mutex);
        return tables.size();
    }

private:
    std::mutex mutex;
    std::set<std::shared_ptr<IGenericData const>> tables;  // held, so that no address is reused
};

TEST(lut_manager, builds_once_per_change_of_offsets) {
    b4_manager b4;
    auto recorder = std::make_unique<recording_processor>();
    recording_processor* const tables = recorder.get();
    b4.manager.use_processor(std::move(recorder));
    for (int i = 0; i < 100; ++i) b4.cubalize(factory_offsets());
    EXPECT_EQ(tables->table_count(), 1u) << "the table of the construction serves every call";

    auto const shifted = channel_offsets({{0, 0}, {1, 0}, {0, 0}, {0, 0}});
    // The manager starts with the factory table. Each round changes the offsets twice, to shifted
    // and back, and the repeated call builds nothing: 3 * 2 = 6 builds. Going back builds again,
    // as the earlier table is not kept for reuse.
    for (int i = 0; i < 3; ++i) {
        b4.cubalize(shifted);
        b4.cubalize(shifted);
        b4.cubalize(factory_offsets());
    }
    EXPECT_EQ(tables->table_count(), 1u + 6u) << "one build per change";
}

// Makes a form of every table it is given and counts the calls that come with the form of their own table,
// made for their frame's size.
class form_checking_processor : public baltora_common::ILutProcessor {
public:
    struct form : baltora_common::prepared_table {
        form(std::shared_ptr<IGenericData const> table, std::uint64_t columns, std::uint64_t rows)
            : table(std::move(table)), columns(columns), rows(rows) {}
        std::size_t bytes() const override { return 0; }
        // Holding the table keeps its address from being given to a later one, so comparing
        // pointers tells tables apart.
        std::shared_ptr<IGenericData const> table;
        std::uint64_t columns, rows;
    };

    std::shared_ptr<baltora_common::prepared_table const> prepareTable(std::shared_ptr<IGenericData const> const& lut,
                                                                       std::uint64_t columns,
                                                                       std::uint64_t rows) const override {
        ++made;
        return std::make_shared<form>(lut, columns, rows);
    }
    cubalize_return_t processPreparedTable(std::shared_ptr<IGenericData const> raw,
                                           std::shared_ptr<IGenericData const> info_in,
                                           std::shared_ptr<IGenericData const> factors,
                                           std::shared_ptr<IGenericData const> lut,
                                           std::shared_ptr<baltora_common::prepared_table const> const& prepared,
                                           baltora_common::offsets const& offsets, ProcessingDataType type,
                                           std::optional<unsigned long> channel) override {
        // The cast gives null for a missing form as well as for one of another class, and such a
        // call does not count as matching.
        auto const* own = dynamic_cast<form const*>(prepared.get());
        if (own != nullptr && own->table == lut && own->columns == raw->getColumns() && own->rows == raw->getRows())
            ++matching;
        return processPrepared(raw, info_in, factors, lut, offsets, type, channel);
    }
    cubalize_return_t processPrepared(std::shared_ptr<IGenericData const> raw,
                                      std::shared_ptr<IGenericData const> info_in,
                                      std::shared_ptr<IGenericData const> factors,
                                      std::shared_ptr<IGenericData const> lut, baltora_common::offsets const& offsets,
                                      ProcessingDataType type, std::optional<unsigned long> channel) override {
        return CpuLutProcessor().processPrepared(raw, info_in, factors, lut, offsets, type, channel);
    }

    // Changed in the const prepareTable, hence mutable. Neither counter is locked, as the test
    // using them calls from one thread.
    mutable int made = 0;
    int matching = 0;
};

TEST(lut_manager, makes_the_processors_form_once_per_table_and_passes_it_with_every_call) {
    b4_manager b4;
    auto owned = std::make_unique<form_checking_processor>();
    form_checking_processor* const processor = owned.get();
    b4.manager.use_processor(std::move(owned));
    // Setting a processor makes its form of the existing table at once, before any cubalization.
    EXPECT_EQ(processor->made, 1) << "the table of the construction";
    b4.cubalize(factory_offsets());
    b4.cubalize(factory_offsets());
    EXPECT_EQ(processor->made, 1);
    b4.cubalize(channel_offsets({{0, 0}, {1, 0}, {0, 0}, {0, 0}}));
    EXPECT_EQ(processor->made, 2) << "one per build";
    // Two calls with the factory offsets and one with the shifted ones, each with the form of the
    // table in use.
    EXPECT_EQ(processor->matching, 3);
}

// Blocks inside processPrepared until released, counting the calls inside; can be told to throw.
class gate_processor : public baltora_common::ILutProcessor {
public:
    cubalize_return_t processPrepared(std::shared_ptr<IGenericData const>, std::shared_ptr<IGenericData const>,
                                      std::shared_ptr<IGenericData const>, std::shared_ptr<IGenericData const>,
                                      baltora_common::offsets const&, ProcessingDataType,
                                      std::optional<unsigned long>) override {
        std::unique_lock lock(mutex);
        ++inside;
        ++entered;
        // Blocked calls and the test's waits share one condition variable with different
        // conditions, so all must be woken; waking one could pick a thread whose condition is
        // still false.
        changed.notify_all();
        // `released` counts permits: each call uses up one, and a permit given before a call
        // arrives is kept for it. Which blocked call takes it is left open.
        changed.wait(lock, [&] { return released > 0; });
        --released;
        --inside;
        // The counters are already settled here, so a throwing call no longer counts as inside.
        // The flag is cleared first, so that just one call fails.
        if (fail_next) {
            fail_next = false;
            throw std::runtime_error("processor failed");
        }
        return {};
    }

    // Waits until `count` calls have entered in total; false after a generous time.
    bool wait_for_entered(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= count; });
    }
    void release_one(bool fail = false) {
        std::lock_guard lock(mutex);
        // Each release overwrites the flag, so a failing call must have left before the next
        // release, or its failure would be lost.
        fail_next = fail;
        ++released;
        changed.notify_all();
    }
    int inside_now() {
        std::lock_guard lock(mutex);
        return inside;
    }
    int entered_now() {
        std::lock_guard lock(mutex);
        return entered;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0, entered = 0, released = 0;
    bool fail_next = false;
};

TEST(lut_manager, admits_four_cubalizations_and_the_fifth_when_one_returns) {
    b4_manager b4;
    auto owned = std::make_unique<gate_processor>();
    gate_processor* const gate = owned.get();
    b4.manager.use_processor(std::move(owned));

    // Declared after the manager and therefore destroyed before it; the futures of std::async wait
    // for their calls, so none outlives the manager.
    std::vector<std::future<void>> calls;
    for (int i = 0; i < 5; ++i)
        calls.push_back(std::async(std::launch::async, [&] { b4.cubalize(factory_offsets()); }));
    ASSERT_TRUE(gate->wait_for_entered(4));
    // The fifth has had time to get in, were it admitted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // sleep: quiet period: a fifth caller is not admitted
    EXPECT_EQ(gate->inside_now(), 4);
    EXPECT_EQ(gate->entered_now(), 4);

    // The first to return throws; its slot comes back all the same and the fifth enters.
    gate->release_one(true);
    // The fifth call can enter only once the failing one has given up its slot, so this wait also
    // makes sure that the failure has been taken before the releases below reset the flag.
    ASSERT_TRUE(gate->wait_for_entered(5));
    EXPECT_EQ(gate->inside_now(), 4);
    for (int i = 0; i < 4; ++i) gate->release_one();
    int failures = 0;
    for (auto& call : calls) {
        try {
            // Rethrows in this thread what the call threw in its own.
            call.get();
        } catch (std::runtime_error const&) {
            ++failures;
        }
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(gate->inside_now(), 0);
}

TEST(lut_manager, a_thread_holding_a_slot_cubalizes_in_it_while_the_other_slots_are_busy) {
    b4_manager b4;
    auto owned = std::make_unique<gate_processor>();
    gate_processor* const gate = owned.get();
    b4.manager.use_processor(std::move(owned));

    std::vector<std::future<void>> calls;
    for (int i = 0; i < 3; ++i)
        calls.push_back(std::async(std::launch::async, [&] { b4.cubalize(factory_offsets()); }));
    ASSERT_TRUE(gate->wait_for_entered(3));
    // The hold takes the last slot; the cubalization under it would wait for ever for a slot of its own.
    calls.push_back(std::async(std::launch::async, [&] {
        // The slot belongs to the thread, so the cubalization below runs in it and takes no second
        // one. The hold lasts until the lambda ends, after that call has returned.
        auto const hold = b4.manager.hold_slot();
        b4.cubalize(factory_offsets());
    }));
    // Only an expectation: leaving the test here would skip the releases, and the destructors of
    // the futures would wait for the blocked calls.
    EXPECT_TRUE(gate->wait_for_entered(4));
    EXPECT_EQ(gate->inside_now(), 4);
    // Released either way, so that a failure ends too.
    for (int i = 0; i < 4; ++i) gate->release_one();
    for (auto& call : calls) call.get();
    EXPECT_EQ(gate->inside_now(), 0);
}

TEST(lut_manager, concurrent_calls_with_other_offsets_each_get_their_own_cube) {
    b4_manager b4{LutProcessorType{1}};
    auto const shifted = channel_offsets({{0, 0}, {1, 0}, {0, 0}, {0, 0}});
    cv::Mat const factory_cube = b4.cubalize(factory_offsets()).cube->getMatCopy();
    cv::Mat const shifted_cube = b4.cubalize(shifted).cube->getMatCopy();
    // With equal cubes, a call served from the other thread's table would go unnoticed.
    ASSERT_GT(cv::norm(factory_cube, shifted_cube, cv::NORM_INF), 0) << "the offsets make a difference";

    std::atomic<int> mismatches{0};
    // The expected cubes were made beforehand without concurrency. Both threads keep changing the
    // manager's offsets, so a call that picked up the other's table would differ from its own
    // cube. The counter is atomic because both threads raise it.
    auto const run = [&](baltora_common::offsets const& offsets, cv::Mat const& expected) {
        for (int i = 0; i < 200; ++i)
            if (cv::norm(b4.cubalize(offsets).cube->getMatCopy(), expected, cv::NORM_INF) != 0) ++mismatches;
    };
    std::thread first(run, factory_offsets(), factory_cube);
    std::thread second(run, shifted, shifted_cube);
    first.join();
    second.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(lut_manager, refuses_a_raw_frame_smaller_than_the_sensor) {
    b4_manager b4;
    cv::Mat const frame = gen::b4_raw_frame();
    // The four channels of 8 by 6 reach to column 10 + 8 = 18 and row 8 + 6 = 14, so 17 columns
    // are one short. The clone gives the cut its own memory without the gaps of a view into the
    // wider frame.
    auto const cut = array_of(frame(cv::Rect(0, 0, 17, 14)).clone());
    EXPECT_THROW(b4.manager.cubalize(cut, factory_offsets(), b4.disp, ProcessingDataType::uint16, std::nullopt),
                 common::exception_invalid_argument);
    // One row and one column more than the sensor needs, which is accepted.
    auto const larger = array_of(cv::Mat(15, 19, CV_16UC1, cv::Scalar(0)));
    EXPECT_NO_THROW(b4.manager.cubalize(larger, factory_offsets(), b4.disp, ProcessingDataType::uint16, std::nullopt));
}

void expect_the_cpu_processor_without_cuda() {
    // The property must be forced before the first manager is made. It changes the settings of the
    // whole process, so this function belongs in a fresh one.
    common::settings_file::instance("").force_property("force_gpu_mode", "false");
    for (int type : {0, 16, 17, 1}) {
        // The capture has to exist before the manager, which names its processor while it is
        // constructed.
        hspex_test::scoped_capture capture;
        b4_manager b4{LutProcessorType{static_cast<std::uint8_t>(type)}};
        auto const texts = capture.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "LutManager is using CpuLutProcessor."), texts.end())
            << "type " << type;
    }
}

TEST(lut_manager, chooses_the_gpu_processor_only_while_cuda_is_in_use) {
    struct choice {
        int type;
        char const* text;
    };
    // The test program runs on the device layer's host back end: CUDA counts as in use.
    for (choice const& c :
         {choice{0, "LutManager is using GpuLutProcessor."}, choice{16, "LutManager is using GpuLutProcessor."},
          choice{17, "LutManager is using GpuLutProcessor."}, choice{1, "LutManager is using CpuLutProcessor."},
          choice{255, "LutManager is using CpuLutProcessor."}}) {
        hspex_test::scoped_capture capture;
        // The cast is needed because braces refuse to narrow an int that is not a constant.
        b4_manager b4{LutProcessorType{static_cast<std::uint8_t>(c.type)}};
        auto const texts = capture.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.text), texts.end()) << "type " << c.type;
    }
}

TEST(lut_manager, chooses_the_cpu_processor_whatever_the_type_without_cuda) {
    HSPEX_IN_FRESH_PROCESS(expect_the_cpu_processor_without_cuda());
}

}  // namespace
}  // namespace vexlar::baltora_processing
