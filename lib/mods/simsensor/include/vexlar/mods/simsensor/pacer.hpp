#pragma once
// The thread that makes a simulated world's rate-paced frames while its clock follows the steady clock. While
// the clock is driven it only waits: whoever advances the clock makes the frames that became due.
#include "vexlar/mods/simsensor/clock.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vexlar::mods::simsensor {

class pacer {
public:
    // `produce(now)` makes the frames due by `now` and tells when the next one is due (none: nothing paced);
    // it runs on the pacer's thread, named `name`, with `world_mutex` held.
    using producer = std::function<std::optional<world_clock::duration>(world_clock::duration now)>;

    pacer(std::mutex& world_mutex, world_clock const& clock, producer produce, std::string name);
    // Stops and joins the thread; the caller must not hold the world mutex.
    ~pacer();
    pacer(pacer const&) = delete;
    pacer& operator=(pacer const&) = delete;

    // With the world mutex held, after anything that changes what is paced or when.
    void wake_locked();

private:
    void run(std::string const& name);

    std::mutex& world_mutex;
    world_clock const& clock;
    producer produce;
    std::condition_variable wake;
    bool stopping = false;  // guarded by the world mutex
    bool changed = false;   // guarded by the world mutex
    std::thread thread;
};

}  // namespace vexlar::mods::simsensor
