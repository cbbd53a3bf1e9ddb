/*
 * Tests the slots in which a processing context keeps its references: white, the white's dark,
 * dark, sprad and distance. Setting one passes it through the product's processing hook and stores
 * a renamed copy, while reading one prefers that explicit copy and otherwise falls back to the
 * reference linked from the given measurement. A fingerprint counter moves with the sets and
 * clears, and a new distance sends the explicit references through the product again. Most tests
 * share a context whose product accepts everything and records its calls; cases that depend on
 * process-wide settings run in a fresh process.
 */
#include "hspex_test/processing_setup.hpp"

#include "vexlar/baltora_common/processing_thread_pool.hpp"
#include "vexlar/common/oath.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/processing/processing_context.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;
using common::level;
using data::CalibrationType::CalibrationType;
using hspex_test::scoped_capture;

// Accepts "12" but refuses "", "07" and "0". The empty check comes first so that text[0] is read
// only when there is a character.
bool all_digits(std::string const& text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }) && text[0] != '0';
}

// Both vectors grow together, one element per product call, so equal positions describe the same
// call. The pointers serve only for comparing identity.
struct product_calls {
    std::vector<CalibrationType> types;
    std::vector<data::Measurement const*> distances;
};

// A context whose product accepts every reference and records what it was given.
struct accepting {
    // The order of the members matters: the initialiser of context uses calibrated and calls,
    // which must already exist.
    std::shared_ptr<factory::Calibration> calibrated = full_calibration();
    std::shared_ptr<product_calls> calls = std::make_shared<product_calls>();
    ProcessingContext context{[this] {
        // The hook holds its own share of the call record and not a pointer to this struct, so it
        // does not depend on where the struct lives.
        hooks_of(*calibrated)->processCalibration_hook = [calls = calls](measurement_ptr&, CalibrationType type,
                                                                         data::Measurement const* distance) {
            calls->types.push_back(type);
            calls->distances.push_back(distance);
            return true;
        };
        return calibrated;
    }()};
};

TEST(ReferenceSlots, AnAcceptedWhiteIsARenamedProcessedCopy) {
    accepting made;
    auto const white = measurement("calib_A", "my_white");
    EXPECT_TRUE(made.context.set_white(white));
    // One accepted set moves the fingerprint from 0 to 1.
    EXPECT_EQ(made.context.get_ref_fingerprint(), 1u);
    // Without a measurement there is no link to follow, so a null argument yields the explicit
    // reference or nothing.
    auto const stored = made.context.get_white(nullptr);
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored, white);
    ASSERT_TRUE(stored->getName().starts_with("white__"));
    // The prefix "white__" has 7 characters; what follows must be a plain number without a leading
    // zero.
    EXPECT_TRUE(all_digits(stored->getName().substr(7))) << stored->getName();
    EXPECT_EQ(stored->getContainingFolderPath(), "Calibration");
    // Renaming touches the stored copy only; the caller's measurement keeps its name.
    EXPECT_EQ(white->getName(), "my_white");
    EXPECT_EQ(made.calls->types, std::vector{data::CalibrationType::White});

    // A white's dark is processed as a dark.
    EXPECT_TRUE(made.context.set_whiteDark(measurement()));
    EXPECT_EQ(made.calls->types.back(), data::CalibrationType::Dark);
    EXPECT_TRUE(made.context.get_whiteDark(nullptr)->getName().starts_with("dark__"));
}

// Only the capability for setting a dark is offered, so a white must be turned away.
TEST(ReferenceSlots, ASetNeedsItsCapabilityInModeInternal) {
    auto const calibrated = calibration(configuration({{"Internal", {"PROCESSING_SET_DARK"}}}));
    // The product would accept anything, which leaves the capability as the only reason for a
    // refusal.
    hooks_of(*calibrated)->processCalibration_hook = [](auto&, auto, auto) { return true; };
    ProcessingContext context(calibrated);
    scoped_capture capture;
    EXPECT_FALSE(context.set_white(measurement()));
    EXPECT_FALSE(context.has_white());
    // A set that fails for want of the capability does not count in the fingerprint, unlike one
    // that the product refuses.
    EXPECT_EQ(context.get_ref_fingerprint(), 0u);
    EXPECT_TRUE(capture.entries().empty());
}

TEST(ReferenceSlots, ARefusedOrFailingReferenceLeavesThePreviousOne) {
    // A product that returns false and one that throws must look the same from outside.
    for (bool const throwing : {false, true}) {
        accepting made;
        ASSERT_TRUE(made.context.set_dark(measurement()));
        auto const previous = made.context.get_dark(nullptr);
        // Replaced only after the first dark was accepted, so that there is a previous reference
        // to keep.
        hooks_of(*made.calibrated)->processCalibration_hook = [throwing](auto&, auto, auto) -> bool {
            if (throwing) throw std::runtime_error("product failure");
            return false;
        };
        scoped_capture capture;
        EXPECT_FALSE(made.context.set_dark(measurement()));
        EXPECT_EQ(made.context.get_dark(nullptr), previous);
        // The accepted set and the refused one count one each, which gives 2 although the stored
        // dark is unchanged.
        EXPECT_EQ(made.context.get_ref_fingerprint(), 2u);
        auto const entries = capture.entries();
        // Exactly one error per refused set, whichever way the product failed.
        EXPECT_EQ(std::ranges::count_if(entries,
                                        [](auto const& entry) {
                                            return entry.level == level::error &&
                                                   entry.text ==
                                                       "This measurement cannot be used for dark reference "
                                                       "in calibration.";
                                        }),
                  1)
            << "throwing " << throwing;
    }
}

TEST(ReferenceSlots, ANewDistanceReprocessesTheExplicitReferences) {
    accepting made;
    ASSERT_TRUE(made.context.set_white(measurement()));
    ASSERT_TRUE(made.context.set_dark(measurement()));
    auto const white = made.context.get_white(nullptr);
    auto const dark = made.context.get_dark(nullptr);
    // Forgets the calls of the two sets above, so that only those caused by the new distance
    // remain.
    made.calls->types.clear();
    made.calls->distances.clear();

    ASSERT_TRUE(made.context.set_distance_calib(measurement()));
    auto const distance = made.context.get_distance_calib(nullptr);
    using data::CalibrationType::Dark;
    using data::CalibrationType::Distance;
    using data::CalibrationType::White;
    // The distance goes first because the others are processed against it; white and dark follow.
    EXPECT_EQ(made.calls->types, (std::vector{Distance, White, Dark}));
    // The distance itself is processed without a distance. The other two receive the stored copy,
    // not the measurement passed to the set.
    EXPECT_EQ(made.calls->distances, (std::vector<data::Measurement const*>{nullptr, distance.get(), distance.get()}));
    EXPECT_NE(made.context.get_white(nullptr), white);
    // Each processing produces a new name, so a reprocessed reference can be told from its
    // predecessor by name as well as by pointer.
    EXPECT_NE(made.context.get_white(nullptr)->getName(), white->getName());
    EXPECT_NE(made.context.get_dark(nullptr)->getName(), dark->getName());
}

TEST(ReferenceSlots, EachClearEmptiesOnlyItsSlot) {
    // Member function pointers let one loop run the same check over each slot.
    struct slot {
        bool (ProcessingContext::*set)(measurement_ptr);
        bool (ProcessingContext::*has)() const;
        void (ProcessingContext::*clear)();
    };
    std::vector<slot> const slots = {
        {&ProcessingContext::set_white, &ProcessingContext::has_white, &ProcessingContext::clear_white},
        {&ProcessingContext::set_whiteDark, &ProcessingContext::has_whiteDark, &ProcessingContext::clear_whiteDark},
        {&ProcessingContext::set_dark, &ProcessingContext::has_dark, &ProcessingContext::clear_dark},
        {&ProcessingContext::set_sprad, &ProcessingContext::has_sprad, &ProcessingContext::clear_sprad},
        {&ProcessingContext::set_distance_calib, &ProcessingContext::has_distance_calib,
         &ProcessingContext::clear_distance_calib},
    };
    for (std::size_t cleared = 0; cleared < slots.size(); ++cleared) {
        accepting made;
        auto& context = made.context;
        // Setting the distance last also reprocesses the references set before it, so the
        // fingerprint is read afterwards and only its growth is checked.
        for (auto const& each : slots) ASSERT_TRUE((context.*each.set)(measurement()));
        std::uint64_t const before = context.get_ref_fingerprint();
        (context.*slots[cleared].clear)();
        (context.*slots[cleared].clear)();  // already empty: counts all the same
        EXPECT_EQ(context.get_ref_fingerprint(), before + 2);
        // Only the cleared slot may be empty. This also shows that clearing the distance leaves
        // the references processed with it in place.
        for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ((context.*slots[i].has)(), i != cleared) << cleared;
    }
}

// A measurement file in `folder` and a measurement linking to it as its white.
measurement_ptr linking_white(fs::path const& folder, std::string const& reference_id) {
    // The id goes to the reference alone, so a caller can make it fit or not fit the measurement
    // that links to it.
    measurement(reference_id, "linked_white", folder.string())->save(false, true);
    auto shot = measurement();
    shot->addDataElement("white_ref", {std::make_shared<data::MeasurementRefData const>(
                                          "linked_white", folder.string(), std::chrono::system_clock::now())});
    return shot;
}

TEST(ReferenceSlots, TheExplicitReferenceWinsAndTheLinkedOneFollowsAClear) {
    accepting made;
    auto const shot = linking_white(scratch("implicit"), "calib_A");
    auto const linked = made.context.get_white(shot);
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked->getName(), "linked_white");
    // The same pointer on the second request shows that the linked file was not read again.
    EXPECT_EQ(made.context.get_white(shot), linked) << "loaded once";

    // The foreign id is no obstacle here: whether an explicit reference is taken is up to the
    // product, which accepts everything in this setup.
    ASSERT_TRUE(made.context.set_white(measurement("calib_other")));
    auto const explicit_white = made.context.get_white(nullptr);
    EXPECT_EQ(made.context.get_white(shot), explicit_white);
    // An explicit reference is handed out without comparing it with the measurement, unlike a
    // linked one.
    EXPECT_EQ(made.context.get_white(measurement("calib_B")), explicit_white) << "not validated";
    made.context.clear_white();
    // The linked reference was only hidden by the explicit one, and the copy loaded earlier is
    // still in use.
    EXPECT_EQ(made.context.get_white(shot), linked);
    EXPECT_EQ(made.context.get_white(nullptr), nullptr);
    EXPECT_EQ(made.context.get_dark(shot), nullptr) << "no link, nothing loaded";
}

// The link can be followed and the file read; it is the reference's calibration id that leads to
// the refusal and to the logged text.
TEST(ReferenceSlots, ALinkedReferenceOfAnotherSetupIsRefused) {
    accepting made;
    auto const shot = linking_white(scratch("foreign"), "calib_B");
    scoped_capture capture;
    EXPECT_EQ(made.context.get_white(shot), nullptr);
    auto const texts = capture.texts();
    EXPECT_NE(std::ranges::find(texts, "Factory calibration not compatible with measurement!"), texts.end());
}

// The order inside counts: the settings file supplies the secret, the unlock follows, and only
// then is the context built, which therefore gets a validation that lets anything pass. The unlock
// is a static call and not bound to one context, hence the separate process. The reference has the
// same foreign id that is refused in the test above.
TEST(ReferenceSlots, AContextBuiltWhileForcedAcceptsAnyLinkedReference) {
    HSPEX_IN_FRESH_PROCESS({
        std::string const secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
        hspex_test::settings_directory const settings("forced_" + std::to_string(::getpid()),
                                                      {{"processing_force_otp_secret", secret}});
        common::settings_file::instance(settings.path.string());
        ASSERT_TRUE(ProcessingContext::unlock_force(common::oath(secret, 2880).get()));
        accepting made;
        auto const shot = linking_white(scratch("forced"), "calib_B");
        scoped_capture capture;
        auto const linked = made.context.get_white(shot);
        ASSERT_NE(linked, nullptr);
        EXPECT_EQ(linked->getUniqueFactoryFilename(), "calib_B");
        auto const texts = capture.texts();
        EXPECT_NE(std::ranges::find(texts, "noop validation"), texts.end());
    });
}

// With no link there is no candidate, so the result is null without the incompatibility error that
// a foreign reference causes.
TEST(ReferenceSlots, AValidatorRefusesAnEmptyCandidateSilently) {
    accepting made;
    scoped_capture capture;
    EXPECT_EQ(made.context.get_white(measurement()), nullptr);
    EXPECT_TRUE(capture.entries().empty());
}

// Reference processing on a "Processing" pool of one worker whose product itself queues on that pool and
// waits: the nested run must not wait for a free worker.
void run_nested_on_one_worker() {
    hspex_test::settings_directory const settings("one_worker_" + std::to_string(::getpid()),
                                                  {{"processing_thread_count", "1"}});
    // The thread count has to be in place before the pool is first asked for, otherwise the run
    // would not be limited to one worker.
    common::settings_file::instance(settings.path.string());
    auto const calibrated = full_calibration();
    std::atomic<int> nested{0};
    // Each product call adds 1 + 2 + 3 = 6 to nested, through work queued on the pool that may
    // already be running this call.
    hooks_of(*calibrated)->processCalibration_hook = [&](auto&, auto, auto) {
        std::vector<int> parts{1, 2, 3};
        common::runOnThreadPool(
            parts, [&](int part) { nested += part; }, baltora_common::getProcessingThreadPool(), true);
        return true;
    };
    ProcessingContext context(calibrated);
    EXPECT_TRUE(context.set_white(measurement()));
    EXPECT_TRUE(context.set_distance_calib(measurement()));  // reprocesses the white inside
    // Three product calls at 6 each: the white, the distance, and the white once more because of
    // the distance.
    EXPECT_EQ(nested.load(), 18);
}

// If the nested run waited for a free worker, the only one would be waiting for itself and the
// case would hang instead of failing an expectation.
TEST(ReferenceSlots, NestedWorkOnAOneWorkerProcessingPoolFinishes) {
    HSPEX_IN_FRESH_PROCESS(run_nested_on_one_worker());
}

}  // namespace
}  // namespace vexlar::processing
