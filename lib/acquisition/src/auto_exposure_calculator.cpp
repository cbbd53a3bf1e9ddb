/*
 * Turns the metrics of one measurement into the next integration time, or into nothing when no
 * change is due. The settings are read once at construction, while the two compensation factors
 * may change between calls. calculate() and reset_to_now() share the time of the last change:
 * calculate() measures both its waiting times and its damping from it, and reset_to_now() restarts
 * them.
 */
#include "vexlar/acquisition/auto_exposure_calculator.hpp"

#include "vexlar/common/locked_type.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/Measurement.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>

namespace vexlar::acquisition {

namespace {

using time_point = std::chrono::system_clock::time_point;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The C library's ctime text of the whole seconds (its line end included), ":" and the milliseconds.
std::string time_text(time_point time) {
    std::time_t const seconds = std::chrono::system_clock::to_time_t(time);
    char text[32] = {};
    // After a failed conversion the buffer's content is not defined, so it is emptied before use.
    if (!ctime_r(&seconds, text)) text[0] = '\0';
    // The milliseconds are not padded: 7 ms past the second reads ":7".
    auto const within = duration_cast<milliseconds>(time.time_since_epoch()).count() % 1000;
    return std::string(text) + ":" + std::to_string(within);
}

}  // namespace

struct AutoExposureCalculator::pimpl {
    std::shared_ptr<common::locked_type<time_point>> last_change;
    bool apply_limit;
    double limit;
    // Atomic, so that setting a factor need not wait for a calculate() that holds last_change
    // while the metrics run.
    std::atomic<double> comp{1.0};
    std::atomic<double> comp2{1.0};
    double max_fps;
    double moderation_base;
    metrics_fn metrics;
    now_fn now;
};

AutoExposureCalculator::AutoExposureCalculator(metrics_fn metrics, now_fn now) : impl(std::make_unique<pimpl>()) {
    using namespace common::literals_settings_file;
    auto const& settings = common::settings_file::instance("");
    impl->apply_limit = settings.get(apply_auto_exposure_exposure_limit);
    impl->limit = settings.get<double>(std::string(auto_exposure_exposure_limit.name),
                                       auto_exposure_exposure_limit.default_value);
    impl->max_fps = settings.get<double>(std::string(auto_max_fps.name), auto_max_fps.default_value);
    impl->moderation_base = settings.get<double>("AutoExposureModeration", 0.99);
    impl->metrics = std::move(metrics);
    impl->now = std::move(now);
    // Construction counts as a change, so the first measurements have to pass the same waiting
    // times.
    impl->last_change = common::locked_type<time_point>::make_shared(impl->now());
}

AutoExposureCalculator::~AutoExposureCalculator() = default;

std::optional<double> AutoExposureCalculator::calculate(measurement_ptr const& measurement, double frame_time_ms,
                                                        unsigned long frame_count) {
    // The accessor holds application log callbacks back until it is released.
    auto last_change = impl->last_change->get_mutable_accessor();
    auto const now = impl->now();
    // Frames begun under the old integration time must not be judged. For 3 frames of 20 ms the
    // margin is 3 * 20 + 100 = 160 ms, so a measurement counts from 160.1 ms after the last
    // change.
    auto const margin = static_cast<std::uint32_t>(std::ceil(static_cast<double>(frame_count) * frame_time_ms + 100));
    time_point const minimum = *last_change + milliseconds(margin) + std::chrono::microseconds(100);
    auto const captured = measurement->getCaptureTime();
    log_debug("apply_auto_exposure  recording_time=" + time_text(captured) + " minimum_time=" + time_text(minimum));
    if (captured < minimum) {
        log_debug(
            "apply_auto_exposure issued with a measurement recorded before setting the integration time the "
            "last time. Skipping.");
        return std::nullopt;
    }
    auto const duration = duration_cast<milliseconds>(now - *last_change).count();
    // Limits the rate of decisions: a maximum of 10 per second asks for 100 ms since the last one.
    // This and the other early returns leave last_change alone, so the next measurement is tried
    // without a new wait.
    if (static_cast<double>(duration) < 1000 / impl->max_fps) {
        log_debug("apply_auto_exposure duration stop criterium");
        return std::nullopt;
    }
    auto const metrics = impl->metrics(measurement);
    // Each factor is read once, so the log and the calculation use the same value.
    double const comp = impl->comp;
    double const comp2 = impl->comp2;
    {
        std::ostringstream text;
        text << "apply_auto_exposure metrics: intensityDeviation = " << metrics.intensityDeviation
             << " overExposureFraction=" << metrics.overExposureFraction << " autoExpComp=" << comp
             << " autoExpComp2=" << comp2;
        log_debug(text.str());
    }
    double const deviation = metrics.intensityDeviation;
    if (deviation < 0) {
        log_debug("apply_auto_exposure deviaiton below 0 -> ignroe AE");
        return std::nullopt;
    }
    double const old = measurement->get_integrationTime();
    // Counts whole seconds: with a base of 0.99 the weight is 1 within the first second and about
    // 0.904 after 10 s.
    double const moderation = std::pow(
        impl->moderation_base, static_cast<double>(duration_cast<std::chrono::seconds>(now - *last_change).count()));
    std::ostringstream decision;
    decision << "apply_auto_exposure decision: ";
    std::optional<double> result;
    if (deviation < 0.95 || deviation > 1.05) {
        decision << " apply integration correction... ";
        // An old time of 10 ms, a deviation of 0.5 and both factors at 1 give 20 ms; a weight of
        // 0.904 moderates that to 19.04 ms.
        double const corrected = comp * comp2 * old / deviation;
        double moderated = (1 - moderation) * old + moderation * corrected;
        decision << " old_int: " << old << " new_int: " << corrected << " new_int_moderated: " << moderated
                 << " duration: " << duration << " moderation: " << moderation;
        // The limit caps the moderated value, the one handed out.
        if (impl->apply_limit && moderated > impl->limit) {
            std::ostringstream truncated;
            truncated << "Truncating auto exposure to " << std::fixed << std::setprecision(6) << impl->limit;
            log_debug(truncated.str());
            moderated = impl->limit;
        }
        // The smallest step depends on the old time: above 0.001 ms at 10 ms, but above 0.1 ms at
        // 0.1 ms.
        if (std::abs(moderated - old) * old > 0.01) result = moderated;
    } else {
        decision << " skipping exposure time correction, good enough now";
    }
    // The waiting times restart even when the result stays empty.
    log_debug(decision.str());
    *last_change = now;
    return result;
}

void AutoExposureCalculator::reset_to_now() {
    auto const now = impl->now();
    *impl->last_change->get_mutable_accessor() = now;
}

void AutoExposureCalculator::set_auto_exp_comp(double value) { impl->comp = value; }
void AutoExposureCalculator::set_auto_exp_comp_2(double value) { impl->comp2 = value; }
double AutoExposureCalculator::get_auto_exp_comp() const { return impl->comp; }
double AutoExposureCalculator::get_auto_exp_comp_2() const { return impl->comp2; }

}  // namespace vexlar::acquisition
