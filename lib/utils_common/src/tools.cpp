/*
 * Small helpers for threads, memory size, strings, flag polling and interpolation. The public
 * thread functions forward to those in detail, which thread_role also calls directly. The four
 * wait functions share two polling loops: one ends on a cancel flag, the other at a deadline, and
 * the caller's step sets how often either looks. The functions keep no state of their own between
 * calls.
 */
#include "vexlar/common/tools.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/literals.hpp"
#include "vexlar/common/log.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include <sched.h>

namespace vexlar::common {

namespace detail {

void setThreadPriorityInternal(pthread_t thread, unsigned char priority, std::string scheduler) {
    // The lookup throws std::out_of_range for an unknown scheduler name before the thread is
    // touched; thread_role::apply_to_own_thread relies on that exception.
    int const policy = literals::pthread_scheduler_types->at(scheduler);
    sched_param parameter{};
    parameter.sched_priority = priority;
    pthread_setschedparam(thread, policy, &parameter);
}

void setOwnThreadPriorityInternal(unsigned char priority, std::string scheduler) {
    setThreadPriorityInternal(pthread_self(), priority, std::move(scheduler));
}

void setThreadNameInternal(pthread_t thread, std::string const& name) { pthread_setname_np(thread, name.c_str()); }

void setOwnThreadNameInternal(std::string const& name) { setThreadNameInternal(pthread_self(), name); }

void setOwnThreadCoreAffinityInternal(std::vector<unsigned int> cores) {
    // No cores means no restriction: the thread keeps the affinity it inherited.
    if (cores.empty()) return;
    unsigned int const available = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    // Cores the machine lacks, or that the fixed-size set cannot hold, are skipped: with 8 cores,
    // {2, 9} selects core 2 alone.
    for (unsigned int const core : cores)
        if (core < available && core < CPU_SETSIZE) CPU_SET(core, &set);
    // The id 0 stands for the calling thread, not the whole process.
    sched_setaffinity(0, sizeof(set), &set);
}

std::int64_t getMemorySize() { return getMemorySize("/proc/meminfo"); }

std::int64_t getMemorySize(std::filesystem::path const& meminfo) {
    std::ifstream file(meminfo);
    std::string line;
    while (file && std::getline(file, line)) {
        if (!line.starts_with("MemTotal")) continue;
        // "MemTotal:   16318480 kB": the number stands between the last two blanks.
        auto const last_blank = line.rfind(' ');
        // With last_blank at 0, last_blank - 1 would wrap to npos and rfind would search the whole
        // line again.
        auto const blank_before =
            last_blank == std::string::npos || last_blank == 0 ? std::string::npos : line.rfind(' ', last_blank - 1);
        // In the example above the blanks stand at 11 and 20, so start is 12 and the 8 characters
        // "16318480" are read; times 1024 that makes 16710123520 bytes.
        auto const start = blank_before == std::string::npos ? 0 : blank_before + 1;
        return std::stoll(line.substr(start, last_blank - start)) * 1024;
    }
    log_warning(translate("Could not determine physically installed memory size. Set limit to 8GiB"), "hspex_libs");
    return std::int64_t{8} * 1024 * 1024 * 1024;
}

}  // namespace detail

void setThreadPriority(pthread_t thread, unsigned char priority, std::string scheduler) {
    detail::setThreadPriorityInternal(thread, priority, std::move(scheduler));
}

void setOwnThreadName(std::string name) { detail::setOwnThreadNameInternal(name); }

void setOwnThreadCoreAffinity(std::vector<unsigned int> cores) {
    detail::setOwnThreadCoreAffinityInternal(std::move(cores));
}

// Empty pieces inside the text are kept but none follows a final separator: "a,,b" gives "a", "",
// "b", "a,b," gives "a", "b", and empty text gives no pieces.
std::vector<std::string> split(std::string const& text, char separator) {
    std::vector<std::string> pieces;
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, separator)) pieces.push_back(piece);
    return pieces;
}

// Each character of separators counts as a separator by itself. A path ending in one gives an
// empty name, and a path without one is returned whole, where splitDirectoryName returns an empty
// string.
std::string splitFilename(std::string const& path, std::string separators) {
    auto const position = path.find_last_of(separators);
    return position == std::string::npos ? path : path.substr(position + 1);
}

std::string splitDirectoryName(std::string const& path, std::string separators) {
    auto const position = path.find_last_of(separators);
    return position == std::string::npos ? std::string() : path.substr(0, position);
}

bool has_suffix(std::string const& text, std::string const& suffix) { return text.ends_with(suffix); }

// Stricter than string_to_optional<bool>: "yes", "on" and numbers throw here.
bool parseBoolean(std::string const& text) {
    if (text == "true") return true;
    if (text == "false") return false;
    throw exception_cast_error(translate("Error while parsing boolean values."), 1);
}

namespace {

// A bare atomic flag announces no change, so these look at it once per caller-given step.
bool poll_or_cancel(std::atomic<bool> const& flag, bool wanted, std::atomic<bool> const& cancel,
                    std::chrono::milliseconds const& step) {
    while (true) {
        // Cancel is looked at first, so it wins when both flags are set. There is no time limit:
        // without a cancel or the wanted value the loop goes on.
        if (cancel) return false;
        if (flag == wanted) return true;
        std::this_thread::sleep_for(step);  // sleep: a poll: the flag announces no change
    }
}

bool poll_until(std::atomic<bool> const& flag, bool wanted, std::chrono::milliseconds const& timeout,
                std::chrono::milliseconds const& step) {
    // Fixed once on the steady clock, so neither late wake-ups nor changes of the system time
    // stretch the wait.
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Checked before the deadline, so a timeout of zero still gets one look and a change
        // during the last sleep still counts.
        if (flag == wanted) return true;
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // The last sleep is cut to the time left: a timeout of 100 ms with a step of 30 ms looks
        // at about 0, 30, 60, 90 and 100 ms.
        auto const pause = std::min<std::chrono::steady_clock::duration>(step, deadline - now);
        std::this_thread::sleep_for(pause);  // sleep: a poll: the flag announces no change
    }
}

}  // namespace

bool wait_or_cancel(std::atomic<bool> const& flag, std::atomic<bool> const& cancel,
                    std::chrono::milliseconds const& step) {
    return poll_or_cancel(flag, true, cancel, step);
}

bool wait_or_cancel_inv(std::atomic<bool> const& flag, std::atomic<bool> const& cancel,
                        std::chrono::milliseconds const& step) {
    return poll_or_cancel(flag, false, cancel, step);
}

bool wait_for(std::atomic<bool> const& flag, std::chrono::milliseconds const& timeout,
              std::chrono::milliseconds const& step) {
    return poll_until(flag, true, timeout, step);
}

bool wait_for_inv(std::atomic<bool> const& flag, std::chrono::milliseconds const& timeout,
                  std::chrono::milliseconds const& step) {
    return poll_until(flag, false, timeout, step);
}

bool fastinterp(std::vector<unsigned int> const& x, int n, std::vector<unsigned int> const& y,
                std::vector<double>& queries, int count, int scale, double* output) {
    // With nothing to compute, the other arguments are not checked, so empty vectors and a null
    // output are accepted.
    if (count <= 0) return true;
    if (x.empty() || n < 0 || static_cast<std::size_t>(n) > y.size() ||
        static_cast<std::size_t>(count) > queries.size() || output == nullptr)
        throw exception_invalid_argument(translate("invalid argument exception"), 1);
    double const x0 = x[0];
    for (int i = 0; i < count; ++i) {
        // Overwrites the caller's queries with their offsets from x0, negative ones being raised
        // to 0 first; the original values are gone afterwards.
        queries[i] = std::max(queries[i], 0.0) - x0;
        double const t = queries[i] * scale;
        double const j = std::floor(t) + 1;
        // Compared as double before the cast, since converting a value out of range would be
        // undefined. The upper bound keeps k + 1 below n, and so inside y; a NaN fails the
        // comparison and gives 0.
        if (j > 0 && j < n - 1) {
            auto const k = static_cast<std::size_t>(j);
            output[i] = (j - t) * y[k] + (1 - j + t) * y[k + 1];
        } else {
            output[i] = 0;
        }
    }
    return true;
}

}  // namespace vexlar::common

namespace vexlar {

std::filesystem::path get_home_path() { return common::environment_variables::home->get_value(); }

}  // namespace vexlar
