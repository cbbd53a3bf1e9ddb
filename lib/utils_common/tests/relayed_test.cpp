/*
 * Tests a setting whose change is carried out later by someone else, and the clamped number it can
 * hold. Setting a relayed value stores it, marks it pending and returns a future; that future ends
 * as done, as overwritten by a newer change, or with an exception from the side applying it. A
 * clampy keeps its value within its limits and refuses limits or values it cannot order, leaving
 * its state as it was.
 */
#include "vexlar/common/relayed.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/locked_type.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include <limits>

#include <gtest/gtest.h>

using namespace vexlar::common;
using relayed_types::update_status;
using namespace std::chrono_literals;

namespace {

// Waiting for zero seconds polls the future without blocking.
bool is_ready(std::shared_future<update_status> const& future) {
    return future.wait_for(0s) == std::future_status::ready;
}

// Plays the side that applies a change. It may run once per pending change, because setting a
// promise a second time throws.
template <class T>
void complete(relayed<T>& setting) {
    setting.pending = false;
    setting.promise.set_value(update_status::done);
}

}  // namespace

TEST(Relayed, SecondSetOverwritesTheFirst) {
    relayed<int> setting;
    auto const first = setting.set(1);
    EXPECT_TRUE(setting.changing);
    EXPECT_TRUE(setting.pending);
    EXPECT_FALSE(is_ready(first));
    auto const second = setting.set(2);
    // The older future is resolved by the newer set itself, so nobody waits for a change that will
    // not be applied.
    ASSERT_TRUE(is_ready(first));
    EXPECT_EQ(first.get(), update_status::overwritten);
    EXPECT_FALSE(is_ready(second));
    EXPECT_EQ(setting.value, 2);
    complete(setting);
    EXPECT_EQ(second.get(), update_status::done);
    // After completion a new change overwrites nothing.
    auto const third = setting.set(3);
    EXPECT_FALSE(is_ready(third));
    // Still done: the third set began a new promise and left the finished one alone.
    EXPECT_EQ(second.get(), update_status::done);
}

TEST(Relayed, AssignmentOverwritesWithoutAFuture) {
    relayed<std::string> setting;
    auto const first = setting.set("a");
    // Assignment returns no future but otherwise acts like set: it ends the earlier change and
    // leaves the new value pending.
    setting = "b";
    EXPECT_EQ(first.get(), update_status::overwritten);
    EXPECT_EQ(setting.value, "b");
    EXPECT_TRUE(setting.pending);
}

TEST(Relayed, ExceptionReachesTheWaitingFuture) {
    auto const locked = locked_type<relayed<clampy<double>>>::make_shared();
    // The accessor is a temporary, gone before the thread starts and asks for its own.
    auto const future = locked->get_mutable_accessor()->set({1.0, 0.0, 2.0});
    std::thread device([&] {
        auto state = locked->get_mutable_accessor();
        state->set_exception(std::make_exception_ptr(std::runtime_error("camera refused")));
    });
    // The inner handler checks the text and rethrows, so that the macro still sees the exception.
    EXPECT_THROW(
        try { future.get(); } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "camera refused");
            throw;
        },
        std::runtime_error);
    // Joined first, so the thread has let go of its accessor before the state is read.
    device.join();
    EXPECT_FALSE(locked->get_accessor()->pending);
}

TEST(Relayed, ExceptionWithNothingPendingIsIgnored) {
    relayed<bool> setting;
    setting.set_exception(std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_FALSE(setting.pending);
    // The ignored exception must not stick to the next change: its future is still waiting,
    // neither failed nor ready.
    EXPECT_EQ(setting.set(true).wait_for(0s), std::future_status::timeout);
}

TEST(Relayed, NoopPromiseIsDone) {
    auto const future = relayed_types::noop_promise();
    ASSERT_TRUE(is_ready(future));
    EXPECT_EQ(future.get(), update_status::done);
}

TEST(Clampy, LimitsReclampTheValue) {
    clampy<double> number{10.0, 0.0, 100.0};
    // Narrowing 0..100 to 0..5 pulls the stored 10 down to 5 at once, without another set.
    number.set_limits(0.0, 5.0);
    EXPECT_EQ(number.value, 5.0);
    number.set(-1.0);
    EXPECT_EQ(number.value, 0.0);
    number.set(2.5);
    EXPECT_EQ(number.value, 2.5);
}

TEST(Clampy, InvalidLimitsAreRefusedAndLogged) {
    struct limits_case {
        double minimum, maximum;
        std::string line;
    };
    // Equal limits are refused too. NaN compares false with everything, so a bare minimum >=
    // maximum test would let it through, yet it has to be refused with the same line.
    limits_case const cases[] = {
        {5.0, 5.0, "vexlar::clampy received invalid limits: minimum >= maximum (min=5.000000, max=5.000000)"},
        {6.0, 1.5, "vexlar::clampy received invalid limits: minimum >= maximum (min=6.000000, max=1.500000)"},
        {NAN, 1.0, "vexlar::clampy received invalid limits: minimum >= maximum (min=nan, max=1.000000)"},
    };
    for (auto const& c : cases) {
        clampy<double> number{3.0, 0.0, 4.0};
        hspex_test::scoped_capture capture;
        EXPECT_THROW(number.set_limits(c.minimum, c.maximum), exception_invalid_value);
        EXPECT_EQ(capture.texts(), std::vector<std::string>{c.line});
        // Refused limits change nothing: value and both limits keep what they had before the call.
        EXPECT_EQ(number.value, 3.0);
        EXPECT_EQ(number.minimum, 0.0);
        EXPECT_EQ(number.maximum, 4.0);
    }
    clampy<unsigned int> whole{1, 0, 10};
    hspex_test::scoped_capture capture;
    EXPECT_THROW(whole.set_limits(7, 3), exception_invalid_value);
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"vexlar::clampy received invalid limits: minimum >= maximum (min=7, max=3)"});
}

TEST(Clampy, APlainNumberGetsTheWidestLimitsAndIsClampedIntoThem) {
    // This is the smallest positive normal double, not the most negative one. As the default lower
    // limit it turns 0, -3 and the subnormal 1e-310 into itself, while infinity comes down to the
    // largest finite double.
    constexpr double smallest = 2.2250738585072014e-308;
    constexpr double largest = 1.7976931348623157e308;
    struct plain_case {
        double given, stored;
    };
    for (auto const& c :
         {plain_case{0.0, smallest}, plain_case{-3.0, smallest}, plain_case{1e-310, smallest}, plain_case{2.5, 2.5},
          plain_case{largest, largest}, plain_case{std::numeric_limits<double>::infinity(), largest}}) {
        clampy<double> const number(c.given);
        EXPECT_EQ(number.value, c.stored) << c.given;
        EXPECT_EQ(number.minimum, smallest);
        EXPECT_EQ(number.maximum, largest);
    }
    clampy<unsigned int> const whole(7u);
    EXPECT_EQ(whole.value, 7u);
    EXPECT_EQ(whole.minimum, 0u);
    EXPECT_EQ(whole.maximum, 4294967295u);
    // NaN has no place between any limits, so construction throws.
    EXPECT_THROW(clampy<double>(std::nan("")), exception_invalid_value);
}

TEST(Clampy, NotANumberIsRefused) {
    clampy<double> number{1.0, 0.0, 2.0};
    EXPECT_THROW(number.set(std::nan("")), exception_invalid_value);
    EXPECT_EQ(number.value, 1.0);
}
