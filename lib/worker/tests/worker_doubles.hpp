#pragma once
// What the worker tests drive a worker with: exporter doubles that count their exports and run a chosen
// behaviour, an acquisition context that hands out the measurements a test delivers, and measurements of the
// hooked product.
#include "hspex_test/processing_setup.hpp"
#include "hspex_test/unused_acquisition_context.hpp"

#include "vexlar/export/cube_exporter.hpp"
#include "vexlar/processing/processing_context.hpp"
#include "vexlar/export/single_exporter.hpp"
#include "vexlar/worker/worker.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vexlar::processing::test {

using namespace std::chrono_literals;
using item_ptr = std::shared_ptr<Worker::workerItem>;

// Room for four waiting measurements and four results, one thread a stage, nothing skipped or dropped.
inline constexpr WorkerSettings roomy{4, 1, 1, 4, false, false, false};

inline std::shared_ptr<WorkerSettings const> worker_settings(WorkerSettings settings) {
    return std::make_shared<WorkerSettings const>(settings);
}

// A measurement of the hooked product with this frame id.
inline measurement_ptr frame(std::uint64_t frame_id, std::string const& calibration_id = "calib_A") {
    return std::make_shared<data::Measurement>(
        "", "frame" + std::to_string(frame_id), 10.0, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{"simproduct", "1234"}),
        std::chrono::system_clock::now(), product_date(), calibration_id, nullptr, nullptr, nullptr, nullptr, "", "",
        "", 0, 0, 1, frame_id, data::Measurement::capability_set{}, false, data::OperatingMode::Software, std::nullopt);
}

inline std::shared_ptr<GeneralExportSettings const> general_export_settings() {
    return std::make_shared<GeneralExportSettings const>(fs::temp_directory_path() / "hspex_worker_export", "all", 1,
                                                         0.0, GeneralExportSettings::InterpolationType::Nearest,
                                                         GeneralExportSettings::Algorithm::Noop, false, false, false,
                                                         false, 0.0);
}

// Counts its exports; each runs `behaviour` (set before the exporter is shared) and answers what it returns.
template <class Base>
class counting_exporter : public Base {
public:
    using Base::Base;

    std::function<bool(data::Measurement const&)> behaviour;
    mutable std::atomic<int> calls{0};

    bool apply(measurement_ptr measurement) const override {
        ++calls;
        return behaviour ? behaviour(*measurement) : true;
    }
    bool apply(measurement_ptr measurement, fs::path) const override { return apply(std::move(measurement)); }
};

class exporter_double : public counting_exporter<SingleExporter> {
public:
    exporter_double() : counting_exporter(general_export_settings()) {}
};

// Detected by the worker as a cube exporter; it writes nothing.
class cube_exporter_double : public counting_exporter<CubeExporter> {
public:
    explicit cube_exporter_double(bool full_export)
        : counting_exporter(general_export_settings(),
                            std::make_shared<CubeExportSettings const>(false, true, true, std::nullopt, false, false,
                                                                       10, 20, 1000ms, full_export)) {}
};

// Hands out the measurements a test delivers, oldest first; may fail a number of times first.
class acquisition_double : public hspex_test::unused_acquisition_context {
public:
    void deliver(measurement_ptr measurement) {
        {
            std::lock_guard const lock(mutex);
            queue.push_back(std::move(measurement));
        }
        arrived.notify_all();
    }
    void fail_next(int times) {
        std::lock_guard const lock(mutex);
        failures = times;
    }
    std::size_t waiting() const {
        std::lock_guard const lock(mutex);
        return queue.size();
    }

    std::atomic<int> asked{0};

    std::optional<measurement_ptr> get_next_measurement(std::chrono::milliseconds timeout) override {
        ++asked;
        std::unique_lock lock(mutex);
        if (failures > 0) {
            --failures;
            throw std::runtime_error("the camera went away");
        }
        if (!arrived.wait_for(lock, timeout, [&] { return !queue.empty(); })) return std::nullopt;
        auto measurement = std::move(queue.front());
        queue.pop_front();
        return measurement;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::deque<measurement_ptr> queue;
    int failures = 0;
};

// A processing context over the hooked product whose raw cube runs `cube` (set before the worker uses it).
struct hooked_processing {
    std::shared_ptr<factory::Calibration> calibrated = full_calibration();
    std::shared_ptr<hooked_product> product = hooks_of(*calibrated);
    std::shared_ptr<ProcessingContext> context = std::make_shared<ProcessingContext>(calibrated);
};

// The ids of results taken until `count` have come, each within `limit`.
inline std::vector<item_ptr> take(Worker& worker, std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::vector<item_ptr> taken;
    while (taken.size() < count) taken.push_back(worker.getNextResult(std::chrono::steady_clock::now() + limit));
    return taken;
}

inline std::vector<std::uint64_t> ids_of(std::vector<item_ptr> const& items) {
    std::vector<std::uint64_t> ids;
    for (auto const& item : items) ids.push_back(item->id);
    return ids;
}

inline std::size_t count_logged(std::vector<hspex_test::capturing_sink::entry> const& entries,
                                std::string const& text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(entries, [&](auto const& entry) { return entry.text == text; }));
}

}  // namespace vexlar::processing::test
