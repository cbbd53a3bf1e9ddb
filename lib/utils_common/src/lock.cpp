/*
 * Built only with HSPEX_LOCK_AUDIT, this tracks the library locks a thread holds and reports when
 * the thread is about to call the application, log or wait while holding them. A held entry links
 * itself into a thread-local list on enter and unlinks on leave; the checks read that list and
 * pass a text to the handler, which aborts unless it was replaced. The list has no lock of its
 * own, so an entry must leave on the thread that entered it.
 */
#include "vexlar/common/lock.hpp"

#ifdef HSPEX_LOCK_AUDIT

#include "vexlar/common/callback_safe_lock.hpp"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace vexlar::common::lock_audit {
namespace {

void abort_with(std::string const& report) {
    std::cerr << report << std::flush;
    std::abort();
}

std::atomic<handler_t> handler{abort_with};

thread_local char const* exemption = nullptr;

}  // namespace

namespace detail {

// The locks this thread holds, the last taken at the end.
struct held_list {
    static inline thread_local held* last = nullptr;
    static inline thread_local int count = 0;

    // Reports `what` with the sites of the locks held, but those of `released`.
    static void report(std::string const& what, void const* released) {
        // The sites are collected first because the text opens with their number.
        std::ostringstream sites;
        int listed = 0;
        for (auto const* entry = last; entry; entry = entry->previous) {
            if (released && entry->mutex == released) continue;
            sites << "  " << (entry->file ? entry->file : "?") << ":" << entry->line << "\n";
            ++listed;
        }
        std::ostringstream text;
        text << "Lock audit: about to " << what << " while this thread holds " << listed
             << " library lock(s), taken at:\n"
             << sites.str();
        // A replaced handler may return, and the checked call then goes ahead.
        handler.load()(text.str());
    }

    // Whether a lock other than one of `released` is held.
    static bool holds_other_than(void const* released) {
        for (auto const* entry = last; entry; entry = entry->previous)
            if (!released || entry->mutex != released) return true;
        return false;
    }
};

void held::enter(void const* lock_mutex) noexcept {
    if (entered) return;
    mutex = lock_mutex;
    previous = held_list::last;
    next = nullptr;
    if (previous) previous->next = this;
    held_list::last = this;
    ++held_list::count;
    entered = true;
}

void held::leave() noexcept {
    if (!entered) return;
    // Locks may be released in any order: with A, B and C held, leaving B joins A to C and `last`
    // stays at C.
    if (previous) previous->next = next;
    if (next)
        next->previous = previous;
    else
        held_list::last = previous;
    previous = next = nullptr;
    --held_list::count;
    entered = false;
}

}  // namespace detail

handler_t set_handler(handler_t replacement) noexcept {
    return handler.exchange(replacement ? replacement : abort_with);
}

void application_call(char const* what) {
    if (detail::held_list::count > 0) detail::held_list::report(what, nullptr);
}

void log_line() {
    if (detail::held_list::count > 0 && !callbacks_are_held())
        detail::held_list::report("log a line, which may run an application callback at once,", nullptr);
}

void wait(char const* what, void const* released) {
    // A wait gives up `released` itself, so only other locks matter; with a null `released` every
    // held lock counts.
    if (exemption || !detail::held_list::holds_other_than(released)) return;
    detail::held_list::report(what, released);
}

int held_count() noexcept { return detail::held_list::count; }

// Exemptions nest: each puts back the reason it replaced, so they must end in reverse order on the
// same thread.
wait_exemption::wait_exemption(char const* reason) noexcept : previous(std::exchange(exemption, reason)) {}

wait_exemption::~wait_exemption() { exemption = previous; }

}  // namespace vexlar::common::lock_audit

#endif
