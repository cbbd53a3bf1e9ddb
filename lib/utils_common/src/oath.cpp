/*
 * Generates and checks time-based one-time codes from a base32 secret. A check first asks the
 * process-wide limiter whether checks are locked out, then decodes the key, compares the code with
 * those of neighbouring time steps, and reports success or failure back to the limiter. The
 * limiter is shared by all oath objects and guards its state with its own mutex.
 */
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/oath.hpp"

#include "vexlar/common/cpptotp/otp.hpp"
#include "vexlar/common/cpptotp/sha1.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"

namespace vexlar::common {

namespace {

constexpr unsigned long step_seconds = 30;
constexpr unsigned long code_digits = 6;

unsigned long seconds_since_epoch() {
    return static_cast<unsigned long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One for the process, so that guessing cannot be spread over freshly built oath objects.
failed_check_limiter& process_limiter() {
    static threads::immortal<failed_check_limiter> limiter;
    return *limiter;
}

// Decoded anew at each use and cleared afterwards, so the key lives no longer than one call.
class decoded_key {
public:
    explicit decoded_key(std::string const& secret)
        : bytes(CppTotp::Bytes::fromUnpaddedBase32(normalizedBase32String(secret))) {}
    ~decoded_key() { CppTotp::Bytes::clearByteString(&bytes); }
    // Copying is barred so that the key bytes are not duplicated by passing the object around.
    decoded_key(decoded_key const&) = delete;
    decoded_key& operator=(decoded_key const&) = delete;

    unsigned int code_at(unsigned long time) const {
        return CppTotp::totp(bytes, time, 0, step_seconds, code_digits, CppTotp::hmacSha1_64);
    }

private:
    CppTotp::Bytes::ByteString bytes;
};

}  // namespace

// Drops newlines, spaces and hyphens and raises a-z to capitals: "abcd-ef gh" becomes "ABCDEFGH".
// Other characters pass through unchecked.
std::string normalizedBase32String(std::string const& secret) {
    std::string normalized;
    normalized.reserve(secret.size());
    for (char c : secret) {
        if (c == '\n' || c == ' ' || c == '-') continue;
        normalized.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return normalized;
}

oath::oath(std::string secret, unsigned int count) : secret(std::move(secret)), count(count) {}

unsigned int oath::get(unsigned long time) const { return decoded_key(secret).code_at(time); }

unsigned int oath::get() const { return get(seconds_since_epoch()); }

// The code is compared as a number, so 004213 must arrive as 4213.
bool oath::check(unsigned int code) const {
    auto& limiter = process_limiter();
    // A refused check returns before any comparison and is not recorded as a failure, so it does
    // not prolong the lockout.
    if (limiter.refuses(failed_check_limiter::clock::now())) {
        log_warning(translate("One-time code refused: too many failed checks, try again in a minute."), "hspex_libs");
        return false;
    }
    decoded_key const key(secret);
    unsigned long const now = seconds_since_epoch();
    // From two steps ahead back to count + 1 steps behind, for clocks that drift either way.
    for (unsigned long k = 0; k <= static_cast<unsigned long>(count) + 3; ++k) {
        // Stops before the unsigned subtraction below would wrap to a huge time.
        if (now + 60 < step_seconds * k) break;
        if (key.code_at(now + 60 - step_seconds * k) == code) {
            limiter.record_success();
            return true;
        }
    }
    limiter.record_failure(failed_check_limiter::clock::now());
    log_warning(translate("One-time code rejected."), "hspex_libs");
    return false;
}

bool check_configured_code(std::string const& secret_key, unsigned int code, unsigned int count) {
    std::string const secret =
        settings_file::instance("").get(key_default<std::string_view, std::string_view>(secret_key, ""));
    // An unset secret rejects the code outright, without counting as a failed check.
    return !secret.empty() && oath(secret, count).check(code);
}

bool failed_check_limiter::refuses(clock::time_point now) const {
    std::lock_guard lock(mutex);
    return now < locked_until;
}

// Keeps only failures younger than `window`. When max_failures of them remain, checks are refused
// until `lockout` has passed.
void failed_check_limiter::record_failure(clock::time_point now) {
    std::lock_guard lock(mutex);
    failures.push_back(now);
    while (!failures.empty() && failures.front() <= now - window) failures.pop_front();
    if (failures.size() >= max_failures) {
        locked_until = now + lockout;
        // Emptied so that counting starts afresh after the lockout.
        failures.clear();
    }
}

// Forgets earlier failures, so only those since the last success count; a running lockout is left
// as it is.
void failed_check_limiter::record_success() {
    std::lock_guard lock(mutex);
    failures.clear();
}

}  // namespace vexlar::common
