#pragma once
// What the replaying context shares with its preloader and its free-running task: the read handles, the
// queues, the properties and the free-run bookkeeping. The tasks hold shares of it, so none of them outlives
// what it touches.
#include "bounded_queue.hpp"

#include "vexlar/acquisition/session_acquisition_context.hpp"
#include "vexlar/acquisition/statistics_calculator.hpp"
#include "vexlar/common/data_enums.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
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

// Properties are atomics; `session_info` and the free-run handle are guarded by `continuous_mutex`; the
// queues lock themselves.
struct SessionAcquisitionContext::replay {
    using OperatingMode = data::OperatingMode::OperatingMode;

    static constexpr std::size_t preload_queue_limit = 10;

    explicit replay(std::shared_ptr<factory::Calibration const> calibration);

    // Body of the "SessionPreloader" thread: reads the stored frames ahead in file order, round and round,
    // with one read in flight per read handle.
    void loader();
    // The oldest preloaded measurement, waiting in slices while `wanted` holds; null when it stops holding or
    // when no frame of the file can be read.
    std::shared_ptr<data::Measurement> take_preloaded(std::function<bool()> const& wanted);
    // Body of a free-running task; starts once `previous` (the task before it) has ended.
    void free_running(std::uint64_t generation, std::shared_future<void> const& previous);
    // Stamps name, session name and numbers of `session_info` on a measurement being handed out.
    void stamp(data::Measurement& measurement) const;

    std::atomic<double> fps{1.0};
    std::atomic<double> integration_time{0.01};
    std::atomic<std::uint32_t> average{1};
    std::atomic<bool> auto_exp{false};
    std::atomic<double> auto_exp_comp{1.0};
    std::atomic<double> auto_exp_comp_2{1.0};
    std::atomic<bool> running{false};
    std::atomic<data::TriggerMode::TriggerMode> trigger_mode{data::TriggerMode::Software};
    mutable std::mutex pixel_format_mutex;
    std::string pixel_format;
    std::atomic<double> gain{1.0};
    std::atomic<double> integration_time_multiplier{1.0};
    std::atomic<bool> node_enabled{true};
    std::atomic<OperatingMode> operation_mode{data::OperatingMode::Software};
    std::atomic<bool> binning{false};
    session_info_t session_info{"Auto", 0, 0};

    std::atomic<bool> stop_preloader{false};
    // Set when preloading has ended for good (no frame, or none readable): waiters give up.
    std::atomic<bool> exhausted{false};
    std::vector<std::shared_ptr<data::SessionFile>> read_handles;
    std::size_t frame_count = 0;  // stored frames, dropped-frame entries left out
    std::shared_ptr<factory::Calibration const> const calibration;
    bounded_queue<std::shared_ptr<data::Measurement>> preload_queue;
    bounded_queue<std::shared_ptr<data::Measurement>> measurement_queue{100};

    std::atomic<bool> shutting_down{false};
    std::atomic<bool> free_run_requested{false};
    // A task runs while the generation it was started with is the current one.
    std::atomic<std::uint64_t> free_run_generation{0};
    std::shared_future<void> free_run;  // ready once the last started task has ended
    std::mutex continuous_mutex;
    statistics_calculator statistics;
};

}  // namespace vexlar::acquisition
