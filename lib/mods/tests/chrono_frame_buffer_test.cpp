/*
 * Exercises the frame buffer through its public methods and checks its log lines along with its
 * results. Frame stamps are offsets from one fixed moment, so deviations and log texts can be
 * written out exactly, while deadlines and timeouts run on the real clocks. Tests of a wake-up
 * start the wait on a second thread, pass a gate and then insert. They wait up to 60 s but must
 * finish within 30 s, so a slow machine passes and a missed wake-up does not.
 */
#include "vexlar/mods/chrono_frame_buffer.hpp"

#include "vexlar/data/ProfileData.h"
#include "vexlar/data/StringData.h"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/gate.hpp"

#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::data::tools {
namespace {

using namespace std::chrono_literals;
using common::level;
using entry = hspex_test::capturing_sink::entry;
using hspex_test::scoped_capture;
using time_point = ChronoFrameBuffer::time_point;
using result = std::pair<std::int64_t, std::int64_t>;

// 2024-05-01 10:00:00.000 UTC
time_point const ten_o_clock = std::chrono::sys_days{std::chrono::year(2024) / 5 / 1} + 10h;

frame_data_map frame(std::string const& text) { return {{"cam", std::make_shared<StringData>(text)}}; }

// Throws if the frame has no text stored under "cam", which fails the test that asked.
std::string text_of(frame_data_map const& data) { return dynamic_cast<StringData const&>(*data.at("cam")).get_text(); }

// An empty text stands for a frame stored empty, a map without elements. The map is a local
// variable because insert takes a non-const reference and moves the content out.
void insert(ChronoFrameBuffer& buffer, std::uint64_t id, time_point at, std::string const& text = "data") {
    frame_data_map data = text.empty() ? frame_data_map{} : frame(text);
    buffer.insert(id, at, data);
}

TEST(ChronoFrameBuffer, ExtractReportsTheFillLevelAndChangesNothingForAnIdNotStored) {
    struct fill_case {
        std::uint32_t capacity;
        std::uint32_t stored;
        std::vector<entry> logged;
    };
    entry const nearly_full{level::warning, "Read buffer nearly full on device cam.", "hspex_libs"};
    entry const full{level::error, "Read buffer full on device cam.", "hspex_libs"};
    // The warning starts at the smaller of capacity - 2 and three quarters of the capacity, cut to
    // a whole number: 7 for 10 and 3072 for 4096. For 2 and 1 that limit is 0, so even an empty
    // buffer warns. The test for full comes first, which is why a capacity of 0 reports an error
    // while holding nothing.
    fill_case const cases[] = {
        {10, 6, {}},          {10, 7, {nearly_full}}, {10, 9, {nearly_full}},
        {10, 10, {full}},     {4096, 3071, {}},       {4096, 3072, {nearly_full}},
        {4096, 4096, {full}}, {2, 0, {nearly_full}},  {2, 1, {nearly_full}},
        {2, 2, {full}},       {1, 0, {nearly_full}},  {1, 1, {full}},
        {0, 0, {full}},
    };
    for (auto const& c : cases) {
        ChronoFrameBuffer buffer("cam", c.capacity);
        // Ids start at 1, since 0 asks extract for any frame with data. That makes stored + 1 an
        // id that is certainly absent.
        for (std::uint32_t id = 1; id <= c.stored; ++id) insert(buffer, id, ten_o_clock + id * 1ms);
        scoped_capture capture;
        EXPECT_FALSE(buffer.extract(c.stored + 1));
        EXPECT_EQ(capture.entries(), c.logged) << c.capacity << " holding " << c.stored;
        EXPECT_EQ(buffer.size(), c.stored);
    }
}

TEST(ChronoFrameBuffer, OverflowDropsTheOldestStampWithTheLowerIdOnTies) {
    struct insertion {
        std::uint64_t id;
        std::chrono::milliseconds offset;
    };
    struct overflow_case {
        std::uint32_t capacity;
        std::vector<insertion> inserted;
        std::vector<std::uint64_t> kept;
        std::vector<std::uint64_t> dropped;
    };
    // In the first case id 2 has the earliest stamp although id 1 came first. In the second, ids 5
    // and 3 share a stamp and the lower one goes. With a capacity of 0 each frame is dropped by
    // its own insert.
    overflow_case const cases[] = {
        {3, {{1, 5ms}, {2, -1ms}, {3, 7ms}, {4, 2ms}}, {1, 3, 4}, {2}},
        {2, {{5, 0ms}, {3, 0ms}, {9, 1ms}}, {5, 9}, {3}},
        {0, {{1, 0ms}, {2, 0ms}}, {}, {1, 2}},
        {2, {{4, 0ms}, {4, 10ms}, {6, 5ms}}, {4, 6}, {}},  // a stored id is replaced, not added
    };
    for (auto const& c : cases) {
        ChronoFrameBuffer buffer("cam", c.capacity);
        scoped_capture capture;
        for (auto const& each : c.inserted) insert(buffer, each.id, ten_o_clock + each.offset);
        std::vector<std::string> expected;
        for (auto const id : c.dropped) {
            // Finds the first insertion of the id, which is enough because no dropped id in the
            // table is inserted twice.
            auto const at = std::ranges::find(c.inserted, id, &insertion::id)->offset;
            expected.push_back("Datalist overflow -> Dropping oldest buffer! " +
                               ChronoFrameBuffer::timetableEntryToString(id, ten_o_clock + at));
        }
        EXPECT_EQ(capture.texts(), expected);
        EXPECT_EQ(buffer.overflow_drops(), c.dropped.size());
        EXPECT_EQ(buffer.size(), c.kept.size());
        // Comes after the log comparison, since extract can add fill-level messages of its own.
        for (auto const id : c.kept) EXPECT_TRUE(buffer.extract(id)) << id;
    }
}

TEST(ChronoFrameBuffer, TheFrameBeyondFullCapacityDropsTheOldestStamp) {
    ChronoFrameBuffer buffer("cam", 4096);
    for (std::uint64_t id = 1; id <= 4096; ++id) insert(buffer, id, ten_o_clock + id * 1ms);
    // Stores id 17 again with a stamp before all others. The count stays at 4096, so nothing is
    // dropped yet, but 17 is now the oldest.
    insert(buffer, 17, ten_o_clock - 1s);
    scoped_capture capture;
    // This frame is number 4097 and forces the drop. Going by id or by order of insertion would
    // remove id 1 instead of 17.
    insert(buffer, 4097, ten_o_clock + 5s);
    EXPECT_EQ(capture.entries(),
              (std::vector<entry>{
                  {level::debug, "Datalist overflow -> Dropping oldest buffer! ID: 17 at: 2024-05-01 09:59:59.000 UTC",
                   ""}}));
    EXPECT_EQ(buffer.size(), 4096u);
    EXPECT_FALSE(buffer.extract(17));
}

TEST(ChronoFrameBuffer, ReplacingAStoredIdKeepsTheNewDataAndStamp) {
    ChronoFrameBuffer buffer("cam", 10);
    insert(buffer, 4, ten_o_clock, "old");
    insert(buffer, 4, ten_o_clock + 2ms, "new");
    EXPECT_EQ(buffer.size(), 1u);
    // Tells whether the stamp was replaced too: with the old one, at ten o'clock sharp, id 4 would
    // lie before this limit and be dropped.
    buffer.dropOlderThan(ten_o_clock + 1ms);
    auto const taken = buffer.extract(4);
    ASSERT_TRUE(taken);
    EXPECT_EQ(text_of(*taken), "new");
}

// A producer fills a tiny buffer while the consumer waits: the newest frames are kept, the rest counted.
TEST(ChronoFrameBuffer, ASlowConsumerOfATinyBufferGetsTheNewestFrames) {
    ChronoFrameBuffer buffer("cam", 2);
    std::latch produced(1);
    // Declared after the buffer and the latch, so its destructor joins the thread before either of
    // them is destroyed.
    std::jthread producer([&] {
        for (std::uint64_t id = 1; id <= 10; ++id) insert(buffer, id, ten_o_clock + id * 1ms, std::to_string(id));
        produced.count_down();
    });
    // From here on all ten inserts are done, which makes the numbers exact: ten frames into two
    // places drop eight, and 9 and 10 remain.
    produced.wait();
    EXPECT_EQ(buffer.overflow_drops(), 8u);
    for (std::uint64_t id = 1; id <= 8; ++id) EXPECT_FALSE(buffer.extract(id)) << id;
    auto const ninth = buffer.extract(9);
    auto const tenth = buffer.extract(10);
    ASSERT_TRUE(ninth && tenth);
    EXPECT_EQ(text_of(*ninth), "9");
    EXPECT_EQ(text_of(*tenth), "10");
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(ChronoFrameBuffer, AFrameStoredEmptyIsLostAndRemoved) {
    ChronoFrameBuffer buffer("cam", 10);
    insert(buffer, 5, ten_o_clock, "");
    scoped_capture capture;
    // The caller gets the same answer as for an unknown id; only the log line and the size show
    // that an entry was removed.
    EXPECT_FALSE(buffer.extract(5));
    EXPECT_EQ(capture.entries(),
              (std::vector<entry>{{level::debug, "cam: Frame ID 5 empty / lost. Remove entry.", ""}}));
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(ChronoFrameBuffer, ExtractingIdZeroTakesTheLowestFrameWithDataAndDiscardsTheRest) {
    ChronoFrameBuffer buffer("cam", 10);
    insert(buffer, 4, ten_o_clock, "");
    insert(buffer, 7, ten_o_clock, "seven");
    insert(buffer, 5, ten_o_clock + 1ms, "five");
    insert(buffer, 6, ten_o_clock - 1ms, "six");
    scoped_capture capture;
    // Id 4 is lower but empty and is passed over. Of the rest, 5 is taken although 6 has an
    // earlier stamp, so the order is by id and not by time.
    auto const taken = buffer.extract(0);
    ASSERT_TRUE(taken);
    EXPECT_EQ(text_of(*taken), "five");
    EXPECT_EQ(buffer.size(), 0u);
    // Taking by id 0 skips the fill-level check and does not log the frames it discards.
    EXPECT_TRUE(capture.texts().empty());

    // With nothing but an empty frame stored there is no frame to take, and the buffer is left as
    // it was.
    insert(buffer, 8, ten_o_clock, "");
    EXPECT_FALSE(buffer.extract(0));
    EXPECT_EQ(buffer.size(), 1u);
}

TEST(ChronoFrameBuffer, AProfiledFrameRecordsEnteringAndLeaving) {
    // Covers both ways through extract, by the frame's own id and by 0, as each has to reach the
    // leaving mark.
    for (std::uint64_t const taken_as : {3u, 0u}) {
        ChronoFrameBuffer buffer("cam", 10);
        // The test keeps its own pointer to the profile, so it can read the steps after the map
        // was moved into the buffer and out again.
        auto const profile = std::make_shared<ProfileData>(3);
        frame_data_map data{{"profiling", profile}};
        buffer.insert(3, ten_o_clock, data);
        ASSERT_TRUE(buffer.extract(taken_as));
        auto const steps = profile->get_steps();
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_EQ(steps[0].first, "enter_FramebufferRaw");
        EXPECT_EQ(steps[1].first, "leave_FramebufferRaw");
        EXPECT_LE(steps[0].second, steps[1].second);
    }
}

TEST(ChronoFrameBuffer, FindAnswersAtOnceWhenAFrameIsCloseOrEvidentlyMissed) {
    struct stamp {
        std::uint64_t id;
        std::chrono::microseconds offset;
    };
    struct find_case {
        std::vector<stamp> stored;
        std::uint32_t tolerance;
        result expected;
        std::vector<std::string> logged;
    };
    std::string const missing = "It seems that the matching frame is missing, marking as dropped!";
    // Deviations are target minus stamp, so a frame 2 ms late gives -2, and of two equally near
    // frames the higher id wins. Half milliseconds round away from zero, 2.5 to 3, and 99.4 ms
    // rounds to 99, just inside the tolerance. In the last two cases no frame is near enough, but
    // one lies after the target, so the wanted frame is reported as missing.
    find_case const cases[] = {
        {{{8, -2000us}, {9, 2000us}}, 100, {9, -2}, {}},
        {{{4, -2500us}}, 100, {4, 3}, {}},
        {{{4, 2500us}}, 100, {4, -3}, {}},
        {{{4, -99400us}}, 100, {4, 99}, {}},
        {{{8, -100ms}, {9, 150ms}}, 100, {-1, 0}, {missing}},
        {{{8, 100ms}}, 100, {-1, 0}, {missing}},
    };
    for (auto const& c : cases) {
        ChronoFrameBuffer buffer("cam", 10);
        for (auto const& each : c.stored) insert(buffer, each.id, ten_o_clock + each.offset);
        scoped_capture capture;
        // The distant deadline should play no part, as the first scan settles each case.
        EXPECT_EQ(buffer.find(ten_o_clock, std::chrono::system_clock::now() + 60s, c.tolerance), c.expected);
        EXPECT_EQ(capture.texts(), c.logged);
    }
}

TEST(ChronoFrameBuffer, FindWaitsForACloseFrameUntilTheDeadline) {
    // The only frame lies before the target, so it does not count as evidence of a missed frame,
    // and find has to wait. A tolerance of 0 can never be met, because the deviation must be below
    // it.
    for (std::uint32_t const tolerance : {100u, 0u}) {
        ChronoFrameBuffer buffer("cam", 10);
        insert(buffer, 8, ten_o_clock - 100ms);  // deviates by exactly the tolerance: not close enough
        auto const deadline = std::chrono::system_clock::now() + 30ms;
        scoped_capture capture;
        EXPECT_EQ(buffer.find(ten_o_clock, deadline, tolerance), result(-1, 0));
        EXPECT_GE(std::chrono::system_clock::now(), deadline);
        EXPECT_EQ(capture.texts(), std::vector<std::string>{"no suitable frame found, timeout in framebuffer!"});
    }
}

// A search that waits on the calling thread ends on the insert that answers it, long before its deadline.
TEST(ChronoFrameBuffer, FindEndsOnTheInsertOfAMatchOrOfAFrameAfterTheTarget) {
    struct late_case {
        std::chrono::milliseconds offset;
        result expected;
        std::vector<std::string> logged;
    };
    // A frame 1 ms after the target matches. With one 150 ms after it the nearest is still id 8,
    // at exactly 100 ms and so not close enough, but the later frame shows that the wanted one was
    // missed.
    late_case const cases[] = {
        {1ms, {9, -1}, {}},
        {150ms, {-1, 0}, {"It seems that the matching frame is missing, marking as dropped!"}},
    };
    for (auto const& c : cases) {
        ChronoFrameBuffer buffer("cam", 10);
        insert(buffer, 8, ten_o_clock - 100ms);
        scoped_capture capture;
        hspex_test::gate searching;
        auto const start = std::chrono::steady_clock::now();
        auto search = std::async(std::launch::async, [&] {
            searching.open();
            return buffer.find(ten_o_clock, std::chrono::system_clock::now() + 60s, 100);
        });
        // The gate opens just before find is called, so the insert may still come first. The first
        // scan then finds the frame, and the expected result is the same in both orders.
        searching.pass();
        insert(buffer, 9, ten_o_clock + c.offset);
        EXPECT_EQ(search.get(), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        EXPECT_EQ(capture.texts(), c.logged);
    }
}

TEST(ChronoFrameBuffer, FindWithTheLargestToleranceStillEndsAtItsDeadline) {
    ChronoFrameBuffer const buffer("cam", 10);
    auto const deadline = std::chrono::system_clock::now() + 30ms;
    // An empty buffer offers no candidate, so even a huge tolerance must not produce a match.
    EXPECT_EQ(buffer.find(ten_o_clock, deadline, 2147483647u), result(-1, 0));
    EXPECT_GE(std::chrono::system_clock::now(), deadline);
}

TEST(ChronoFrameBuffer, FindPastItsDeadlineDoesNotScan) {
    ChronoFrameBuffer buffer("cam", 10);
    // Stamped exactly at the target, so a scan would find it; getting {-1, 0} proves that the
    // deadline was checked first.
    insert(buffer, 8, ten_o_clock);
    scoped_capture capture;
    // time_point::min() checks that a deadline in the far past is recognised without computing its
    // distance from now, which would overflow.
    for (auto const deadline : {std::chrono::system_clock::now() - 1ms, time_point::min()})
        EXPECT_EQ(buffer.find(ten_o_clock, deadline, 100), result(-1, 0));
    EXPECT_EQ(capture.texts(), std::vector<std::string>(2, "no suitable frame found, timeout in framebuffer!"));
}

TEST(ChronoFrameBuffer, FindWithADeadlineCenturiesAheadStillAnswers) {
    ChronoFrameBuffer buffer("cam", 10);
    insert(buffer, 8, ten_o_clock);
    // time_point::max() lies beyond the century at which the wait is capped. The matching frame is
    // already stored, so the call returns without waiting.
    EXPECT_EQ(buffer.find(ten_o_clock, time_point::max(), 100), result(8, 0));
}

TEST(ChronoFrameBuffer, WaitExtractTakesAStoredFrameWithoutWaiting) {
    ChronoFrameBuffer buffer("cam", 10);
    insert(buffer, 5, ten_o_clock, "five");
    // Even with a timeout of 0 the buffer is looked at once before the time counts.
    auto const taken = buffer.wait_extract(5, 0ms);
    ASSERT_TRUE(taken);
    EXPECT_EQ(text_of(*taken), "five");
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(ChronoFrameBuffer, WaitExtractWakesOnTheInsertOfItsFrame) {
    // Id 5 waits for that very frame, and 0 for any frame with data; the same two inserts have to
    // satisfy both.
    for (std::uint64_t const asked : {5u, 0u}) {
        ChronoFrameBuffer buffer("cam", 10);
        hspex_test::gate waiting;
        auto const start = std::chrono::steady_clock::now();
        auto taking = std::async(std::launch::async, [&] {
            waiting.open();
            return buffer.wait_extract(asked, 60s);
        });
        // The inserts may overtake the wait here too; wait_extract then finds the frame at its
        // first look.
        waiting.pass();
        insert(buffer, 4, ten_o_clock, "");  // another id, and lost: no answer to either wait
        insert(buffer, 5, ten_o_clock, "five");
        auto const taken = taking.get();
        ASSERT_TRUE(taken) << asked;
        EXPECT_EQ(text_of(*taken), "five");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    }
}

TEST(ChronoFrameBuffer, WaitExtractGivesNothingAtItsTimeout) {
    ChronoFrameBuffer buffer("cam", 10);
    insert(buffer, 4, ten_o_clock, "four");
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(buffer.wait_extract(5, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // The frame with the other id was neither taken nor removed by the wait.
    EXPECT_EQ(buffer.size(), 1u);
    // A negative timeout is raised to 0, so this gives up at once.
    EXPECT_FALSE(buffer.wait_extract(5, -5ms));
}

// A frame stored empty is lost: it is removed, and the wait goes on for the id to come again.
TEST(ChronoFrameBuffer, WaitExtractRemovesALostFrameAndWaitsOn) {
    ChronoFrameBuffer buffer("cam", 10);
    insert(buffer, 5, ten_o_clock, "");
    scoped_capture capture;
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(buffer.wait_extract(5, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // Exactly one line: the first look removes the entry and logs it, and the check at the timeout
    // looks without logging.
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"cam: Frame ID 5 empty / lost. Remove entry."});
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(ChronoFrameBuffer, DropOlderThanKeepsAFrameStampedAtTheLimit) {
    ChronoFrameBuffer buffer("cam", 10);
    insert(buffer, 1, ten_o_clock - 1ms);
    insert(buffer, 2, ten_o_clock);
    insert(buffer, 3, ten_o_clock + 1ms);
    // Inserted last but with the oldest stamp, so the order of insertion cannot decide what is
    // dropped.
    insert(buffer, 4, ten_o_clock - 2s);
    scoped_capture capture;
    buffer.dropOlderThan(ten_o_clock);
    // The lines follow the order of the ids, not of the stamps: 1 comes before 4 although 4 is
    // older.
    EXPECT_EQ(capture.entries(),
              (std::vector<entry>{{level::debug, "Dropping old buffer: ID: 1 at: 2024-05-01 09:59:59.999 UTC", ""},
                                  {level::debug, "Dropping old buffer: ID: 4 at: 2024-05-01 09:59:58.000 UTC", ""}}));
    EXPECT_EQ(buffer.size(), 2u);
    EXPECT_TRUE(buffer.extract(2));
    EXPECT_TRUE(buffer.extract(3));
}

TEST(ChronoFrameBuffer, ClearEmptiesQuietly) {
    ChronoFrameBuffer buffer("cam", 10);
    insert(buffer, 1, ten_o_clock);
    scoped_capture capture;
    // Unlike dropOlderThan, clear writes no line for the frames it removes.
    buffer.clear();
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_TRUE(capture.texts().empty());
}

}  // namespace
}  // namespace vexlar::data::tools
