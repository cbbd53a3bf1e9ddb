#include "vexlar/threads/mutex.hpp"

#ifdef HSPEX_LOCK_AUDIT

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/threads/thread.hpp"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace vexlar::threads::lock_audit {
namespace {

void abort_with(std::string const& report) {
    std::cerr << report << std::flush;
    std::abort();
}

std::atomic<handler_t> handler{abort_with};

thread_local char const* exemption = nullptr;

// The mutexes this thread holds, in the order taken. Plain data: a thread-local with a destructor would be gone
// while the exit handler still locks on the main thread. Deeper nesting than this is counted, not listed.
struct held_entry {
    void const* mutex;
    detail::site declared;
};
constexpr int listed_limit = 32;
thread_local held_entry held[listed_limit];
thread_local int held_total = 0;

// Reports `what` with the places of the mutexes held, but those of `released`.
void report(std::string const& what, void const* released) {
    std::ostringstream sites;
    int listed = 0;
    int const in_list = held_total < listed_limit ? held_total : listed_limit;
    for (int i = in_list - 1; i >= 0; --i) {
        if (released && held[i].mutex == released) continue;
        sites << "  " << (held[i].declared.file ? held[i].declared.file : "?") << ":" << held[i].declared.line << "\n";
        ++listed;
    }
    listed += held_total - in_list;
    std::ostringstream text;
    text << "Lock audit: about to " << what << " while this thread holds " << listed
         << " library lock(s), declared at:\n"
         << sites.str();
    handler.load()(text.str());
}

// Whether a mutex other than `released` is held.
bool holds_other_than(void const* released) {
    if (held_total > listed_limit) return true;
    for (int i = 0; i < held_total; ++i)
        if (!released || held[i].mutex != released) return true;
    return false;
}

}  // namespace

void detail::locked(void const* mutex, site const& declared) noexcept {
    if (held_total < listed_limit) held[held_total] = {mutex, declared};
    ++held_total;
}

void detail::unlocked(void const* mutex) noexcept {
    if (held_total > listed_limit) {
        --held_total;
        return;
    }
    // Usually the last one taken; guards may release in any order.
    for (int i = held_total - 1; i >= 0; --i) {
        if (held[i].mutex != mutex) continue;
        for (int j = i; j + 1 < held_total; ++j) held[j] = held[j + 1];
        --held_total;
        return;
    }
}

handler_t set_handler(handler_t replacement) noexcept {
    return handler.exchange(replacement ? replacement : abort_with);
}

void application_call(char const* what) {
    if (this_thread_kind() == thread_kind::library) {
        std::string const text = std::string("Lock audit: about to ") + what +
                                 " on a thread the library made for its own work; application code runs on the "
                                 "application's threads and on the library's delivery threads only\n";
        handler.load()(text);
        return;
    }
    if (held_total > 0) report(what, nullptr);
}

void log_line() {
    if (held_total > 0 && !callbacks_are_held() && this_thread_kind() == thread_kind::application)
        report("log a line, which may run an application callback at once,", nullptr);
}

void wait(char const* what, void const* released) {
    if (exemption || !holds_other_than(released)) return;
    report(what, released);
}

int held_count() noexcept { return held_total; }

wait_exemption::wait_exemption(char const* reason) noexcept : previous(std::exchange(exemption, reason)) {}

wait_exemption::~wait_exemption() { exemption = previous; }

}  // namespace vexlar::threads::lock_audit

#endif
