#pragma once
// Decides, measurement by measurement, the integration time that brings the image to the target brightness:
// damped by a moderation that shrinks with every second since the last change, held back until a
// measurement taken after that change is at hand, bounded above and ignored when negligible.
#include "vexlar/data/AutoExposureMetrics.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vexlar::data {
class Measurement;
}

namespace vexlar::acquisition {

// Safe to use from any thread: calculate and reset_to_now serialise on the time of the last change, the
// compensation factors are read and written whole.
class AutoExposureCalculator {
public:
    using measurement_ptr = std::shared_ptr<data::Measurement>;
    using metrics_fn = std::function<data::AutoExposureMetrics(measurement_ptr)>;
    using now_fn = std::function<std::chrono::system_clock::time_point()>;

    // Reads the auto-exposure settings; the last change is now.
    explicit AutoExposureCalculator(metrics_fn metrics, now_fn now = &std::chrono::system_clock::now);
    ~AutoExposureCalculator();
    AutoExposureCalculator(AutoExposureCalculator const&) = delete;
    AutoExposureCalculator& operator=(AutoExposureCalculator const&) = delete;

    // The new integration time in milliseconds, or nothing when it stays. `frame_time_ms` and `frame_count`
    // are the integration time and the number of frames averaged into the measurement. Errors of the metrics
    // function pass through.
    std::optional<double> calculate(measurement_ptr const& measurement, double frame_time_ms,
                                    unsigned long frame_count);
    // Something that changes the exposure has just been set.
    void reset_to_now();

    void set_auto_exp_comp(double value);
    void set_auto_exp_comp_2(double value);
    double get_auto_exp_comp() const;
    double get_auto_exp_comp_2() const;

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::acquisition
