#pragma once
// A value built on its first request by a loader from a fixed argument.
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/threads/mutex.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vexlar::common {

// get() is safe from any thread: the first caller builds the value under the part's own lock while the
// others wait, then every caller gets a copy taken under that lock. The loader's log lines (and any other
// application call) are held back until the lock is released. `argument` is set before the value is shared.
template <class T, class A>
class lazy_type {
public:
    std::function<T(A const&)> loader;
    A argument;

    explicit lazy_type(std::function<T(A const&)> loader, A argument = A())
        : loader(std::move(loader)), argument(std::move(argument)) {}

    // A loader that throws leaves the value unbuilt: the exception passes on and the next call tries again.
    T get() {
        threads::callback_safe_lock<threads::mutex> const lock(mutex);
        if (!value) value.emplace(loader(argument));
        return *value;
    }

private:
    threads::mutex mutex;
    std::optional<T> value;
};

}  // namespace vexlar::common
