#pragma once
// The clock of a simulated world together with the pacer thread that makes its rate-paced frames: what an
// SDK stand-in needs to let tests drive time. Every member except reset needs the world mutex held.
#include "vexlar/mods/simsensor/clock.hpp"
#include "vexlar/mods/simsensor/pacer.hpp"
#include "vexlar/mods/simsensor/trigger_engine.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vexlar::mods::simsensor {

class paced_clock {
public:
    using duration = world_clock::duration;

    // `produce` makes the frames due by a time; the pacer thread, named `name`, starts at the first change
    // of pacing.
    paced_clock(std::mutex& world_mutex, pacer::producer produce, std::string name);
    ~paced_clock();

    duration now() const { return clock->now(); }
    // From now on the clock moves only by advance_locked.
    void drive_locked();
    // Moves a driven clock and makes the paced frames that became due.
    void advance_locked(duration step);
    // After anything that changes what is paced or when.
    void pacing_changed_locked();
    // With the world mutex held by `lock`: stops the pacer (joined with the lock released, since its thread
    // takes it) and follows the steady clock again.
    void reset(std::unique_lock<std::mutex>& lock);

private:
    std::mutex& world_mutex;
    pacer::producer produce;
    std::string name;
    std::unique_ptr<world_clock> clock = std::make_unique<world_clock>();
    std::unique_ptr<pacer> thread;
};

// Makes every camera's paced frames due by `now` (`make(camera, when)` makes one) and tells when the next one
// is due; `trigger_of(camera)` is the camera's trigger engine.
template <class Cameras, class TriggerOf, class Make>
std::optional<world_clock::duration> produce_due(Cameras& cameras, world_clock::duration now, TriggerOf trigger_of,
                                                 Make make) {
    std::optional<world_clock::duration> next;
    for (auto& camera : cameras) {
        trigger_engine& trigger = trigger_of(camera);
        for (auto const when : trigger.take_due(now)) make(camera, when);
        auto const due = trigger.next_due();
        if (due && (!next || *due < *next)) next = due;
    }
    return next;
}

}  // namespace vexlar::mods::simsensor
