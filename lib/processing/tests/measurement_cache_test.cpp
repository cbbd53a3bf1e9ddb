/*
 * Tests the cache that holds reference measurements. A link is first made known with announce,
 * which reports whether it was taken as new, and is turned into a measurement by get, which hands
 * back null for links it does not hold. The helpers write a session file and build fresh links to
 * it, so entries are matched by what a link says and not by its address. Evictions are observed
 * through captured log texts. Cases with their own limit setting need a process of their own, and
 * the last test covers the lazily loading holder by itself.
 */
#include "processing_context_pimpl.hpp"
#include "hspex_test/processing_setup.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/processing/measurement_cache.hpp"
#include "vexlar/processing/processing_context.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;
using hspex_test::scoped_capture;
using RefType = data::SessionFile::RefType;
using session_link = std::shared_ptr<data::SessionRefData const>;

// Has to equal the logged text exactly, since count compares whole strings and a partial match
// would count as zero.
std::string const eviction = "MeasurementCache exceeding limit, removing image";

long count(std::vector<std::string> const& texts, std::string const& text) { return std::ranges::count(texts, text); }

// A session file whose only reference, number 0, is a white one.
fs::path white_session(std::string const& name) {
    // The callers pass different names, so the tests do not share a file.
    fs::path const path = scratch(name) / "refs.vx3s";
    // The file object ends with this function, so the callers get the path of a session file that
    // is no longer held open here.
    data::SessionFile file(path, data::SessionFile::IOmode::Create, {});
    // The number returned must be 0 because link_to uses index 0 unless told otherwise.
    EXPECT_EQ(file.save_ref(measurement("calib_A", "stored_white"), RefType::White), 0);
    return path;
}

// Builds a new link object on each call. The name belongs to the link alone: "w" leads to the
// stored measurement "stored_white" through path and index.
session_link link_to(fs::path const& path, std::string const& name, std::int64_t index = 0) {
    return std::make_shared<data::SessionRefData const>(name, path.string(), data::time_point{}, index);
}

TEST(MeasurementCache, AnnouncesALinkOnceAndLoadsItOnce) {
    MeasurementCache cache(RefType::White);
    auto const path = white_session("twice");
    EXPECT_TRUE(cache.announce(link_to(path, "w")));
    // A second object with equal contents is refused, so identity of the link pointer plays no
    // part.
    EXPECT_FALSE(cache.announce(link_to(path, "w")));
    EXPECT_FALSE(cache.announce(session_link()));
    auto const first = cache.get(link_to(path, "w"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getName(), "stored_white");
    // The same pointer comes back, which shows that the measurement was kept and not read again.
    EXPECT_EQ(cache.get(link_to(path, "w")), first);
    // The file and its reference 0 exist, but this name was never announced, so get does not load
    // it on its own.
    EXPECT_EQ(cache.get(link_to(path, "unknown")), nullptr);
    EXPECT_EQ(cache.get(session_link()), nullptr);
}

// All 22 links lead to the same stored reference and differ only in name, which is enough to make
// them separate entries.
TEST(MeasurementCache, KeepsOneEntryMoreThanTheLimit) {
    MeasurementCache cache(RefType::DontCare);
    auto const path = white_session("limit");
    scoped_capture capture;
    for (int i = 0; i < 22; ++i) {
        EXPECT_TRUE(cache.announce(link_to(path, "r" + std::to_string(i))));
        // The entries r0 to r20 fit, 21 in all. Adding r21 is the first step that evicts, and it
        // evicts one entry.
        EXPECT_EQ(count(capture.texts(), eviction), i < 21 ? 0 : 1) << i;
    }
    int present = 0;
    // Asking for an evicted link yields null, so the sum counts the survivors: 22 announced less 1
    // evicted leaves 21.
    for (int i = 0; i < 22; ++i) present += cache.get(link_to(path, "r" + std::to_string(i))) != nullptr;
    EXPECT_EQ(present, 21);
}

// The limit is read once per process: each case in a process of its own.
void announce_with_limit(std::string const& limit, int links, int expected_evictions) {
    hspex_test::settings_directory const settings("cache_" + std::to_string(::getpid()),
                                                  {{"measurement_cache_size", limit}});
    // Has to come before the cache is used, because a limit that has been read stays in force for
    // the rest of the process.
    common::settings_file::instance(settings.path.string());
    MeasurementCache cache(RefType::DontCare);
    auto const path = white_session("limit_" + limit);
    scoped_capture capture;
    for (int i = 0; i < links; ++i) cache.announce(link_to(path, "r" + std::to_string(i)));
    EXPECT_EQ(count(capture.texts(), eviction), expected_evictions);
    int present = 0;
    for (int i = 0; i < links; ++i) present += cache.get(link_to(path, "r" + std::to_string(i))) != nullptr;
    // Each eviction removes exactly one entry: 4 links with 3 evictions leave 1, and 30 links with
    // none leave 30.
    EXPECT_EQ(present, links - expected_evictions);
    // With room for a single entry the newest link must be the survivor, here r3; an announce does
    // not evict what it has just added.
    if (limit == "0") {
        EXPECT_NE(cache.get(link_to(path, "r" + std::to_string(links - 1))), nullptr);
    }
}

// The first link goes in freely and each of the other three pushes one out, hence 3 evictions for
// 4 links.
TEST(MeasurementCache, ALimitOfZeroKeepsOneEntry) { HSPEX_IN_FRESH_PROCESS(announce_with_limit("0", 4, 3)); }

// 30 links are more than the 21 entries kept in the test above, so a negative value is not treated
// like that limit.
TEST(MeasurementCache, ANegativeLimitNeverEvicts) { HSPEX_IN_FRESH_PROCESS(announce_with_limit("-1", 30, 0)); }

TEST(MeasurementCache, FindsAMeasurementFileInItsDirectoryThenInTheFallback) {
    fs::path const working = scratch("working");
    fs::path const fallback = scratch("fallback");
    // The working directory belongs to the whole process, so it is remembered here and put back at
    // the end for the tests that follow.
    fs::path const previous = fs::current_path();
    fs::current_path(working);
    // The comment records the folder a file was saved to, which later tells apart two files of the
    // same name.
    auto const save = [](fs::path const& folder, std::string const& name, std::string const& comment) {
        auto made = measurement("calib_A", name, folder.string());
        made->setComment(comment);
        made->save(false, true);
    };
    save(working, "both", "working directory");
    save(fallback, "both", "fallback");
    save(fallback, "only_fallback", "fallback");
    // The link names no folder, which leaves the working directory and the fallback passed to
    // announce as the places to look.
    auto const link = [](std::string const& name) {
        return std::make_shared<data::MeasurementRefData const>(name, "", data::time_point{});
    };
    MeasurementCache cache(RefType::White);
    scoped_capture capture;
    EXPECT_TRUE(cache.announce(link("both"), fallback));
    // Both folders hold this name, and the working directory comes first.
    EXPECT_EQ(cache.get(link("both"))->getComment(), "working directory");
    EXPECT_TRUE(cache.announce(link("only_fallback"), fallback));
    EXPECT_EQ(cache.get(link("only_fallback"))->getComment(), "fallback");
    EXPECT_FALSE(cache.announce(link("nowhere"), fallback));
    EXPECT_EQ(cache.get(link("nowhere")), nullptr);
    // Names that would lead out of both folders, to a file that exists there.
    for (std::string const& escaping :
         {std::string("../fallback/only_fallback"), (fallback / "only_fallback").string()})
        EXPECT_FALSE(cache.announce(link(escaping), working)) << escaping;
    // A link that is found nowhere is reported by the return value of announce alone; its name
    // must not show up in the log.
    auto const texts = capture.texts();
    EXPECT_EQ(std::ranges::count_if(texts, [](auto const& text) { return text.find("nowhere") != std::string::npos; }),
              0);
    fs::current_path(previous);
}

TEST(MeasurementCache, AnUnreadableReferenceFileIsAWarningOfTheSlot) {
    fs::path const folder = scratch("unreadable");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the context looks for the file.
    std::ofstream(folder / "broken.vx3") << "no measurement";
    auto shot = measurement();
    shot->addDataElement(
        "white_ref", {std::make_shared<data::MeasurementRefData const>("broken", folder.string(), data::time_point{})});
    ProcessingContext const context(full_calibration());
    scoped_capture capture;
    // The failed load ends in a null reference and a warning; no exception reaches the caller.
    EXPECT_EQ(context.get_white(shot), nullptr);
    auto const entries = capture.entries();
    EXPECT_TRUE(std::ranges::any_of(entries, [](auto const& entry) {
        return entry.level == common::level::warning && entry.text == "Could not load reference.";
    }));
}

// A White reference under a Dark link is refused whether the session file is open elsewhere or not.
TEST(MeasurementCache, ASessionReferenceOfTheWrongTypeIsRefusedOnBothPaths) {
    auto const path = white_session("wrong_type");
    for (bool const open_elsewhere : {false, true}) {
        std::shared_ptr<data::SessionFile> held;
        if (open_elsewhere) {
            // Held until the end of the loop pass, so the caches below meet a session file that is
            // already open and registered.
            held = std::make_shared<data::SessionFile>(path, data::SessionFile::IOmode::Read,
                                                       data::SessionFile::session_file_settings_t{});
            register_session_file(held);
        }
        MeasurementCache dark(RefType::Dark);
        // Announcing does not compare types. The mismatch only comes to light when get loads the
        // reference.
        ASSERT_TRUE(dark.announce(link_to(path, "w")));
        try {
            dark.get(link_to(path, "w"));
            // Reached only if get returned instead of throwing.
            ADD_FAILURE() << "open elsewhere: " << open_elsewhere;
        } catch (common::exception_corrupted_calibration const& error) {
            EXPECT_EQ(get_msgid(error.message), "Reference measurement has the wrong type.");
        }
        // DontCare accepts the white reference that the Dark cache refused, so the file itself is
        // readable in both passes.
        MeasurementCache any(RefType::DontCare);
        any.announce(link_to(path, "w"));
        EXPECT_NE(any.get(link_to(path, "w")), nullptr);
        MeasurementCache white(RefType::White);
        white.announce(link_to(path, "w"));
        EXPECT_NE(white.get(link_to(path, "w")), nullptr);
    }
}

TEST(LazyLoadMeasurement, StartsLoadedOnlyWithAMeasurementAlone) {
    auto const given = measurement();
    // A measurement handed in directly comes back as the same pointer, with no file involved.
    EXPECT_EQ(LazyLoadMeasurement(given, RefType::Dark).mesu(), given);
    fs::path const folder = scratch("lazy");
    measurement("calib_A", "file", folder.string())->save(false, true);
    // Counts the calls of the callback, which must stay at one although mesu is called twice.
    int loads = 0;
    LazyLoadMeasurement const lazy(
        folder / "file.vx3", [&](measurement_ptr) { ++loads; }, RefType::Dark);
    auto const loaded = lazy.mesu();
    EXPECT_EQ(loaded->getName(), "file");
    EXPECT_EQ(lazy.mesu(), loaded);
    EXPECT_EQ(loads, 1);
    EXPECT_THROW(LazyLoadMeasurement(folder / "missing.vx3", RefType::Dark).mesu(), common::exception_file_not_found);
}

}  // namespace
}  // namespace vexlar::processing
