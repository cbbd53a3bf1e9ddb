#pragma once
// A value of each thread that outlives the thread's own thread-local objects: it is made on the thread's first use
// and freed when the thread ends, after its thread-locals; the main thread's is never freed, since the exit handler
// still runs on that thread after its thread-locals are gone.
#include <memory>

#include <pthread.h>

namespace vexlar::threads {

namespace detail {
// One key of the platform's per-thread values, never deleted.
class thread_key {
public:
    explicit thread_key(void (*destroy)(void*));
    void* get() const noexcept;
    void set(void* value) const;

private:
    pthread_key_t key;
};
}  // namespace detail

// Keep it in a function-local static or at namespace scope; it has nothing to destroy at exit.
template <class T>
class thread_state {
public:
    thread_state() : key([](void* value) { delete static_cast<T*>(value); }) {}
    thread_state(thread_state const&) = delete;
    thread_state& operator=(thread_state const&) = delete;

    // This thread's value.
    T& get() {
        if (void* const value = key.get()) return *static_cast<T*>(value);
        auto made = std::make_unique<T>();
        key.set(made.get());
        return *made.release();
    }

private:
    detail::thread_key const key;
};

}  // namespace vexlar::threads
