#pragma once
// What the replaying context shares with its preloader and its free-run thread: the read handles, the queues,
// the properties and the free-run bookkeeping.
#include "bounded_queue.hpp"
#include "context_owner.hpp"

#include "vexlar/acquisition/session_acquisition_context.hpp"
#include "vexlar/acquisition/statistics_calculator.hpp"
#include "vexlar/common/data_enums.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vexlar::data {
class Measurement;
}
namespace vexlar::factory {
class Calibration;
}

namespace vexlar::acquisition {

// Properties are atomics; `session_info` is guarded by `continuous_mutex`, the free-run bookkeeping by
// `free_run_mutex`; the queues lock themselves.
struct SessionAcquisitionContext::replay {
    using OperatingMode = data::OperatingMode::OperatingMode;

    static constexpr std::size_t preload_queue_limit = 10;

    explicit replay(std::shared_ptr<factory::Calibration const> calibration);

    // Body of the "SessionPreloader" thread: reads the stored frames ahead in file order, round and round, until
    // the preload queue is closed or no frame can be read; then it closes the queue itself.
    void loader();
    // The oldest preloaded measurement, waiting while `wanted` holds (looked at every 100 ms); null when it
    // stops holding or when preloading has ended.
    std::shared_ptr<data::Measurement> take_preloaded(std::function<bool()> const& wanted);
    // Body of the free-run thread: a free run whenever one is requested, until the context shuts down.
    void free_runner();
    // Hands out measurements at the frame rate while the free run of `generation` is the requested one.
    void free_running(std::uint64_t generation);
    // Wakes the free run's pacing: the frame rate has changed.
    void free_run_changed();
    // Stamps name, session name and numbers of `session_info` on a measurement being handed out.
    void stamp(data::Measurement& measurement) const;
    // Counts a measurement that a full queue refused and raises the dropped-frame event for it.
    void account_dropped(data::Measurement const& measurement);

    std::atomic<double> fps{1.0};
    std::atomic<double> integration_time{0.01};
    std::atomic<std::uint32_t> average{1};
    std::atomic<bool> auto_exp{false};
    std::atomic<double> auto_exp_comp{1.0};
    std::atomic<double> auto_exp_comp_2{1.0};
    std::atomic<bool> running{false};
    std::atomic<data::TriggerMode::TriggerMode> trigger_mode{data::TriggerMode::Software};
    mutable threads::mutex pixel_format_mutex;
    std::string pixel_format;
    std::atomic<double> gain{1.0};
    std::atomic<double> integration_time_multiplier{1.0};
    std::atomic<bool> node_enabled{true};
    std::atomic<OperatingMode> operation_mode{data::OperatingMode::Software};
    std::atomic<bool> binning{false};
    session_info_t session_info{"Auto", 0, 0};

    // Set when preloading has ended for good (shut-down, no frame, or none readable): waiters give up.
    std::atomic<bool> exhausted{false};
    std::vector<std::shared_ptr<data::SessionFile>> read_handles;  // one per read in flight
    std::size_t frame_count = 0;                                   // stored frames, dropped-frame entries left out
    std::shared_ptr<factory::Calibration const> const calibration;
    bounded_queue<std::shared_ptr<data::Measurement>> preload_queue;
    bounded_queue<std::shared_ptr<data::Measurement>> measurement_queue{100};
    std::atomic<std::uint64_t> dropped{0};  // captures into a full measurement queue
    context_owner owner;                    // the facade, named by the events

    // Switched under free_run_mutex as well.
    std::atomic<bool> shutting_down{false};
    std::atomic<bool> free_run_requested{false};
    // A free run goes on while the generation it was started with is the current one.
    std::atomic<std::uint64_t> free_run_generation{0};
    threads::mutex free_run_mutex;
    // Notified on every change of the above, of `fps` and at a run's end.
    threads::condition_variable free_run_condition;
    std::uint64_t running_generation = 0;  // under free_run_mutex: that of the free run going on, or 0
    threads::mutex continuous_mutex;
    statistics_calculator statistics;
};

}  // namespace vexlar::acquisition
