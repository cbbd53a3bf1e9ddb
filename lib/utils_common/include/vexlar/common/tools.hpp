#pragma once
// Thin layer over the thread and process services of the platform, with the small text and polling
// helpers that live beside it. Every function may be called from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <pthread.h>

namespace vexlar::common {

namespace detail {

// Sets scheduling policy (by name: "SCHED_OTHER", "SCHED_FIFO", "SCHED_RR", "SCHED_BATCH", "SCHED_DEADLINE")
// and priority. An unknown name raises std::out_of_range before anything changes; a refusal by the
// platform leaves the thread as it was, silently.
void setThreadPriorityInternal(pthread_t thread, unsigned char priority, std::string scheduler);
void setOwnThreadPriorityInternal(unsigned char priority, std::string scheduler);
// Names longer than 15 bytes are refused by the platform; the thread then keeps its name.
void setThreadNameInternal(pthread_t thread, std::string const& name);
void setOwnThreadNameInternal(std::string const& name);
// Binds the calling thread to the listed cores that exist; an empty list, or one without an existing
// core, leaves the affinity unchanged.
void setOwnThreadCoreAffinityInternal(std::vector<unsigned int> cores);

// Installed memory in bytes, from the "MemTotal" line of a meminfo file; 8 GiB with a warning when the
// file cannot be read or has no such line.
std::int64_t getMemorySize();
std::int64_t getMemorySize(std::filesystem::path const& meminfo);

}  // namespace detail

void setThreadPriority(pthread_t thread, unsigned char priority, std::string scheduler);
void setOwnThreadName(std::string name);
void setOwnThreadCoreAffinity(std::vector<unsigned int> cores);

// The pieces between separators: a trailing separator adds no empty piece, a leading one does.
std::vector<std::string> split(std::string const& text, char separator);
// The text after / before the last of any of the separator characters.
std::string splitFilename(std::string const& path, std::string separators);
std::string splitDirectoryName(std::string const& path, std::string separators);
bool has_suffix(std::string const& text, std::string const& suffix);
// Exactly "true" or "false"; anything else raises exception_cast_error.
bool parseBoolean(std::string const& text);

// Poll `flag` every `step` until it is true (_inv: false) or `cancel` is true. True when the flag was seen,
// false when cancelled (cancel wins when both hold). No time-out.
[[nodiscard]] bool wait_or_cancel(std::atomic<bool> const& flag, std::atomic<bool> const& cancel,
                                  std::chrono::milliseconds const& step);
[[nodiscard]] bool wait_or_cancel_inv(std::atomic<bool> const& flag, std::atomic<bool> const& cancel,
                                      std::chrono::milliseconds const& step);
// Poll `flag` every `step` until it is true (_inv: false) or the time-out has passed. True when the flag
// was seen before the deadline; the flag is checked once more at the deadline, and a time-out of zero or
// less checks it once without waiting.
[[nodiscard]] bool wait_for(std::atomic<bool> const& flag, std::chrono::milliseconds const& timeout,
                            std::chrono::milliseconds const& step);
[[nodiscard]] bool wait_for_inv(std::atomic<bool> const& flag, std::chrono::milliseconds const& timeout,
                                std::chrono::milliseconds const& step);

// Linear interpolation over the integer grid y, which starts at x[0] with `scale` steps per unit. Each query
// is shifted by -x[0] in place (negative queries count as 0 first); position t = query × scale interpolates
// between y[floor(t) + 1] and y[floor(t) + 2]; positions outside the grid give 0. Raises
// exception_invalid_argument when the counts do not fit the vectors.
bool fastinterp(std::vector<unsigned int> const& x, int n, std::vector<unsigned int> const& y,
                std::vector<double>& queries, int count, int scale, double* output);

}  // namespace vexlar::common

namespace vexlar {
// The value of HOME; raises exception_environment_variable_not_found (after its error line) when unset.
std::filesystem::path get_home_path();
}  // namespace vexlar
