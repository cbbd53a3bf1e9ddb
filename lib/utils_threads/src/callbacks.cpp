#include "vexlar/threads/callbacks.hpp"

#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/threads/thread.hpp"
#include "vexlar/threads/thread_state.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <iostream>
#include <iterator>
#include <thread>
#include <utility>

namespace vexlar::threads {
namespace {

using calls_t = std::vector<std::function<void()>>;

thread_local int holds = 0;
thread_local int passing = 0;

// The calls this thread queued while it holds callbacks.
calls_t& waiting() {
    static thread_state<calls_t> calls;
    return calls.get();
}

void run(std::function<void()> const& call) noexcept {
    lock_audit::application_call("run an application callback");
    try {
        call();
    } catch (std::exception const& error) {
        std::cerr << "An application callback failed: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "An application callback failed." << std::endl;
    }
}

// The one thread that runs the application calls of the library's threads, in the order they came. Producers never
// wait for it: a full queue drops the call and counts it.
class delivery {
public:
    void post(std::function<void()> call) noexcept {
        try {
            std::lock_guard const lock(mutex);
            if (queue.size() >= delivery_queue_limit) return dropped_one("its delivery queue was full");
            if (!running) start_locked();
            queue.push_back(std::move(call));
        } catch (std::exception const& error) {
            return dropped_one(error.what());
        }
        changed.notify_one();
    }

    void stop() {
        std::thread ending;
        {
            std::lock_guard const lock(mutex);
            if (!running) return;
            stopping = true;
            if (worker.get_id() != std::this_thread::get_id()) ending = std::move(worker);
        }
        changed.notify_all();
        if (!ending.joinable()) return;  // on the delivery thread: it ends once the callback has returned
        lock_audit::wait("join the delivery thread");
        ending.join();
    }

    bool on_this_thread() noexcept { return delivering; }

    std::uint64_t dropped_count() const noexcept { return dropped.load(); }

private:
    void start_locked() {
        // One that ended by itself (stopped from a callback on it) is gone but for the join, which cannot wait long.
        if (worker.joinable()) worker.join();
        stopping = false;
        worker = std::thread([this] { work(); });
        running = true;
    }

    void work() {
        this_thread_delivers();
        delivering = true;
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) break;
            auto call = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            run(call);
            call = nullptr;  // what it holds goes before the next call runs
            lock.lock();
        }
        running = false;
    }

    void dropped_one(char const* why) noexcept {
        if (dropped.fetch_add(1) == 0)
            std::cerr << "The library dropped an application call (" << why
                      << "); later drops are counted, not reported." << std::endl;
    }

    static inline thread_local bool delivering = false;

    threads::mutex mutex;
    threads::condition_variable changed;
    std::deque<std::function<void()>> queue;
    bool running = false;
    bool stopping = false;
    std::thread worker;
    std::atomic<std::uint64_t> dropped{0};
};

// Never destroyed: library threads may deliver while the process exits.
delivery& the_delivery() {
    static immortal<delivery> one;
    return *one;
}

// Whether this thread's application calls go to the delivery thread rather than run here.
bool delivers_elsewhere() noexcept { return passing > 0 || this_thread_kind() != thread_kind::application; }

}  // namespace

void detail::hold_callbacks() noexcept { ++holds; }

bool callbacks_are_held() noexcept { return holds > 0; }

void detail::release_callbacks() noexcept {
    if (--holds > 0) return;
    if (delivers_elsewhere()) {
        for (auto& call : std::exchange(waiting(), {})) the_delivery().post(std::move(call));
        return;
    }
    // A call may take and release a lock itself and so queue more calls; they run in this loop too.
    while (!waiting().empty()) {
        auto calls = std::exchange(waiting(), {});
        for (auto const& call : calls) run(call);
    }
}

callbacks_handed_on::callbacks_handed_on(std::vector<std::function<void()>>& destination) noexcept
    : destination(destination), first(waiting().size()) {}

callbacks_handed_on::~callbacks_handed_on() {
    try {
        auto& calls = waiting();
        auto const begin = calls.begin() + static_cast<std::ptrdiff_t>(first);
        destination.insert(destination.end(), std::make_move_iterator(begin), std::make_move_iterator(calls.end()));
        calls.erase(begin, calls.end());
    } catch (...) {  // no memory to hand them on: they stay here and go when this thread's last hold ends
    }
}

void call_when_unlocked(std::function<void()> call) {
    if (holds > 0)
        waiting().push_back(std::move(call));
    else if (delivers_elsewhere())
        the_delivery().post(std::move(call));
    else
        run(call);
}

callbacks_passed_on::callbacks_passed_on() noexcept { ++passing; }

callbacks_passed_on::~callbacks_passed_on() { --passing; }

std::uint64_t dropped_deliveries() noexcept { return the_delivery().dropped_count(); }

void stop_delivery() { the_delivery().stop(); }

bool on_delivery_thread() noexcept { return the_delivery().on_this_thread(); }

}  // namespace vexlar::threads
