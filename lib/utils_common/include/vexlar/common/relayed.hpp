#pragma once
// Device settings on their way to the hardware (relayed) and numbers kept within limits (clampy).
// Neither has a lock of its own: both live inside a locked_type and are used through its accessors.
#include <cmath>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <string>
#include <type_traits>

namespace vexlar::common {

namespace relayed_types {

// How a requested change ended.
enum class update_status : std::int32_t {
    done = 0,         // carried out, or nothing to carry out
    overwritten = 1,  // replaced by a newer change before it was carried out
};

// A future that has already ended with `done`, for holders without a device.
std::shared_future<update_status> noop_promise();

}  // namespace relayed_types

// The value last requested and the promise through which its requester learns how the change ended.
// The holder completes a pending change by setting `pending` to false and fulfilling `promise` (once).
template <class T>
struct relayed {
    T value{};
    bool changing = false;
    bool pending = false;
    std::promise<relayed_types::update_status> promise;

    std::shared_future<relayed_types::update_status> set(T const& new_value) {
        *this = new_value;
        return promise.get_future().share();
    }

    relayed& operator=(T const& new_value) {
        if (pending) promise.set_value(relayed_types::update_status::overwritten);
        value = new_value;
        changing = true;
        pending = true;
        promise = {};
        return *this;
    }

    // Ends the pending change as carried out; nothing happens when no change is pending.
    void set_done() {
        if (!pending) return;
        pending = false;
        promise.set_value(relayed_types::update_status::done);
    }

    // Requests the current value once more, so that the holder writes it again; a change still pending ends
    // overwritten.
    void request_again() { *this = T(value); }

    // Ends the pending change with `error`; nothing happens when no change is pending.
    void set_exception(std::exception_ptr error) {
        if (!pending) return;
        pending = false;
        promise.set_exception(error);
    }
};

namespace detail {
[[noreturn]] void raise_invalid_limits(std::string const& minimum, std::string const& maximum);
[[noreturn]] void raise_not_a_number();
}  // namespace detail

// A number kept within [minimum, maximum].
template <class T>
struct clampy {
    T value{};
    T minimum{};
    T maximum{};

    clampy() = default;
    // As given, unchecked.
    clampy(T value, T minimum, T maximum) : value(value), minimum(minimum), maximum(maximum) {}
    // A number without limits of its own: within the type's smallest positive (for integers: lowest) and
    // largest values, the number clamped into them.
    explicit clampy(T plain) : minimum(std::numeric_limits<T>::min()), maximum(std::numeric_limits<T>::max()) {
        set(plain);
    }

    // Stores the limits and re-clamps the value; limits not strictly increasing (or not numbers) are
    // refused with exception_invalid_value and change nothing.
    void set_limits(T new_minimum, T new_maximum) {
        if (!(new_minimum < new_maximum))
            detail::raise_invalid_limits(std::to_string(new_minimum), std::to_string(new_maximum));
        minimum = new_minimum;
        maximum = new_maximum;
        value = clamped(value);
    }

    // Stores `new_value` corrected into the limits; a value that is not a number raises exception_invalid_value.
    void set(T new_value) { value = clamped(new_value); }

private:
    T clamped(T candidate) const {
        if constexpr (std::is_floating_point_v<T>)
            if (std::isnan(candidate)) detail::raise_not_a_number();
        if (candidate < minimum) return minimum;
        if (candidate > maximum) return maximum;
        return candidate;
    }
};

// A setting that its owner (a device, a context) clamped into its limits is taken, as its drivers and the
// context are meant to; the application learns of it: a warning names the setting, the owner, the value asked
// for and the value used. Nothing is logged when `used` is `requested`.
void warn_when_clamped(char const* setting, std::string const& owner, double requested, double used);

}  // namespace vexlar::common
