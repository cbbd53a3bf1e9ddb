#include "vexlar/mods/simsensor/paced_clock.hpp"

namespace vexlar::mods::simsensor {

paced_clock::paced_clock(std::mutex& world_mutex, pacer::producer produce, std::string name)
    : world_mutex(world_mutex), produce(std::move(produce)), name(std::move(name)) {}

paced_clock::~paced_clock() = default;

void paced_clock::drive_locked() {
    clock->drive();
    if (thread) thread->wake_locked();
}

void paced_clock::advance_locked(duration step) {
    clock->advance(step);
    produce(clock->now());
}

void paced_clock::pacing_changed_locked() {
    if (!thread) thread = std::make_unique<pacer>(world_mutex, *clock, produce, name);
    thread->wake_locked();
}

void paced_clock::reset(std::unique_lock<std::mutex>& lock) {
    // While the lock is released for the join, another thread may change the pacing and start a new pacer,
    // which would outlive the reset and read the clock replaced below: stop that one too.
    while (thread) {
        auto stopping = std::move(thread);
        lock.unlock();
        stopping.reset();
        lock.lock();
    }
    clock = std::make_unique<world_clock>();
}

}  // namespace vexlar::mods::simsensor
