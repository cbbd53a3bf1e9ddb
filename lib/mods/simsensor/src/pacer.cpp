/*
 * Runs a thread that calls produce, sleeps until the time it returned and calls it again, or
 * earlier when woken. The world mutex guards both flags and is held during each produce call; only
 * the waits release it. With a driven clock, or when produce names no time, the thread sleeps
 * until someone wakes it.
 */
#include "vexlar/mods/simsensor/pacer.hpp"

#include "vexlar/common/tools.hpp"

namespace vexlar::mods::simsensor {

pacer::pacer(std::mutex& world_mutex, world_clock const& clock, producer produce, std::string name)
    : world_mutex(world_mutex),
      clock(clock),
      produce(std::move(produce)),
      thread([this, name = std::move(name)] { run(name); }) {}

pacer::~pacer() {
    {
        // The destroying thread must not hold world_mutex: it is locked here, and the pacer thread
        // needs it again to leave its wait before join() can return.
        std::lock_guard lock(world_mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void pacer::wake_locked() {
    changed = true;
    wake.notify_all();
}

void pacer::run(std::string const& name) {
    common::detail::setOwnThreadNameInternal(name);
    std::unique_lock lock(world_mutex);
    auto const woken = [this] { return stopping || changed; };
    while (!stopping) {
        // Cleared before the clock is read, so a change made during the wait below still ends that
        // wait.
        changed = false;
        auto const next = clock.driven() ? std::nullopt : produce(clock.now());
        if (next)
            wake.wait_until(lock, clock.steady_time(*next), woken);
        else
            wake.wait(lock, woken);
    }
}

}  // namespace vexlar::mods::simsensor
