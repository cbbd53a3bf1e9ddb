/*
 * Keeps running averages of the time per frame and of the delivered share, and logs them as a rate
 * and a defective percentage. Each display_fps call blends the time since the previous call into
 * the averages and writes a line only when the log interval has passed. The averages and both time
 * points are shared by all callers and guarded by one mutex.
 */
#include "vexlar/acquisition/statistics_calculator.hpp"

#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"

#include <cmath>
#include <utility>

namespace vexlar::acquisition {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The weight of the old period by how long the period is; the shorter, the steadier. The finer weights are
// single-precision constants, which the logged values have always been computed with.
double old_weight(double period_ms) {
    if (period_ms > 1000) return 0.5;
    if (period_ms > 200) return 0.75;
    if (period_ms > 100) return static_cast<double>(0.82f);
    if (period_ms > 50) return static_cast<double>(0.92f);
    return static_cast<double>(0.99f);
}

}  // namespace

statistics_calculator::statistics_calculator(now_fn now)
    : now(std::move(now)), last_update(this->now()), last_log(last_update) {}

void statistics_calculator::display_fps(double delivered, unsigned averaging) {
    double frequency = 0;
    double defective = 0;
    {
        std::scoped_lock const lock(mutex);
        auto const time = now();
        auto const elapsed = duration_cast<milliseconds>(time - last_update).count();
        last_update = time;
        // An averaging of 0 counts as 1; 400 ms with an averaging of 4 is a sample of 100 ms.
        double const sample = static_cast<double>(elapsed) / (averaging == 0 ? 1 : averaging);
        // The weight follows the period before this sample: at 1000 ms it is 0.75, so a sample of
        // 200 ms gives 1000 * 0.75 + 200 * 0.25 = 800 ms.
        double const old = old_weight(period_ms);
        double const fresh = 1.0 - old;
        period_ms = period_ms * old + sample * fresh;
        share = share * old + delivered * fresh;
        // The averages are already updated here, so calls that log nothing still count.
        if (duration_cast<milliseconds>(time - last_log).count() <= log_interval_ms) return;
        last_log = time;
        // Rounded to two decimals: 40 ms gives 2500 / 100 = 25 Hz, and a share of 0.975 gives 2.5
        // % defective.
        frequency = std::round(100000 / period_ms) / 100;
        defective = 100 - std::round(10000 * share) / 100;
    }
    // Logged after the lock is released, so a log sink that calls a getter does not wait for a
    // mutex its own thread holds.
    log_info(format_t(translate("From camera {1,num=fix,p=2,w=5} Hz | Defective: {2,num=fix,p=2,w=6}%")) % frequency %
                 defective,
             "hspex_libs");
}

void statistics_calculator::reset() {
    std::scoped_lock const lock(mutex);
    share = 1.0;
    period_ms = 1000.0;
    // Without this the pause before the reset would enter the next sample. The log interval runs
    // on, as last_log stays.
    last_update = now();
}

double statistics_calculator::delivered_share() const {
    std::scoped_lock const lock(mutex);
    return share;
}

double statistics_calculator::frame_period_ms() const {
    std::scoped_lock const lock(mutex);
    return period_ms;
}

}  // namespace vexlar::acquisition
