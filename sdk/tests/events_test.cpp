/*
 * Checks which events reach a registered C callback and what the event handle tells it. Tests
 * raise events on the library's queue; another thread delivers them to on_event, which queries the
 * handle at once and adds the answer to a global record. The test waits until that record holds
 * the expected number of entries and compares them. Deliveries must be awaited before their
 * callback is unregistered or the state they look up is changed, and a test that counts from zero
 * must clear the record first.
 */
#include "stores.hpp"

#include "vexlar/common/event_queue.hpp"

#include "hspex.h"

#include "hspex_test/fresh_process.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar;

namespace {

// What one callback call saw: its registration, the event handle and what the handle told about the event.
struct delivery {
    int registration;
    int event;
    // What the query for the acquisition context returned: ok for a dropped frame, not available
    // for a processing event.
    int status;
    // Has a meaning only when status is ok: the handle of the context, or 0 if the event has none
    // that the store holds.
    int acquisition_context;
    std::thread::id thread;
};

// The deliveries of all callbacks of a test; C callbacks carry no user data, so it is one global record.
class delivery_record {
public:
    void add(delivery seen) {
        {
            std::lock_guard lock(mutex);
            seen_so_far.push_back(seen);
        }
        // Notifies after the lock is released, so a woken waiter does not block on a mutex still
        // held here.
        changed.notify_all();
    }

    // Waits until `count` deliveries were made, at most long enough that a missing one fails the test.
    std::vector<delivery> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        // The condition is checked before sleeping and after each wake-up, so deliveries made
        // before the call count as well. On a timeout the entries so far are returned, and callers
        // must check the size before they index.
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen_so_far.size() >= count; });
        return seen_so_far;
    }

    void clear() {
        std::lock_guard lock(mutex);
        seen_so_far.clear();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<delivery> seen_so_far;
};

delivery_record deliveries;

// Runs on the delivering thread. The handle has to be queried here, because it is freed after the
// callback and a later query fails with "Element does not exist."
void on_event(int registration, int event) {
    int context = -1;
    int const status = hspex_event_get_acquisition_data(event, &context);
    deliveries.add({registration, event, status, context, std::this_thread::get_id()});
}

// A mask of 0 selects all events. A failed registration is reported but does not end the test, and
// the returned id may then be 0.
int register_callback(unsigned int types) {
    int id = 0;
    EXPECT_EQ(hspex_register_external_event_callback(on_event, types, &id), status_ok);
    return id;
}

// Keeps the order of delivery, so the results can be compared as sequences.
std::vector<delivery> of_registration(std::vector<delivery> const& all, int registration) {
    std::vector<delivery> selected;
    for (auto const& each : all)
        if (each.registration == registration) selected.push_back(each);
    return selected;
}

// A dropped frame raised by the acquisition context given.
struct dropped_frame_of : common::dropped_frame_event {
    explicit dropped_frame_of(std::weak_ptr<acquisition::GenericAcquisitionContext> context)
        : dropped_frame_event("cam", 1) {
        // Assigned in the body because a member of a base class cannot be named in the initializer
        // list. The reference is weak, so a queued event does not keep its context alive.
        acquisition_context = std::move(context);
    }
};

}  // namespace

// The fresh process makes the ids start at 1. They are not reused: after 4 is unregistered the
// next is 5, and unregistering 4 again or the unknown 7 still succeeds. Two dropped frames and two
// processing events make ten deliveries: two for mask 0x300, which receives just the dropped
// frames, two for 0x200, four for 0 and two for event_dropped_frame.
TEST(Events, TypeBitsChooseTheEventsAndEachArrivesOnceWithAHandleForItsCallbackOnly) {
    HSPEX_IN_FRESH_PROCESS({
        int const dropped_and_processing = register_callback(0x300);
        int const processing = register_callback(0x200);
        int const every = register_callback(0);
        int const unknown_bit = register_callback(0x400);
        EXPECT_EQ(dropped_and_processing, 1);
        EXPECT_EQ(processing, 2);
        EXPECT_EQ(every, 3);
        EXPECT_EQ(unknown_bit, 4);
        EXPECT_EQ(hspex_unregister_event_callback(unknown_bit), status_ok);
        EXPECT_EQ(hspex_unregister_event_callback(unknown_bit), status_ok);
        EXPECT_EQ(hspex_unregister_event_callback(7), status_ok);
        int const dropped = register_callback(event_dropped_frame);
        EXPECT_EQ(dropped, 5);

        std::string const last_error = hspex_get_last_error_msg();
        auto& queue = get_event_queue();
        queue.raise<common::dropped_frame_event>("cam", 7);
        queue.raise<common::processing_event>();
        queue.raise<common::dropped_frame_event>("cam", 8);
        // Delivery keeps the raising order, so once the last event reached every callback all earlier ones
        // have been delivered; any repeated delivery would show up as an extra entry.
        queue.raise<common::processing_event>();
        auto const seen = deliveries.wait_for(2 + 2 + 4 + 2);
        EXPECT_EQ(seen.size(), 10u);
        // Unregistering waits for the delivery in progress, so the last handle has been freed afterwards.
        for (int const id : {dropped_and_processing, processing, every, dropped})
            EXPECT_EQ(hspex_unregister_event_callback(id), status_ok);

        auto statuses = [&](int registration) {
            std::vector<int> found;
            for (auto const& each : of_registration(seen, registration)) found.push_back(each.status);
            return found;
        };
        EXPECT_EQ(statuses(dropped_and_processing), (std::vector<int>{status_ok, status_ok}));
        EXPECT_EQ(statuses(processing), (std::vector<int>{status_not_available, status_not_available}));
        EXPECT_EQ(statuses(every),
                  (std::vector<int>{status_ok, status_not_available, status_ok, status_not_available}));
        EXPECT_EQ(statuses(dropped), (std::vector<int>{status_ok, status_ok}));
        EXPECT_EQ(hspex_get_last_error_msg(), last_error);

        std::set<int> handles;
        for (auto const& each : seen) {
            handles.insert(each.event);
            // Callbacks run on a thread other than the one that raised the event, which is why the
            // record needs its lock.
            EXPECT_NE(each.thread, std::this_thread::get_id());
            if (each.status == status_ok) {
                EXPECT_EQ(each.acquisition_context, 0);
            }
        }
        EXPECT_EQ(handles.size(), seen.size()) << "every delivery has a handle of its own";

        int context = -1;
        EXPECT_EQ(hspex_event_get_acquisition_data(seen.back().event, &context), status_error);
        EXPECT_STREQ(hspex_get_last_error_msg(), "Element does not exist.");
        EXPECT_EQ(context, -1);
    });
}

TEST(Events, AnEventNamesTheHandleOfItsAcquisitionContextWhileTheStoreHoldsIt) {
    // Entries left by an earlier test in this process would satisfy the waits below too early.
    deliveries.clear();
    // The store compares contexts by owner only, so a stand-in owner is enough here.
    std::shared_ptr<acquisition::GenericAcquisitionContext> const context(std::make_shared<int>(0), nullptr);
    int context_handle = sdk::vault_add(sdk::_acqContVault, context);
    int const id = register_callback(event_dropped_frame);

    get_event_queue().raise<dropped_frame_of>(context);
    // The first delivery must be over before the handle is freed; otherwise its lookup could come
    // too late and find 0.
    deliveries.wait_for(1);
    sdk::vault_free(sdk::_acqContVault, context_handle);
    // The context itself is still alive here, so the 0 expected for this event comes from its
    // removal from the store.
    get_event_queue().raise<dropped_frame_of>(context);
    auto const seen = deliveries.wait_for(2);
    EXPECT_EQ(hspex_unregister_event_callback(id), status_ok);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].status, status_ok);
    EXPECT_GT(seen[0].acquisition_context, 0);
    EXPECT_EQ(seen[1].status, status_ok);
    EXPECT_EQ(seen[1].acquisition_context, 0);
}

TEST(Events, RegistrationRefusesANullCallbackAndANullIdOutputStillRegisters) {
    // Starts at 9 to show that a refused registration sets the id to 0.
    int id = 9;
    EXPECT_EQ(hspex_register_external_event_callback(nullptr, 0, &id), status_error);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(hspex_register_external_event_callback(on_event, 0x200, nullptr), status_ok);
    // The registration before gave no id back. Ids are consecutive, so it is next - 1, which is
    // how it can still be unregistered.
    int const next = register_callback(0x200);
    EXPECT_GT(next, 1);
    EXPECT_EQ(hspex_unregister_event_callback(next - 1), status_ok);
    EXPECT_EQ(hspex_unregister_event_callback(next), status_ok);

    int context = 0;
    EXPECT_EQ(hspex_event_get_acquisition_data(1, nullptr), status_error);
    EXPECT_STREQ(hspex_get_last_error_msg(),
                 "input 'o_pAcqCont' cannot be NULL in function: hspex_event_get_acquisition_data");
    EXPECT_EQ(hspex_event_get_acquisition_data(0, &context), status_error);
    EXPECT_STREQ(hspex_get_last_error_msg(), "Element does not exist.");
}
