/*
 * Checks time-based one-time codes: the code for a given time, the clean-up of a typed secret, the
 * neighbouring 30-second steps that are accepted, and the lockout after repeated failures.
 * Failures are counted for all oath objects of a process together, so the tests that provoke
 * rejections run in a fresh one. Those tests use the real clock and helpers that work relative to
 * the current step, while the limiter itself is fed made-up time points and needs no waiting.
 */
#include "vexlar/common/oath.hpp"

#include "vexlar/common/cpptotp/otp.hpp"
#include "vexlar/common/cpptotp/sha1.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

using namespace vexlar::common;

namespace {

// Base32 of the RFC 6238 key "12345678901234567890".
std::string const rfc_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

unsigned long current_step() {
    return static_cast<unsigned long>(
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) /
           30;
}

// Whether `check` accepts the code of the step `offset` steps from the current one; repeated when the step
// changes meanwhile, so that the answer belongs to one step.
bool accepts_step(oath const& code_source, long offset) {
    // Another round is needed only if the step changed between the two clock readings. Each round
    // calls check, so a rejected round also counts towards the lockout.
    for (;;) {
        unsigned long const step = current_step();
        // A negative offset works through unsigned wrap-around: adding -1 to step gives step - 1.
        bool const accepted = code_source.check(code_source.get((step + offset) * 30));
        if (current_step() == step) return accepted;
    }
}

// Returns the smallest number that is not a code of the eleven steps from five before to five
// after the current one. Eleven codes at most are collected, so the search ends at 11 at the
// latest. Only get is called, which adds no failures.
unsigned int code_that_is_never_valid_now(oath const& code_source) {
    std::set<unsigned int> nearby;
    unsigned long const step = current_step();
    for (long offset = -5; offset <= 5; ++offset) nearby.insert(code_source.get((step + offset) * 30));
    unsigned int code = 0;
    while (nearby.contains(code)) ++code;
    return code;
}

}  // namespace

TEST(Oath, GivesTheStandardSixDigitCodes) {
    oath const code_source(rfc_secret, 10);
    // Codes are plain numbers, so leading zeros disappear: 81804 stands for 081804 and 5924 for
    // 005924. The last time does not fit in 32 bits.
    std::pair<unsigned long, unsigned int> const vectors[] = {
        {59, 287082},       {1111111109, 81804},  {1111111111, 50471},
        {1234567890, 5924}, {2000000000, 279037}, {20000000000, 353130},
    };
    for (auto const& [time, code] : vectors) EXPECT_EQ(code_source.get(time), code) << time;
}

TEST(Oath, SecretsAreNormalisedBeforeDecoding) {
    EXPECT_EQ(normalizedBase32String("gezd-gnbv gy3t\nqojq"), "GEZDGNBVGY3TQOJQ");
    // Tab, carriage return, the padding sign and non-ASCII bytes pass through unchanged; only
    // blanks, dashes and newlines are dropped.
    EXPECT_EQ(normalizedBase32String("ab\t\r=\xe4"), "AB\t\r=\xe4");
    // Normalised, this is the same 32 characters as rfc_secret, hence the same code for time 59.
    oath const typed("gezd-gnbv gy3t\nqojq GEZDGNBVGY3TQOJQ", 0);
    EXPECT_EQ(typed.get(59), 287082u);

    // Construction accepts the bad character; the error appears when a code is first needed.
    oath const with_tab("GEZD\tGNBV", 0);
    try {
        with_tab.get(59);
        FAIL() << "no error";
    } catch (std::invalid_argument const& error) {
        EXPECT_STREQ(error.what(), "not a base32 character: \t");
    }
    // A caller of check must expect this exception as well as a false result.
    EXPECT_THROW(with_tab.check(123456), std::invalid_argument);
}

TEST(Oath, AnEmptySecretIsAnEmptyKey) {
    oath const empty("", 0);
    EXPECT_EQ(empty.get(59), CppTotp::totp({}, 59, 0, 30, 6, CppTotp::hmacSha1_64));
}

// The second constructor argument widens the window backwards only: 0 accepts offsets -1 to 2, and
// 10 reaches back to -11. Three checks are expected to fail here, fewer than the five that would
// lock out later ones.
TEST(Oath, AcceptsTwoStepsAheadAndCountPlusOneBehind) {
    HSPEX_IN_FRESH_PROCESS({
        oath const strict(rfc_secret, 0);
        for (long offset : {2, 1, 0, -1}) EXPECT_TRUE(accepts_step(strict, offset)) << offset;
        for (long offset : {3, -2}) EXPECT_FALSE(accepts_step(strict, offset)) << offset;
        oath const tolerant(rfc_secret, 10);
        EXPECT_TRUE(accepts_step(tolerant, -11));
        EXPECT_FALSE(accepts_step(tolerant, -12));
    });
}

// Reading a code with get still works during the lockout; only check is refused. The log then
// holds max_failures rejections plus one refusal for each of the two objects tried.
TEST(Oath, RepeatedFailuresLockEveryCheckOutAndNeverLogTheCode) {
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::scoped_capture capture;
        oath const code_source(rfc_secret, 2880);
        unsigned int const wrong = code_that_is_never_valid_now(code_source);
        for (std::size_t i = 0; i < failed_check_limiter::max_failures; ++i) EXPECT_FALSE(code_source.check(wrong));
        // Locked out: even the right code fails, for every oath object.
        EXPECT_FALSE(code_source.check(code_source.get()));
        EXPECT_FALSE(oath(rfc_secret, 10).check(code_source.get()));

        auto const texts = capture.texts();
        ASSERT_EQ(texts.size(), failed_check_limiter::max_failures + 2);
        EXPECT_EQ(texts.front(), "One-time code rejected.");
        EXPECT_EQ(texts.back(), "One-time code refused: too many failed checks, try again in a minute.");
        for (auto const& text : texts) EXPECT_EQ(text.find(std::to_string(wrong)), std::string::npos) << text;
    });
}

TEST(FailedCheckLimiter, LocksForAMinuteAfterFiveFailuresWithinAMinute) {
    using namespace std::chrono_literals;
    failed_check_limiter limiter;
    auto const start = failed_check_limiter::clock::time_point{} + 1h;
    // Failures at 0, 10, 20 and 30 s are one short of the limit. The fifth at 59 s locks until 119
    // s, a minute after that last failure rather than after the first.
    for (int i = 0; i < 4; ++i) limiter.record_failure(start + i * 10s);
    EXPECT_FALSE(limiter.refuses(start + 40s));
    limiter.record_failure(start + 59s);
    EXPECT_TRUE(limiter.refuses(start + 59s));
    EXPECT_TRUE(limiter.refuses(start + 118s));
    EXPECT_FALSE(limiter.refuses(start + 119s));
}

TEST(FailedCheckLimiter, FailuresSpreadOverMoreThanAMinuteOrBrokenBySuccessDoNotLock) {
    using namespace std::chrono_literals;
    auto const start = failed_check_limiter::clock::time_point{} + 1h;
    failed_check_limiter spread;
    // At 15 s spacing the fifth failure comes 60 s after the first, just too late to count with
    // it. A lock set by the last one at 135 s would still hold at 150 s, so the question below
    // would reveal it.
    for (int i = 0; i < 10; ++i) spread.record_failure(start + i * 15s);
    EXPECT_FALSE(spread.refuses(start + 150s));

    failed_check_limiter interrupted;
    for (int i = 0; i < 4; ++i) interrupted.record_failure(start + i * 1s);
    interrupted.record_success();
    // This is the fifth failure within 5 s; it would lock had the success not cleared the four
    // before it.
    interrupted.record_failure(start + 5s);
    EXPECT_FALSE(interrupted.refuses(start + 5s));
}
