/*
 * Wraps the platform's per-thread values and turns their error codes into std::system_error.
 */
#include "vexlar/threads/thread_state.hpp"

#include <system_error>

namespace vexlar::threads {

detail::thread_key::thread_key(void (*destroy)(void*)) {
    if (int const failure = pthread_key_create(&key, destroy); failure != 0)
        throw std::system_error(failure, std::generic_category(), "no key for a per-thread value");
}

void* detail::thread_key::get() const noexcept { return pthread_getspecific(key); }

// When this throws, the value still belongs to the caller: thread_state::get has it in a
// unique_ptr, which frees it.
void detail::thread_key::set(void* value) const {
    if (int const failure = pthread_setspecific(key, value); failure != 0)
        throw std::system_error(failure, std::generic_category(), "no room for a per-thread value");
}

}  // namespace vexlar::threads
