#include "vexlar/threads/thread.hpp"

#include "vexlar/threads/thread_state.hpp"

#include <system_error>

namespace vexlar::threads {
namespace {

thread_local thread_kind kind = thread_kind::application;

}  // namespace

thread_kind this_thread_kind() noexcept { return kind; }

void this_thread_delivers() noexcept { kind = thread_kind::delivery; }

void detail::mark_library_thread() noexcept { kind = thread_kind::library; }

detail::thread_key::thread_key(void (*destroy)(void*)) {
    if (int const failure = pthread_key_create(&key, destroy); failure != 0)
        throw std::system_error(failure, std::generic_category(), "no key for a per-thread value");
}

void* detail::thread_key::get() const noexcept { return pthread_getspecific(key); }

void detail::thread_key::set(void* value) const {
    if (int const failure = pthread_setspecific(key, value); failure != 0)
        throw std::system_error(failure, std::generic_category(), "no room for a per-thread value");
}

}  // namespace vexlar::threads
