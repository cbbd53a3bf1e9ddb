#pragma once
// Time-based one-time codes (RFC 6238: HMAC-SHA-1, 30-second steps from the Unix epoch, 6 digits) over a
// base32 shared secret, as any authenticator application makes them.
#include "vexlar/threads/mutex.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

namespace vexlar::common {

// The secret as typed: line feeds, spaces and hyphens dropped, ASCII letters in upper case, all else kept.
std::string normalizedBase32String(std::string const& secret);

// Immutable; concurrent calls are safe. Failed checks of all oath objects of the process are counted
// together: after too many within a minute, every check fails at once for a while (see failed_check_limiter).
class oath {
public:
    // `count` is the number of past steps beyond the previous one that check still accepts.
    oath(std::string secret, unsigned int count);

    // The code of the step that contains `time` (seconds since the epoch); std::invalid_argument when the
    // secret is not base32.
    unsigned int get(unsigned long time) const;
    unsigned int get() const;
    // Whether the code is one of the steps S+2 down to S-(count+1) around the current step S. Rejections
    // are logged, never with the code.
    bool check(unsigned int code) const;

private:
    std::string secret;
    unsigned int count;
};

// Whether `code` is a current code (window count `count`; 2880 is about a day) of the secret in the settings
// property `secret_key`. The secret belongs to the installation and none is built in: without one no code is right.
bool check_configured_code(std::string const& secret_key, unsigned int code, unsigned int count = 2880);

// Refuses checks for `lockout` once `max_failures` failures fell within `window`; a success forgets the
// failures. Safe to use from any thread.
class failed_check_limiter {
public:
    using clock = std::chrono::steady_clock;

    static constexpr std::size_t max_failures = 5;
    static constexpr std::chrono::seconds window{60};
    static constexpr std::chrono::seconds lockout{60};

    bool refuses(clock::time_point now) const;
    void record_failure(clock::time_point now);
    void record_success();

private:
    mutable threads::mutex mutex;
    std::deque<clock::time_point> failures;
    clock::time_point locked_until{};
};

}  // namespace vexlar::common
